// Launching sessions again: restart in place, moves between providers, resume
// and fork of stored conversations, the start again at host start and revives
// after unexpected ends. Claude Code's version comes from the stand-in; the
// terminals are fakes the tests end.
#include <filesystem>

#include "claude_code.hpp"
#include "host/claude/stored.hpp"
#include "host/claude/testutil_test.hpp"
#include "host/provider/provider.hpp"
#include "host/term/term.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace st = proto::state;

// Stands in for the terminal maker: it records each launch and hands out a fake process. Both
// lists grow together, so index n means the same launch in args, term and specs. A refused start
// records nothing and does not count.
class FakeTerminals : public Terminals {
 public:
  Result<std::shared_ptr<Terminal>> Start(const term::Spec& spec) override {
    std::lock_guard g(mu);
    if (refuse) return Fail(base::New("no pseudo-terminal"));
    specs.push_back(spec);
    // The first launch gets process id 5000 and terminal "t0", the second 5001 and "t1".
    terms.push_back(std::make_shared<FakeTerm>(pid_t(5000 + terms.size()), "t" + std::to_string(terms.size())));
    return std::shared_ptr<Terminal>(terms.back());
  }
  size_t count() {
    std::lock_guard g(mu);
    return specs.size();
  }
  // The arguments of the nth launch after the program, joined by blanks.
  std::string args(size_t n) {
    std::lock_guard g(mu);
    std::string out;
    const auto& a = specs.at(n).Argv;
    for (size_t i = 1; i < a.size(); ++i) {
      // The settings argument and its value are skipped, so the tests compare only the options
      // they are about.
      if (a[i] == "--settings") {
        ++i;
        continue;
      }
      out += (out.empty() ? "" : " ") + a[i];
    }
    return out;
  }
  std::shared_ptr<FakeTerm> term(size_t n) {
    std::lock_guard g(mu);
    return terms.at(n);
  }
  std::mutex mu;
  bool refuse = false;
  std::vector<term::Spec> specs;
  std::vector<std::shared_ptr<FakeTerm>> terms;
};

// Gives coded errors as "code: message", without their detail, and others as plain text.
std::string said(const Error& e) {
  const auto* c = api::AsCoded(e);
  return c ? std::string(c->code) + ": " + c->message : e.Text();
}

const std::string Conv = "11111111-2222-4333-8444-555555555555";

// A manager wired to fakes, with project "p1" on a real temporary folder and a saved provider
// "local" whose model is qwen3. Tests change the fields or write stored entries first and then
// call open, which reads them.
struct Relaunch : Fixture {
  FakeTerminals terms;
  FakeProviders providers;
  FakeMemory memory;
  testkit::TempDir work{"qm-relaunch"};
  std::string program;

  Relaunch() {
    projects.Add("p1", work.path);
    providers.saved.push_back({"local", "Ollama", "ollama", "qwen3"});
    fs::create_directories(work / ".bin");
    program = harness::WriteStandIn(work / ".bin", {{"STANDIN_CLAUDE_VERSION", "2.1.353 (Claude Code)"}});
  }
  // The manager belongs to the base class, which outlives these members, yet it points at terms,
  // providers and memory. It has to be stopped and destroyed here, before they go.
  ~Relaunch() {
    if (m) m->Stop();
    m.reset();
  }
  void open() {
    Options o = options();
    o.program = program;
    o.terminals = &terms;
    o.providers = &providers;
    o.memory = &memory;
    o.endpoint = "http://127.0.0.1:4100/hook";
    o.self = "/opt/quillmere";
    // HOME is the test's data folder, which is why store writes its transcripts below it.
    o.hostEnv = Env{"PATH=/usr/bin:/bin", "HOME=" + data.path};
    auto r = Manager::New(std::move(o));
    ASSERT_TRUE(r) << r.error().Text();
    m = std::move(*r);
  }
  // Claude Code's transcript of a conversation in the work folder.
  void store(const std::string& conv, const std::string& title = "the earlier talk") {
    std::string dir = data / (".claude/projects/" + folderName(work.path));
    fs::create_directories(dir);
    // One user message is enough for a stored conversation, and its text becomes the title that
    // names resumed sessions.
    testkit::WriteFile(dir + "/" + conv + ".jsonl",
                       Json{{"type", "user"}, {"message", {{"content", title}}}}.dump() + "\n");
  }
  proto::Session get(const std::string& id) {
    // A missing session fails the test and yields an empty record, so the caller's later checks
    // still run.
    for (const auto& s : m->List())
      if (s.ID == id) return s;
    ADD_FAILURE() << "no session " << id;
    return {};
  }
  // The launch's first hook event: it has begun.
  void begin(const std::string& id) {
    auto s = get(id);
    // The launch id is read afresh each time, because every restart gives the session a new launch
    // and this event must belong to the latest one.
    auto r = hookRequest("session=" + id,
                         Json{{"hook_event_name", "SessionStart"}, {"session_id", s.ConversationID}, {"source", "startup"}}.dump(),
                         m->HookToken(), s.LaunchID);
    m->Hook(r);
  }
};

