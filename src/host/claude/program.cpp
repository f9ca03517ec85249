/*
 * Turns a program name into a path that may be launched. The lookup walks PATH first and, for the
 * plain name alone, a few install folders; the path found is then run for its version, and the
 * printed text is compared number by number with the minimum. An accepted path, its file stamp and
 * its version are stored together under one lock, and option checks read that stored version.
 * Program therefore has to succeed once before RunsAtLeast can answer true.
 */
#include "host/claude/program.hpp"

#include <sys/stat.h>

#include <charconv>

#include "host/api/errors.hpp"
#include "host/claude/text.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::claude {

namespace {

constexpr size_t OutputCap = 64 << 10;

// The leading digits of a part as a number; false when there is none or it is
// too large.
bool leadingNumber(std::string_view part, int& out) {
  size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return false;
  // Just the counted digits are passed, so a sign or letter never reaches from_chars. A value
  // beyond int, such as 99999999999, sets ec and counts as unreadable.
  auto r = std::from_chars(part.data(), part.data() + n, out);
  return r.ec == std::errc();
}

}  // namespace

std::string tripleText(Triple t) { return base::Sprintf("%d.%d.%d", t.major, t.minor, t.patch); }

std::string installHint() { return base::Sprintf("Install Claude Code from %s, then check again.", SetupPage); }

bool atLeast(std::string_view version, Triple t) {
  version = version.substr(0, version.find(' '));
  std::string_view parts[3];
  size_t count = 0;
  while (count < 3) {
    size_t dot = count < 2 ? version.find('.') : std::string_view::npos;
    parts[count++] = version.substr(0, dot);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  if (count < 3) return false;
  int got[3];
  for (size_t i = 0; i < 3; ++i)
    if (!leadingNumber(parts[i], got[i])) return false;
  int want[3] = {t.major, t.minor, t.patch};
  // The first number that differs decides: 2.2.0 against 2.1.345 is true at the second number, and
  // the third is not looked at.
  for (size_t i = 0; i < 3; ++i)
    if (got[i] != want[i]) return got[i] > want[i];
  return true;
}

RunOutput runShort(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args, const Env& env,
                   std::chrono::nanoseconds limit, std::chrono::nanoseconds pipeWait) {
  auto [runCtx, cancel] = base::WithTimeout(ctx, limit);
  proctree::Exec e;
  e.cmd = proctree::Cmd(program, args);
  e.cmd.env = env;
  e.pipeWait = pipeWait;
  RunOutput out;
  e.output = [&](std::string_view b) {
    // A chunk that would pass the cap is refused whole, so out never ends in part of one.
    if (out.out.size() + b.size() > OutputCap) return false;
    out.out.append(b);
    return true;
  };
  auto r = proctree::Run(runCtx, e);
  cancel();
  out.err = r.err;
  return out;
}

Finder::Finder(Env env, NpmPrefix npm) : env_(std::move(env)), npm_(std::move(npm)) {}

std::optional<std::string> Finder::npmPrefix() const {
  // Early returns also use up the guard, so a missing or failing npm is remembered as none.
  std::call_once(once_, [this] {
    if (npm_) {
      prefix_ = npm_();
      return;
    }
    auto npm = proctree::LookPathIn("npm", envValue(env_, "PATH"));
    if (!npm) return;
    Env env = env_;
    env.emplace_back(NoCurrentDir);
    auto r = runShort(Ctx::Background(), *npm, {"prefix", "-g"}, env, NpmLimit, std::chrono::seconds(1));
    std::string p(base::TrimSpace(r.out));
    // An empty prefix would make Find look in /bin, so it counts as none, as does output from a
    // failed run.
    if (!r.err && !p.empty()) prefix_ = p;
  });
  return prefix_;
}

Result<std::string> Finder::Find(const std::string& name) const {
  auto found = proctree::LookPathIn(name, envValue(env_, "PATH"));
  // found is kept because its error is what the caller gets when the install folders have nothing
  // either.
  if (found || name != "claude") return found;
  auto in = [](const std::string& folder) -> std::optional<std::string> {
    std::string cand = folder + "/claude";
    if (proctree::IsExecutable(cand)) return cand;
    return std::nullopt;
  };
  // npm is asked only when the folder before its own has no claude: it takes
  // longer than everything else here.
  if (auto home = envValue(env_, "HOME"); !home.empty())
    if (auto c = in(home + "/.local/bin")) return *c;
  if (auto prefix = npmPrefix())
    if (auto c = in(*prefix + "/bin")) return *c;
  for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin"})
    if (auto c = in(f)) return *c;
  return found;
}

std::string fileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return base::Sprintf("%d %d", int64_t(st.st_size), ns);
}

VersionCache::VersionCache(const Finder& finder, Logger& log, VersionReader read)
    : finder_(finder), log_(log), read_(std::move(read)) {
  if (!read_)
    read_ = [this](const Ctx& ctx, const std::string& path) {
      Env env = finder_.env();
      env.emplace_back(NoCurrentDir);
      auto r = runShort(ctx, path, {"--version"}, env, VersionLimit, std::chrono::seconds(1));
      r.out = std::string(base::TrimSpace(r.out));
      return r;
    };
}

Result<std::string> VersionCache::Program(const Ctx& ctx, const std::string& name) {
  auto path = finder_.Find(name.empty() ? std::string("claude") : name);
  if (!path) return Fail(api::Errorf(api::CodeClaude, "Claude Code was not found. %s", installHint()));
  base::Lock l(mu_);
  // Stamped before the version is read: if the file is replaced during the run, the stored stamp
  // is the old one and the next check reads again.
  std::string stamp = fileStamp(*path);
  if (*path == exe_ && stamp == stamp_ && atLeast(version_, MinVersion)) return *path;
  auto got = read_(ctx, *path);
  if (got.out.empty()) {
    log_.Printf("claude: --version: %v", got.err);
    return Fail(api::Errorf(api::CodeClaude, "could not read Claude Code's version"));
  }
  if (!atLeast(got.out, MinVersion))
    return Fail(api::Errorf(api::CodeClaude, "Claude Code %s is too old; %s or later is needed. %s",
                            shorten(firstWord(got.out)), tripleText(MinVersion),
                            "Run claude update in a terminal, then try again."));
  // Reached by accepted programs alone; a refused one leaves all three fields describing the last
  // accepted.
  exe_ = *path;
  stamp_ = stamp;
  version_ = got.out;
  return *path;
}

bool VersionCache::RunsAtLeast(Triple t) const {
  base::Lock l(mu_);
  return !version_.empty() && atLeast(version_, t);
}

Status optionsSupported(const VersionCache& v, bool fork, bool effort) {
  // With neither asked, this passes even before a program was accepted; with either asked, an
  // empty cache refuses.
  if ((!fork && !effort) || v.RunsAtLeast(ForkVersion)) return {};
  return Fail(api::Errorf(api::CodeClaude, "%s needs Claude Code %d.%d.%d or later. Update it with `claude update`.",
                          fork ? "Forking a conversation" : "An effort level", ForkVersion.major, ForkVersion.minor,
                          ForkVersion.patch));
}

}  // namespace qm::claude
