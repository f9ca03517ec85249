// Helpers for the tests of this package: reading a terminal's output until a
// condition holds, waiting for conditions, and looking at processes.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/term/term.hpp"
#include "lib/proctree/procfs.hpp"

namespace qm::term::testing {

using namespace std::chrono_literals;

template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Takes a reader's output until pred holds for all taken so far (true), the
// output ends or the limit passes (false).
template <class P>
bool ReadUntil(Reader& r, std::string& got, P pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred(got)) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), left);
    auto chunk = r.Next(ctx);
    cancel();
    if (!chunk) return pred(got);
    got += *chunk;
  }
  return true;
}

inline bool ReadUntilHolds(Reader& r, std::string& got, const std::string& needle) {
  return ReadUntil(r, got, [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

// Everything until the end of output.
inline std::string ReadToEnd(Reader& r) {
  std::string got;
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 30s);
  for (;;) {
    auto chunk = r.Next(ctx);
    if (!chunk) {
      EXPECT_TRUE(base::Is(chunk.error(), base::ErrEOF())) << chunk.error().Text();
      break;
    }
    got += *chunk;
  }
  cancel();
  return got;
}

// A process that exists and is not a zombie.
inline bool Alive(pid_t pid) {
  auto text = proctree::procfs::ReadSmall(("/proc/" + std::to_string(pid) + "/stat").c_str(), 4096);
  if (!text) return false;
  auto close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] != 'Z';
}

// Sets an environment variable for the life of the value, then restores it.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> was;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) was = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (was) ::setenv(name.c_str(), was->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace qm::term::testing
