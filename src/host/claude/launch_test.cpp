// Starting sessions: the request's checks and names, the memory check, the
// session's settings and MCP files, the command line a start runs and its
// preview, and the start itself on a real terminal with the stand-in program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "claude_code.hpp"
#include "host/attach/attach.hpp"
#include "host/claude/testutil_test.hpp"
#include "host/term/term.hpp"
#include "lib/base/text.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace st = proto::state;

// Drives starts from the request to the files and the command line they produce. The fixture holds
// fakes for team, memory, status and providers next to a real terminal manager; a test changes its
// fields first and then calls open, which copies them into the options of a new manager. start
// sends a request through that manager, launched reads back the arguments the program logged, and
// settings parses the file written for a session. The program logs at its own pace, so tests wait
// with Eventually before they rely on its output.
struct Launcher : Fixture {
  term::Manager terms;
  std::unique_ptr<Terminals> terminals = TerminalsOf(terms);
  FakeTeam team;
  FakeMemory memory;
  FakeStatus status;
  FakeProviders providers;
  testkit::TempDir work{"qm-claude-work"};
  std::string log = work / "args.log";
  std::string version = "2.1.353 (Claude Code)";
  std::string platform = "linux";
  Env hostEnv;
  decltype(Options::newWorktree) newWorktree;
  decltype(Options::newWorktreeSet) newSet;

  Launcher() { projects.Add("p1", work.path); }
  ~Launcher() {
    // The manager first: its watchers end before the terminals go.
    if (m) m->Stop();
    m.reset();
    terms.CloseAll();
  }
  // The manager with the stand-in program of this version.
  void open() {
    Options o = options();
    o.program = harness::WriteStandIn(work.path, {{"STANDIN_CLAUDE_VERSION", version},
                                                  {"STANDIN_CLAUDE_STAY", "1"},
                                                  {"STANDIN_CLAUDE_LOG", log}});
    o.terminals = terminals.get();
    o.platform = platform;
    o.team = &team;
    o.memory = &memory;
    o.status = &status;
    o.providers = &providers;
    o.endpoint = "http://127.0.0.1:4100/hook";
    // The blank in this path makes quoting matter: the status line has to wrap it in quotes, while
    // hooks and MCP carry it as a plain JSON string.
    o.self = "/opt/quill mere/quillmere";
    o.newWorktree = newWorktree;
    o.newWorktreeSet = newSet;
    Env env = {"PATH=/usr/bin:/bin", "HOME=" + data.path};
    // Added after the fixed entries and read only here, so a test has to set hostEnv before it
    // calls open.
    env.insert(env.end(), hostEnv.begin(), hostEnv.end());
    o.hostEnv = env;
    // ASSERT_TRUE returns from the function it stands in, so it needs a void one; on a failure m
    // is not set.
    auto r = Manager::New(std::move(o));
    ASSERT_TRUE(r) << r.error().Text();
    m = std::move(*r);
  }
  Result<proto::Session> start(proto::SessionStartParams p = {}) {
    // An empty project means p1, which the constructor added with the work folder; a test of
    // another project must name it.
    if (p.ProjectID.empty()) p.ProjectID = "p1";
    return m->Start(Ctx::Background(), p);
  }
  // The arguments of the program's runs, its version checks left out.
  std::string launched() const {
    std::string out, all = testkit::ReadFile(log);
    for (size_t i = 0, nl; i < all.size(); i = nl + 1) {
      nl = all.find('\n', i);
      // A last line without a line break ends at the end of the text, and the step to nl + 1 then
      // ends the loop.
      if (nl == std::string::npos) nl = all.size();
      // Lines that are kept include their line break, so a test can tell a finished line from one
      // still being written.
      if (std::string_view(all).substr(i, nl - i) != "--version") out += all.substr(i, nl - i + 1);
    }
    return out;
  }
  // A file of the session files' folder.
  std::string sessionFile(const std::string& name) const { return data / ("sessions/" + name); }
  Json settings(const std::string& id) const {
    // With exceptions off, broken text gives a discarded value, and the test fails at its own
    // expectations instead of throwing.
    return Json::parse(testkit::ReadFile(sessionFile(id + ".settings.json")), nullptr, false);
  }
};

proto::SessionStartParams prompt(std::string text) {
  proto::SessionStartParams p;
  p.Prompt = std::move(text);
  return p;
}

