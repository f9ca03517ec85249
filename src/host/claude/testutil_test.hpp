// Fakes and a fixture for the session manager's tests: a project list, a
// terminal that ends when told, the limit tracker's, history's, usage meter's,
// team's and memory check's calls, the events pushed, timers the test fires,
// and hook requests as the HTTP server hands them over.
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
#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/claude/claude.hpp"
#include "lib/http/message.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::claude::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Tests fill the map through Add or directly; both lookups answer from it and fail with the same
// not-found error for an id that is not there.
class FakeProjects : public Projects {
 public:
  std::map<std::string, files::Project> open;  // by id
  Result<std::string> Checkout(const proto::CheckoutParams& w) const override {
    auto it = open.find(w.ProjectID);
    // Only the project's own root can be checked out here: naming a repo or a checkout fails even
    // when the project is open.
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
    // Adding an id again replaces the project stored under it.
    open[id] = p;
  }
};

// The process is pretended: it runs until End is called, by the test or through Close. With
// endsOnClose false, Close is only counted, which lets a test play a process that does not go
// away.
class FakeTerm : public Terminal {
 public:
  explicit FakeTerm(pid_t pid, std::string id = "t1") : pid_(pid), id_(std::move(id)) {}
  bool endsOnClose = true;  // Close ends the process with closeCode
  int closeCode = 0;
  // Counts each Close, also those after the end; atomic so that it can be read while another
  // thread closes.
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
    // The code is stored before Done is set, so whoever waits for Done reads the final exit code
    // and not -1.
    code_ = code;
    done_.Set();
  }

 private:
  Event done_;
  // Stays -1 until End gives the real code.
  std::atomic<int> code_{-1};
  pid_t pid_;
  std::string id_;
};

// Notes each call for the test to compare and changes nothing by itself: a Hit does not alter what
// State answers, so the test sets state when it matters.
class FakeLimits : public Limits {
 public:
  std::vector<std::pair<std::string, int64_t>> restored;
  std::vector<std::string> hits;
  int clears = 0;
  proto::Limits state;  // what State answers
  void Clear() override { ++clears; }
  void Hit(std::string reason) override { hits.push_back(std::move(reason)); }
  void Restore(std::string reason, int64_t resetsAt) override { restored.emplace_back(std::move(reason), resetsAt); }
  proto::Limits State() const override { return state; }
};

// Every history call, as text.
class FakeHistory : public History {
 public:
  std::vector<std::string> calls;
  void Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) override {
    calls.push_back("record " + folder + " " + path + " by " + author(by));
  }
  void ShellStarted(const std::string& folder, const std::string& session, const std::string& runId,
                    const proto::HistoryAuthor& by) override {
    calls.push_back("shell started " + folder + " " + session + " " + runId + " by " + author(by));
  }
  void ShellEnded(const std::string& folder, const std::string& session, const std::string& runId) override {
    calls.push_back("shell ended " + folder + " " + session + " " + runId);
  }

 private:
  // An author of kind "user" and name "x" becomes "user:x"; without a kind the text is empty, and
  // the recorded line ends in "by ".
  static std::string author(const proto::HistoryAuthor& by) { return by.Kind.empty() ? "" : by.Kind + ":" + by.Name; }
};

class FakeStatus : public StatusSink {
 public:
  bool enabled = false;
  bool refuse = false;
  std::vector<std::pair<std::string, std::string>> reports;
  bool Enabled() const override { return enabled; }
  // A refused report is not recorded, so reports holds the accepted ones alone. The enabled flag
  // is not looked at here; it only answers Enabled.
  Status Report(const std::string& id, std::string_view payload) override {
    if (refuse) return Fail(api::Errorf(api::CodeInvalid, "not a status line"));
    reports.emplace_back(id, payload);
    return {};
  }
};

