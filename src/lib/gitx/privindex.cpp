/*
 * Fills a private index with a worktree's uncommitted work and keeps nested repositories out of
 * it. seedIndex makes the starting copy; addAll then lists the work, checks its size, adds it and
 * has dropLateRepos clean up what slipped in. The functions pass no state between them except env,
 * which selects the index git works on, and the set of real gitlinks, which tells known submodules
 * from stray repositories.
 */
#include "lib/gitx/privindex.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "lib/base/gofmt.hpp"
#include "lib/store/store.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/snapshot.hpp"
#include "lib/gitx/status.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

namespace {

// Takes env by value, so the caller's list stays as it was and only the returned one carries the
// extra entry.
std::vector<std::string> withEntry(std::vector<std::string> env, std::string entry) {
  env.push_back(std::move(entry));
  return env;
}

// Runs git with env and input text; the runner's error.
Status runWithInput(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                    const std::string& stdinText, const Args& args) {
  byteBuffer out;
  textInput in(stdinText);
  auto r = runToEnv(ctx, tuning().readTimeout, folder, env, &in, out, args);
  if (r.err) return Fail(r.err);
  return {};
}

}  // namespace

// One shared value that checkSize wraps with %w, so callers can recognise the cause beneath the
// detail.
const Error& ErrTooLarge() {
  static const Error e = base::New("the changed files are too large to compare");
  return e;
}

// Runs with no extra environment because --git-path honours GIT_INDEX_FILE and would otherwise
// answer with the private index. A relative answer such as ".git/index" is joined to the folder.
Result<std::string> realIndexPath(const Ctx& ctx, const std::string& folder) {
  auto out = runEnvOut(ctx, folder, {}, {"rev-parse", "--git-path", "index"});
  if (!out) return Fail(out.error());
  if (base::IsAbs(*out)) return *out;
  return base::Join({folder, *out});
}

// The unmerged question is put to the copy, through env, so it must follow the copying. Any
// failure returns both flags false; unmerged is never true without seeded.
seeded seedIndex(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                 const std::string& privateIndex) {
  auto real = realIndexPath(ctx, folder);
  if (!real) return {};
  if (!copyIndexRetrying(*real, privateIndex)) return {};
  auto unmerged = runEnvOut(ctx, folder, env, {"ls-files", "--unmerged", "-z"});
  if (!unmerged) return {};
  return {true, !unmerged->empty()};
}

// Lists with env but with GIT_INDEX_FILE set to the real index. On nullopt, reposIn and
// dropLateRepos treat no path as a known submodule.
std::optional<gitlinkSet> realGitlinks(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env) {
  auto real = realIndexPath(ctx, folder);
  if (!real) return std::nullopt;
  auto out = runEnvOut(ctx, folder, withEntry(env, "GIT_INDEX_FILE=" + *real), {"ls-files", "-s", "-z"});
  if (!out) return std::nullopt;
  gitlinkSet links;
  for (const auto& p : gitlinks(*out)) links.insert(p);
  return links;
}

bool scratchSubmodulesUnsafe(const std::string& folder, const std::vector<std::string>& env,
                             const std::optional<gitlinkSet>& realLinks) {
  if (submodulesUnsafe(folder, env, {}, 0)) return true;
  // A submodule that is staged but not in HEAD is missing from a private index begun from HEAD's
  // tree, so the real gitlinks are asked as well.
  if (realLinks)
    for (const auto& sub : *realLinks)
      if (submoduleUnsafe(folder, sub, 0)) return true;
  return false;
}

// Records end in NUL and the path is the last field, so splitting stops at a fixed count and
// spaces in a path survive. Unknown kinds and short records are skipped.
std::vector<std::string> workPaths(std::string_view output) {
  std::vector<std::string> out;
  auto pieces = Split(output, '\0');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view rec = pieces[i];
    size_t sp = rec.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view kind = rec.substr(0, sp), rest = rec.substr(sp + 1);
    if (kind == "?") {
      out.emplace_back(rest);
    } else if (kind == "1") {
      auto f = SplitN(rest, ' ', 8);
      // The second status letter is the worktree's: ".M" is listed, while "M." is staged only and
      // left out. From "1 .M" on, the eight fields end with the path in f[7].
      if (f.size() == 8 && !(f[0].size() >= 2 && f[0][1] == '.')) out.emplace_back(f[7]);
    } else if (kind == "u") {
      auto f = SplitN(rest, ' ', 10);
      if (f.size() == 10) out.emplace_back(f[9]);
    } else if (kind == "2") {
      ++i;  // the path it came from is not a record of its own
    }
  }
  return out;
}

Result<std::vector<std::string>> listWork(const Ctx& ctx, const std::string& folder,
                                          const std::vector<std::string>& env) {
  byteBuffer out;
  // The option --no-optional-locks keeps status from locking the index to refresh it. With
  // --untracked-files=all, new folders are listed file by file, so a path still ending in "/" is a
  // nested repository. With --no-renames, a rename appears as a deletion and an addition.
  auto r = runToEnv(ctx, tuning().readTimeout, folder, env, nullptr, out,
                    {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=all",
                     "--ignore-submodules=dirty", "--no-renames"});
  if (r.err) return Fail(r.err);
  return workPaths(out.buf);
}