// Joins code and message, as in "conflict: that branch exists"; an error without a code gives its
// text alone.
std::string said(const Error& e) {
  const auto* c = api::AsCoded(e);
  return c ? std::string(c->code) + ": " + c->message : e.Text();
}

// Each row changes one field of an otherwise empty request, so the message must come from the
// check of that field. At the end the session list must still be empty.
TEST(Start, RefusesBadRequests) {
  Launcher f;
  f.open();
  auto with = [](auto change) {
    proto::SessionStartParams p;
    change(p);
    return p;
  };
  // The long prompt is one byte over the limit of 16384. The NUL prompt is given its length of 3,
  // since a plain literal would stop after the first letter. The repos and branch rows pass
  // prepare and fail later, inside Start: one has no new branch, the other no function to make a
  // worktree.
  struct Case {
    std::string name;
    proto::SessionStartParams p;
    std::string error;
  } cases[] = {
      {"model", with([](auto& p) { p.Model = "-rf"; }), "invalid: that is not a model name"},
      {"mode", with([](auto& p) { p.PermissionMode = "sideways"; }), "invalid: that is not a permission mode"},
      {"effort", with([](auto& p) { p.Effort = "huge"; }), "invalid: that is not an effort level"},
      {"long prompt", with([](auto& p) { p.Prompt = std::string(16385, 'x'); }), "invalid: the prompt is over 16 KB"},
      {"NUL", with([](auto& p) { p.Prompt = std::string("a\0b", 3); }), "invalid: the prompt holds a NUL character"},
      {"name", with([](auto& p) { p.Name = "two\nlines"; }), "invalid: a name is 1 to 60 characters on one line"},
      {"role", with([](auto& p) { p.RoleID = "nobody"; }), "invalid: there is no such role"},
      {"images", with([](auto& p) { p.Images = {"/tmp/x.png"}; }), "invalid: attach images before starting"},
      {"repos", with([](auto& p) { p.Repos = {"a"}; }),
       "invalid: repos names the repositories of a new branch's worktree set, made from the project folder"},
      {"branch", with([](auto& p) { p.NewBranch = "topic"; }),
       "unavailable: a new branch for a session is not in this version"},
      {"project", with([](auto& p) { p.ProjectID = "p2"; }), "not_found: that project is not open"},
  };
  for (auto& c : cases) {
    auto r = f.start(c.p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(said(r.error()), c.error) << c.name;
  }
  EXPECT_TRUE(f.m->List().empty());
  EXPECT_FALSE(fs::exists(f.sessionFile("x"))) << "nothing written";
}

// Follows the session name through its fallbacks, then shows which starts ask about memory and
// which do not.
TEST(Start, NamesAndTheMemoryCheck) {
  Launcher f;
  f.open();
  auto plain = f.start();
  ASSERT_TRUE(plain) << plain.error().Text();
  // There is no name, prompt or branch to use, so the fallback is left.
  EXPECT_EQ(plain->Name, "Claude");
  EXPECT_EQ(plain->State, st::Starting);
  EXPECT_EQ(plain->StartedBy, "user");
  EXPECT_EQ(plain->ID, plain->ConversationID);
  // Blanks in front, 70 letters and a second line: the name loses the blanks and the second line
  // and is cut to 60 characters.
  auto named = f.start(prompt("  " + std::string(70, 'n') + "\nsecond line"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Name, std::string(60, 'n'));

  f.memory.refuse = true;
  auto refused = f.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(api::AsCoded(refused.error())->code, "low_memory");
  EXPECT_EQ(f.memory.asked.back().size(), 2u) << "both running sessions counted";
  // Taken after the refusal, so the comparison at the end shows that the two starts in between
  // asked nothing.
  size_t asked = f.memory.asked.size();
  proto::SessionStartParams anyway;
  anyway.StartAnyway = true;
  EXPECT_TRUE(f.start(anyway));
  // The flag goes back to false, so the helper gets through because it has a parent and not
  // because of StartAnyway.
  anyway.StartAnyway = false;
  anyway.ProjectID = "p1";
  auto helper = f.m->StartHelper(Ctx::Background(), plain->ID, anyway);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->ParentID, plain->ID);
  EXPECT_EQ(helper->StartedBy, "session");
  EXPECT_EQ(f.memory.asked.size(), asked) << "neither start anyway nor a helper asks";
}

// Sets each option once and compares the whole logged line, which fixes the order in which args
// puts them.
TEST(Start, RunsTheProgramOnATerminalWithItsArguments) {
  Launcher f;
  f.open();
  // The line break at the end must be trimmed: the log shows "-- fix it" followed by one break,
  // that of the log line.
  proto::SessionStartParams p = prompt("fix it\n");
  p.Model = "claude-x";
  p.PermissionMode = "plan";
  p.Effort = "high";
  p.Cols = 90;
  p.Rows = 30;
  auto s = f.start(p);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_GT(s->PID, 0);
  EXPECT_FALSE(s->TermID.empty());
  EXPECT_EQ(s->LaunchID.size(), 16u);
  EXPECT_EQ(s->Mode, "plan");
  // The version check writes "--version" first: wait for the launch's own line.
  ASSERT_TRUE(Eventually([&] { return f.launched().ends_with("\n"); }));
  std::string settings = f.sessionFile(s->ID + ".settings.json");
  EXPECT_EQ(f.launched(), "--session-id " + s->ID + " --settings " + settings +
                                          " --model claude-x --permission-mode plan --effort high -- fix it\n");
  auto t = f.terms.Get(s->TermID);
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->Owned());
  EXPECT_EQ((*t)->Info().Cols, 90);

  // A second launch id is another.
  auto again = f.start();
  ASSERT_TRUE(again);
  EXPECT_NE(again->LaunchID, s->LaunchID);
  EXPECT_NE(f.m->HookToken(), "");
  EXPECT_EQ(f.m->HookToken().size(), 64u);
}

