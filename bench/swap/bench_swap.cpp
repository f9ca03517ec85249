// Apply of a staged 60 MB program against the shell's `cp f f.new && mv f.new f`,
// rounds interleaved in one run, printed as the ratio of the medians. Apply also
// flushes the new copy to disk and keeps the old one, which cp and mv do not.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/selfupdate/stage.hpp"
#include "lib/selfupdate/swap.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t Size = 60u << 20;
constexpr int Rounds = 9;

void writeRandom(const std::string& path, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(Size / 8);
  for (auto& w : buf) w = rng();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), std::streamsize(Size));
  ::chmod(path.c_str(), 0755);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

}  // namespace

int main() {
  std::string t = (fs::temp_directory_path() / "bench-swap-XXXXXX").string();
  std::string dir = ::mkdtemp(t.data());
  std::string bin = dir + "/bin", program = bin + "/quillmere", update = dir + "/update", source = dir + "/new";
  std::string plain = dir + "/plain/f";
  fs::create_directories(bin);
  fs::create_directories(dir + "/plain");
  writeRandom(program, 1);
  writeRandom(plain, 1);
  writeRandom(source, 2);

  std::vector<double> apply, shell, flushed;
  for (int r = 0; r < Rounds; ++r) {
    // Staging as the updater leaves it, outside the timing.
    fs::create_directories(update + "/staging");
    fs::copy_file(source, update + "/staging/quillmere", fs::copy_options::overwrite_existing);
    ::chmod((update + "/staging/quillmere").c_str(), 0755);
    qm::selfupdate::Pending p{.version = "v1.0.39", .binary = update + "/staging/quillmere", .notes = {}, .url = {},
                              .staged = "2026-12-01T10:00:00Z", .companion = {}, .bundle = {}};
    if (auto e = qm::selfupdate::save(update, p)) {
      std::fprintf(stderr, "stage: %s\n", e.Text().c_str());
      return 1;
    }
    ::sync();
    auto start = Clock::now();
    if (auto e = qm::selfupdate::Apply(update, program)) {
      std::fprintf(stderr, "apply: %s\n", e.Text().c_str());
      return 1;
    }
    apply.push_back(msSince(start));
    qm::selfupdate::Sweep(program);

    ::sync();
    std::string cmd = "cp '" + plain + "' '" + plain + ".new' && mv '" + plain + ".new' '" + plain + "'";
    start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    shell.push_back(msSince(start));

    // The same with the new copy flushed to disk, as Apply does: the share of the
    // difference that is the flush.
    ::sync();
    cmd = "cp '" + plain + "' '" + plain + ".new' && sync '" + plain + ".new' && mv '" + plain + ".new' '" + plain + "'";
    start = Clock::now();
    if (std::system(cmd.c_str()) != 0) return 1;
    flushed.push_back(msSince(start));
  }
  fs::remove_all(dir);
  double a = median(apply), s = median(shell), f = median(flushed);
  std::printf("swap of a 60 MB program: Apply %.1f ms, cp && mv %.1f ms, ratio %.2f (goal <= 1.50)\n", a, s, a / s);
  std::printf("  against cp && sync && mv %.1f ms: ratio %.2f\n", f, a / f);
  return 0;
}
