// Finding and checking Claude Code: which `claude` program runs, whether its
// version is new enough, and which options it understands.
//
// The program is looked for on PATH, then (for the plain name "claude") in the
// folders installers put it in: ~/.local/bin, the "bin" folder of npm's global
// prefix (asked once per host run), /opt/homebrew/bin and /usr/local/bin. Its
// version is read by running it with "--version"; the answer is cached against
// the file's size and time, so a replaced program is read again at the next
// launch and an unchanged one never is.
//
// Threads: the cache's lock is held across a whole check, the version run
// included, so concurrent launches run "--version" at most once. npm's prefix
// is asked under a once-only guard.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/claude/env.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"

namespace qm::claude {

struct Triple {
  int major = 0, minor = 0, patch = 0;
};

// The version every launch needs, and what switches further options on.
inline constexpr Triple MinVersion{2, 1, 269};
inline constexpr Triple CardsVersion{2, 1, 336};
inline constexpr Triple ForkVersion{2, 1, 341};  // forking a conversation, an effort level
inline constexpr Triple HttpHooksVersion{2, 1, 345};

inline constexpr std::string_view SetupPage = "https://docs.anthropic.com/en/docs/claude-code/setup";
inline constexpr auto VersionLimit = std::chrono::seconds(15);
inline constexpr auto NpmLimit = std::chrono::seconds(5);
// Added to the environment of every run of a program here: a program name is
// never looked up in the current folder.
inline constexpr std::string_view NoCurrentDir = "NoDefaultCurrentDirectoryInExePath=1";

// "2.1.269".
std::string tripleText(Triple t);
// "Install Claude Code from <page>, then check again."
std::string installHint();

// Whether the version text (its first word: three numbers joined by ".", the
// third perhaps followed by more) is at least the triple. Anything that does not
// read as three numbers is false.
bool atLeast(std::string_view version, Triple t);

// What a short run of a program printed on standard output (at most 64 KiB),
// and how the run ended.
struct RunOutput {
  std::string out;
  Error err;
};
// Runs the program with the arguments and environment for at most limit, its
// output read for at most pipeWait more once it ended or was killed.
RunOutput runShort(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                   const Env& env, std::chrono::nanoseconds limit, std::chrono::nanoseconds pipeWait);

// Looks programs up the way the host runs them.
class Finder {
 public:
  // npm's global prefix; none when npm is missing or fails.
  using NpmPrefix = std::function<std::optional<std::string>()>;

  // env: the host's environment (PATH and HOME are read from it). npm: how the
  // prefix is asked; none runs `npm prefix -g` from PATH.
  explicit Finder(Env env, NpmPrefix npm = nullptr);

  // The program: a name with a slash as a path, a bare name along PATH; for
  // "claude" alone, then the install folders. Not found: the lookup's error.
  Result<std::string> Find(const std::string& name) const;
  const Env& env() const { return env_; }

 private:
  std::optional<std::string> npmPrefix() const;

  Env env_;
  NpmPrefix npm_;
  mutable std::once_flag once_;
  mutable std::optional<std::string> prefix_;
};

// Reads a program's version: the trimmed standard output of "--version", and
// the run's failure.
using VersionReader = std::function<RunOutput(const Ctx& ctx, const std::string& path)>;

// The last program accepted for a launch and its version.
class VersionCache {
 public:
  // read: none runs the program with "--version" in env.
  VersionCache(const Finder& finder, Logger& log, VersionReader read = nullptr);

  // The checked program for a launch: found, and at least the minimum version.
  // Errors are coded "claude" with a sentence for the user.
  Result<std::string> Program(const Ctx& ctx, const std::string& name);
  // The version last accepted is at least t (false before any check).
  bool RunsAtLeast(Triple t) const;

 private:
  const Finder& finder_;
  Logger& log_;
  VersionReader read_;
  mutable base::Mutex mu_;
  std::string exe_ QM_GUARDED_BY(mu_);
  std::string stamp_ QM_GUARDED_BY(mu_);
  std::string version_ QM_GUARDED_BY(mu_);
};

// "size mtime-ns" of a file; "" when it cannot be read.
std::string fileStamp(const std::string& path);

// Refuses what the running version cannot do: a fork or an effort level below
// ForkVersion.
Status optionsSupported(const VersionCache& v, bool fork, bool effort);

}  // namespace qm::claude