// Both worktree functions record what they were asked, folder first and branch last, so the test
// can check the call as well as the folder the session ends up in.
TEST(Start, OnANewBranchInTheWorktreeMadeForIt) {
  Launcher f;
  std::vector<std::string> asked;
  std::string made = f.work / "made";
  fs::create_directories(made);
  f.newWorktree = [&](const Ctx&, const std::string& folder, const std::string& branch) -> Result<std::string> {
    asked.push_back(folder + " " + branch);
    if (branch == "taken") return Fail(api::Errorf(api::CodeConflict, "that branch exists"));
    // "taken" fails above, "lost" names a folder that is not created, and any other branch gets
    // the folder made.
    return branch == "lost" ? f.work / "lost" : made;
  };
  f.newSet = [&](const Ctx&, const std::string& project, const std::vector<std::string>& repos,
                 const std::string& branch) -> Result<std::string> {
    std::string names;
    for (const auto& r : repos) names += " " + r;
    asked.push_back(project + names + " " + branch);
    return made;
  };
  f.open();
  proto::SessionStartParams p;
  p.NewBranch = "topic";
  auto s = f.start(p);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Checkout, made);
  // Neither a name nor a prompt was given, so the branch provides the name.
  EXPECT_EQ(s->Name, "topic");
  EXPECT_TRUE(s->Worktrees.empty());

  // NewBranch is still "topic"; the repositories alone send this request to newSet instead of
  // newWorktree.
  p.Repos = {"web", "api"};
  s = f.start(p);
  ASSERT_TRUE(s) << s.error().Text();
  // The session lists api before web, sorted, while the function below was asked for web before
  // api, as in the request.
  EXPECT_EQ(s->Worktrees, (std::vector<std::string>{made + "/api", made + "/web"}));
  EXPECT_EQ(asked, (std::vector<std::string>{f.work.path + " topic", f.work.path + " web api topic"}));

  // Without clearing the repositories the next starts would go to newSet, which does not fail.
  p.Repos.clear();
  p.NewBranch = "taken";
  EXPECT_EQ(said(f.start(p).error()), "conflict: that branch exists");
  p.NewBranch = "lost";  // a folder the terminal cannot start in
  auto lost = f.start(p);
  ASSERT_FALSE(lost);
  EXPECT_EQ(said(lost.error()), "claude: Claude could not be started");
  // The failure comes after the worktree was chosen, so the error's detail has to tell where it
  // was kept.
  EXPECT_TRUE(api::AsCoded(lost.error())->detail.ends_with("\nThe worktree was kept at " + f.work / "lost"))
      << api::AsCoded(lost.error())->detail;
}

