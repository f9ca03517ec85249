// Helpers the benchmark programs share: timing rounds, failing loudly, and a
// shell for set-up. Headers only; this folder is not a benchmark of its own.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/proctree/exec.hpp"

namespace qm::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The median time of f over the rounds, in seconds.
template <class F>
double median(int rounds, F f) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(seconds(Clock::now() - a));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Ends the program, naming what failed, unless ok.
inline void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
    std::exit(1);
  }
}

// Runs a set-up script in dir and returns what it printed; any failure ends the program.
inline std::string shell(const std::string& script, const std::string& dir, std::chrono::seconds timeout,
                         size_t cap) {
  auto c = proctree::Cmd("/bin/sh", {"-c", script});
  c.dir = dir;
  auto out = proctree::Output(c, timeout, cap);
  must(bool(out), script.c_str());
  return *out;
}

// A new folder in the system's temporary folder, its name starting with the
// prefix; removed with everything in it.
struct TempFolder {
  std::string path;
  explicit TempFolder(const std::string& prefix) {
    path = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    must(::mkdtemp(path.data()) != nullptr, "mkdtemp");
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace qm::bench
