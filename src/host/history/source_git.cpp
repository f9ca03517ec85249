// What the checkout source asks git: ignored paths, contents at HEAD, modified
// files and HEAD's moves, and the repositories of a folder.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "host/files/checkout.hpp"
#include "host/files/confine.hpp"
#include "host/history/source.hpp"
#include "host/history/store.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

using namespace std::chrono_literals;

namespace {

inline constexpr auto QuickRead = 10s;      // status, ignores, reflog, prefix
inline constexpr auto CommittedRead = 30s;  // every content at HEAD of one call
inline constexpr int64_t StatusCap = 8 << 20;
inline constexpr int64_t ListCap = 8 << 20;    // names git lists for the paths asked
inline constexpr int64_t ReflogCap = 1 << 20;  // 200 lines
inline constexpr int64_t PrefixCap = 64 << 10;
// The paths of one git run: a thousand paths take one run, and the command
// line stays far below the kernel's bound (2 MiB with the usual stack limit).
inline constexpr size_t ArgsLimit = 256 << 10;

// Prefixes by folder. Being listed also has a meaning: folderRepos takes it as proof that git has
// answered for the folder, and skips its search.
struct prefixTable {
  base::Mutex mu;
  std::unordered_map<std::string, std::string> known QM_GUARDED_BY(mu);
};

prefixTable& prefixes() {
  static prefixTable t;
  return t;
}

// An empty rel gives dir back exactly as it was passed, without cleaning.
std::string join(const std::string& dir, const std::string& rel) {
  return rel.empty() ? dir : base::Clean(dir + "/" + rel);
}

// Marks paths so that git matches them character by character. Without the mark a file named
// "a[1].txt" would be a pattern that also matches "a1.txt".
std::vector<std::string> literal(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(":(literal)" + p);
  return out;
}

// The whole text must be the number: "12x" fails because parsing stops at the x. By then v may
// already hold 12, so callers may use v only after a true result.
template <class N>
bool parseNumber(std::string_view s, N& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Accepts the full lowercase length of a SHA-1 (40) or SHA-256 (64) name. committedIn checks this
// before it passes a listed name to git as an argument.
bool hexName(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::SysTime unixSecond(int64_t s) { return base::SysTime(std::chrono::seconds(s)); }

// A clean relative path that stays below its folder.
bool below(const std::string& rel) {
  // Cleaning must leave the path unchanged, so another spelling of the same place is refused
  // rather than corrected.
  auto c = files::Clean(rel);
  return c && *c == rel && !rel.empty() && rel != ".";
}

}  // namespace

// The lock is not held while git runs, so a slow repository does not block other folders. Two
// tasks may then ask about the same folder at once, and the later answer overwrites the earlier. A
// failure is not stored, so the next call asks again.
Result<std::string> prefixOf(const Ctx& ctx, const std::string& folder) {
  auto& t = prefixes();
  {
    base::Lock l(t.mu);
    if (auto it = t.known.find(folder); it != t.known.end()) return it->second;
  }
  auto out = gitx::ReadOnlyCapped(ctx, folder, PrefixCap, {"rev-parse", "--show-prefix"});
  if (!out) return Fail(out.error());
  // Git ends its answer with a line break. If it stayed, no status path would start with the
  // prefix, and the top of a repository would not give "".
  std::string p = std::move(*out);
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  base::Lock l(t.mu);
  t.known[folder] = p;
  return p;
}

// modifiedIn calls this after a failed status. It also makes folderRepos search the folder again
// instead of relying on the old entry.
void forgetPrefix(const std::string& folder) {
  auto& t = prefixes();
  base::Lock l(t.mu);
  t.known.erase(folder);
}

// An empty string is a real answer, the top of a repository. Callers must therefore test whether
// there is a value, not whether it is empty.
std::optional<std::string> knownPrefix(const std::string& folder) {
  auto& t = prefixes();
  base::Lock l(t.mu);
  if (auto it = t.known.find(folder); it != t.known.end()) return it->second;
  return std::nullopt;
}

// With limit 10, extra 2 and three arguments of 4 bytes, the second fits (6 + 4 = 10) and brings
// the count to 12, so the third opens a new group. An argument longer than the limit gets a group
// rather than being dropped. No arguments give no groups, so callers run no git command with an
// empty path list, which would ask about everything.
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& args, size_t extra, size_t limit) {
  std::vector<std::vector<std::string>> out;
  size_t counted = 0;
  for (const auto& a : args) {
    if (out.empty() || (!out.back().empty() && counted + a.size() > limit)) {
      out.emplace_back();
      counted = 0;
    }
    out.back().push_back(a);
    counted += a.size() + extra;
  }
  return out;
}

std::vector<std::string> modifiedPaths(std::string_view status, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::string_view rec : gitx::Split(status, '\0')) {
    // A record is two status letters, a space and the path, so anything under 4 bytes has no path.
    if (rec.size() < 4) continue;
    std::string_view xy(rec.data(), 2);
    // The first letter is for the index and the second for the working tree, and either may carry
    // the change: "AM" is taken, while "A " and " D" are passed over.
    if (xy.find('M') == xy.npos && xy.find('T') == xy.npos) continue;
    std::string_view path = rec.substr(3);
    // Git gives these paths from the repository's top. With prefix "sub/", "sub/a.txt" becomes
    // "a.txt" and "other/b.txt" is left out.
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    if (!path.empty()) out.emplace_back(path);
  }
  return out;
}