// The image is saved below the project's folder while the session runs in another one, so Start
// has to copy the file and name the copy in the prompt.
TEST(Start, AttachedImagesAreCheckedAndCarriedIntoANewWorktree) {
  Launcher f;
  std::string made = f.work / "made";
  fs::create_directories(made);
  f.newWorktree = [&](const Ctx&, const std::string&, const std::string&) -> Result<std::string> { return made; };
  f.open();
  // Just the eight bytes of the PNG signature, which agrees with the size of 8 given to
  // attach::Path.
  const std::string png("\x89PNG\r\n\x1A\n", 8);
  auto path = attach::Path(f.work.path, "shot.png", 8);
  ASSERT_TRUE(path);
  ASSERT_TRUE(attach::Save(f.work.path, *path, png));
  proto::SessionStartParams p;
  p.Prompt = "see the image";
  p.Images = {*path};
  p.NewBranch = "pics";
  auto s = f.start(p);
  ASSERT_TRUE(s) << s.error().Text();
  // The copy keeps its place below the attachment folder: the part of the path after the project's
  // attach::Dir is added to that of the new worktree.
  std::string copy = attach::Dir(made) + path->substr(attach::Dir(f.work.path).size());
  EXPECT_EQ(testkit::ReadFile(copy), png);
  ASSERT_TRUE(Eventually([&] { return f.launched().find(copy) != std::string::npos; })) << f.launched();
  // This path lies inside the project's folder but not among its attachments, and that is not
  // enough to be accepted.
  p.Images = {f.work / "elsewhere.png"};
  EXPECT_EQ(said(f.start(p).error()), "invalid: attach images before starting");
}

