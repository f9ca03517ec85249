// Fakes and a fixture for the session manager's tests: a project list, a
// terminal that ends when told, the limit tracker's calls, the events pushed,
// and timers the test fires.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/api/errors.hpp"
#include "host/claude/claude.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::claude::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class FakeProjects : public Projects {
 public:
  std::map<std::string, files::Project> open;  // by id
  Result<std::string> Checkout(const proto::CheckoutParams& w) const override {
    auto it = open.find(w.ProjectID);
    if (it == open.end() || !w.Repo.empty() || !w.Checkout.empty())
      return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
    return it->second.Root;
  }
  Result<files::Project> Get(const std::string& id) const override {
    auto it = open.find(id);
    if (it == open.end()) return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
    return it->second;
  }
  void Add(const std::string& id, const std::string& root, const std::string& provider = "") {
    files::Project p;
    p.ID = id;
    p.Name = id;
    p.Root = root;
    p.Provider = provider;
    open[id] = p;
  }
};

class FakeTerm : public Terminal {
 public:
  explicit FakeTerm(pid_t pid, std::string id = "t1") : pid_(pid), id_(std::move(id)) {}
  bool endsOnClose = true;  // Close ends the process with closeCode
  int closeCode = 0;
  std::atomic<int> closes{0};

  Status Close() override {
    ++closes;
    if (endsOnClose) End(closeCode);
    return {};
  }
  Event Done() const override { return done_; }
  int ExitCode() const override { return code_; }
  std::string ID() const override { return id_; }
  Status Input(std::string_view) override { return {}; }
  pid_t PID() const override { return pid_; }
  void End(int code) {
    code_ = code;
    done_.Set();
  }

 private:
  Event done_;
  std::atomic<int> code_{-1};
  pid_t pid_;
  std::string id_;
};

class FakeLimits : public Limits {
 public:
  std::vector<std::pair<std::string, int64_t>> restored;
  void Clear() override {}
  void Hit(std::string) override {}
  void Restore(std::string reason, int64_t resetsAt) override { restored.emplace_back(std::move(reason), resetsAt); }
  proto::Limits State() const override { return {}; }
};

class FakeProviders : public Providers {
 public:
  std::vector<Provider> saved;
  std::vector<std::string> released;
  Result<Provider> Find(const std::string& id) override {
    if (id.empty() || id == "anthropic") return Provider{"anthropic", "Anthropic", "anthropic"};
    for (const auto& p : saved)
      if (p.ID == id) return p;
    return Fail(api::Errorf(api::CodeNotFound, "that provider is gone; choose another"));
  }
  void Release(const Provider& p) override { released.push_back(p.ID); }
};

using testkit::Eventually;

struct Fixture {
  testkit::TempDir data{"qm-claude"};
  base::FakeClock clock{base::SysTime(std::chrono::seconds(1750000000))};
  testkit::ManualTimers timers;
  FakeProjects projects;
  FakeLimits limits;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> lines;
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }};
  std::unique_ptr<Manager> m;

  std::string path() const { return data / "sessions.json"; }
  int64_t in(std::chrono::seconds d) const {
    return std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + d).time_since_epoch()).count();
  }

  Options options() {
    Options o;
    o.StateDir = data.path;
    o.Projects = &projects;
    o.Log = &log;
    o.Limits = &limits;
    o.Clock = &clock;
    o.AfterFunc = timers.func();
    o.HostEnv = Env{"PATH=/nowhere", "HOME=" + data.path};
    o.Changed = [this](const proto::Session& s) {
      std::lock_guard g(mu);
      events.emplace_back("session.changed", Json::parse(json::Encode(s)));
    };
    o.Exited = [this](const proto::SessionExited& x) {
      std::lock_guard g(mu);
      events.emplace_back("session.exited", Json::parse(json::Encode(x)));
    };
    return o;
  }
  // Makes the manager over whatever "sessions.json" holds now.
  void open() {
    auto r = Manager::New(options());
    ASSERT_TRUE(r) << r.error().Text();
    m = std::move(*r);
  }
  void write(const Json& file) { testkit::WriteFile(path(), file.dump(2)); }
  Json saved() const { return Json::parse(testkit::ReadFile(path()), nullptr, false); }
  // Runs the pending save now.
  void save() {
    while (timers.fire()) {
    }
  }
  std::vector<std::pair<std::string, Json>> takeEvents() {
    std::lock_guard g(mu);
    return std::exchange(events, {});
  }
  std::vector<std::string> takeLines() {
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  }
};

// A saved entry as the file keeps it.
inline Json entry(const std::string& id, Json extra = Json::object()) {
  Json e = {{"id", id},          {"conversationId", id}, {"projectId", "p1"}, {"checkout", "/work/p1"},
            {"name", "a session"}, {"state", ""},          {"stateSince", ""},   {"background", 0},
            {"startedBy", "user"}, {"launchId", ""}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// A record as a launch makes it.
inline proto::Session session(const std::string& id, const std::string& checkout, std::string_view state,
                              const std::string& project = "p1") {
  proto::Session s;
  s.ID = id;
  s.ConversationID = id;
  s.ProjectID = project;
  s.Checkout = checkout;
  s.Name = "session " + id;
  s.State = std::string(state);
  s.StartedBy = "user";
  return s;
}

}  // namespace qm::claude::testing