std::vector<RefMove> parseMoves(std::string_view out, base::SysTime since) {
  std::vector<RefMove> moves;
  for (std::string_view raw : gitx::Split(out, '\n')) {
    auto f = gitx::Split(base::TrimSpace(raw), '\t');
    if (f.size() != 3) continue;
    std::string_view commit = f[0], sel = f[1], ct = f[2];
    if (commit.empty() || !sel.starts_with("HEAD@{") || !sel.ends_with("}")) continue;
    int64_t moved = 0, committed = 0;
    // Cuts the 6 characters of "HEAD@{" and the closing brace: "HEAD@{1700000000}" has 17
    // characters, and the 10 from position 6 are the seconds.
    if (!parseNumber(sel.substr(6, sel.size() - 7), moved) || !parseNumber(ct, committed)) continue;
    RefMove m{std::string(commit), unixSecond(moved), unixSecond(committed)};
    // Stopping here relies on the newest-first order. Malformed lines above are merely skipped, so
    // one of them does not hide the older moves behind it.
    if (m.Moved < since) break;
    moves.push_back(std::move(m));
  }
  return moves;
}

// The deadline starts with this call and covers whatever runs under the returned context, so the
// batches of one read share it rather than getting a fresh one each.
std::pair<Ctx, CancelFunc> Checkouts::background(std::chrono::nanoseconds deadline) const {
  return base::WithTimeout(gitx::Background(ctx_), deadline);
}

Result<std::vector<std::string>> Checkouts::folderRepos(const std::string& folder) {
  if (knownPrefix(folder)) return std::vector<std::string>{};
  bool itself = false;
  std::vector<std::string> inside;
  for (const auto& r : files::ReposUntil(ctx_, folder)) {
    if (r.Path.empty())
      itself = true;
    else
      inside.push_back(r.Path);
  }
  if (!inside.empty()) return inside;
  // A work tree holding submodules is swept as itself, not as its submodules.
  if (!itself)
    if (auto linked = files::LinkedWorktrees(folder); !linked.empty()) return linked;
  // With nothing nested found, the prefix question tells a folder within a work tree (an empty
  // list, read as one) from one outside (an error). Success also fills the table, which shortens
  // the next call.
  auto [ctx, cancel] = background(QuickRead);
  if (auto p = prefixOf(ctx, folder); !p) return Fail(p.error());
  return std::vector<std::string>{};
}

std::vector<std::string> Checkouts::Repos(const std::string& folder) {
  auto r = folderRepos(folder);
  return r ? std::move(*r) : std::vector<std::string>{};
}

// For folder "/w" and path "a/x.txt" in nested checkout "a", the group runs in "/w/a", asks for
// "x.txt" and has "a/" to put back before the answers. Paths that belong to no nested checkout are
// dropped, so they get no answer.
std::vector<Checkouts::group> Checkouts::byCheckout(const std::string& folder, const std::vector<std::string>& paths) {
  if (gitx::RootUntil(ctx_, folder)) return {group{folder, "", paths}};
  std::vector<group> out;
  for (auto& part : files::SplitByCheckout(folder, paths))
    if (!part.Repo.empty()) out.push_back(group{join(folder, part.Repo), part.Repo + "/", std::move(part.Rels)});
  return out;
}