class FakeTeam : public Team {
 public:
  std::map<std::string, claude::Role> roles;
  std::map<std::string, std::string> handovers;  // by session id; read once
  void Event(const proto::Session&, const std::string&) override {}
  std::optional<claude::Role> Role(const std::string& id) const override {
    auto it = roles.find(id);
    if (it == roles.end()) return std::nullopt;
    return it->second;
  }
  // The exchange leaves an empty text behind, so a second read gives nothing. An unknown id also
  // gives an empty text.
  std::string Handover(const std::string& id) override { return std::exchange(handovers[id], ""); }
};

class FakeMemory : public Memory {
 public:
  bool refuse = false;
  std::vector<std::vector<pid_t>> asked;
  Status BeforeStart(const std::vector<pid_t>& running) override {
    // Noted before the refusal, so a test can see which pids were asked about even when the start
    // is denied.
    asked.push_back(running);
    if (refuse) return Fail(api::Errorf(api::CodeLowMemory, "only a little memory is free"));
    return {};
  }
};

// A request as the HTTP server hands it over: POST, the query, the bearer
// token and launch id, and a body read within the handler's cap.
inline http::Request hookRequest(const std::string& query, std::string body, const std::string& token,
                                 const std::string& launch) {
  http::Request r;
  r.method = "POST";
  r.raw_query = query;
  r.header.Set("Authorization", "Bearer " + token);
  r.header.Set("Quillmere-Launch", launch);
  // The lambda owns the body and returns a copy, so it may be read more than once. A body of
  // exactly max bytes passes; one byte more fails.
  r.read_body = [body = std::move(body)](size_t max) -> Result<std::string> {
    if (body.size() > max) return Fail(http::ErrBodyTooLarge());
    return body;
  };
  return r;
}

class FakeProviders : public Providers {
 public:
  std::vector<Provider> saved;
  std::vector<std::string> released;
  Result<Provider> Find(const std::string& id) override {
    // The built-in provider answers for an empty id too and comes before the saved ones, so a
    // saved entry with the id "anthropic" is not reached.
    if (id.empty() || id == "anthropic") return Provider{"anthropic", "Anthropic", "anthropic"};
    for (const auto& p : saved)
      if (p.ID == id) return p;
    return Fail(api::Errorf(api::CodeNotFound, "that provider is gone; choose another"));
  }
  // Another provider is readied at this address with its variables.
  Result<Readied> Prepare(const Ctx&, const Provider& p, const std::string& model) override {
    // The built-in kind returns first: it gets no address or variables, is not noted in prepared
    // and cannot be refused.
    if (p.Kind == "anthropic") return Readied{};
    if (refusal) return Fail(*refusal);
    // Written only once the refusal is ruled out, as the id, a blank and the model: "p2 m1".
    prepared.push_back(p.ID + " " + model);
    return Readied{"http://127.0.0.1:9/", {"ANTHROPIC_BASE_URL=http://127.0.0.1:9/", "ANTHROPIC_MODEL=" + model},
                   {{"ANTHROPIC_API_KEY", ""}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/"}}, true};
  }
  void Release(const Provider& p) override { released.push_back(p.ID); }
  std::vector<std::string> prepared;
  std::optional<Error> refusal;  // what Prepare fails with for other providers
};

using testkit::Eventually;

// Holds all that a manager is given by pointer or callback. The manager is declared last and so
// destroyed first, while the clock, timers, log and fakes it points to still exist; keep new
// members above it.
struct Fixture {
  testkit::TempDir data{"qm-claude"};
  // A fixed start makes every time in a test repeatable; it moves only when the test advances it.
  base::FakeClock clock{base::SysTime(std::chrono::seconds(1750000000))};
  testkit::ManualTimers timers;
  FakeProjects projects;
  FakeLimits limits;
  // Guards events and lines, which the manager's callbacks may append to from other threads; read
  // them through takeEvents and takeLines.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::string> lines;
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }};
  std::unique_ptr<Manager> m;

