/*
 * Drives a Debugger through starts, refusals, stops and breakpoint changes, with fakes for the run
 * configurations and the terminals, so no dlv or Node.js adapter is launched. The fixture hands
 * the Debugger callbacks that append to its own vectors, and the tests compare those records with
 * what the calls return. A start is followed from the parameters through the configuration lookup
 * to the line typed into the fake terminal, the audit line and the published states. The fixture's
 * settings are read when make() builds the Debugger, so a test that changes one has to call make()
 * again. The last test checks path handling by itself, without the fixture.
 */
#include "host/debug/debugger.hpp"

#include "host/debug/commands.hpp"
#include "lib/base/path.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "lib/base/text.hpp"
#include "lib/cmdline/cmdline.hpp"
#include "host/debug/fixtures_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::debug {
namespace {

namespace fs = std::filesystem;

using testing::Config;

// Looks configurations up by ID and ignores the project. Tests add or change entries in byId while
// the Debugger holds the same object, so the next start sees the change. Environ puts the ID into
// a variable, which lets a test recognise that environment in what the terminal received.
struct FakeRuns : Runs {
  std::map<std::string, RunConfig> byId;
  Result<RunConfig> Get(const std::string&, const std::string& id) override {
    auto it = byId.find(id);
    if (it == byId.end()) return Fail(api::Errorf(api::CodeNotFound, "that run configuration is gone"));
    return it->second;
  }
  Result<std::vector<std::string>> Environ(const std::string&, const RunConfig& r) override {
    return std::vector<std::string>{"RUN=" + r.ID};
  }
};

// Records what the Debugger asks of its terminals instead of opening them. Closing a terminal and
// ending the command in it go into separate lists, because a restart does the one to the terminal
// it replaces and the other to the terminal of the session it stops.
struct FakeTerminals : Terminals {
  struct Typed {
    std::string project, folder, title, line;
    std::vector<std::string> env;
  };
  std::vector<Typed> launched;
  std::vector<std::string> closed, ended;
  bool fail = false;
  int next = 0;
  Result<Launched> Launch(const std::string& project, const std::string& folder, const std::string& title,
                          const std::string& line, const std::vector<std::string>& env, int cols, int rows) override {
    // The refusal comes before the record, so launched holds successful launches and a failed one
    // uses up no terminal ID.
    if (fail) return Fail(api::Errorf(api::CodeUnavailable, "no terminal"));
    launched.push_back({project, folder, title, line, env});
    // The counter goes up before it is read, so the first terminal is t-1 and the second t-2.
    return Launched{proto::Terminal{"t-" + std::to_string(++next), title, cols, rows, ""}, 4242};
  }
  void Close(const std::string&, const std::string& t) override { closed.push_back(t); }
  void EndCommand(const std::string&, const std::string& t) override { ended.push_back(t); }
  void Print(const std::string&, const std::string&, std::string_view) override {}
};

// Members are destroyed in reverse order of declaration. The Debugger comes last so that it goes
// first, while the breakpoints it borrows and the vectors its callbacks write to still exist; the
// temporary folder comes first and outlives them all.
struct DebuggerTest : ::testing::Test {
  testkit::TempDir dir;
  std::shared_ptr<FakeRuns> runs = std::make_shared<FakeRuns>();
  std::shared_ptr<FakeTerminals> terms = std::make_shared<FakeTerminals>();
  std::shared_ptr<JSTests> nodeTests = std::make_shared<JSTests>();
  // Reads dir.path while the members are being initialised, so it has to stay below dir.
  std::unique_ptr<Breakpoints> bps =
      *Breakpoints::Open(std::make_shared<BreakpointFile>(dir.path + "/breakpoints.json"));
  std::vector<proto::DebugState> states;
  std::vector<std::string> changed, audit;
  // Read by make(); changing it has no effect on a Debugger that is already built.
  bool withJS = true;
  std::unique_ptr<Debugger> d;

