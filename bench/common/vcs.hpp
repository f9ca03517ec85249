// What the version-control benchmarks share beside rpc.hpp's requests: git
// run directly as the baseline, alternating rounds of the host and git with
// their medians, and the host's commit format. Headers only.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench.hpp"
#include "host.hpp"
#include "rpc.hpp"
#include "lib/proctree/exec.hpp"

namespace qm::bench::vcs {

// git's whole output in the repository; bytes, when given, its length.
inline std::string gitRead(const std::string& repo, const std::vector<std::string>& args, size_t* bytes = nullptr) {
  auto cmd = proctree::Cmd("git", args);
  cmd.dir = repo;
  auto out = proctree::Output(cmd, std::chrono::minutes(1), 64 << 20);
  must(bool(out), "git");
  if (bytes) *bytes = out->size();
  return *out;
}

// A fresh repository on main in repo, with the benchmarks' identity, then
// script run in it by the shell.
inline void initRepo(const std::string& repo, const std::string& script, std::chrono::minutes limit) {
  std::filesystem::create_directories(repo);
  qm::bench::shell("git init -q -b main . && git config user.email bench@example.invalid && "
                   "git config user.name Bench && " + script,
                   repo, limit, 1 << 20);
}

// Milliseconds, medians of the rounds.
struct figures {
  double host, git;
};

// Rounds of the two, alternating, after one warming run of each.
template <class H, class G>
figures measure(int rounds, H viaHost, G plain) {
  plain();
  viaHost();
  std::vector<double> hostT, gitT;
  for (int i = 0; i < rounds; ++i) {
    gitT.push_back(median(1, plain));
    hostT.push_back(median(1, viaHost));
  }
  return {host::Quantile(hostT, 0.5) * 1000, host::Quantile(gitT, 0.5) * 1000};
}

// The host's own commit format, with a fixed nonce of its own.
inline std::string commitFormat() {
  const std::string nonce = "0123456789abcdef01234567";
  const std::string R = "\x1e" + nonce + "\x1e", F = "\x1f" + nonce + "\x1f";
  return "--format=" + R + "%H" + F + "%P" + F + "%an" + F + "%ae" + F + "%aI" + F + "%s";
}

}  // namespace qm::bench::vcs
