// A real helper: the session manager starts the real Claude Code against the
// stand-in model in its caller's folder, its hooks reach the manager over the
// loopback, and its Stop hook ends the turn, upon which the team stores its
// answer and the files it changed in "results/<id>.json".
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "claude_code.hpp"
#include "host/api/errors.hpp"
#include "host/httpd/server.hpp"
#include "host/team/team.hpp"
#include "host/term/term.hpp"
#include "lib/gitx/fixtures_test.hpp"
#include "lib/testkit/testkit.hpp"
#include "model.hpp"

namespace qm::team {
namespace {

using namespace std::chrono_literals;

// Serves one fixed project to both the manager and the team; any other id is answered as not open.
class OneProject final : public claude::Projects {
 public:
  explicit OneProject(files::Project p) : p_(std::move(p)) {}
  // An empty checkout means the project's root; any other path is handed back unchecked. A request
  // that names a repository is refused, as this project has no set of them.
  Result<std::string> Checkout(const proto::CheckoutParams& w) const override {
    if (w.ProjectID != p_.ID || !w.Repo.empty()) return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
    return w.Checkout.empty() ? p_.Root : w.Checkout;
  }
  Result<files::Project> Get(const std::string& id) const override {
    if (id != p_.ID) return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
    return p_;
  }

 private:
  files::Project p_;
};

TEST(RealHelper, FinishesOnItsStopHookAndItsAnswerIsStored) {
  harness::Model model;
  harness::ClaudeHome home;
  gitx::testing::newRepo(home.project);
  // Two replies make up the helper's whole turn: the first has Claude Code write the file with its
  // own tool, the second is the closing text that must turn up as the stored answer.
  model.Script({harness::Reply::ToolUse("Write", {{"file_path", home.project + "/made.txt"}, {"content", "made\n"}}),
                harness::Reply::Text("I wrote made.txt.")});
  testkit::TempDir data("team-claude");
  files::Project project;
  project.ID = "p1";
  project.Name = "proj";
  project.Root = home.project;
  project.SpawnUnasked = true;
  OneProject projects(project);

  auto roles = OpenRoles(data.path);
  ASSERT_TRUE(roles.has_value());
  // The team gets a plain pointer to the roles, so they are declared before it and destroyed after
  // it.
  auto team = Team::Open({.dataDir = data.path,
                          .roles = roles->get(),
                          .project = [&](const std::string& id) { return projects.Get(id); }});
  ASSERT_TRUE(team.has_value());

  // Port 0 lets the system pick a free port. The listener is opened before the options are filled
  // in because the hook endpoint needs its address.
  auto listener = httpd::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  term::Manager terms;
  auto terminals = claude::TerminalsOf(terms);
  claude::Options o;
  o.stateDir = data.path;
  o.projects = &projects;
  o.program = harness::RealClaude();
  o.terminals = terminals.get();
  // Manager and team need each other: the manager receives the team here, and the team receives
  // the manager's sessions through Bind once the manager exists.
  o.team = team->get();
  o.endpoint = "http://" + listener->Addr() + "/hook";
  o.self = "/bin/true";  // the hooks Claude Code runs as commands do nothing
  o.hostEnv = home.Env(model);
  auto made = claude::Manager::New(std::move(o));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  std::unique_ptr<claude::Manager> m = std::move(*made);
  httpd::Mux mux;
  // The handler refers to m itself, so the server must have stopped serving before m is reset at
  // the end.
  mux.Handle("/hook", [&m](http::Request& r) { return m->Hook(r); });
  httpd::Server server({}, mux.AsHandler());
  // Serve occupies this thread until the server is closed; the listener moves into it.
  std::thread serving([&server, l = std::move(*listener)]() mutable { (void)server.Serve(std::move(l)); });
  ManagerSessions sessions(*m);
  (*team)->Bind(&sessions);

  // The caller is only an entry in the manager, with no Claude Code behind it. It carries the
  // test's own process id, which stays alive throughout, and the role "manager", one of the
  // defaults in a fresh data folder and allowed to start helpers.
  proto::Session caller;
  caller.ID = "caller-session";
  caller.Name = "boss";
  caller.ProjectID = "p1";
  caller.Checkout = home.project;
  caller.RoleID = "manager";
  caller.PermissionMode = "acceptEdits";
  caller.State = "working";
  caller.PID = ::getpid();
  m->AddForTest(caller);

  auto id = (*team)->Spawn(Ctx::Background(), caller, {.Task = "write made.txt"});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // Spawn returns once the helper is started, so its end is polled for, with a long limit because
  // a real program has to start and run its turn.
  bool finished = testkit::Eventually(
      [&] {
        for (const auto& h : (*team)->Tree().Helpers)
          if (h.SessionID == *id && h.Finished) return true;
        return false;
      },
      180s);
  // Read before the checks so that a failure can print what was stored.
  std::string file = testkit::ReadFile(data / ("results/" + *id + ".json"));
  EXPECT_TRUE(finished) << file;
  record r;
  // DecodeInto returns an error, so false means the record was read.
  ASSERT_FALSE(json::DecodeInto(file, r)) << file;
  EXPECT_EQ(r.ParentID, "caller-session");
  EXPECT_EQ(r.Checkout, home.project);
  EXPECT_NE(r.FinalMessage.find("I wrote made.txt."), std::string::npos) << file;
  EXPECT_EQ(r.Files, (std::vector<std::string>{"made.txt"})) << file;
  EXPECT_EQ(r.Branch, "main");
  EXPECT_EQ(testkit::ReadFile(home.project + "/made.txt"), "made\n");

  (void)m->End(*id);
  // The order matters: the server is closed and its thread joined while the manager still exists,
  // for a late hook would otherwise reach a destroyed one. The terminals, which the manager uses,
  // are closed last.
  m->Stop();
  server.Close();
  serving.join();
  (*team)->Close();
  m.reset();
  terms.CloseAll();
}

}  // namespace
}  // namespace qm::team