  // The folder co/cmd must exist before r1 can start, since the folder callback refuses a path
  // that is not a directory. The IDs cover a Go package in a subfolder, a go run with an argument,
  // an npm script, a Node.js test command and a go test command.
  void SetUp() override {
    fs::create_directories(dir.path + "/co/cmd");
    runs->byId["r1"] = Config("r1", "serve", "go run ./cmd", "cmd");
    runs->byId["r2"] = Config("r2", "two", "go run ./a ./b", "");
    runs->byId["r3"] = Config("r3", "web", "npm run dev", "");
    runs->byId["nt"] = Config("nt", "unit", "node --test test/", "");
    runs->byId["gt"] = Config("gt", "gotests", "go test ./...", "");
    make();
  }
  // Builds a Debugger from the fixture's present settings and puts it in d. The assignment
  // destroys an earlier one together with its sessions, while the fakes and recorded vectors carry
  // over.
  void make() {
    Debugger::Deps deps;
    deps.runs = runs;
    deps.breakpoints = bps.get();
    // Two projects resolve to the same folder and any other ID is refused, which gives the tests
    // their unknown project.
    deps.resolve = [this](const proto::CheckoutParams& p) -> Result<std::string> {
      if (p.ProjectID != "p1" && p.ProjectID != "p2") return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
      return dir.path + "/co";
    };
    // No folder stands for the checkout itself; otherwise the name is joined to it, so cmd becomes
    // co/cmd and nowhere fails the directory check.
    deps.folder = [](const std::string& co, const std::string& f) -> Result<std::string> {
      std::string at = f.empty() ? co : co + "/" + f;
      if (!fs::is_directory(at)) return Fail(api::Errorf(api::CodeInvalid, "%s is not a folder inside the open folder", f));
      return at;
    };
    deps.terminals = terms;
    deps.record = [this](const Ctx&, std::string_view a, std::string_view t) { audit.push_back(std::string(a) + "|" + std::string(t)); };
    // Without JavaScript support the callback stays unset, rather than set to one that fails. The
    // two differ: unset makes the host refuse Node.js programs outright, while a failing one
    // supplies a reason, as the test of a host without run configurations shows.
    if (withJS) deps.jsDebug = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{"js-debug-adapter"}; };
    deps.stateChanged = [this](const proto::DebugState& s) { states.push_back(s); };
    deps.breakpointsChanged = [this](const proto::ProjectParams& p) { changed.push_back(p.ProjectID); };
    deps.goParse = ReadGo;
    deps.nodeTests = nodeTests;
    // Fixes the answer to true, so the typed line has a Unix socket address whatever dlv is
    // installed on the machine.
    deps.delveUnix = [] { return true; };
    d = Debugger::New(std::move(deps));
  }
  // The command is the text the user was shown. It has to equal the stored one byte for byte, so a
  // test that expects a start to succeed repeats the command from SetUp.
  proto::DebugStartParams start(std::string id, std::string command, std::string project = "p1") {
    proto::DebugStartParams p;
    p.ProjectID = project;
    p.ID = std::move(id);
    p.Command = std::move(command);
    p.Cols = 100;
    p.Rows = 30;
    return p;
  }
};

