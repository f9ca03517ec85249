// A whole test run through a running host: "tests.start" of each runner's
// small fixture suite (go test, node --test, pytest, vitest) until its final
// "tests.changed", against the very command the host runs, started by a shell
// with its output sent to /dev/null, in the same run and interleaved.
//
// Ratios are the host's median over the shell's (above 1: the host is slower).
// Goal: at most 1.1.
//
// QM_BENCH_ROUNDS sets the rounds per runner (default 5).
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../common/host.hpp"
#include "../common/rpc.hpp"
#include "host/testrun/launch.hpp"
#include "lib/cmdline/cmdline.hpp"

namespace {

using namespace qm::bench::host;
using qm::bench::must;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string Data = std::string(QM_SOURCE_DIR) + "/src/host/testrun/testdata";

// From "tests.start" to the run's final "tests.changed", in microseconds.
double hostRun(Client& c, const std::string& project, const std::string& config, const std::string& command) {
  auto t0 = Clock::now();
  auto started = Result(c, "tests.start", {{"projectId", project}, {"id", config}, {"command", command}});
  std::string run = started["run"];
  for (;;) {
    auto f = c.Next();
    if (f.Type != qm::proto::TypeControl) continue;
    std::string_view text = f.Payload.view();
    if (text.find("\"tests.changed\"") == std::string_view::npos) continue;
    auto ev = json::parse(text);
    const json& data = ev["data"];
    if (data.value("run", "") == run && data.value("state", "") != "running") break;
  }
  return Micros(Clock::now() - t0);
}

// The same words through /bin/sh, output to /dev/null.
double shellRun(const std::string& dir, const std::string& line, Env& env, int null) {
  auto t0 = Clock::now();
  pid_t pid = Spawn({"/bin/sh", "-c", "cd " + qm::cmdline::QuoteWord(qm::cmdline::Shell::Posix, dir) + " && " + line +
                                          " >/dev/null 2>&1; exit 0"},
                    env, null, null);
  must(WaitExit(pid, 100s) == 0, "the shell");
  return Micros(Clock::now() - t0);
}

}  // namespace

int main() {
  return Main("bench_teststart", [] {
    alarm(900);
    int rounds = 5;
    if (const char* r = std::getenv("QM_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    Home home;
    std::string co = home.root + "/suites";
    fs::create_directories(co);
    struct Suite {
      std::string kind, fixture, command;
      std::string config;
    } suites[] = {
        {"go", "gomod", "go test -count=1 ./...", ""},
        {"node", "node", "node --test test/", ""},
        {"pytest", "pytest", "python3 -m pytest tests", ""},
        {"vitest", "vitest", "npx vitest run", ""},
    };
    for (auto& s : suites) {
      fs::copy(Data + "/" + s.fixture, co + "/" + s.kind, fs::copy_options::recursive);
      if (s.kind == "vitest")
        fs::create_directory_symlink(std::string(QM_SOURCE_DIR) + "/tests/vitest/node_modules",
                                     co + "/" + s.kind + "/node_modules");
    }
    Env env(home.root, {"GOFLAGS=-mod=mod", "CI=1", "PYTHONDONTWRITEBYTECODE=1"});
    Host host(home, env);
    Client c(host.addr, host.token);
    std::string project = openProject(c, co);
    Result(c, "events.want", {{"events", {"tests.changed"}}});
    for (auto& s : suites) {
      auto saved = Result(c, "runs.save", {{"projectId", project},
                                           {"run", {{"id", ""}, {"name", s.kind}, {"command", s.command}, {"folder", s.kind}}}});
      s.config = saved["id"];
    }
    DevNull null;
    std::printf("tests.start of a fixture suite until its final tests.changed, against the same command in a shell "
                "(median of %d runs each, interleaved)\n",
                rounds);
    std::printf("  %-7s %12s %12s %7s\n", "runner", "host ms", "shell ms", "ratio");
    for (auto& s : suites) {
      std::string dir = co + "/" + s.kind;
      auto l = qm::testrun::launchOf(s.command, dir, dir, {}, {}, "");
      must(bool(l), "launchOf");
      std::string line = qm::cmdline::Line(qm::cmdline::Shell::Posix, l->program, l->args);
      // A first run of each warms the build cache and the file cache.
      hostRun(c, project, s.config, s.command);
      shellRun(dir, line, env, null.fd);
      std::vector<double> h, b;
      for (int i = 0; i < rounds; ++i) {
        h.push_back(hostRun(c, project, s.config, s.command));
        b.push_back(shellRun(dir, line, env, null.fd));
      }
      double hm = Median(h), bm = Median(b);
      std::printf("  %-7s %12.1f %12.1f %7.2f%s\n", s.kind.c_str(), hm / 1000, bm / 1000, hm / bm,
                  hm / bm <= 1.1 ? "" : "  (goal <= 1.1)");
    }
  });
}