  std::string path() const { return data / "sessions.json"; }
  // Unix seconds at d from the fake now: at the start, in(60s) is 1750000060.
  int64_t in(std::chrono::seconds d) const {
    return std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + d).time_since_epoch()).count();
  }

  Options options() {
    Options o;
    o.stateDir = data.path;
    o.projects = &projects;
    o.log = &log;
    o.limits = &limits;
    o.clock = &clock;
    o.afterFunc = timers.func();
    // With this PATH no program of the machine running the tests is found by name, and HOME lies
    // in the temporary folder.
    o.hostEnv = Env{"PATH=/nowhere", "HOME=" + data.path};
    o.changed = [this](const proto::Session& s) {
      std::lock_guard g(mu);
      // Encoded and parsed again, so tests compare the JSON fields and not the C++ record.
      events.emplace_back("session.changed", Json::parse(json::Encode(s)));
    };
    o.exited = [this](const proto::SessionExited& x) {
      std::lock_guard g(mu);
      events.emplace_back("session.exited", Json::parse(json::Encode(x)));
    };
    return o;
  }
  // Makes the manager over whatever "sessions.json" holds now.
  void open() {
    // A second call makes the new manager while the old one still exists; the old one goes at the
    // assignment below.
    auto r = Manager::New(options());
    // A failed assertion leaves only this function, so the test itself goes on with m unchanged.
    ASSERT_TRUE(r) << r.error().Text();
    m = std::move(*r);
  }
  void write(const Json& file) { testkit::WriteFile(path(), file.dump(2)); }
  // Parsing does not throw: a broken file gives a discarded value, which the test can check for.
  Json saved() const { return Json::parse(testkit::ReadFile(path()), nullptr, false); }
  // Runs the pending save now.
  void save() {
    while (timers.fire()) {
    }
  }
  std::vector<std::pair<std::string, Json>> takeEvents() {
    std::lock_guard g(mu);
    // Leaves the list empty, so each call gives only what came since the last one.
    return std::exchange(events, {});
  }
  std::vector<std::string> takeLines() {
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  }
};

// The fixture's manager behind a server of its own, with an owner's connection
// that has said hello.
struct Served {
  api::BlockingPool pool{api::BlockingPool::Options{2, 64, std::chrono::seconds(60)}};
  std::unique_ptr<api::Server> srv;
  std::optional<api::Harness> ownerConn;
  api::Harness& owner;
  // Members are set up in declared order: the server needs the pool, and ownerConn must exist
  // before emplace fills it and owner refers to its content. Destruction runs the other way,
  // connection first and pool last. The fixture must already hold a manager and must outlive this.
  explicit Served(Fixture& f) : srv(make(f, pool)), owner(ownerConn.emplace(*srv, "owner")) { owner.Hello(); }

 private:
  static std::unique_ptr<api::Server> make(Fixture& f, api::BlockingPool& pool) {
    api::Options o;
    o.clock = &f.clock;
    o.pool = &pool;
    auto srv = api::Server::New(o);
    Register(*srv, *f.m);
    return srv;
  }
};

// A saved entry as the file keeps it.
inline Json entry(const std::string& id, Json extra = Json::object()) {
  Json e = {{"id", id},          {"conversationId", id}, {"projectId", "p1"}, {"checkout", "/work/p1"},
            {"name", "a session"}, {"state", ""},          {"stateSince", ""},   {"background", 0},
            {"startedBy", "user"}, {"launchId", ""}};
  // Extra fields replace the defaults of the same name and add those not listed: {"state":
  // "working"} changes the state alone.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// A record as a launch makes it.
inline proto::Session session(const std::string& id, const std::string& checkout, std::string_view state,
                              const std::string& project = "p1") {
  proto::Session s;
  s.ID = id;
  // The conversation takes the session's id, so a test can look either up by the same text.
  s.ConversationID = id;
  s.ProjectID = project;
  s.Checkout = checkout;
  s.Name = "session " + id;
  s.State = std::string(state);
  s.StartedBy = "user";
  return s;
}

}  // namespace qm::claude::testing
