// A Node.js session against the js-debug stand-in: the terminal really runs
// the adapter's command line, the host dials the stand-in's socket, and its
// timelines play the parent and its child sessions.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "host/debug/debugger.hpp"
#include "host/debug/fixtures_test.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::debug {
namespace {

using json::Value;

// Terminals whose command runs in a shell of its own process group until
// EndCommand.
struct ShellTerminals : Terminals {
  // The first half runs the command and the second cancels it. EndCommand and the destructor both
  // call the second, so the command is also brought down when no session ended it.
  std::pair<Ctx, CancelFunc> ctx = base::WithCancel(Ctx::Background());
  std::thread shell;
  ~ShellTerminals() override {
    // Cancel comes before join: the thread stays in Run until the command exits or its context is
    // cancelled, so joining first could hang on an adapter that is still running.
    ctx.second();
    if (shell.joinable()) shell.join();
  }
  Result<Launched> Launch(const std::string&, const std::string& folder, const std::string& title,
                          const std::string& line, const std::vector<std::string>&, int cols, int rows) override {
    // The captures are copies because Launch returns while the thread is still running, when the
    // referenced arguments may be gone.
    shell = std::thread([c = ctx.first, folder, line] {
      proctree::Exec e;
      e.cmd = proctree::Cmd("/bin/sh", {"-c", line});
      e.cmd.dir = folder;
      (void)proctree::Run(c, e);
    });
    return Launched{proto::Terminal{"t1", title, cols, rows, ""}, 4242};
  }
  void Close(const std::string&, const std::string&) override {}
  void EndCommand(const std::string&, const std::string&) override { ctx.second(); }
  void Print(const std::string&, const std::string&, std::string_view) override {}
};

struct NodeRun : Runs {
  Result<RunConfig> Get(const std::string&, const std::string&) override {
    return testing::Config("r1", "app", "node main.js", "");
  }
  Result<std::vector<std::string>> Environ(const std::string&, const RunConfig&) override {
    return std::vector<std::string>{};
  }
};

struct JSSession : ::testing::Test {
  testkit::TempDir dir;
  std::string logPath = dir.path + "/adapter.log";
  std::shared_ptr<ShellTerminals> terms = std::make_shared<ShellTerminals>();
  // Declared before d and therefore destroyed after it; the debugger holds only a raw pointer to
  // this store.
  std::unique_ptr<Breakpoints> bps =
      *Breakpoints::Open(std::make_shared<BreakpointFile>(dir.path + "/breakpoints.json"));
  std::unique_ptr<Debugger> d;
  std::string id;

  void start(const std::string& timeline) {
    Debugger::Deps deps;
    deps.runs = std::make_shared<NodeRun>();
    deps.breakpoints = bps.get();
    // Each checkout resolves to the temporary folder, and the folder callback hands back the path
    // it is given.
    deps.resolve = [this](const proto::CheckoutParams&) -> Result<std::string> { return dir.path; };
    deps.folder = [](const std::string& co, const std::string&) -> Result<std::string> { return co; };
    deps.terminals = terms;
    // The timeline picks what the script plays, and logPath is where logged() later reads what the
    // script received and answered.
    deps.jsDebug = [this, timeline]() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"python3", std::string(QM_SOURCE_DIR) + "/src/host/debug/testdata/jsdebug.py",
                                      timeline, logPath};
    };
    d = Debugger::New(std::move(deps));
    proto::DebugStartParams p;
    p.ProjectID = "p1";
    p.ID = "r1";
    p.Command = "node main.js";
    auto s = d->Start(Ctx::Background(), p);
    ASSERT_TRUE(s) << s.error().Text();
    id = s->Session;
  }
  void TearDown() override {
    // d is null when a test never reached start, and a test may already have closed it, so this
    // can be a second Close.
    if (d) d->Close();
  }
  std::vector<Value> logged() {
    std::ifstream in(logPath);
    std::vector<Value> out;
    // A line still being written does not parse and is skipped; callers that poll read the whole
    // file again. A missing file gives an empty list.
    for (std::string line; std::getline(in, line);)
      if (auto v = json::Parse(line)) out.push_back(*v);
    return out;
  }
  // The arguments of the children's requests of this command.
  std::vector<Value> childAsked(const std::string& command) {
    std::vector<Value> out;
    for (const auto& e : logged())
      if (e["conn"] == "child" && e.value("command", "") == command) out.push_back(e["arguments"]);
    return out;
  }
  bool state(const std::string& want) {
    return testkit::Eventually([&] { return d->Status("p1").State == want; }, std::chrono::seconds(30));
  }
};

