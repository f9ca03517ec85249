// Helpers for the tests of this package: reading a terminal's output until a
// condition holds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/term/term.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::term::testing {

using namespace std::chrono_literals;

using testkit::Alive;
using testkit::EnvVar;
using testkit::Eventually;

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

}  // namespace qm::term::testing
