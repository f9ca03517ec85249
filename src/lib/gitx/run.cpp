/*
 * Runs git as a child process and turns the outcome into text or a readable error. Calls funnel
 * into runToEnv, which sets one deadline, takes a gate slot for local commands, builds the
 * environment and arguments, runs the child and sorts failures into timeout, cancellation or
 * command error. The wrappers around it differ in how they collect output: in full, up to a byte
 * limit, or as cleaned progress text. Remote commands go through runVerbose, which adds ssh
 * settings and rewrites login failures into advice. Timeouts and waits come from a shared Tuning
 * value behind a mutex, read afresh by each run.
 */
#include "lib/gitx/run.hpp"
#include "lib/gitx/env.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "lib/base/closer.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/gate.hpp"
#include "lib/gitx/text.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/base/sync.hpp"

extern char** environ;

namespace qm::gitx {

namespace {

base::Mutex& tuningMu() {
  static base::Mutex m;
  return m;
}
Tuning& tuningValue() {
  static Tuning t;
  return t;
}

// 4 MiB. Text past this is dropped while the child keeps running, so a noisy command cannot grow
// the buffer without end.
constexpr size_t StderrKept = 4 << 20;

// Variables that tell git which repository, index or object store to use. If inherited, they would
// outrank the folder the command is started in.
const char* const Removed[] = {"GIT_DIR",          "GIT_WORK_TREE",          "GIT_IMPLICIT_WORK_TREE",
                                "GIT_COMMON_DIR",   "GIT_PREFIX",             "GIT_INDEX_FILE",
                                "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_SHALLOW_FILE",
                                "GIT_GRAFT_FILE"};

// Compares without regard to case, so "git_dir" is dropped as well as "GIT_DIR".
bool isRemoved(std::string_view name) {
  for (const char* r : Removed)
    if (base::LowerASCII(name) == base::LowerASCII(r)) return true;
  return false;
}

// Subcommands that talk to a remote run without a gate slot, so a slow network does not keep local
// commands waiting for one.
bool ungated(const std::string& sub) {
  return sub == "push" || sub == "pull" || sub == "fetch" || sub == "ls-remote" || sub == "clone";
}

// For any subcommand not listed here configFor points the hooks path at /dev/null, so the
// repository's hooks do not run.
bool keepsHooks(const std::string& sub) {
  return sub == "commit" || sub == "push" || sub == "pull" || sub == "fetch" || sub == "worktree";
}

// Entries with one value per name: a later entry replaces an earlier one in place.
class envList {
 public:
  // An entry without '=' is its own name, since substr then takes the whole string. Replacing in
  // place keeps the indexes stored in at_ valid.
  void set(std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    auto it = at_.find(name);
    if (it != at_.end()) {
      list_[it->second] = std::move(entry);
      return;
    }
    at_.emplace(std::move(name), list_.size());
    list_.push_back(std::move(entry));
  }
  bool has(const std::string& name) const { return at_.count(name) > 0; }
  // Moves the list out while at_ keeps its old indexes, so this must be the last call on the
  // object.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::unordered_map<std::string, size_t> at_;
};

std::string timeoutText(const std::string& label, Duration timeout) {
  return base::Sprintf("%s: gave up after %s", label, timeout);
}

}  // namespace

Tuning tuning() {
  base::Lock l(tuningMu());
  return tuningValue();
}

void setTuning(const Tuning& t) {
  base::Lock l(tuningMu());
  tuningValue() = t;
}

const Error& errOverLimit() {
  static const Error e = base::New("git wrote more than the limit");
  return e;
}

// Takes a block whole or not at all. With max 10 and 8 bytes held, a block of 3 is refused and the
// 8 stay, so the kept text can be shorter than the limit; a block of 2 still fits exactly.
Status cappedBuffer::Write(std::string_view b) {
  if (int64_t(buf.size() + b.size()) > max) {
    over = true;
    return Fail(errOverLimit());
  }
  buf.append(b);
  return {};
}

// Returns 0 once the text is used up, which marks the end of the input.
Result<size_t> textInput::Read(char* buf, size_t n) {
  size_t k = std::min(n, text_.size() - off_);
  std::memcpy(buf, text_.data() + off_, k);
  off_ += k;
  return k;
}

Ctx Background(const Ctx& ctx) { return ctx.WithValue<backgroundKey>(true); }

bool isBackground(const Ctx& ctx) {
  const bool* v = ctx.Value<backgroundKey>();
  return v && *v;
}

// Skips leading "-c name=value" pairs, so {"-c", "a=b", "fetch"} gives {"fetch"}. A lone trailing
// "-c" has no value and is left in place.
Args afterConfig(const Args& args) {
  size_t i = 0;
  while (args.size() - i >= 2 && args[i] == "-c") i += 2;
  return Args(args.begin() + long(i), args.end());
}

std::string subcommandOf(const Args& args) {
  auto rest = afterConfig(args);
  return rest.empty() ? std::string() : rest[0];
}

// Takes at most two words and stops at the first option: {"-c", "a=b", "worktree", "add", "-f"}
// becomes "git worktree add". Configuration values therefore stay out of error messages.
std::string gitLabel(const Args& args) {
  std::string label = "git";
  int words = 0;
  for (const auto& a : afterConfig(args)) {
    if (words == 2 || (!a.empty() && a[0] == '-')) break;
    label += ' ';
    label += a;
    ++words;
  }
  return label;
}

// Settings go in front because git accepts -c only before the subcommand. The caller's own -c
// pairs follow them, and git lets the later value win.
Args configFor(const Args& args) {
  Args full = {"-c", "core.fsmonitor="};
  if (!keepsHooks(subcommandOf(args))) {
    full.push_back("-c");
    full.push_back("core.hooksPath=/dev/null");
  }
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

std::vector<std::string> EnvWithoutLocation() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!isRemoved(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  return env;
}

// Later entries win: first the inherited environment, then the fixed settings, then the caller's
// extras.
std::vector<std::string> gitEnv(const std::vector<std::string>& extra) {
  envList env;
  std::string lcAll;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (isRemoved(name)) continue;
    // LC_ALL would outrank LC_MESSAGES and turn git's words (which the host
    // reads) into another language; its character set is kept as LC_CTYPE.
    if (name == "LC_ALL") {
      // "LC_ALL=" is 7 characters long, so an empty value leaves lcAll empty and adds no LC_CTYPE.
      if (entry.size() > 7) lcAll = std::string(entry.substr(7));
      continue;
    }
    env.set(std::string(entry));
  }
  if (!lcAll.empty() && !env.has("LC_CTYPE")) env.set("LC_CTYPE=" + lcAll);
  for (const char* s : {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_EDITOR=:", "GIT_SEQUENCE_EDITOR=:",
                        "LANGUAGE=C", "LC_MESSAGES=C"})
    env.set(s);
  for (const auto& x : extra) env.set(x);
  return env.take();
}

// Drops hint lines and the ownership notices together with the tab-indented line after each, and
// strips "fatal: " from what remains.
std::string withoutHints(std::string_view text) {
  std::vector<std::string_view> kept;
  bool dropTabLine = false;
  for (std::string_view line : Split(text, '\n')) {
    if (dropTabLine) {
      // The flag covers one line only; if that line has no leading tab it is handled like any
      // other.
      dropTabLine = false;
      if (!line.empty() && line[0] == '\t') continue;
    }
    if (line.starts_with("hint:")) continue;
    std::string_view t = base::TrimSpace(line);
    if (t.ends_with("is owned by:") || t == "but the current user is:") {
      dropTabLine = true;
      continue;
    }
    if (line.starts_with("fatal: ")) line.remove_prefix(7);
    kept.push_back(line);
  }
  // When every line was dropped the original text is returned, so an error is not left without
  // words.
  if (kept.empty()) return std::string(text);
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  return std::string(base::TrimSpace(joined));
}

// Blank lines are skipped and not counted. The ellipsis appears only if another non-blank line
// follows: with n = 5, five lines come back as they are and a sixth adds the mark.
std::string firstLines(std::string_view text, int n) {
  std::string out;
  int taken = 0;
  bool more = false;
  for (std::string_view line : Split(text, '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    if (taken == n) {
      more = true;
      break;
    }
    if (taken) out += '\n';
    out += line;
    ++taken;
  }
  if (more) out += "\n\u2026";
  return out;
}

// Keeps what a terminal would show last on each line: "10%\r50%\rdone" becomes "done".
std::string cleanProgress(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : Split(text, '\n')) {
    size_t cr = line.rfind('\r');
    if (cr != std::string_view::npos) line = line.substr(cr + 1);
    if (base::TrimSpace(line).empty()) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

// ENOMEM and EAGAIN count only if the child never started; after that, only git's own words can
// point to a memory shortage.
bool outOfMemorySign(const Error& err, bool started, std::string_view stderrText) {
  if (!err) return false;
  if (!started && (base::HasErrno(err, ENOMEM) || base::HasErrno(err, EAGAIN))) return true;
  std::string low = base::LowerASCII(stderrText);
  return Contains(low, "not enough memory for initialization") || Contains(low, "paging file is too small");
}

// The text in the result is stderr, returned on failure too; stdout goes to `out` as it arrives. A
// run is repeated at most once.
ranResult runToEnv(const Ctx& ctx, Duration timeout, const std::string& dir, const std::vector<std::string>& env,
                   input* in, output& out, const Args& args) {
  if (base::TrimSpace(dir).empty())
    return {{}, newGitError(base::Sprintf("git %s: no working tree was named", JoinWords(args, " ")))};
  const std::string label = gitLabel(args);
  const Tuning t = tuning();
  // The deadline starts before the gate, so time spent waiting for a slot counts against the
  // timeout.
  auto limited = base::WithTimeout(ctx, timeout);
  Ctx cctx = limited.first;
  CancelFunc cancel = limited.second;
  base::Defer cancelGuard([&cancel] { cancel(); });

  // True only when this call's own time limit ran out. If the caller's context is done as well,
  // the failure is reported as the caller's cancellation or deadline instead.
  auto passed = [&] { return base::Is(cctx.Err(), base::ErrDeadlineExceeded()) && !ctx.Done(); };

  // Declared outside the block so that it lives until the function returns, covering both the run
  // and its repeat.
  gateSlot slot;
  if (!ungated(subcommandOf(args))) {
    auto s = theGate().enter(cctx, isBackground(ctx));
    if (!s) {
      if (passed()) return {{}, newTimeoutError(timeoutText(label, timeout))};
      return {{}, base::Errorf("%s: %w", label, cctx.Err() ? cctx.Err() : s.error())};
    }
    slot = std::move(*s);
  }

  proctree::Exec e;
  e.cmd.program = "git";
  e.cmd.args = configFor(args);
  e.cmd.dir = dir;
  e.cmd.env = gitEnv(env);
  e.pipeWait = t.pipeWait;
  std::string errText;
  size_t written = 0;
  if (in) e.input = [in](char* b, size_t n) { return in->Read(b, n); };
  e.output = [&](std::string_view b) {
    // Counted before the write, so even a refused block rules out a repeat.
    written += b.size();
    return bool(out.Write(b));
  };
  e.errors = [&](std::string_view b) {
    if (errText.size() < StderrKept) errText.append(b.substr(0, StderrKept - errText.size()));
  };

  proctree::ExecResult r = proctree::Run(cctx, e);
  // A repeat is allowed only while nothing has reached `out`, or the output would be doubled.
  // Rewind comes last in the condition, so the input is reset only when the other checks have
  // passed; the second run must read it from the start.
  if (r.err && !r.killed && !cctx.Done() && outOfMemorySign(r.err, r.started, errText) && written == 0 &&
      (!in || in->Rewind())) {
    if (cctx.Sleep(t.startRetryWait)) {
      errText.clear();
      r = proctree::Run(cctx, e);
    }
  }

  Error err = r.err;
  // Pipes that a leftover process kept open after git succeeded.
  if (err == proctree::ErrWaitDelay()) err = Error();
  // Tested before the deadline, so a command that succeeded just as time ran out still counts as a
  // success.
  if (!err) return {std::move(errText), Error()};
  if (passed()) return {std::move(errText), newTimeoutError(timeoutText(label, timeout))};
  if (ctx.Done()) return {std::move(errText), base::Errorf("%s: %w", label, ctx.Err())};

  std::string full(base::TrimSpace(errText));
  // Without stderr text the message falls back to stdout, then to the advice about a missing git,
  // then to the bare error. The short form goes into the message and the full text travels beside
  // it.
  if (full.empty()) full = std::string(base::TrimSpace(out.String()));
  if (full.empty() && base::As<base::NotFoundError>(err))
    full = "git was not found. Install git and make sure it is on PATH, then restart Quillmere.";
  if (full.empty()) full = err.Text();
  std::string msg = label + ": " + firstLines(withoutHints(full), 5);
  return {std::move(errText), newCommandError(std::move(msg), err, std::move(full))};
}

ranResult runTo(const Ctx& ctx, Duration timeout, const std::string& dir, output& out, const Args& args) {
  return runToEnv(ctx, timeout, dir, {}, nullptr, out, args);
}

// Holds all of stdout in memory with no limit, and returns what was collected even when err is
// set.
captured runCapture(const Ctx& ctx, Duration timeout, const std::string& dir, const Args& args) {
  byteBuffer buf;
  auto r = runTo(ctx, timeout, dir, buf, args);
  return {std::move(buf.buf), std::move(r.stderrText), std::move(r.err)};
}

// Has no caller context, so only the read timeout ends it early.
captured run(const std::string& dir, const Args& args) {
  return runCapture(Ctx::Background(), tuning().readTimeout, dir, args);
}

Result<std::string> runUntil(const Ctx& ctx, const std::string& dir, const Args& args) {
  auto c = runCapture(ctx, tuning().readTimeout, dir, args);
  if (c.err) return Fail(c.err);
  return std::move(c.out);
}

Result<std::string> ReadOnly(const Ctx& ctx, const std::string& dir, const Args& args) {
  return runUntil(ctx, dir, args);
}

Result<std::string> runIndex(const Ctx& ctx, const std::string& dir, const Args& args) {
  return runUntil(ctx, dir, args);
}

Result<prefixRead> readPrefix(const Ctx& ctx, const std::string& dir, const std::string& stdinText, int64_t limit,
                              const Args& args) {
  cappedBuffer buf(limit);
  textInput in(stdinText);
  // Empty text passes no input at all, not an input that ends at once.
  auto r = runToEnv(ctx, tuning().readTimeout, dir, {}, stdinText.empty() ? nullptr : &in, buf, args);
  // Checked before the run's error, because refusing a block can itself make the run fail; a
  // cut-off read is a result here, not a failure.
  if (buf.over) return prefixRead{std::move(buf.buf), true};
  if (r.err) return Fail(r.err);
  return prefixRead{std::move(buf.buf), false};
}

Result<prefixRead> ReadOnlyPrefix(const Ctx& ctx, const std::string& dir, int64_t limit, const Args& args) {
  return readPrefix(ctx, dir, "", limit, args);
}

Result<std::string> ReadOnlyInput(const Ctx& ctx, const std::string& dir, const std::string& stdinText, int64_t limit,
                                  const Args& args) {
  auto p = readPrefix(ctx, dir, stdinText, limit, args);
  if (!p) return Fail(p.error());
  // Unlike readPrefix, cut-off output is an error here, so callers never mistake a part for the
  // whole.
  if (p->over) return Fail(errOverLimit());
  return std::move(p->text);
}

Result<std::string> ReadOnlyCapped(const Ctx& ctx, const std::string& dir, int64_t limit, const Args& args) {
  return ReadOnlyInput(ctx, dir, "", limit, args);
}

// Returns an extra environment entry only if no ssh command is chosen by environment or
// configuration, because GIT_SSH_COMMAND would outrank that choice. BatchMode makes ssh fail where
// it would otherwise wait for an answer.
std::vector<std::string> batchSSH(const std::string& dir) {
  if (std::getenv("GIT_SSH_COMMAND") || std::getenv("GIT_SSH")) return {};
  auto c = runCapture(Ctx::Background(), tuning().readTimeout, dir, {"config", "--get", "core.sshCommand"});
  // A missing key makes git config exit with an error, which lands here as "nothing configured".
  if (!c.err && !base::TrimSpace(c.out).empty()) return {};
  return {"GIT_SSH_COMMAND=ssh -o BatchMode=yes"};
}

namespace {

// What stands between the first `open` and the next `close` after it.
std::string between(std::string_view text, std::string_view open, std::string_view close) {
  size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(a, b - a));
}

}  // namespace

// Recognises known phrases in the error text and replaces them with advice; an error that matches
// none is returned unchanged.
Error remoteError(const std::string& dir, const Error& err) {
  std::string text = err.Text();
  if (Contains(text, "terminal prompts disabled")) {
    std::string addr = between(text, " for '", "'");
    std::string msg = "the remote ";
    if (!addr.empty()) msg += addr + " ";
    msg += "wants a login, and git cannot ask for one from inside Quillmere. Sign in once from a terminal in " + dir +
           " (git fetch will do), or set up a credential helper; the panel then uses the saved login.";
    return newGitError(std::move(msg));
  }
  // A changed host key also ends in "verification failed", but answering yes would not help there,
  // so that case keeps its original error.
  if (Contains(text, "Host key verification failed") && !Contains(text, "HOST IDENTIFICATION HAS CHANGED")) {
    std::string host = between(text, " is known for ", " and ");
    // A line break in the match means " and " was found on some later line, so the general wording
    // is used instead of a wrong name.
    std::string who = (!host.empty() && host.find('\n') == std::string::npos) ? host + " " : "the remote's host ";
    return newGitError("ssh has not been told to trust " + who +
                       "yet, and cannot ask whether to from inside Quillmere. Run git fetch once from a terminal in " +
                       dir + " and answer yes when ssh asks; the panel then connects.");
  }
  if (Contains(text, "Permission denied (publickey")) {
    return newGitError(
        "the remote refused the ssh key offered. If your key has a passphrase, ssh cannot ask for it from inside "
        "Quillmere: add it to your ssh agent (ssh-add) and try again. Otherwise the remote does not know this key; git "
        "fetch from a terminal in " +
        dir + " says more.");
  }
  return err;
}

// The configuration check comes first and stops the call before the remote command starts. The
// result joins stderr, where git writes its progress, with stdout after it.
Result<std::string> runVerbose(const std::string& dir, const Args& args) {
  if (auto ok = UnsafeRemoteConfig(Ctx::Background(), dir); !ok) return Fail(ok.error());
  auto env = batchSSH(dir);
  // An "ext::" address runs any command it names.
  Args full = {"-c", "protocol.ext.allow=never"};
  // The added pair leads the list; afterConfig skips it, so the gate and hook choices still see
  // the real subcommand.
  full.insert(full.end(), args.begin(), args.end());
  byteBuffer buf;
  auto r = runToEnv(Ctx::Background(), tuning().longTimeout, dir, env, nullptr, buf, full);
  if (r.err) return Fail(remoteError(dir, r.err));
  return cleanProgress(r.stderrText + buf.buf);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// The command needs no repository, but runToEnv refuses an empty folder, so the temporary one is
// named.
Result<std::string> Version(const Ctx& ctx) {
  auto c = runCapture(ctx, tuning().readTimeout, tempDir(), {"--version"});
  if (c.err) return Fail(c.err);
  std::string v(base::TrimSpace(c.out));
  // The prefix "git version " is 12 characters long; text without it is returned as it came.
  if (v.size() > 11 && v.starts_with("git version ")) v = v.substr(12);
  return v;
}

}  // namespace qm::gitx