TEST_F(JSSession, AChildWithoutThreadsIsPausedOnItsFirstAndARefusedStepStaysStopped) {
  start("one");
  ASSERT_TRUE(state("stopped")) << d->Status("p1").Error;
  auto st = d->Status("p1");
  // Thread 1 of child 1. Children are numbered from 1, and 0 is the parent.
  EXPECT_EQ(st.Thread, Qualified(1, 1));
  EXPECT_EQ(st.Reason, "entry");
  auto s = *d->session(id);
  // The parent took "launch" before it said "initialized"; the child placed
  // breakpoints of its own and was configured.
  EXPECT_EQ(childAsked("configurationDone").size(), 1u);

  auto threads = s->Threads(Ctx::Background());
  ASSERT_TRUE(threads) << threads.error().Text();
  EXPECT_TRUE(threads->empty());
  // Thread 0 names no thread and the child has just listed none, yet a real thread id must be
  // sent: the log shows 1.
  ASSERT_TRUE(s->Pause(Ctx::Background(), 0));
  EXPECT_EQ(childAsked("pause"), std::vector<Value>{Value({{"threadId", 1}})});

  auto frames = s->Stack(Ctx::Background(), st.Thread);
  ASSERT_TRUE(frames) << frames.error().Text();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].ID, Qualified(1, 5));
  EXPECT_EQ((*frames)[0].Path, "");
  EXPECT_EQ((*frames)[0].Source, "main.js");
  ASSERT_TRUE(s->Evaluate(Ctx::Background(), 0, "x"));
  // Frame 0 means no frame, so the request carries no frame id, only the expression and its
  // context.
  EXPECT_EQ(childAsked("evaluate").back(), Value({{"expression", "x"}, {"context", "hover"}}));

  auto stepped = s->Step(Ctx::Background(), "next", st.Thread);
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().Text(), "unavailable: the debugger: cannot step here");
  // The whole state is compared, so a refused step may neither leave "running" behind nor lose the
  // thread and the reason.
  EXPECT_EQ(d->Status("p1"), st);

  // The stand-in answers the disconnect with "terminated", whose own stop may
  // be the one that publishes the end.
  d->Stop(Ctx::Background(), id);
  ASSERT_TRUE(state("ended"));
  EXPECT_EQ(d->Status("p1").Error, "");
  // s still holds the session after the debugger has forgotten it, so the call gets the error for
  // an ended session.
  EXPECT_EQ(s->Threads(Ctx::Background()).error().Text(), "not_found: that debug session has ended");
}

TEST_F(JSSession, AtMost32ChildSessions) {
  start("many");
  auto answers = [&] {
    // Keyed by the number of the request, so reading the log again counts nothing twice; 33
    // entries are requests 0 to 32.
    std::map<int, bool> out;
    for (const auto& e : logged())
      if (e.contains("startDebugging")) out[int(e["startDebugging"].get<int64_t>())] = e["success"].get<bool>();
    return out;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return answers().size() == 33; }, std::chrono::seconds(30)));
  auto got = answers();
  // Requests 0 to 31 fill the limit of 32, so request 32, the thirty-third, is the one refused.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(got[i]) << i;
  EXPECT_FALSE(got[32]);
  auto s = *d->session(id);
  std::set<int64_t> programs;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // An accepted child connects later in a task of its own, so the list grows while this
        // polls. The upper 32 bits of a thread's ID are the child's number.
        auto t = s->Threads(Ctx::Background());
        programs.clear();
        if (t)
          for (const auto& th : *t) programs.insert(th.ID >> 32);
        return programs.size() == 32;
      },
      std::chrono::seconds(30)));
  // 32 different numbers between 1 and 32 are exactly 1 to 32, so the refused request used up no
  // number.
  EXPECT_EQ(*programs.begin(), 1);
  EXPECT_EQ(*programs.rbegin(), 32);
}

TEST_F(JSSession, AParentThatFailsEndsTheSession) {
  struct Case {
    std::string timeline, error;
  };
  for (const auto& c : {Case{"big", "the debugger sent more than Quillmere reads"},
                        Case{"abrupt", "the debugger stopped unexpectedly"}}) {
    SCOPED_TRACE(c.timeline);
    // Each case needs its own terminals: Launch would otherwise assign over the previous case's
    // joinable thread, and that terminates the process.
    terms = std::make_shared<ShellTerminals>();
    start(c.timeline);
    ASSERT_TRUE(state("ended"));
    EXPECT_EQ(d->Status("p1").Error, c.error);
    d->Close();
  }
}

}  // namespace
}  // namespace qm::debug