std::set<std::string> Checkouts::Ignored(const std::string& folder, const std::vector<std::string>& paths) {
  // Inside a work tree git's own answer tells that it is one: the grouping is
  // looked for only when git cannot answer for the folder.
  bool outside = false;
  auto here = ignoredIn(folder, paths, &outside);
  if (!outside) return here;
  std::set<std::string> out;
  for (const auto& g : byCheckout(folder, paths))
    for (const auto& p : ignoredIn(g.dir, g.paths)) out.insert(g.under + p);
  return out;
}

std::set<std::string> Checkouts::ignoredIn(const std::string& dir, const std::vector<std::string>& paths,
                                           bool* outside) {
  std::set<std::string> out;
  auto [ctx, cancel] = background(QuickRead);
  auto groups = batches(paths, 12, ArgsLimit);
  for (size_t i = 0; i < groups.size(); ++i) {
    // Listing only untracked files keeps a tracked file out of the result even when an ignore
    // pattern matches it. The final "--" stops git from reading a path as an option.
    gitx::Args args{"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--"};
    for (auto& a : literal(groups[i])) args.push_back(std::move(a));
    auto got = gitx::ReadOnlyCapped(ctx, dir, ListCap, args);
    if (!got) {
      // In a work tree, what git could not answer is not kept: better no
      // version than a version of a file the user keeps out of git.
      bool inTree = bool(gitx::RootUntil(ctx_, dir));
      // Only the first batch may report this: a later failure follows a batch that git did answer,
      // and those results must not be thrown away.
      if (!inTree && outside && i == 0) {
        *outside = true;
        return {};
      }
      // The failed batch and those after it count as ignored in full. If the second of three
      // fails, the first keeps git's real answer and the paths of the other two are all reported.
      if (inTree)
        for (size_t j = i; j < groups.size(); ++j) out.insert(groups[j].begin(), groups[j].end());
      break;
    }
    for (std::string_view n : gitx::Split(*got, '\0'))
      if (!n.empty()) out.emplace(n);
  }
  return out;
}

std::pair<std::map<std::string, std::string>, Error> Checkouts::Committed(const std::string& folder,
                                                                          const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  Error first;
  for (const auto& g : byCheckout(folder, paths)) {
    std::map<std::string, std::string> got;
    Error err = committedIn(g.dir, g.paths, got);
    for (auto& [p, c] : got) out[g.under + p] = std::move(c);
    // The loop goes on after an error, so one failing checkout does not cost the others their
    // contents.
    if (err && !first) first = err;
  }
  return {std::move(out), first};
}

Error Checkouts::committedIn(const std::string& dir, const std::vector<std::string>& paths,
                             std::map<std::string, std::string>& out) {
  auto [ctx, cancel] = background(CommittedRead);
  // Each path goes with its literal mark (10 bytes) and a separator.
  for (const auto& batch : batches(paths, 11, ArgsLimit)) {
    gitx::Args args{"ls-tree", "-z", "-l", "HEAD", "--"};
    for (auto& a : literal(batch)) args.push_back(std::move(a));
    auto listed = gitx::ReadOnlyCapped(ctx, dir, ListCap, args);
    // An error that Unanswered does not pick out ends this checkout quietly: the caller sees no
    // error, just fewer contents.
    if (!listed) return gitx::Unanswered(listed.error()) ? listed.error() : Error{};
    for (std::string_view rec : gitx::Split(*listed, '\0')) {
      size_t tab = rec.find('\t');
      if (tab == rec.npos) continue;
      auto f = gitx::Fields(rec.substr(0, tab));
      int64_t size = 0;
      // The part before the tab is mode, type, hash and size. Submodules and folders fail the type
      // test, and the listed size rules out large files before their contents are fetched.
      if (f.size() != 4 || f[1] != "blob" || !parseNumber(f[3], size) || size > int64_t(MaxContent) ||
          !hexName(f[2]))
        continue;
      // Reading by the listed hash, not by path at HEAD, keeps content and listing in step even if
      // HEAD moves between the two runs.
      auto blob = gitx::ReadOnlyCapped(ctx, dir, int64_t(MaxContent), {"cat-file", "blob", std::string(f[2])});
      if (!blob) {
        if (gitx::Unanswered(blob.error())) return blob.error();
        continue;
      }
      out[std::string(rec.substr(tab + 1))] = std::move(*blob);
    }
  }
  return {};
}