TEST(Restart, ResumesTheStoredConversationOrStartsFresh) {
  Relaunch f;
  f.open();
  auto s = session("s1", f.work.path, st::Exited);
  s.ConversationID = Conv;
  // Mode and PermissionMode differ on purpose, to show which of them the launch takes.
  s.Mode = "plan";
  s.PermissionMode = "default";
  f.m->AddForTest(s);
  f.store(Conv);

  auto r = f.m->Restart(Ctx::Background(), "s1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->State, st::Starting);
  EXPECT_EQ(f.terms.args(0), "--resume " + Conv + " --permission-mode plan") << "the mode it last reported";
  EXPECT_EQ(r->Notice, "");

  // The transcript is gone: a fresh start on the session's own id, told once.
  fs::remove_all(f.data / ".claude");
  r = f.m->Restart(Ctx::Background(), "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConversationID, "s1");
  // Without a transcript the conversation falls back to the session's id, passed as --session-id
  // instead of --resume. The mode is kept.
  EXPECT_EQ(f.terms.args(1), "--session-id s1 --permission-mode plan");
  EXPECT_EQ(f.terms.term(0)->closes.load(), 1) << "the old launch was ended";
  EXPECT_EQ(r->Notice, "") << "nothing had been said";

  EXPECT_EQ(said(f.m->Restart(Ctx::Background(), "zz").error()), "not_found: that session is gone");
}

// The stored entry says that words were exchanged, but no transcript is written, so the restart
// has to begin afresh and say so.
TEST(Restart, TellsOfAConversationNoLongerStoredOnce) {
  Relaunch f;
  f.write(Json::array({entry("s1", {{"checkout", f.work.path},
                                    {"conversationId", Conv},
                                    {"prompt", "first words"},
                                    {"said", true}})}));
  f.open();
  auto r = f.m->Restart(Ctx::Background(), "s1");
  ASSERT_TRUE(r) << r.error().Text();
  // A fresh start sends the session's first prompt again, after the "--" that ends the options.
  EXPECT_EQ(f.terms.args(0), "--session-id s1 -- first words");
  EXPECT_EQ(r->Notice, "The conversation was no longer stored, so this session started fresh.");
  // The first restart cleared the mark that something had been said, so the second, just as fresh,
  // gives no notice.
  r = f.m->Restart(Ctx::Background(), "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Notice, "") << "shown by one launch only";
}

// The session is still on its own id and has no transcript there, while the conversation it came
// from has one. The restart must fork that one again under the same session id, not resume it
// directly or start empty.
TEST(Restart, AForkWithoutAConversationOfItsOwnForksAgain) {
  Relaunch f;
  f.open();
  auto s = session("s1", f.work.path, st::Exited);
  s.ForkOf = Conv;
  f.m->AddForTest(s);
  f.store(Conv);
  ASSERT_TRUE(f.m->Restart(Ctx::Background(), "s1"));
  EXPECT_EQ(f.terms.args(0), "--resume " + Conv + " --fork-session --session-id s1");
}

TEST(Restart, FailuresLeaveTheSessionStoppedAndFree) {
  Relaunch f;
  f.open();
  f.m->AddForTest(session("gone", f.work / "missing", st::Exited));
  // The second round would meet a busy session if the first failure had kept its claim.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(said(f.m->Restart(Ctx::Background(), "gone").error()), "not_found: its folder is gone") << "not busy";

  f.m->AddForTest(session("s1", f.work.path, st::Exited));
  // This failure comes after the old launch was ended, so unlike the missing folder it leaves the
  // state Unknown.
  f.terms.refuse = true;
  auto r = f.m->Restart(Ctx::Background(), "s1");
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r.error()), "claude: Claude could not be started");
  auto s = f.get("s1");
  EXPECT_EQ(s.State, st::Unknown);
  EXPECT_EQ(s.TermID, "");
  f.terms.refuse = false;
  EXPECT_TRUE(f.m->Restart(Ctx::Background(), "s1")) << "the claim was ended";
}

TEST(MoveTo, MovesBetweenProvidersAndRestoresAFailedMove) {
  Relaunch f;
  f.open();
  // The session has no provider set, which counts as anthropic, and it is limited. Both are needed
  // for MovedFrom to be filled by the first move.
  auto s = session("s1", f.work.path, st::Limited);
  s.Limit = proto::SessionLimit{"usage", 0};
  f.m->AddForTest(s);

  auto r = f.m->MoveTo(Ctx::Background(), "s1", "local", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Provider, "local");
  EXPECT_EQ(r->Model, "qwen3");
  EXPECT_EQ(r->MovedFrom, "anthropic");
  EXPECT_FALSE(r->Limit);
  EXPECT_EQ(f.providers.prepared, std::vector<std::string>{"local qwen3"});
  // The memory fake counts the checks for room: the first move asks once, and the second, with
  // startAnyway set, does not ask, so the count stays at 1.
  EXPECT_EQ(f.memory.asked.size(), 1u);

  r = f.m->MoveTo(Ctx::Background(), "s1", "anthropic", true);
  ASSERT_TRUE(r);
  // Back on anthropic there is no move left to remember.
  EXPECT_EQ(r->MovedFrom, "");
  EXPECT_EQ(r->Provider, "anthropic");
  EXPECT_EQ(f.providers.released, std::vector<std::string>{"local"}) << "the old launch's provider";
  EXPECT_EQ(f.memory.asked.size(), 1u) << "start anyway";

  // A move that cannot launch puts the choice back.
  f.m->AddForTest([&] {
    auto t = session("s2", f.work.path, st::Limited);
    t.Limit = proto::SessionLimit{"usage", 0};
    return t;
  }());
  f.terms.refuse = true;
  ASSERT_FALSE(f.m->MoveTo(Ctx::Background(), "s2", "local", false));
  auto back = f.get("s2");
  // The provider goes back to the empty value it had before, not to the name "anthropic" that it
  // stands for.
  EXPECT_EQ(back.Provider, "");
  EXPECT_EQ(back.MovedFrom, "");
  ASSERT_TRUE(back.Limit);
  EXPECT_EQ(back.Limit->Reason, "usage");

  EXPECT_EQ(said(f.m->MoveTo(Ctx::Background(), "s1", "nowhere", false).error()),
            "not_found: that provider is gone; choose another");
}

// The same refusal ends in different advice, as each way of launching passes its own hint about
// what to do again.
TEST(MoveTo, AProviderRefusalSaysWhatToDoAgain) {
  Relaunch f;
  f.open();
  f.m->AddForTest(session("s1", f.work.path, st::Exited));
  f.providers.refusal = provider::Refuse("Ollama is not running", "Start Ollama");
  EXPECT_EQ(said(f.m->MoveTo(Ctx::Background(), "s1", "local", false).error()),
            "unavailable: Ollama is not running. Start Ollama, then move the session again.");
  proto::SessionStartParams p;
  p.ProjectID = "p1";
  p.Provider = "local";
  EXPECT_EQ(said(f.m->Start(Ctx::Background(), p).error()),
            "unavailable: Ollama is not running. Start Ollama, then start the session again.");
  // An ordinary error is not shown to the user as it is: the message stays general and the cause
  // goes into the detail.
  f.providers.refusal = base::New("connection refused");
  auto e = f.m->Start(Ctx::Background(), p);
  EXPECT_EQ(said(e.error()), "unavailable: Ollama could not be made ready");
  EXPECT_EQ(api::AsCoded(e.error())->detail, "connection refused");
}

TEST(Resume, StartsANewSessionOnAStoredConversation) {
  Relaunch f;
  f.open();
  f.store(Conv, "fix the parser");
  // The flag after the conversation is Fork and the last one is StartAnyway; 100 and 30 are the
  // columns and rows.
  proto::SessionResumeParams p{"p1", Conv, false, 100, 30, false};
  auto r = f.m->Resume(Ctx::Background(), p);
  ASSERT_TRUE(r) << r.error().Text();
  // The new session takes the conversation's id as its own, because no other session has it.
  EXPECT_EQ(r->ID, Conv);
  EXPECT_EQ(r->ConversationID, Conv);
  EXPECT_EQ(r->Name, "fix the parser");
  EXPECT_EQ(r->Checkout, f.work.path);
  EXPECT_EQ(f.terms.args(0), "--resume " + Conv);
  EXPECT_EQ(f.terms.specs[0].Cols, 100);

  // Running: the same session, nothing started.
  auto again = f.m->Resume(Ctx::Background(), p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LaunchID, r->LaunchID);
  EXPECT_EQ(f.terms.count(), 1u);

  // Once it has ended, the same session starts again.
  f.terms.term(0)->End(0);
  // The end of a terminal is noticed on another thread, so the state has to be waited for.
  ASSERT_TRUE(Eventually([&] { return f.get(Conv).State == st::Exited; }));
  again = f.m->Resume(Ctx::Background(), p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, Conv);
  // The ended session was launched again in its own entry, so there are two launches but one
  // session.
  EXPECT_EQ(f.m->List().size(), 1u);
  EXPECT_EQ(f.terms.count(), 2u);

  // A malformed id is refused before any lookup, while a well formed one without a transcript is
  // reported as not found.
  EXPECT_EQ(said(f.m->Resume(Ctx::Background(), {"p1", "../x", false, 0, 0, false}).error()),
            "invalid: that is not a conversation");
  EXPECT_EQ(said(f.m->Resume(Ctx::Background(), {"p1", "99999999-2222-4333-8444-555555555555", false, 0, 0, false}).error()),
            "not_found: that conversation is not stored");
}

TEST(Resume, AConversationWhoseIdIsTakenGetsAFreshSessionId) {
  Relaunch f;
  f.projects.Add("p2", f.work.path);
  f.open();
  // The id is taken by a session of project p2. No session of p1 holds the conversation, so
  // resuming there is no conflict and only needs another session id.
  f.m->AddForTest(session(Conv, f.work.path, st::Exited, "p2"));
  f.store(Conv);
  auto r = f.m->Resume(Ctx::Background(), {"p1", Conv, false, 0, 0, false});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->ID, Conv);
  EXPECT_EQ(r->ConversationID, Conv);
  EXPECT_EQ(f.terms.args(0), "--resume " + Conv);
}