// The project's folder is missing, so the request passes its checks and fails only when the
// terminal starts. By then the settings file has been written, and the empty sessions folder shows
// that it was removed again.
TEST(Start, ALaunchThatFailsLeavesNothing) {
  Launcher f;
  f.open();
  f.projects.Add("gone", f.work / "missing");
  proto::SessionStartParams p;
  p.ProjectID = "gone";
  auto r = f.start(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(said(r.error()), "claude: Claude could not be started");
  EXPECT_TRUE(f.m->List().empty());
  EXPECT_TRUE(fs::is_empty(f.data / "sessions"));
  bool logged = false;
  // Other lines may be logged as well, so one with this beginning is enough.
  for (const auto& l : f.takeLines()) logged |= l.starts_with("claude: start: ");
  EXPECT_TRUE(logged);
}

// Makes the same start under a version with web hooks and one without, and compares whole JSON
// objects, so an extra key would fail the test too.
TEST(Settings, HooksByVersionAndPermissions) {
  for (std::string version : {"2.1.353", "2.1.300"}) {
    Launcher f;
    f.version = version;
    f.open();
    auto s = f.start();
    ASSERT_TRUE(s) << s.error().Text();
    Json j = f.settings(s->ID);
    ASSERT_TRUE(j.is_object()) << version;
    // One entry for each of the 15 names in HookEvents.
    ASSERT_EQ(j["hooks"].size(), 15u);
    Json command = {{"type", "command"},
                    {"command", "/opt/quill mere/quillmere"},
                    {"args", {"hook", "--endpoint", "http://127.0.0.1:4100/hook", "--session", s->ID}},
                    {"timeout", 5}};
    Json web = {{"type", "http"},
                {"url", "http://127.0.0.1:4100/hook?session=" + s->ID},
                {"headers", {{"Authorization", "Bearer ${QUILLMERE_HOOK_TOKEN}"}, {"Quillmere-Launch", "${QUILLMERE_LAUNCH}"}}},
                {"allowedEnvVars", {"QUILLMERE_HOOK_TOKEN", "QUILLMERE_LAUNCH"}},
                {"timeout", 5}};
    bool newer = version == "2.1.353";
    EXPECT_EQ(j["hooks"]["Stop"], Json::array({{{"hooks", {newer ? web : command}}}})) << version;
    // SessionStart keeps the command form even under the newer version.
    EXPECT_EQ(j["hooks"]["SessionStart"], Json::array({{{"hooks", {command}}}})) << version;
    // No mode was asked for, and this test writes no Claude Code settings under HOME or in the
    // project, so the default mode has to be written.
    EXPECT_EQ(j["permissions"], Json({{"deny", {"Bash(quillmere remote *)", "PowerShell(quillmere remote *)"}},
                                      {"defaultMode", "default"}}));
    EXPECT_FALSE(j.contains("env"));
    EXPECT_FALSE(j.contains("statusLine")) << "the status line is off";
    EXPECT_FALSE(fs::exists(f.sessionFile(s->ID + ".mcp.json")));
    struct stat sb{};
    ASSERT_EQ(::stat((f.sessionFile(s->ID + ".settings.json")).c_str(), &sb), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((f.data / "sessions").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
  }
}

// The request names a provider but no model, so the provider's own model has to reach the session
// and the call that readies the provider. Ending the session must release it exactly once.
TEST(Settings, AnotherProviderIsReadiedAndGivenBack) {
  Launcher f;
  f.providers.saved.push_back({"0123456789abcdef", "Local", "custom", "qwen"});
  f.open();
  proto::SessionStartParams p;
  p.Provider = "0123456789abcdef";
  auto s = f.start(p);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Model, "qwen") << "the provider's own model";
  EXPECT_EQ(f.providers.prepared, std::vector<std::string>{"0123456789abcdef qwen"});
  // These values come from the fake provider's settings and must arrive in the file unchanged.
  EXPECT_EQ(f.settings(s->ID)["env"], Json({{"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/"}}));
  ASSERT_TRUE(f.m->End(s->ID));
  EXPECT_EQ(f.providers.released, std::vector<std::string>{"0123456789abcdef"});
}

// Cards depend on platform and version together: Windows with the newer version holds the request,
// the older version there does not, and Linux keeps the web hook.
TEST(Settings, PermissionRequestsHeldOnlyWithCards) {
  struct Case {
    std::string platform, version, type;
    bool held;
  } cases[] = {
      {"windows", "2.1.353", "command", true},
      {"windows", "2.1.300", "command", false},
      {"linux", "2.1.353", "http", false},
  };
  for (const auto& c : cases) {
    Launcher f;
    f.platform = c.platform;
    f.version = c.version;
    f.open();
    auto s = f.start();
    ASSERT_TRUE(s) << s.error().Text();
    // The first index picks the event's only group, the second the only hook in it.
    Json h = f.settings(s->ID)["hooks"]["PermissionRequest"][0]["hooks"][0];
    EXPECT_EQ(h["type"], c.type) << c.platform << " " << c.version;
    // A web hook has no args key, so contains must come before the look at the last argument.
    bool held = h.contains("args") && h["args"].back() == "--hold";
    EXPECT_EQ(held, c.held) << c.platform << " " << c.version;
    if (c.held) {
      EXPECT_EQ(h["timeout"], 615);
    }
  }
}

// The first start creates the folder; the second finds it there with mode 0755 and has to narrow
// it, since its mkdir changes nothing.
TEST(Settings, AFolderWidenedIsMadePrivateAgain) {
  Launcher f;
  f.open();
  ASSERT_TRUE(f.start());
  ::chmod((f.data / "sessions").c_str(), 0755);
  auto s = f.start();
  ASSERT_TRUE(s);
  struct stat sb{};
  ASSERT_EQ(::stat((f.data / "sessions").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  f.m->End(s->ID);
  EXPECT_FALSE(fs::exists(f.sessionFile(s->ID + ".settings.json"))) << "ending removes its files";
}

// The lead role may spawn and has a briefing, the solo role has neither, so the second half shows
// that the allow list and the MCP file are left out.
TEST(Settings, ARoleThatMayStartHelpers) {
  Launcher f;
  f.team.roles["lead"] = {"lead", "Lead", "", "", true, "You lead."};
  f.team.roles["solo"] = {"solo", "Solo", "", "", false, ""};
  f.open();
  proto::SessionStartParams p;
  p.RoleID = "lead";
  auto s = f.start(p);
  ASSERT_TRUE(s) << s.error().Text();
  Json j = f.settings(s->ID);
  EXPECT_EQ(j["permissions"]["allow"], Json({"mcp__quillmere__spawn", "mcp__quillmere__wait", "mcp__quillmere__result"}));
  std::string mcp = f.sessionFile(s->ID + ".mcp.json");
  EXPECT_EQ(Json::parse(testkit::ReadFile(mcp)),
            Json::parse(R"({"mcpServers":{"quillmere":{"type":"stdio","command":"/opt/quill mere/quillmere",)"
                        R"("args":["mcp","--endpoint","http://127.0.0.1:4100/spawn","--session",")" +
                        s->ID + R"("]}}})"));
  // Start returns before the program has written its log, so the test waits until the MCP path
  // shows up there.
  ASSERT_TRUE(Eventually([&] { return testkit::ReadFile(f.log).find(mcp) != std::string::npos; }));
  EXPECT_NE(testkit::ReadFile(f.log).find("--append-system-prompt You lead. --mcp-config " + mcp), std::string::npos);
  p.RoleID = "solo";
  auto other = f.start(p);
  ASSERT_TRUE(other);
  EXPECT_FALSE(f.settings(other->ID)["permissions"].contains("allow"));
  EXPECT_FALSE(fs::exists(f.sessionFile(other->ID + ".mcp.json")));
}

// Each case writes a status line into the user's settings, or none, and checks what the session's
// own makes of it. Another type, a blank command and a file that is not an object all count as
// having none.
TEST(Settings, TheStatusLineChainsTheUsersOwn) {
  // The text "with a mark" begins with the UTF-8 byte order mark and must read like the same text
  // without it.
  struct Case {
    std::string name;
    std::string userSettings;  // in the user's Claude Code folder
    bool configDir;            // that folder named by CLAUDE_CONFIG_DIR
    Json kept;                 // keys kept besides type and command
    std::string then;          // the chained command; "" for none
  } cases[] = {
      {"none", "", false, Json::object(), ""},
      {"a command", R"({"statusLine":{"type":"command","command":"echo hi","padding":2}})", false, {{"padding", 2}}, "echo hi"},
      {"another folder", R"({"statusLine":{"type":"command","command":"date"}})", true, Json::object(), "date"},
      {"with a mark", "\xEF\xBB\xBF" R"({"statusLine":{"type":"command","command":"date"}})", false, Json::object(), "date"},
      {"another type", R"({"statusLine":{"type":"static","command":"x"}})", false, Json::object(), ""},
      {"blank", R"({"statusLine":{"type":"command","command":"  "}})", false, Json::object(), ""},
      {"not an object", R"([1])", false, Json::object(), ""},
  };
  for (const auto& c : cases) {
    Launcher f;
    // HOME is the data folder, so .claude below it is the usual place; the other folder is found
    // only through CLAUDE_CONFIG_DIR.
    std::string dir = c.configDir ? std::string(f.work / "conf") : std::string(f.data / ".claude");
    if (c.configDir) f.hostEnv = {"CLAUDE_CONFIG_DIR=" + dir};
    if (!c.userSettings.empty()) {
      fs::create_directories(dir);
      testkit::WriteFile(dir + "/settings.json", c.userSettings);
    }
    f.status.enabled = true;
    f.open();
    auto s = f.start();
    ASSERT_TRUE(s) << c.name;
    Json line = f.settings(s->ID)["statusLine"];
    // The program's path is in quotes because of its blank; the other words need none.
    std::string want = "'/opt/quill mere/quillmere' statusline --endpoint http://127.0.0.1:4100/statusline --session " + s->ID;
    if (!c.then.empty()) want += " --then " + base::Base64URL(c.then);
    // Starts from the keys that must survive, such as padding 2, and adds the two that are always
    // replaced.
    Json expect = c.kept;
    expect["type"] = "command";
    expect["command"] = want;
    EXPECT_EQ(line, expect) << c.name;
  }
}

// With no mode asked for, the session asks before edits unless the user's own
// settings (or the project's) choose a mode, which then stay in charge.
TEST(Settings, AsksFirstUnlessTheUsersSettingsChooseAMode) {
  // A mode counts when it is text that is not blank in a file that parses; otherwise the session
  // file has to say "default". A mode asked for leaves defaultMode out as well, because it goes on
  // the command line.
  struct Case {
    std::string name;
    std::string asked;     // the start's permission mode
    std::string file;      // a settings file: "user", "config" (CLAUDE_CONFIG_DIR), "project", "local"; "" none
    std::string text;      // its text
    std::string want;      // the session file's "defaultMode"; "" for none
  } cases[] = {
      {"nothing set", "", "", "", "default"},
      {"a mode asked for", "acceptEdits", "", "", ""},
      {"the user's mode", "", "user", R"({"permissions":{"defaultMode":"plan"}})", ""},
      {"with a mark", "", "user", "\xEF\xBB\xBF" R"({"permissions":{"defaultMode":"auto"}})", ""},
      {"in another folder", "", "config", R"({"permissions":{"defaultMode":"acceptEdits"}})", ""},
      {"the project's", "", "project", R"({"permissions":{"defaultMode":"plan"}})", ""},
      {"the project's local", "", "local", R"({"permissions":{"defaultMode":"plan"}})", ""},
      {"user settings without one", "", "user", R"j({"permissions":{"allow":["Bash(ls)"]}})j", "default"},
      {"a blank mode", "", "user", R"({"permissions":{"defaultMode":" "}})", "default"},
      {"broken settings", "", "user", R"({"permissions":)", "default"},
  };
  for (const auto& c : cases) {
    Launcher f;
    std::string path;
    // The user's file lies below HOME, the project's two files below the work folder, which is the
    // checkout of p1.
    if (c.file == "user") path = f.data / ".claude/settings.json";
    if (c.file == "config") {
      f.hostEnv = {"CLAUDE_CONFIG_DIR=" + std::string(f.work / "conf")};
      path = f.work / "conf/settings.json";
    }
    if (c.file == "project") path = f.work / ".claude/settings.json";
    if (c.file == "local") path = f.work / ".claude/settings.local.json";
    // An empty path means no settings file at all, which is not the same as an empty one.
    if (!path.empty()) {
      fs::create_directories(fs::path(path).parent_path());
      testkit::WriteFile(path, c.text);
    }
    f.open();
    proto::SessionStartParams p;
    p.PermissionMode = c.asked;
    auto s = f.start(p);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    Json perms = f.settings(s->ID)["permissions"];
    // value gives an empty text when the key is missing, which is how the table writes "none".
    EXPECT_EQ(perms.value("defaultMode", ""), c.want) << c.name;
    EXPECT_EQ(f.launched().find("--permission-mode") != std::string::npos, !c.asked.empty()) << c.name;
  }
}

// Compares the whole command, quotes included. The lead role may spawn, so its row has both the
// briefing and the MCP file.
TEST(Preview, TheCommandAStartWouldRun) {
  Launcher f;
  f.team.roles["lead"] = {"lead", "Lead", "", "", true, "Be brief; plan."};
  f.open();
  // Both paths contain "<new>", and its angle brackets make showArg quote the whole path.
  std::string settings = "\"" + std::string(f.sessionFile("<new>.settings.json")) + "\"";
  std::string mcp = "\"" + std::string(f.sessionFile("<new>.mcp.json")) + "\"";
  auto with = [](auto change) {
    proto::SessionStartParams p;
    p.ProjectID = "p1";
    change(p);
    return p;
  };
  // The prompt row mixes both kinds of quotes, a line break, a tab and a control character; all
  // must come out as one quoted argument with escapes.
  struct Case {
    std::string name;
    proto::SessionStartParams p;
    std::string command;
  } cases[] = {
      {"plain", with([](auto&) {}), "claude --session-id \"<new>\" --settings " + settings},
      {"options", with([](auto& p) {
         p.Model = "opus";
         p.PermissionMode = "acceptEdits";
       }),
       "claude --session-id \"<new>\" --settings " + settings + " --model opus --permission-mode acceptEdits"},
      {"a prompt", with([](auto& p) { p.Prompt = "it's \"done\"\n\tnow\x01"; }),
       "claude --session-id \"<new>\" --settings " + settings + " -- \"it's \\\"done\\\"\\n\\tnow\\x01\""},
      {"a role", with([](auto& p) { p.RoleID = "lead"; }),
       "claude --session-id \"<new>\" --settings " + settings + " --append-system-prompt \"Be brief; plan.\" --mcp-config " + mcp},
  };
  for (const auto& c : cases) {
    auto r = f.m->Preview(Ctx::Background(), c.p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Command, c.command) << c.name;
    EXPECT_EQ(r->Note, "") << c.name;
  }
  // A request that fails its checks has no preview, unlike a program that is too old, which only
  // adds a note.
  EXPECT_FALSE(f.m->Preview(Ctx::Background(), with([](auto& p) { p.Effort = "huge"; })));
}

// The preview has to succeed in each case and say in its note what a real start would fail on.
TEST(Preview, NotesWhatWouldStopTheStart) {
  // Version 2.1.300 is new enough to run but not for an effort level; 2.1.100 is too old even
  // without one.
  struct Case {
    std::string name, version, effort, note;
  } cases[] = {
      {"too old for an effort level", "2.1.300", "high", "An effort level needs Claude Code 2.1.341 or later."},
      {"too old", "2.1.100", "", "Claude Code 2.1.100 is too old; 2.1.269 or later is needed."},
  };
  for (const auto& c : cases) {
    Launcher f;
    f.version = c.version;
    f.open();
    proto::SessionStartParams p;
    p.Effort = c.effort;
    auto r = f.m->Preview(Ctx::Background(), p);
    ASSERT_TRUE(r) << c.name;
    EXPECT_NE(r->Note.find(c.note), std::string::npos) << c.name << ": " << r->Note;
  }
  Launcher f;
  // Built without open, which would put a working program in place; here the path names a file
  // that does not exist.
  Options o = f.options();
  o.program = f.work / "no-claude";
  auto m = Manager::New(std::move(o));
  ASSERT_TRUE(m);
  // Not even a project is given: Preview does not look up a checkout, so the missing program is
  // the only trouble.
  auto r = (*m)->Preview(Ctx::Background(), {});
  ASSERT_TRUE(r) << "a preview never fails for a missing program";
  EXPECT_FALSE(r->Note.empty());
  EXPECT_TRUE(r->Command.starts_with("claude --session-id"));
}

// A backslash or an accented letter alone brings no quotes, and neither would the control
// character 7f; the semicolon or the blank in those rows does. Once quoted, backslashes are
// doubled and bytes that are not valid text are shown as escapes.
TEST(DisplayRule, ArgumentsAsThePreviewShowsThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-arg_1.x", "plain-arg_1.x"}, {"", "\"\""},          {"a b", "\"a b\""},
      {"a\\b c", "\"a\\\\b c\""},         {"caf\xC3\xA9", "caf\xC3\xA9"}, {"$HOME", "\"$HOME\""},
      {"x\x7f;", "\"x\\x7f;\""},           {"\xff;", "\"\\xff;\""},
  };
  for (const auto& c : cases) EXPECT_EQ(showArg(c.in), c.out) << c.in;
}

