// Running git: the one routine (runToEnv) through which every git command of
// the host starts, and the reads built on it.
//
// Every run: "-c core.fsmonitor=" first, and "-c core.hooksPath=/dev/null"
// unless the subcommand is commit, push, pull, fetch or worktree; the host's
// environment without git's location variables, with prompts and editors off
// and git's messages in English; its own process group, killed whole when the
// run's context ends; a slot of the gate (except push, pull, fetch, ls-remote
// and clone); a time-out that counts from before the gate; one retry when git
// could not start for lack of memory; failures worded as sentences (errors.hpp).
//
// Blocking API: call from worker threads, never from the network plane. Any
// number of runs may go on at once from any threads.
//
// The ReadOnly family and Version, Background, Unanswered, ErrorOutput are for
// every subsystem; the lower-case operations are the git package's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/errors.hpp"

namespace qm::gitx {

using Duration = std::chrono::nanoseconds;
using Args = std::vector<std::string>;

// The runner's times. Fixed in the host; tests shorten them with setTuning.
struct Tuning {
  Duration readTimeout = std::chrono::seconds(20);     // every read, Version, probes
  Duration longTimeout = std::chrono::seconds(600);    // remote commands, index writes
  Duration searchTimeout = std::chrono::seconds(300);  // content search
  Duration pipeWait = std::chrono::seconds(2);         // pipes read after git ended
  Duration startRetryWait = std::chrono::milliseconds(500);
};
Tuning tuning();
// For tests only: the host never changes the runner's times.
void setTuning(const Tuning& t);

// Where a run's standard output goes. A Write that fails stops the reading of
// git's output: git is stopped at its next write.
class output {
 public:
  virtual ~output() = default;
  virtual Status Write(std::string_view b) = 0;
  virtual std::string String() const = 0;
};

// A plain growing buffer.
class byteBuffer : public output {
 public:
  Status Write(std::string_view b) override {
    buf.append(b);
    return {};
  }
  std::string String() const override { return buf; }
  std::string buf;
};

// Keeps at most max bytes; a write that would pass the limit is refused whole
// with "git wrote more than the limit" and sets over.
class cappedBuffer : public output {
 public:
  explicit cappedBuffer(int64_t limit) : max(limit) {}
  Status Write(std::string_view b) override;
  std::string String() const override { return buf; }
  std::string buf;
  int64_t max;
  bool over = false;
};

// The error of a cappedBuffer over its limit.
const Error& errOverLimit();

// Standard input of a run.
class input {
 public:
  virtual ~input() = default;
  // Fills up to n bytes; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Back to the start for a retry; false when it cannot be.
  virtual bool Rewind() { return false; }
};

// A text as input; it can be rewound.
class textInput : public input {
 public:
  explicit textInput(std::string t) : text_(std::move(t)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  bool Rewind() override {
    off_ = 0;
    return true;
  }

 private:
  std::string text_;
  size_t off_ = 0;
};

// ---- the background mark ----

// A context value under this key marks background work at the gate.
struct backgroundKey {
  using type = bool;
};
// ctx marked as background work.
Ctx Background(const Ctx& ctx);
// Whether ctx carries the background mark.
bool isBackground(const Ctx& ctx);

// ---- building the command ----

// args without their leading "-c" pairs.
Args afterConfig(const Args& args);
// The subcommand: the first argument after the leading "-c" pairs, or empty.
std::string subcommandOf(const Args& args);
// "git status", "git worktree add": the name of a command in messages.
std::string gitLabel(const Args& args);
// The whole argument list given to git.
Args configFor(const Args& args);
// The environment given to git, with the caller's extra entries last; an entry
// replaces an earlier one of the same name.
std::vector<std::string> gitEnv(const std::vector<std::string>& extra);

// ---- shortening git's words ----

std::string withoutHints(std::string_view text);
std::string firstLines(std::string_view text, int n);
// Progress redraws removed: each line cut after its last carriage return,
// blank lines dropped.
std::string cleanProgress(std::string_view text);

// ---- runs ----

struct ranResult {
  std::string stderrText;
  Error err;
};

struct captured {
  std::string out;
  std::string stderrText;
  Error err;
};

struct prefixRead {
  std::string text;
  bool over = false;
};

// The one routine: runs git in dir with the time-out, extra environment, input
// (may be null) and output. Returns git's standard error and the failure.
ranResult runToEnv(const Ctx& ctx, Duration timeout, const std::string& dir, const std::vector<std::string>& env,
                   input* in, output& out, const Args& args);
ranResult runTo(const Ctx& ctx, Duration timeout, const std::string& dir, output& out, const Args& args);
captured runCapture(const Ctx& ctx, Duration timeout, const std::string& dir, const Args& args);
// On a context that is never cancelled, with the read time-out.
captured run(const std::string& dir, const Args& args);
// On the caller's context with the read time-out.
Result<std::string> runUntil(const Ctx& ctx, const std::string& dir, const Args& args);
Result<std::string> runIndex(const Ctx& ctx, const std::string& dir, const Args& args);
// The first limit bytes of the output: over is true (and no error) whenever the
// limit was passed, whatever git's outcome.
Result<prefixRead> readPrefix(const Ctx& ctx, const std::string& dir, const std::string& stdinText, int64_t limit,
                              const Args& args);
// Remote commands: refused when the repository's own config runs programs for
// them (UnsafeRemoteConfig); "ext::" addresses never allowed; the ssh batch
// setting, 600 s on a context the caller cannot cancel; standard error then
// output, progress removed; failures about logins, unknown hosts and refused
// keys as sentences that send the user to a terminal.
Result<std::string> runVerbose(const std::string& dir, const Args& args);
// The extra environment of remote commands: ssh never asks anything.
std::vector<std::string> batchSSH(const std::string& dir);
// The sentence for a failed remote command in dir (the error unchanged when none fits).
Error remoteError(const std::string& dir, const Error& err);
// Whether a failure carries a sign that git lacked memory to start.
bool outOfMemorySign(const Error& err, bool started, std::string_view stderrText);

// ---- the reads of every subsystem (20 s, on the caller's context) ----

Result<std::string> ReadOnly(const Ctx& ctx, const std::string& dir, const Args& args);
// With input text (none when empty) and an output cap: over the cap is
// "git wrote more than the limit".
Result<std::string> ReadOnlyInput(const Ctx& ctx, const std::string& dir, const std::string& stdinText, int64_t limit,
                                  const Args& args);
Result<std::string> ReadOnlyCapped(const Ctx& ctx, const std::string& dir, int64_t limit, const Args& args);
Result<prefixRead> ReadOnlyPrefix(const Ctx& ctx, const std::string& dir, int64_t limit, const Args& args);

// git's version ("2.39.5"), for the doctor.
Result<std::string> Version(const Ctx& ctx);

// The system's temporary folder: TMPDIR, else /tmp.
std::string tempDir();

}  // namespace qm::gitx
