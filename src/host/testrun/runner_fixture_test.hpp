// What the runner's tests share: run configurations kept in memory, a fake
// `go` on PATH that runs a script of the test's (so output, pauses and stops
// are the test's to choose), the events a runner sends, and a runner wired to
// the real files, processes and clock (or a fake clock).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/testrun/runner.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/sync.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::testrun::testing {

namespace fs = std::filesystem;

inline const std::string Data = std::string(QM_SOURCE_DIR) + "/src/host/testrun/testdata";

inline RunConfig Config(std::string id, std::string name, std::string command, std::string folder = "") {
  RunConfig c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Command = std::move(command);
  c.Folder = std::move(folder);
  return c;
}

// Both lookups ignore the project, so p1 and p2 share one set of configurations and one
// environment.
class Configs final : public Runs {
 public:
  void put(RunConfig c) {
    base::Lock l(mu_);
    // std::move is only a cast here: the assignment does the move, after c.ID has picked the slot.
    // A second put with the same ID replaces the first.
    byID_[c.ID] = std::move(c);
  }
  void setEnv(std::vector<std::string> env) {
    base::Lock l(mu_);
    env_ = std::move(env);
  }
  Result<RunConfig> Get(const std::string&, const std::string& id) override {
    base::Lock l(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return Fail(api::Errorf(api::CodeNotFound, "that run configuration is gone"));
    return it->second;
  }
  Result<std::vector<std::string>> Environ(const std::string&, const RunConfig&) override {
    base::Lock l(mu_);
    return env_;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, RunConfig> byID_ QM_GUARDED_BY(mu_);
  std::vector<std::string> env_ QM_GUARDED_BY(mu_);
};

// Every "tests.changed" a runner sent, in order.
class Events {
 public:
  // The summary is stored before waiters are woken, so final finds it on its next look. The lock
  // is let go first, so a woken waiter need not block on it.
  void push(const TestSummary& s) {
    {
      base::Lock l(mu_);
      got_.push_back(s);
    }
    cv_.notify_all();
  }
  std::vector<TestSummary> all() const {
    base::Lock l(mu_);
    return got_;
  }
  std::vector<TestSummary> of(const std::string& run) const {
    std::vector<TestSummary> out;
    // all() hands back a copy that lives as long as the loop, so the filtering holds no lock and a
    // push meanwhile is simply not seen.
    for (auto& s : all())
      if (s.Run == run) out.push_back(s);
    return out;
  }
  // The run's first event that is no longer "running".
  std::optional<TestSummary> final(const std::string& run, std::chrono::seconds limit = std::chrono::seconds(120)) {
    base::UniqueLock l(mu_);
    std::optional<TestSummary> found;
    // The condition is checked before the first wait, so an event that came before the call counts
    // too. Each look starts from the oldest event, which makes the answer the run's first finished
    // one; when the limit passes, found stays empty.
    cv_.wait_for(l.native(), limit, [&]() QM_REQUIRES(mu_) {
      for (const auto& s : got_)
        if (s.Run == run && s.State != "running") {
          found = s;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::vector<TestSummary> got_ QM_GUARDED_BY(mu_);
};

// The fake go: writes its words, one a line, to $QM_FAKE_ARGS and runs
// $QM_FAKE_SCRIPT in its place.
inline constexpr std::string_view FakeGo = R"(#!/bin/sh
printf '%s\n' "$@" > "$QM_FAKE_ARGS"
exec /bin/sh "$QM_FAKE_SCRIPT"
)";

// A go test -json event line.
inline std::string Event(std::string_view action, std::string_view pkg, std::string_view test = "",
                         std::string_view extra = "") {
  // Nothing is escaped, so names must be plain. An empty test leaves the field out, which makes it
  // an event of the package itself; extra is raw JSON members without a leading comma, such as
  // "Elapsed":0.001.
  std::string s = "{\"Action\":\"" + std::string(action) + "\",\"Package\":\"" + std::string(pkg) + "\"";
  if (!test.empty()) s += ",\"Test\":\"" + std::string(test) + "\"";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path + "/p1/sub");
    fs::create_directories(tmp.path + "/p2");
    fs::create_directories(tmp.path + "/bin");
    testkit::WriteFile(tmp.path + "/bin/go", FakeGo);
    fs::permissions(tmp.path + "/bin/go", fs::perms(0755));
    // The fake go learns both paths from the configurations' environment, so a test can rewrite
    // the script between runs and leave the configurations alone.
    configs->setEnv({"QM_FAKE_ARGS=" + args(), "QM_FAKE_SCRIPT=" + script()});
    configs->put(Config("r1", "unit", "go test ./..."));
    configs->put(Config("r2", "unit in sub", "go test ./...", "sub"));
  }
  void TearDown() override {
    // Close joins the followers, whose callbacks reach into this fixture. It has to happen here:
    // audit and mu are declared after runner and so are destroyed before it.
    if (runner) runner->Close();
    if (!oldPath.empty()) ::setenv("PATH", oldPath.c_str(), 1);
  }

  // PATH finds the fake go first.
  void fakeGo() {
    oldPath = ::getenv("PATH");
    ::setenv("PATH", (tmp.path + "/bin:" + oldPath).c_str(), 1);
  }
  // The fake go's next script.
  void script(std::string_view text) { testkit::WriteFile(script(), text); }
  std::string script() const { return tmp.path + "/script.sh"; }
  std::string args() const { return tmp.path + "/args"; }
  // The words the fake go was last started with.
  std::vector<std::string> argsSeen() const {
    // Splits at line feeds: "test\n-json\n" gives two words and no empty third. Without a final
    // line feed, nl is npos and substr takes what is left.
    std::vector<std::string> out;
    std::string text = testkit::ReadFile(args());
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  // makeRunner asks this once for each runner, so a derived fixture can put its own process
  // starter in place by overriding it.
  virtual std::shared_ptr<Programs> programs() { return std::make_shared<Exec>(); }

  void makeRunner(const base::Clock* clock = nullptr) {
    Runner::Deps d;
    d.runs = configs;
    d.resolve = [this](const proto::CheckoutParams& p) -> Result<std::string> {
      // Only the two projects whose folders SetUp made count as open; p9 in a test is therefore an
      // unknown project.
      if (p.ProjectID != "p1" && p.ProjectID != "p2")
        return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
      return tmp.path + "/" + p.ProjectID;
    };
    d.folder = [](const std::string& co, const std::string& f) { return files::Folder(co, f); };
    d.programs = programs();
    d.record = [this](const Ctx&, std::string_view a, std::string_view t) {
      base::Lock l(mu);
      audit.push_back(std::string(a) + "|" + std::string(t));
    };
    d.changed = [this](const TestSummary& s) {
      events.push(s);
      if (alsoChanged) alsoChanged(s);
    };
    d.clock = clock;
    runner = Runner::New(std::move(d));
  }

  TestStartParams startOf(std::string project, std::string id, std::string command, std::vector<TestPick> only = {},
                          bool coverage = false) {
    TestStartParams p;
    p.ProjectID = std::move(project);
    p.ID = std::move(id);
    p.Command = std::move(command);
    p.Only = std::move(only);
    p.Coverage = coverage;
    return p;
  }
  std::string start(const TestStartParams& p) {
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. A refused start
    // fails the test but carries on with an empty id.
    auto id = runner->Start(Ctx::Background(), p);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    return id ? *id : "";
  }
  std::vector<std::string> audited() {
    base::Lock l(mu);
    return audit;
  }

  // Declared first and so destroyed last: the folder's path outlives the runner and the events.
  testkit::TempDir tmp{"qm-testrun"};
  std::shared_ptr<Configs> configs = std::make_shared<Configs>();
  Events events;
  // Called after the event is stored, on the thread that sends it. It is read without a lock, so
  // set it before a run starts.
  std::function<void(const TestSummary&)> alsoChanged;
  std::unique_ptr<Runner> runner;
  // Empty until fakeGo has changed PATH; TearDown restores PATH only when it is set.
  std::string oldPath;
  base::Mutex mu;
  std::vector<std::string> audit QM_GUARDED_BY(mu);
};

// The node of a package's test in a tree, or none.
inline const TestNode* nodeOf(const TestTree& t, std::string_view pkg, std::string_view test) {
  // The result points into t. A caller that passes a temporary, as Fake::seen does, may use it
  // only within the same expression.
  for (const auto& n : t.Nodes)
    if (n.Package == pkg && n.Test == test) return &n;
  return nullptr;
}

inline std::string stateOf(const TestTree& t, std::string_view pkg, std::string_view test) {
  // A missing node becomes a text, so a comparison fails with a readable message instead of
  // following a null pointer.
  const TestNode* n = nodeOf(t, pkg, test);
  return n ? n->State : "(none)";
}

}  // namespace qm::testrun::testing