TEST(Resume, AForkGoesOnAsTheSessionThatHoldsTheConversation) {
  Relaunch f;
  f.open();
  // The holder differs from the project's defaults in each setting that a fork copies, so a value
  // that was not copied would show in the arguments below.
  auto s = session("s1", f.work.path, st::Idle);
  s.ConversationID = Conv;
  s.Model = "opus";
  s.Provider = "local";
  s.Effort = "high";
  s.PermissionMode = "default";
  s.Mode = "acceptEdits";
  f.m->AddForTest(s);
  f.store(Conv, "the original");
  auto r = f.m->Resume(Ctx::Background(), {"p1", Conv, true, 0, 0, false});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->ID, Conv);
  EXPECT_EQ(r->ConversationID, r->ID);
  EXPECT_EQ(r->ForkOf, Conv);
  EXPECT_EQ(r->Name, "Fork of the original");
  EXPECT_EQ(r->Provider, "local");
  EXPECT_EQ(f.terms.args(0), "--resume " + Conv + " --fork-session --session-id " + r->ID +
                                 " --model opus --permission-mode acceptEdits --effort high");
  // The provider is readied with the holder's model opus, not with qwen3, the model saved for it.
  EXPECT_EQ(f.providers.prepared, std::vector<std::string>{"local opus"});
  EXPECT_EQ(f.memory.asked.size(), 1u);
}