// The clock moves only by hand and the process figures come from the trees function, so each
// expected number can be worked out.
TEST(Stats, SampledAtMostOnceASecond) {
  Launcher f;
  int snapshots = 0;
  // The function below reads this map by reference, so a change made here shows in the next
  // snapshot.
  std::map<pid_t, procstat::Metric> tree;
  Options o = f.options();
  o.trees = [&](const std::vector<pid_t>& roots) {
    ++snapshots;
    std::map<pid_t, std::map<pid_t, procstat::Metric>> out;
    for (pid_t r : roots)
      if (r == 100) out[r] = tree;
    return out;
  };
  auto made = Manager::New(std::move(o));
  ASSERT_TRUE(made);
  auto& m = **made;
  m.AddForTest(session("a", "/w", st::Working));
  m.AddForTest(session("b", "/w", st::Working));
  m.AddForTest(session("c", "/w", st::Exited));
  auto ta = std::make_shared<FakeTerm>(100), tb = std::make_shared<FakeTerm>(200), tc = std::make_shared<FakeTerm>(300);
  ASSERT_TRUE(m.AttachForTest("a", ta, "l1"));
  ASSERT_TRUE(m.AttachForTest("b", tb, "l2"));  // its process is gone: no tree
  tree = {{100, {std::chrono::seconds(1), 1000, 50}}, {101, {std::chrono::seconds(2), 500, 60}}};
  auto first = m.Stats();
  ASSERT_EQ(first.Stats.size(), 1u);
  // Two processes with 1000 and 500 bytes make 1500. There is no earlier sample to compare with,
  // so the CPU share is not known yet.
  EXPECT_EQ(first.Stats[0], (proto::SessionStats{"a", 2, 1500, std::nullopt}));
  tree[100].CPU = std::chrono::seconds(2);
  f.clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(m.Stats(), first) << "within the second: the same answer";
  EXPECT_EQ(snapshots, 1);
  // Together with the 500 ms before, two seconds have passed since the first sample.
  f.clock.Advance(std::chrono::milliseconds(1500));
  tree[101] = {std::chrono::seconds(5), 500, 61};  // another process under the same id
  tree[102] = {std::chrono::seconds(9), 10, 70};   // a new one
  auto second = m.Stats();
  ASSERT_EQ(second.Stats.size(), 1u);
  // Process 100 went from one to two seconds of CPU in two seconds, which makes 50. The five
  // seconds of the changed 101 and the nine of the new 102 do not count, as neither was in the
  // first sample.
  EXPECT_EQ(second.Stats[0].CPUPercent, 50) << "one second of CPU in two";
  EXPECT_EQ(second.Stats[0].Processes, 3);
  // The session is still listed after this gap of 11 seconds, but without a CPU share.
  f.clock.Advance(std::chrono::seconds(11));
  EXPECT_FALSE(m.Stats().Stats[0].CPUPercent) << "after a long pause: not known";
  ta->End(0);
  tb->End(0);
  // The end of a terminal reaches the session a little later, so the test waits for the state.
  ASSERT_TRUE(Eventually([&] { return m.List()[0].State == st::Exited; }));
  // Moves past the one second in which the last answer would be given again.
  f.clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(m.Stats().Stats.empty());
}

}  // namespace
}  // namespace qm::claude
