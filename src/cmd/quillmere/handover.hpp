// The restart hand-over: the old host leaves its address and token in "restart.json"
// so that the new one listens where clients already look and accepts their token.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::quillmere {

struct Handover {
  std::string addr;
  std::string token;
};

// Writes "restart.json" in the data folder atomically (compact JSON).
Status writeHandover(const std::string& dataDir, const std::string& addr, const std::string& token);

// Reads and removes "restart.json"; only a fresh (≤ 60 s), whole one with a token of at
// least 32 characters counts. Never fails: anything wrong is "not found".
std::optional<Handover> takeHandover(const std::string& dataDir,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Replaces the process with the program and "args" (the program path goes first);
// returns only on failure.
Status startAgain(const std::string& program, const std::vector<std::string>& args);

}  // namespace qm::quillmere