Status checkSize(const std::string& folder, const std::vector<std::string>& list, int64_t one, int64_t all) {
  int64_t sum = 0;
  for (const auto& p : list) {
    if (p.ends_with('/')) continue;
    struct stat st;
    const std::string full = base::Join({folder, p});
    if (::lstat(full.c_str(), &st) != 0 || !store::Regular(st, full)) continue;
    // The caps are inclusive: with OneFileCap, 26214400 bytes pass and 26214401 are refused. The
    // message rounds down, so that file is reported as 25 MB.
    if (st.st_size > one) return Fail(base::Errorf("%w: %s is %d MB", ErrTooLarge(), p, int64_t(st.st_size) / 1048576));
    sum += st.st_size;
    if (sum > all) return Fail(base::Errorf("%w: more than %d MB in all", ErrTooLarge(), all / 1048576));
  }
  return {};
}

std::vector<std::string> reposIn(const std::vector<std::string>& list, const std::optional<gitlinkSet>& realLinks) {
  std::vector<std::string> out;
  for (const auto& p : list) {
    if (!p.ends_with('/')) continue;
    // Gitlinks are stored without the slash, so "lib/" must become "lib" before the lookup.
    std::string name = p.substr(0, p.size() - 1);
    if (realLinks && realLinks->count(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Compares the private index with HEAD to find added gitlinks, then removes those that the real
// index does not hold either.
Status dropLateRepos(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
                     const std::optional<gitlinkSet>& realLinks) {
  auto added =
      runEnvOut(ctx, folder, env, {"diff-index", "--cached", "--raw", "-z", "--no-renames", "--diff-filter=A", "HEAD"});
  if (!added) return Fail(added.error());
  std::vector<std::string> candidates;
  auto pieces = Split(*added, '\0');
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].starts_with(':')) continue;
    if (i + 1 >= pieces.size()) break;
    std::string_view head = pieces[i], path = pieces[++i];
    auto f = SplitN(head, ' ', 3);
    // In raw output the header and its path are separate pieces. A header such as ":000000 160000
    // ..." splits so that f[1] is the new mode.
    if (f.size() >= 2 && f[1] == "160000" && !(realLinks && realLinks->count(std::string(path))))
      candidates.emplace_back(path);
  }
  if (candidates.empty()) return {};

  // The real index is read again, so a submodule staged there after realLinks was taken is kept.
  auto real = realIndexPath(ctx, folder);
  if (!real) return Fail(real.error());
  Args ls = {"ls-files", "-s", "-z", "--"};
  // The literal prefix stops a path such as "a*b" from matching as a pattern.
  for (const auto& c : candidates) ls.push_back(":(literal)" + c);
  auto listed = runEnvOut(ctx, folder, withEntry(env, "GIT_INDEX_FILE=" + *real), ls);
  if (!listed) return Fail(listed.error());
  gitlinkSet stay;
  for (const auto& p : gitlinks(*listed)) stay.insert(p);

  std::string input;
  for (const auto& c : candidates)
    if (!stay.count(c)) input += c + '\0';
  if (input.empty()) return {};
  // A plain --remove spares entries whose path still exists, as these folders do; --force-remove
  // drops them from the index without touching the folder.
  return runWithInput(ctx, folder, env, input, {"update-index", "--force-remove", "-z", "--stdin"});
}

// Returns the error unchanged when it is not a commandError, has no full text or consists of
// warnings only. Otherwise the message is cut to five lines, while the cause and the full text are
// carried over.
Error withoutWarnings(const Error& err) {
  auto* c = base::As<commandError>(err);
  if (!c || c->full.empty()) return err;
  std::vector<std::string> kept;
  for (std::string_view line : Split(c->full, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("warning:")) continue;
    kept.emplace_back(line);
  }
  if (kept.empty()) return err;
  return newCommandError("git add: " + firstLines(withoutHints(JoinWords(kept, "\n")), 5), c->err, c->full);
}

// The size check runs before the first add, so work over a cap stops before anything is staged.
Status addAll(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& env,
              const std::optional<gitlinkSet>& realLinks) {
  auto list = listWork(ctx, folder, env);
  if (!list) return Fail(list.error());
  if (auto s = checkSize(folder, *list, OneFileCap, AllFilesCap); !s) return s;
  std::vector<std::string> leaveOut = reposIn(*list, realLinks);

  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status added;
    if (!leaveOut.empty()) {
      // The explicit length 2 keeps the NUL after the dot. Leaving out "lib" sends "." and
      // ":(exclude,literal)lib", each ended by NUL, over standard input.
      std::string pathspecs(".\0", 2);
      for (const auto& p : leaveOut) pathspecs += ":(exclude,literal)" + p + '\0';
      added = runWithInput(ctx, folder, env, pathspecs, {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"});
    } else {
      byteBuffer out;
      auto r = runToEnv(ctx, tuning().readTimeout, folder, env, nullptr, out, {"add", "-A"});
      if (r.err) added = Fail(r.err);
    }
    // A repository may appear after the listing without making the add fail, so a successful add
    // is still checked for new gitlinks.
    if (added) return dropLateRepos(ctx, folder, env, realLinks);
    last = added.error();
    if (attempt == 1 || ctx.Done()) break;
    auto again = listWork(ctx, folder, env);
    if (!again) break;
    auto fresh = reposIn(*again, realLinks);
    bool newRepo = false;
    // A second attempt makes sense only if the new listing shows a repository not yet excluded;
    // otherwise it would repeat the same add.
    for (const auto& r : fresh)
      if (std::find(leaveOut.begin(), leaveOut.end(), r) == leaveOut.end()) newRepo = true;
    if (!newRepo) break;
    leaveOut = std::move(fresh);
  }
  // Reports the failure of the add itself, even when the listing after it was what ended the loop.
  return Fail(withoutWarnings(last));
}

}  // namespace qm::gitx
