// The stand-in ollama program in a folder of its own, and a runtime over it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/ollama/detail.hpp"
#include "host/ollama/ollama.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/sync.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::ollama::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr uint64_t GiB = 1ull << 30;

// A link named "ollama" to the stand-in, its scenario and what it recorded.
struct Standin {
  // The link, the scenario, the record and the models folder that RuntimeFixture names are all
  // paths under this one folder.
  testkit::TempDir dir{"qm-ollama"};
  std::string link;

  Standin() {
    link = dir / "ollama";
    [[maybe_unused]] int rc = ::symlink(QM_OLLAMA_STANDIN, link.c_str());
    Scenario(Default());
  }
  // A machine on which everything fits: size and size_vram are both 5 GiB, so the load counts as
  // wholly in GPU memory, and the logged total of 8.0 GiB leaves room for a 5 GiB download.
  static Json Default() {
    return Json{{"models", {{{"name", "qwen3:latest"}, {"model", "qwen3:latest"}}}},
                {"ps", {{{"name", "qwen3:latest"}, {"model", "qwen3:latest"}, {"size", 5 * GiB}, {"size_vram", 5 * GiB}}}},
                {"gpu", {"time=2025 level=INFO source=types.go:130 msg=\"inference compute\" id=0 library=metal "
                         "name=Metal total=\"8.0 GiB\" available=\"8.0 GiB\""}}};
  }
  void Scenario(const Json& j) { testkit::WriteFile(dir / "scenario.json", j.dump()); }
  // Lines that do not parse are skipped, so a last line caught half written does not fail the
  // reading test.
  std::vector<Json> Records() const {
    std::vector<Json> out;
    std::istringstream in(testkit::ReadFile(dir / "record.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (auto j = Json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
    return out;
  }
  // The starts of the program: argv and environment.
  std::vector<Json> Starts() const {
    std::vector<Json> out;
    for (auto& r : Records())
      if (r.contains("argv")) out.push_back(r);
    return out;
  }
  // A record without a path counts as an empty path and so matches no real one.
  std::vector<Json> Requests(const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : Records())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }
  std::vector<pid_t> Pids() const {
    std::vector<pid_t> out;
    for (auto& r : Starts()) out.push_back(r["pid"].get<pid_t>());
    return out;
  }
};

// Free memory a test can change while the runtime reads it from another thread. The initial 16 GiB
// is above the default floor of 6 GiB; setting 5 GiB makes a load be refused.
struct FixedMemory final : Memory {
  base::Mutex mu;
  uint64_t free QM_GUARDED_BY(mu) = 16 * GiB;
  Result<uint64_t> Free() override {
    base::Lock l(mu);
    return free;
  }
  void Set(uint64_t v) {
    base::Lock l(mu);
    free = v;
  }
};

// Every status change, in order.
struct Changes {
  base::Mutex mu;
  std::vector<std::pair<std::string, Status>> all QM_GUARDED_BY(mu);
  // The callback keeps a pointer to this object, which must therefore outlive the runtime it is
  // given to.
  std::function<void(const std::string&, const Status&)> func() {
    return [this](const std::string& id, const Status& s) {
      base::Lock l(mu);
      all.emplace_back(id, s);
    };
  }
  std::vector<Status> Of(const std::string& id) {
    base::Lock l(mu);
    std::vector<Status> out;
    for (auto& [i, s] : all)
      if (i == id) out.push_back(s);
    return out;
  }
  // Of takes the lock and returns a copy, so no lock may be taken here as well.
  std::vector<std::string> States(const std::string& id) {
    std::vector<std::string> out;
    for (auto& s : Of(id)) out.push_back(s.State);
    return out;
  }
};

// A test builds its Runtime from Opts(), whose callbacks point into this fixture, so the runtime
// has to be gone before the fixture is. Time moves only through timers and clock.
struct RuntimeFixture : ::testing::Test {
  Standin ollama;
  testkit::ReservedPort port, other, tray;
  std::shared_ptr<FixedMemory> memory = std::make_shared<FixedMemory>();
  testkit::ManualTimers timers;
  base::FakeClock clock;
  Changes changes;
  // 1 PiB, so the disk check passes until a test lowers it; it is read anew at each check.
  uint64_t diskFree = 1ull << 50;

  Options Opts() {
    Options o;
    o.program = [this]() -> Result<std::string> { return ollama.link; };
    o.memory = memory;
    o.trayURL = "http://" + tray.Addr() + "/";
    o.afterFunc = timers.func();
    o.changed = changes.func();
    o.diskFree = [this](const std::string&) -> Result<uint64_t> { return diskFree; };
    o.modelsDir = ollama.dir / "models";
    o.clock = &clock;
    return o;
  }
  Spec SpecFor(std::string id = "p1", std::string model = "qwen3") {
    Spec s;
    s.ID = std::move(id);
    s.Model = std::move(model);
    // Every spec gets the same port, so a test with two providers running at once has to change
    // one of them.
    s.Port = port.Port();
    return s;
  }
  // Waits until no process the stand-in started is left.
  bool AllGone() {
    return testkit::Eventually([&] {
      for (pid_t p : ollama.Pids())
        if (testkit::Alive(p)) return false;
      for (auto& r : ollama.Records())
        if (r.contains("child") && testkit::Alive(r["child"].get<pid_t>())) return false;
      return true;
    });
  }
};

}  // namespace qm::ollama::testing
