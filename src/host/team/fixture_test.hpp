// The team's test fixture: a stand-in session manager and checkout, a data
// folder, a fake clock and the team over them.
#pragma once

#include "host/team/team.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "host/api/errors.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/fixtures_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::team {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gitx::testing::newRepo;
using gitx::testing::sh;

// The session manager for the team's tests: a list of sessions, the start of a
// helper as a new running session, and the helper questions counted.
class FakeSessions final : public Sessions {
 public:
  std::vector<proto::Session> List() const override {
    std::lock_guard l(mu);
    return list;
  }
  // The session must be running and its launch must match. The check for an empty launch matters:
  // helpers made by StartHelper have no launch id, and an empty one would match them.
  Result<proto::Session> Caller(const std::string& id, const std::string& launchId) const override {
    std::lock_guard l(mu);
    for (const auto& s : list)
      if (s.ID == id && s.State != "exited" && !launchId.empty() && s.LaunchID == launchId) return s;
    return Fail(api::Errorf(api::CodeForbidden, "no such session"));
  }
  // Openings and closings are counted apart, so a test can tell a question left open from one
  // never asked.
  void Asking(const std::string& id, bool open) override {
    std::lock_guard l(mu);
    (open ? opened : closed)[id]++;
  }
  Result<proto::Session> StartHelper(const Ctx&, const proto::SessionStartParams& p,
                                     const std::string& parent) override {
    // Checked before anything changes: a failed start adds no session and uses up no id.
    if (failStart) return Fail(api::Errorf(api::CodeClaude, "Claude could not be started"));
    std::lock_guard l(mu);
    proto::Session s;
    s.ID = "h" + std::to_string(next++);
    // A name set in nameNext serves one helper and is then cleared.
    s.Name = nameNext.empty() ? "helper " + s.ID : std::exchange(nameNext, "");
    s.ProjectID = p.ProjectID;
    // makeFolder decides first, then the folder asked for, then the project's. It runs with mu
    // held, so it must not call back into this object.
    s.Checkout = makeFolder ? makeFolder(p) : p.Checkout.empty() ? folder : p.Checkout;
    s.RoleID = p.RoleID;
    s.ParentID = parent;
    s.State = "starting";
    // next has already been raised, so h1 gets process id 1002 and h2 gets 1003.
    s.PID = 1000 + next;
    list.push_back(s);
    started.push_back({p, parent});
    return s;
  }
  // Adds a running session that can act as a caller. Ids are not checked for duplicates; get would
  // return the first.
  void add(const std::string& id, const std::string& role, const std::string& folder, std::string provider = "") {
    std::lock_guard l(mu);
    proto::Session s;
    s.ID = id;
    s.Name = "session " + id;
    s.ProjectID = "p1";
    s.Checkout = folder;
    s.RoleID = role;
    s.Provider = std::move(provider);
    s.Model = "caller-model";
    s.PermissionMode = "acceptEdits";
    s.State = "working";
    s.PID = 42;
    s.LaunchID = "launch-" + id;
    list.push_back(s);
  }
  // Changes the list only. The team hears nothing of it unless the test also sends an event.
  void exit(const std::string& id) {
    std::lock_guard l(mu);
    for (auto& s : list)
      if (s.ID == id) s.State = "exited";
  }
  // An unknown id gives an empty session, not a failure.
  proto::Session get(const std::string& id) const {
    std::lock_guard l(mu);
    for (const auto& s : list)
      if (s.ID == id) return s;
    return {};
  }
  int opens(const std::string& id) const {
    std::lock_guard l(mu);
    auto it = opened.find(id);
    return it == opened.end() ? 0 : it->second;
  }
  int closes(const std::string& id) const {
    std::lock_guard l(mu);
    auto it = closed.find(id);
    return it == closed.end() ? 0 : it->second;
  }

  // Guards the list, the counts and the started helpers. The fixture sets folder without it,
  // before the team is opened.
  mutable std::mutex mu;
  std::vector<proto::Session> list;
  std::map<std::string, int> opened, closed;
  std::vector<std::pair<proto::SessionStartParams, std::string>> started;
  std::string folder, nameNext;
  std::function<std::string(const proto::SessionStartParams&)> makeFolder;  // a new branch's worktree
  int next = 1;
  // Atomic because StartHelper reads it before taking the lock.
  std::atomic<bool> failStart{false};
};

// A checkout that needs no git: a fixed head, and changes a test sets; one
// Changes call may be held until released.
class FakeCheckout final : public Checkout {
 public:
  // The failing form stands for git giving no answer, which is an error, unlike the empty id of a
  // folder without commits.
  Result<std::string> Head(const Ctx&, const std::string&) override {
    if (headFails) return Fail(base::New("git was killed"));
    return std::string("base0");
  }
  // Calls are numbered from 0 and each adds "call<n>.txt" to its files, so a stored result shows
  // which reading it came from. The held call waits before it takes the lock: other calls pass it,
  // and it reports what listed holds when it is released.
  Listed Changes(const Ctx&, const std::string&, const std::string&) override {
    int n = calls++;
    if (n == holdAt) held.get_future().wait();
    std::lock_guard l(mu);
    Listed out = listed;
    out.files.push_back("call" + std::to_string(n) + ".txt");
    return out;
  }
  Result<std::vector<std::string>> Made(const Ctx&, const std::string&, const std::string&) override {
    return std::vector<std::string>{"c1"};
  }
  std::string Hash(const std::string&, const std::string&) override { return ""; }