// Each case pins the full error text, which also pins the order of the checks where an input
// breaks more than one rule.
TEST_F(DebuggerTest, EveryRefusalOfAStart) {
  // The call is kept as a function and runs inside the loop, so a case can add its own
  // configuration just before it starts it.
  struct Case {
    std::string name;
    std::function<Result<proto::DebugStarted>()> run;
    std::string error;
  };
  auto test = [&](std::string id, std::string testName, std::vector<std::string> name, std::string file) {
    proto::DebugStartTestParams p;
    p.ProjectID = "p1";
    p.ID = std::move(id);
    p.Test = std::move(testName);
    p.Name = std::move(name);
    p.File = std::move(file);
    return d->StartTest(Ctx::Background(), p);
  };
  // Twenty-one parts are one over the limit of 20. The second list also has its last part, index
  // 20, empty, so it breaks two rules at once; the expected error shows that empty parts are
  // looked for before the count is.
  const std::vector<std::string> many(21, "x");
  std::vector<std::string> manyAndEmpty = many;
  manyAndEmpty[20] = "";
  const Case cases[] = {
      {"gone", [&] { return d->Start(Ctx::Background(), start("nope", "go run .")); },
       "not_found: that run configuration is gone"},
      {"changed by a byte", [&] { return d->Start(Ctx::Background(), start("r1", "go run ./cmd ")); },
       "conflict: serve has changed since it was shown; check the command and debug it again"},
      {"a go command that does not run", [&] {
         runs->byId["gb"] = Config("gb", "build", "go build ./...", "");
         return d->Start(Ctx::Background(), start("gb", "go build ./..."));
       }, "invalid: only a go run or go test command can be run this way"},
      {"go test of two packages", [&] {
         runs->byId["g2"] = Config("g2", "t2", "go test ./a ./b", "");
         return d->Start(Ctx::Background(), start("g2", "go test ./a ./b"));
       }, "invalid: debug one package at a time"},
      {"go run of two files", [&] {
         runs->byId["gf"] = Config("gf", "files", "go run main.go util.go", "");
         return d->Start(Ctx::Background(), start("gf", "go run main.go util.go"));
       }, "invalid: debug a package rather than a list of files"},
      {"python", [&] {
         runs->byId["py"] = Config("py", "py", "python3 app.py", "");
         return d->Start(Ctx::Background(), start("py", "python3 app.py"));
       }, "invalid: only go run, go test or a node, npm, npx, pnpm, yarn, tsx or ts-node command can be debugged"},
      {"a missing run folder", [&] {
         runs->byId["mf"] = Config("mf", "mf", "go run .", "nowhere");
         return d->Start(Ctx::Background(), start("mf", "go run ."));
       }, "invalid: nowhere is not a folder inside the open folder"},
      {"not a test function", [&] { return test("", "TestA/sub", {}, ""); },
       "invalid: name a test function, such as TestParse"},
      {"a go test configuration for a file's test", [&] { return test("gt", "", {"a"}, "a_test.go"); },
       "invalid: debug a test with a node --test or vitest run configuration"},
      {"no name", [&] { return test("nt", "", {}, "t.js"); }, "invalid: name the test to debug"},
      {"a control character", [&] { return test("nt", "", {"a\x01"}, "t.js"); }, "invalid: name the test to debug"},
      {"a C1 control character", [&] { return test("nt", "", {"a\xc2\x85"}, "t.js"); }, "invalid: name the test to debug"},
      {"21 parts", [&] { return test("nt", "", many, "t.js"); },
       "too_large: a test's name is at most 20 parts and 2000 bytes"},
      {"2001 bytes", [&] { return test("nt", "", {std::string(2001, 'n')}, "t.js"); },
       "too_large: a test's name is at most 20 parts and 2000 bytes"},
      {"an empty part before the length", [&] { return test("nt", "", manyAndEmpty, "t.js"); },
       "invalid: name the test to debug"},
      {"a file outside", [&] { return test("nt", "", {"a"}, "../t.js"); }, "invalid: debug a test of a file in the folder"},
      {"the folder itself", [&] { return test("nt", "", {"a"}, "."); }, "invalid: debug a test of a file in the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Checked once after all the cases: a refused start opens no terminal, announces no state and
  // leaves no audit line.
  EXPECT_TRUE(terms->launched.empty());
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(audit.empty());

  // The Debugger is rebuilt without a Node.js adapter. The npm command matches its configuration,
  // so the refusal comes from the missing adapter and not from the command.
  withJS = false;
  make();
  auto node = d->Start(Ctx::Background(), start("r3", "npm run dev"));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().Text(), "unavailable: this host does not debug Node.js programs");
  EXPECT_EQ(d->Adapters(), proto::DebugAdapters{});
}

// Follows one project through a start, a start that takes its place, and a stop. The second start
// uses another configuration, so the records show which session each of them belongs to.
TEST_F(DebuggerTest, AStartTypesDlvIntoANewTerminalAndASecondStopsTheFirst) {
  auto first = d->Start(Ctx::Background(), start("r1", "go run ./cmd"));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(terms->launched.size(), 1u);
  const auto& typed = terms->launched[0];
  EXPECT_EQ(typed.title, "Debug: serve");
  EXPECT_EQ(typed.folder, dir.path + "/co/cmd");
  EXPECT_EQ(typed.env, std::vector<std::string>{"RUN=r1"});
  ASSERT_TRUE(typed.line.starts_with("dlv dap --client-addr=unix:")) << typed.line;
  // The prefix checked above is 27 characters long, so the rest of the line is the socket path and
  // its parent is the private folder. The path is copied out because the next launch grows the
  // vector and may move the element that typed refers to.
  const fs::path folder = fs::path(typed.line.substr(27)).parent_path();
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(first->Session.size(), 16u);
  EXPECT_EQ(first->Term.ID, "t-1");
  EXPECT_EQ(audit, std::vector<std::string>{"debug start|serve: go run ./cmd"});
  EXPECT_EQ(d->Status("p1").State, "starting");
  EXPECT_EQ(d->Status("p1").Session, first->Session);

  auto p = start("r2", "go run ./a ./b");
  // Names a terminal to be replaced. It differs from t-1 on purpose, so that closing the replaced
  // terminal can be told from ending the first session's command.
  p.Replace = "t-9";
  auto second = d->Start(Ctx::Background(), p);
  ASSERT_TRUE(second) << second.error().Text();
  // The first was stopped before the new terminal opened: its command ended,
  // its link given up, its end announced.
  EXPECT_EQ(terms->ended, std::vector<std::string>{"t-1"});
  EXPECT_EQ(terms->closed, std::vector<std::string>{"t-9"});
  // The private folder goes when the first session's run task has let go of it.
  EXPECT_TRUE(testkit::Eventually([&] { return !fs::exists(folder); })) << folder;
  // The three states are the first session starting, the first ending and the second starting. The
  // end has to come before the new start, or a listener would take the new session for the one
  // that ended.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].Session, first->Session);
  EXPECT_EQ(states[1].State, "ended");
  EXPECT_EQ(states[2].State, "starting");
  EXPECT_EQ(states[2].Run, "r2");
  EXPECT_TRUE(states[2].Checkout.empty());  // the event carries four fields
  EXPECT_EQ(d->Status("p1").Session, second->Session);
  // An ended session can no longer be looked up by its ID, though its last state remains available
  // through Status.
  EXPECT_FALSE(d->session(first->Session));
  // go run takes one package; the second is the program's argument.
  auto s = d->session(second->Session);
  ASSERT_TRUE(s);
  // The pointer form of the cast gives null for another kind of adapter, which fails the assertion
  // below instead of throwing.
  const auto* dlv = dynamic_cast<const Delve*>(&(*s)->Adapt());
  ASSERT_NE(dlv, nullptr);
  EXPECT_EQ(dlv->Settings(), (GoLaunch{"debug", "./a", {"./b"}, {}}));

  // Stop writes the audit line with the run, and ends the session.
  d->Stop(Ctx::Background(), second->Session);
  EXPECT_EQ(audit.back(), "debug stop|r2");
  EXPECT_EQ(d->Status("p1").State, "ended");
  auto n = audit.size();
  // Stopping an ended session or an unknown one does nothing, so the audit log keeps one stop line
  // for the session.
  d->Stop(Ctx::Background(), second->Session);
  d->Stop(Ctx::Background(), "unknown");
  EXPECT_EQ(audit.size(), n);
}

// Starts a Go test that has no configuration, then a Node.js test through one. Both take the title
// and the audit line from the test's name.
TEST_F(DebuggerTest, TestsOfGoAndOfANodeConfiguration) {
  proto::DebugStartTestParams g;
  g.ProjectID = "p1";
  g.Dir = "cmd";
  g.Test = "TestParse";
  auto got = d->StartTest(Ctx::Background(), g);
  ASSERT_TRUE(got) << got.error().Text();
  auto s = d->session(got->Session);
  ASSERT_TRUE(s);
  // The run folder is already cmd, so the package is a dot. The anchors keep the pattern from also
  // matching longer names such as TestParseAll.
  EXPECT_EQ(dynamic_cast<const Delve&>((*s)->Adapt()).Settings(),
            (GoLaunch{"test", ".", {"-test.run", "^TestParse$"}, {}}));
  EXPECT_EQ(terms->launched.back().title, "Debug: TestParse");
  // No configuration was named, so none supplies an environment and the session's run is empty
  // too.
  EXPECT_TRUE(terms->launched.back().env.empty());
  EXPECT_EQ(audit.back(), "debug start|TestParse in cmd");
  EXPECT_EQ((*s)->Run(), "");

  // Moves the run folder below the checkout while the test's file stays relative to the checkout.
  // The argument therefore has to climb out: ./test/a.test.js seen from cmd is ../test/a.test.js,
  // while the audit line keeps test/a.test.js.
  runs->byId["nt"].Folder = "cmd";
  proto::DebugStartTestParams n;
  n.ProjectID = "p1";
  n.ID = "nt";
  n.File = "./test/a.test.js";
  n.Name = {"suite", "adds"};
  got = d->StartTest(Ctx::Background(), n);
  ASSERT_TRUE(got) << got.error().Text();
  auto js = d->session(got->Session);
  ASSERT_TRUE(js);
  const auto& node = dynamic_cast<const JSDebug&>((*js)->Adapt()).Settings();
  EXPECT_EQ(node.Program, "node");
  // The one file, relative to the run folder, and a pattern of the whole name.
  EXPECT_EQ(std::count(node.Args.begin(), node.Args.end(), "../test/a.test.js"), 1) << base::Join(node.Args);
  // The parts of the name are joined by a space for the pattern, but by an arrow for the title and
  // the audit line.
  EXPECT_TRUE(std::any_of(node.Args.begin(), node.Args.end(),
                          [](const std::string& a) { return a.find("suite adds") != std::string::npos; }))
      << base::Join(node.Args);
  EXPECT_EQ(terms->launched.back().title, "Debug: suite > adds");
  EXPECT_EQ(terms->launched.back().line.substr(0, 17), "js-debug-adapter ");
  EXPECT_EQ(audit.back(), "debug start|suite > adds in test/a.test.js");
}

// Covers two failures on the way to a typed line: the terminal refuses, and the debugger's socket
// cannot be set up. TMPDIR points at an empty folder of the test's own, so anything left behind
// would show there.
TEST_F(DebuggerTest, AFailedTerminalGivesUpTheLinkAndATooLongSocketPathTypesNothing) {
  terms->fail = true;
  testkit::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string keep = old ? old : "";
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  auto got = d->Start(Ctx::Background(), start("r1", "go run ./cmd"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "unavailable: no terminal");
  EXPECT_TRUE(testkit::Names(tmp.path).empty());  // the private folder is gone
  terms->fail = false;
  // A Unix socket address holds roughly a hundred bytes of path, so one folder name of 100
  // characters already makes the path too long.
  const std::string deep = tmp.path + "/" + std::string(100, 'd');
  fs::create_directories(deep);
  ::setenv("TMPDIR", deep.c_str(), 1);
  got = d->Start(Ctx::Background(), start("r1", "go run ./cmd"));
  // An unset TMPDIR and an empty one are both kept as an empty string, and both are put back as
  // unset.
  if (keep.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", keep.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("could not wait for the debugger: ")) << got.error().Text();
  EXPECT_TRUE(terms->launched.empty());
  EXPECT_TRUE(states.empty());
}

// Publishing a state and remembering it are separate: a late state of the replaced session still
// reaches listeners, but Status goes on reporting the newer session.
TEST_F(DebuggerTest, ALateStateOfAnOlderSessionDoesNotHideTheNewer) {
  auto first = *d->Start(Ctx::Background(), start("r1", "go run ./cmd"));
  auto second = *d->Start(Ctx::Background(), start("r1", "go run ./cmd"));
  proto::DebugState late;
  late.Session = first.Session;
  late.ProjectID = "p1";
  late.Run = "r1";
  late.State = "stopped";
  d->publish(late);
  EXPECT_EQ(d->Status("p1").Session, second.Session);
  EXPECT_EQ(states.back().State, "stopped");  // still announced
  // Forgetting keeps the state of a project that has a session.
  d->Forget([](const std::string&) { return false; });
  EXPECT_EQ(d->Status("p1").Session, second.Session);
  d->Close();
  EXPECT_EQ(d->Status("p1").State, "ended");
  // The same call as before now drops the state, because Close ended the session that had kept it.
  d->Forget([](const std::string&) { return false; });
  EXPECT_EQ(d->Status("p1"), proto::DebugState{});
}

TEST_F(DebuggerTest, AdaptersAndAHostWithoutRunConfigurations) {
  EXPECT_EQ(d->Adapters(), (proto::DebugAdapters{"js-debug-adapter", ""}));
  Debugger::Deps deps;
  // The search is told that nothing it looks for exists, so it ends in the error whose text
  // Adapters passes on as the reason.
  deps.jsDebug = [] { return FindJSDebug("", [](const std::string&) { return false; }); };
  auto none = Debugger::New(std::move(deps));
  auto a = none->Adapters();
  EXPECT_TRUE(a.JSDebug.empty());
  EXPECT_TRUE(a.NoJSDebug.starts_with("unavailable: to debug Node.js programs, install js-debug")) << a.NoJSDebug;
  // Without run configurations a start from one is refused, not followed into nothing.
  auto started = none->Start(Ctx::Background(), start("r1", "go run ./cmd"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "unavailable: run configurations are not in this version");
}

// An unknown project must leave nothing in the store, and a rejected line must not be announced.
// The path is cleaned before it is stored, so ./b.go comes back as b.go.
TEST_F(DebuggerTest, SetBreakpointsChecksTheProjectFirstThenAnnounces) {
  auto unknown = d->SetBreakpoints(Ctx::Background(), "gone", "a.go", {{1, "", "", ""}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "not_found: that project is not open");
  EXPECT_TRUE(bps->Of("gone").empty());
  auto got = d->SetBreakpoints(Ctx::Background(), "p1", "./b.go", {{4, "", "", ""}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Files.size(), 1u);
  EXPECT_EQ(got->Files[0].Path, "b.go");
  EXPECT_EQ(changed, std::vector<std::string>{"p1"});
  EXPECT_EQ(d->BreakpointsOf("p1"), *got);
  // Lines count from 1, so 0 is refused and the list of announced projects keeps its single entry.
  auto bad = d->SetBreakpoints(Ctx::Background(), "p1", "b.go", {{0, "", "", ""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(changed.size(), 1u);
}

// Paths are normalised before they are compared. /co/../co2/x becomes /co2/x, which begins with
// the same letters as /co but lies outside it, so a plain text prefix would not do. The base
// itself gives a dot, and an outside or relative path gives an empty string.
TEST(Relative, InsideOnly) {
  struct Case {
    std::string base, path, want;
  };
  const Case cases[] = {
      {"/co", "", ""},           {"/co", "/co/a/b.go", "a/b.go"}, {"/co", "/co/./a/../c.go", "c.go"},
      {"/co", "/co", "."},       {"/co", "/elsewhere/x.go", ""},  {"/co", "/co/../co2/x", ""},
      {"/co", "relative.go", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Relative(c.base, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace qm::debug
