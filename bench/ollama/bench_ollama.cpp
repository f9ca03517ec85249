// The local model runtime against the stand-in ollama program:
//  - the host's CPU time to follow a download of 100,000 progress lines, against
//    curl -sN reading the same stream, and how many status changes it told;
//  - Prepare of a provider to "ready", against starting the stand-in by hand and
//    asking it what Prepare asks (version, tags, generate, ps).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "../common/bench.hpp"
#include "host/ollama/detail.hpp"
#include "host/ollama/ollama.hpp"
#include "lib/testkit/testkit.hpp"

using namespace qm;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

double cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Memory16 final : ollama::Memory {
  Result<uint64_t> Free() override { return uint64_t(16) << 30; }
};

}  // namespace

int main() {
  bench::TempFolder dir("qm-bench-ollama");
  std::string link = dir.path + "/ollama";
  bench::must(::symlink(QM_OLLAMA_STANDIN, link.c_str()) == 0, "symlink");
  Json s = {{"models", {{{"name", "qwen3:latest"}, {"model", "qwen3:latest"}}}},
            {"ps", {{{"name", "qwen3:latest"}, {"model", "qwen3:latest"}, {"size", 1}, {"size_vram", 1}}}},
            {"pull", {{"count", 100000}}}};
  testkit::WriteFile(dir.path + "/scenario.json", s.dump());
  testkit::ReservedPort port, tray;
  std::atomic<int> changes{0}, progress{0};

  ollama::Options o;
  o.Program = [&]() -> Result<std::string> { return link; };
  o.Memory = std::make_shared<Memory16>();
  o.trayURL = "http://" + tray.Addr();
  o.Changed = [&](const std::string&, const ollama::Status& st) {
    ++changes;
    if (st.State == ollama::StateDownloading && st.Total > 0) ++progress;
  };
  o.ModelsDir = dir.path;
  ollama::Spec spec{.ID = "bench", .Model = "qwen3", .Port = port.Port()};

  // The download stream, followed by the runtime and by curl.
  double hostCPU, curlCPU;
  int told, moved;
  {
    ollama::Runtime rt(o);
    // Started once first, so both read from a running server.
    bench::must(bool(rt.Pull(Ctx::Background(), nullptr, spec)), "a first download");
    changes = 0;
    progress = 0;
    double a = cpu(RUSAGE_SELF);
    bench::must(bool(rt.Pull(Ctx::Background(), nullptr, spec)), "the download");
    hostCPU = cpu(RUSAGE_SELF) - a;
    told = changes.load();
    moved = progress.load();
    double c = cpu(RUSAGE_CHILDREN);
    bench::shell("curl -sN -X POST -d '{\"model\":\"qwen3\",\"stream\":true}' http://" + port.Addr() +
                     "/api/pull >/dev/null",
                 dir.path, 120s, 1 << 10);
    curlCPU = cpu(RUSAGE_CHILDREN) - c;
  }
  std::printf("pull of 100000 lines: host CPU %.3f s, curl -sN %.3f s, ratio %.2f; %d progress changes (at most 101, "
              "one a whole percent), %d status changes in all\n",
              hostCPU, curlCPU, hostCPU / std::max(curlCPU, 1e-3), moved, told);

  // Prepare to "ready", against the same steps by hand.
  double prepare = bench::median(5, [&] {
    ollama::Runtime rt(o);
    bench::must(bool(rt.Prepare(Ctx::Background(), spec)), "Prepare");
  });
  double byHand = bench::median(5, [&] {
    auto env = ollama::ServerEnv({}, ollama::Complete(spec));
    auto p = ollama::detail::StartServe(link, env);
    bench::must(bool(p), "starting the stand-in");
    std::string base = "http://" + port.Addr();
    while (!ollama::Probe(Ctx::Background(), base, nullptr)) std::this_thread::sleep_for(1ms);
    ollama::API api(base, nullptr);
    bench::must(bool(api.Has(Ctx::Background(), "qwen3")), "tags");
    json::Value body = {{"model", "qwen3"}};
    bench::must(bool(api.Call(Ctx::Background(), "POST", "/api/generate", &body)), "generate");
    ollama::LoadedList ps;
    bench::must(bool(api.Call(Ctx::Background(), "GET", "/api/ps", nullptr, &ps)), "ps");
    (*p)->Stop();
  });
  std::printf("prepare to ready: %.3f s, by hand %.3f s (polling every 1 ms), ratio %.2f, %.0f ms more\n", prepare,
              byHand, prepare / byHand, (prepare - byHand) * 1000);
}