  std::mutex mu;
  Listed listed;
  std::atomic<int> calls{0};
  // -1 matches no call. A promise gives out its future once, so only one call per object can be
  // held.
  std::atomic<int> holdAt{-1};
  std::promise<void> held;
  bool headFails = false;
};

// Collects log lines from whichever thread writes them. The logger refers back to this object,
// which therefore has to stay where it was created.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }};
  bool has(const std::string& part) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// A team over fakes, with its files in a temporary folder. The team points to the roles, clock,
// sessions and log declared above it; being declared last, it is destroyed first, while they still
// exist.
struct Fixture {
  testkit::TempDir data{"team-test"};
  std::string folder;  // the project folder
  files::Project project;
  std::unique_ptr<Roles> roles;
  base::FakeClock clock;
  FakeSessions sessions;
  std::shared_ptr<Checkout> checkout;
  Lines log;
  std::atomic<int> broadcasts{0};
  // The made callback and the tests may run on different threads, so both sides take this lock.
  std::mutex madeMu;
  std::vector<std::pair<std::vector<std::string>, std::string>> made;
  size_t madeCount() {
    std::lock_guard l(madeMu);
    return made.size();
  }
  std::unique_ptr<Team> team;

  // By default git is not needed and the project lets helpers start unasked; a test passes its own
  // checkout or false to change that.
  explicit Fixture(std::shared_ptr<Checkout> co = std::make_shared<FakeCheckout>(), bool unasked = true)
      : checkout(std::move(co)) {
    folder = data / "project";
    fs::create_directories(folder);
    project.ID = "p1";
    project.Name = "proj";
    project.Root = folder;
    project.SpawnUnasked = unasked;
    roles = std::move(*OpenRoles(data.path));
    sessions.folder = folder;
    open();
  }
  // Also serves as a restart: the old team is gone before the new one opens the same data folder.
  // The new team has no sessions until bind() is called again.
  void open() {
    team.reset();
    auto t = Team::Open({
        .dataDir = data.path,
        .roles = roles.get(),
        .project = [this](const std::string& id) -> Result<files::Project> {
          if (id != project.ID) return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
          // Copied at each lookup, so a change a test makes to project counts from the next one.
          return project;
        },
        .broadcast = [this](const proto::TeamState&) { ++broadcasts; },
        .log = &log.log,
        .checkout = checkout,
        .made =
            [this](const std::vector<std::string>& c, const std::string& n) {
              std::lock_guard l(madeMu);
              made.emplace_back(c, n);
            },
        .providers = [](const std::string& x) -> Result<provider::Provider> {
          // Knows the built-in provider and one local one, found by name in any case or by its
          // exact id.
          if (base::EqualFold(x, provider::BuiltinName)) return provider::Builtin();
          if (base::EqualFold(x, "local") || x == "0123456789abcdef")
            return provider::Provider{.ID = "0123456789abcdef", .Name = "Local", .Kind = "ollama", .Model = "qwen3"};
          return Fail(api::Errorf(api::CodeNotFound, "there is no provider %q", x));
        },
        .clock = &clock,
    });
    // A fatal check leaves only this function, so after a failure team stays null.
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    team = std::move(*t);
  }
  // Kept apart from open() so that a test can use a team that has no session manager yet.
  void bind() { team->Bind(&sessions); }
  Result<std::string> spawn(const std::string& caller, SpawnArgs a, const Ctx& ctx = Ctx::Background()) {
    return team->Spawn(ctx, sessions.get(caller), std::move(a));
  }
  std::optional<proto::Helper> helper(const std::string& id) {
    for (const auto& h : team->Tree().Helpers)
      if (h.SessionID == id) return h;
    return std::nullopt;
  }
  // A missing or unreadable record fails the test and still returns an empty one, so the checks
  // after it run.
  record stored(const std::string& id) {
    record r;
    EXPECT_FALSE(json::DecodeInto(testkit::ReadFile(data / ("results/" + id + ".json")), r));
    return r;
  }
  // The helper's session changes state, as the session manager tells it.
  void event(const std::string& id, std::string_view state, const std::string& final = "",
             std::optional<proto::SessionLimit> limit = std::nullopt) {
    // Works on a copy: the team is told the new state while the fake's own list keeps the old one.
    proto::Session s = sessions.get(id);
    s.State = std::string(state);
    s.Limit = limit;
    team->Event(s, final);
  }
  bool finishedSoon(const std::string& id) {
    // Polled, since a helper need not be marked finished by the time event() returns.
    return testkit::Eventually([&] {
      auto h = helper(id);
      return h && h->Finished;
    });
  }
};

// The sentence of a failure; a coded one without its code.
[[maybe_unused]] std::string text(const Result<std::string>& r) {
  // Success reads as an empty string, so comparing with "" also checks that nothing failed.
  if (r) return "";
  if (auto* c = api::AsCoded(r.error())) return c->message;
  return r.error().Text();
}

}  // namespace
}  // namespace qm::team