Result<Signatures> Checkouts::modifiedIn(const std::string& dir) {
  auto [ctx, cancel] = background(QuickRead);
  // Status reads working files through the repository's filters: a filter
  // the configuration names would run its program.
  if (auto st = gitx::UnsafeReadConfig(ctx, dir); !st) return Fail(st.error());
  auto prefix = prefixOf(ctx, dir);
  if (!prefix) return Fail(prefix.error());
  // Renames are off because with -z a rename adds a second path as a record of its own, which
  // modifiedPaths would misread as status letters and a path.
  auto out = gitx::ReadOnlyCapped(
      ctx, dir, StatusCap,
      {"status", "--porcelain=v1", "-z", "--untracked-files=no", "--no-renames", "--ignore-submodules=all"});
  if (!out) {
    // The folder may have changed since its prefix was stored, so the next call must ask git
    // again.
    forgetPrefix(dir);
    return Fail(out.error());
  }
  Signatures sigs;
  auto paths = modifiedPaths(*out, *prefix);
  if (paths.empty()) return sigs;
  auto root = confine::Root::Open(dir);
  if (!root) return Fail(root.error());
  for (const auto& p : paths) {
    auto st = root->Lstat(p);
    // The file may have been deleted or replaced by a link or folder since git looked; such a path
    // gets no signature.
    if (!st || !S_ISREG(st->st_mode)) continue;
    // A 12-byte file changed 5 ns after second 1700000000 gets "12 1700000000000000005".
    int64_t ns = int64_t(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
    sigs[p] = base::Sprintf("%d %d", int64_t(st->st_size), ns);
  }
  return sigs;
}

Result<Signatures> Checkouts::Modified(const std::string& folder, const std::string& repo) {
  if (!repo.empty()) {
    if (!below(repo)) return Fail(base::New("history: not a repository below the folder: " + repo));
    auto got = modifiedIn(join(folder, repo));
    if (!got) return Fail(got.error());
    Signatures out;
    for (auto& [p, s] : *got) out[repo + "/" + p] = std::move(s);
    return out;
  }
  auto repos = folderRepos(folder);
  if (!repos) return Fail(repos.error());
  if (repos->empty()) return modifiedIn(folder);
  Signatures out;
  for (const auto& r : *repos) {
    auto got = modifiedIn(join(folder, r));
    // The caller cannot tell a repository that failed here from one without changes; only naming
    // the repository brings its error back.
    if (!got) continue;
    for (auto& [p, s] : *got) out[r + "/" + p] = std::move(s);
  }
  return out;
}

Result<std::vector<RefMove>> Checkouts::movesIn(const std::string& dir, base::SysTime since) {
  auto [ctx, cancel] = background(QuickRead);
  // The unix date makes the selector carry seconds instead of a position such as "HEAD@{0}", and
  // parseMoves depends on that. At most the 200 newest entries are read, so older moves are left
  // out even when they fall after since.
  auto out = gitx::ReadOnlyCapped(ctx, dir, ReflogCap,
                                  {"reflog", "show", "--no-show-signature", "--date=unix",
                                   "--format=%H%x09%gd%x09%ct", "-n", "200", "HEAD", "--"});
  if (!out) return Fail(out.error());
  return parseMoves(*out, since);
}

Result<std::vector<RefMove>> Checkouts::Moves(const std::string& folder, base::SysTime since) {
  auto repos = folderRepos(folder);
  if (!repos) return Fail(repos.error());
  if (repos->empty()) return movesIn(folder, since);
  std::vector<RefMove> all;
  for (const auto& r : *repos)
    if (auto got = movesIn(join(folder, r), since)) all.insert(all.end(), got->begin(), got->end());
  // Each repository's moves arrive in order, but their lists are joined end to end. Times are
  // whole seconds, so the sort must be stable to keep two moves of one repository within the same
  // second in reflog order.
  std::stable_sort(all.begin(), all.end(), [](const RefMove& a, const RefMove& b) { return a.Moved > b.Moved; });
  return all;
}

}  // namespace qm::history