TEST(StartAgain, StartsMarkedSessionsOneAfterAnother) {
  Relaunch f;
  // Four cases: s1 was live in the middle of a turn, s2 was live at rest, s3 was live in a project
  // that is not open, and s4 was not live.
  f.write(Json::array({entry("s1", {{"checkout", f.work.path}, {"live", true}, {"inTurn", true}}),
                       entry("s2", {{"checkout", f.work.path}, {"live", true}}),
                       entry("s3", {{"checkout", f.work.path}, {"projectId", "closed"}, {"live", true}}),
                       entry("s4", {{"checkout", f.work.path}})}));
  f.open();
  EXPECT_TRUE(f.get("s1").Resuming);
  // StartAgain blocks until each launch has begun, so it runs on its own thread while the test
  // plays the hook events.
  std::thread again([&] { f.m->StartAgain(Ctx::Background()); });
  ASSERT_TRUE(Eventually([&] { return f.terms.count() == 1; }));
  EXPECT_EQ(f.terms.args(0), "--session-id s1");
  EXPECT_EQ(f.get("s1").Notice,
            "Quillmere restarted during this session's turn, so the turn stopped part way. Its conversation was "
            "resumed: tell it to carry on.");
  EXPECT_EQ(f.terms.count(), 1u) << "the second waits for the first to begin";
  f.begin("s1");
  ASSERT_TRUE(Eventually([&] { return f.terms.count() == 2; }));
  f.begin("s2");
  again.join();
  EXPECT_EQ(f.terms.args(1), "--session-id s2");
  EXPECT_EQ(f.get("s2").Notice, "");
  EXPECT_FALSE(f.get("s1").Resuming);
  EXPECT_EQ(f.get("s3").Notice, "Quillmere did not start this session again: its project is closed.");
  EXPECT_FALSE(f.get("s3").Resuming);
  // Not marked live, so it is left alone.
  EXPECT_EQ(f.get("s4").TermID, "");
  auto lines = f.takeLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "claude: not starting a session again as the host started: its project is closed"),
            lines.end());
}

