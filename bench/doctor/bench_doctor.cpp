// `quillmere doctor` with every source on this machine (no host, no relay, the
// stand-in claude first on PATH), against the slowest single source it asks
// run alone: `git --version` or `claude --version`. The checks run side by
// side, so the whole report should cost little more than its slowest part.
// `quillmere version` is timed too: the program's own start, which the report
// cannot go below.
#include "../common/host.hpp"

namespace {

using namespace qm::bench::host;

void BenchDoctor() {
  DevNull null;
  Home home;
  std::string bin = home.root + "/bin";
  fs::create_directories(bin);
  fs::copy_file(QM_STANDIN_CLAUDE, bin + "/claude");
  chmod((bin + "/claude").c_str(), 0700);
  Env env(home.root, {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home.root, "STANDIN_CLAUDE_SIGNED_IN=true"});
  const std::vector<std::string> doctor{Program, "doctor"}, git{"/usr/bin/git", "--version"},
      claude{bin + "/claude", "--version"}, version{Program, "version"};
  for (int i = 0; i < 5; ++i)
    TimeRun(doctor, env, null.fd), TimeRun(git, env, null.fd), TimeRun(claude, env, null.fd),
        TimeRun(version, env, null.fd);
  std::vector<double> ds, gs, cs, vs;
  for (int i = 0; i < 40; ++i) {
    gs.push_back(TimeRun(git, env, null.fd));
    cs.push_back(TimeRun(claude, env, null.fd));
    ds.push_back(TimeRun(doctor, env, null.fd));
    vs.push_back(TimeRun(version, env, null.fd));
  }
  double d50 = Median(ds), g50 = Median(gs), c50 = Median(cs), v50 = Median(vs);
  double slowest = std::max(g50, c50);
  std::printf("`quillmere doctor`, every source local: p50 %.2f ms; git --version %.2f ms, claude --version %.2f ms\n",
              d50 / 1000, g50 / 1000, c50 / 1000);
  std::printf("  ratio to the slowest single source %.2fx (goal <= 1.5x, %zu runs each)\n", d50 / slowest, ds.size());
  std::printf("  the program's own start, `quillmere version`: p50 %.2f ms, %.2fx the slowest single source\n", v50 / 1000,
              v50 / slowest);
}

}  // namespace

int main() { return Main("bench_doctor", [] { BenchDoctor(); }); }
