// The real Claude Code at the terminal: a session started by the manager against
// the stand-in model, its hooks posted over the loopback, and the user's answers
// to a permission prompt typed into its terminal.
#include <gtest/gtest.h>

#include <thread>

#include "claude_code.hpp"
#include "host/claude/testutil_test.hpp"
#include "host/httpd/server.hpp"
#include "host/term/term.hpp"
#include "model.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace st = proto::state;

// A manager that runs the real Claude Code, its "/hook" served on the loopback.
struct Desk {
  harness::Model model;
  harness::ClaudeHome home;
  testkit::TempDir data{"qm-claude-desk"};
  FakeProjects projects;
  term::Manager terms;
  std::unique_ptr<Terminals> terminals = TerminalsOf(terms);
  std::unique_ptr<Manager> m;
  httpd::Mux mux;
  std::optional<httpd::Server> server;
  std::thread serving;

  Desk() { projects.Add("p1", home.project); }
  ~Desk() {
    if (m) m->Stop();
    if (server) server->Close();
    if (serving.joinable()) serving.join();
    m.reset();
    terms.CloseAll();
  }
  void open() {
    auto listener = httpd::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value());
    Options o;
    o.stateDir = data.path;
    o.projects = &projects;
    o.program = harness::RealClaude();
    o.terminals = terminals.get();
    o.endpoint = "http://" + listener->Addr() + "/hook";
    o.self = "/bin/true";  // the hooks Claude Code runs as commands do nothing
    o.hostEnv = home.Env(model);
    auto made = Manager::New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    m = std::move(*made);
    mux.Handle("/hook", [this](http::Request& r) { return m->Hook(r); });
    server.emplace(httpd::Options{}, mux.AsHandler());
    serving = std::thread([this, l = std::move(*listener)]() mutable { (void)server->Serve(std::move(l)); });
  }
  proto::Session now(const std::string& id) const {
    for (const auto& s : m->List())
      if (s.ID == id) return s;
    return {};
  }
  Status type(const std::string& id, std::string_view keys) {
    auto t = terms.Get(now(id).TermID);
    if (!t) return Fail(t.error());
    return (*t)->Input(keys);
  }
};

// A permission prompt answered at the terminal: Enter approves (the tool runs
// and the turn goes on), Escape refuses, which Claude Code reports by no hook
// at all, and the session must not stay waiting.
TEST(AtTheDesk, APermissionPromptAnsweredInTheTerminal) {
  struct Case {
    std::string name, keys;
    std::string_view state;  // where the session comes to rest
    bool written;
  } cases[] = {
      {"approved with Enter", "\r", st::Finished, true},
      {"refused with Escape", "\x1b", st::Idle, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    const std::string file = d.home.project + "/made.txt";
    d.model.Script({harness::Reply::ToolUse("Write", {{"file_path", file}, {"content", "made\n"}}),
                    harness::Reply::Text("Done here.")});
    ASSERT_NO_FATAL_FAILURE(d.open());
    proto::SessionStartParams p;
    p.ProjectID = "p1";
    p.Prompt = "write made.txt";
    p.PermissionMode = "default";  // asks before an edit
    p.Cols = 120;
    p.Rows = 40;
    auto s = d.m->Start(Ctx::Background(), p);
    ASSERT_TRUE(s) << s.error().Text();
    const std::string id = s->ID;
    ASSERT_TRUE(Eventually([&] { return d.now(id).State == st::Waiting; }, 120s)) << d.now(id).State;
    EXPECT_EQ(d.now(id).WaitingFor, "permission");
    EXPECT_EQ(d.now(id).Tool, "Write");

    ASSERT_TRUE(d.type(id, c.keys));
    EXPECT_TRUE(Eventually([&] { return d.now(id).State == c.state; }, 60s))
        << d.now(id).State << " " << d.now(id).WaitingFor << " " << d.now(id).Tool;
    EXPECT_EQ(d.now(id).Tool, "");
    EXPECT_EQ(std::filesystem::exists(file), c.written);
  }
}

}  // namespace
}  // namespace qm::claude