// With no program to run, no session can start. Both keep Resuming, so the wish to start them
// again is not lost.
TEST(StartAgain, WithoutClaudeCodeEverySessionKeepsItsMark) {
  Relaunch f;
  f.program = f.work / "no-such-claude";
  f.write(Json::array({entry("s1", {{"checkout", f.work.path}, {"live", true}}),
                       entry("s2", {{"checkout", f.work.path}, {"live", true}})}));
  f.open();
  f.m->StartAgain(Ctx::Background());
  for (auto id : {"s1", "s2"}) {
    auto s = f.get(id);
    EXPECT_TRUE(s.Notice.starts_with("Quillmere did not start this session again: ")) << s.Notice;
    // The reason is put into a sentence that ends with exactly one full stop.
    EXPECT_TRUE(s.Notice.ends_with(".") && !s.Notice.ends_with("..")) << s.Notice;
    EXPECT_TRUE(s.Resuming);
  }
  EXPECT_EQ(f.terms.count(), 0u);
}

TEST(Revive, StartsAFailedSessionAgainThreeTimesInTenMinutes) {
  Relaunch f;
  f.open();
  f.m->AddForTest(session("s1", f.work.path, st::Exited));
  ASSERT_TRUE(f.m->Restart(Ctx::Background(), "s1"));
  // Launch n is begun and then ended with code 1. The restart before the loop was launch 0, so
  // after round n there are n + 2 launches: 2, 3 and 4.
  for (size_t n = 0; n < 3; ++n) {
    f.begin("s1");
    f.terms.term(n)->End(1);
    ASSERT_TRUE(Eventually([&] { return f.get("s1").State == st::Exited && f.get("s1").Resuming; })) << n;
    f.save();  // fires the pause, then the start
    ASSERT_TRUE(Eventually([&] { return f.terms.count() == n + 2; })) << n;
    EXPECT_EQ(f.get("s1").Notice,
              "Claude Code ended unexpectedly, with exit code 1, so Quillmere started it again, resuming its "
              "conversation.");
  }
  // The fourth unexpected end within the ten minutes goes past the three revives allowed, so the
  // session stays stopped.
  f.begin("s1");
  f.terms.term(3)->End(1);
  ASSERT_TRUE(Eventually([&] {
    return f.get("s1").Notice ==
           "Claude Code ended unexpectedly 4 times in 10 minutes, with exit code 1, so Quillmere left this session "
           "stopped. Resume starts it again.";
  }));
  EXPECT_FALSE(f.get("s1").Resuming);
  // Fires any timer still waiting, to show that none of them starts a fifth launch.
  f.save();
  EXPECT_EQ(f.terms.count(), 4u);
}

// s1 began but ended with code 0, and s2 ended with code 1 but never sent its first hook event. A
// revive needs both a beginning and an unexpected end.
TEST(Revive, NotAfterANormalEndOrOneBeforeItBegan) {
  Relaunch f;
  f.open();
  f.m->AddForTest(session("s1", f.work.path, st::Exited));
  f.m->AddForTest(session("s2", f.work.path, st::Exited));
  ASSERT_TRUE(f.m->Restart(Ctx::Background(), "s1"));
  ASSERT_TRUE(f.m->Restart(Ctx::Background(), "s2"));
  f.begin("s1");
  f.terms.term(0)->End(0);
  f.terms.term(1)->End(1);  // never began
  ASSERT_TRUE(Eventually([&] { return f.get("s1").State == st::Exited && f.get("s2").State == st::Exited; }));
  // Gives a wrongly armed revive the chance to fire before the launches are counted.
  f.save();
  EXPECT_EQ(f.terms.count(), 2u);
  EXPECT_FALSE(f.get("s1").Resuming);
  EXPECT_FALSE(f.get("s2").Resuming);
}

}  // namespace
}  // namespace qm::claude
