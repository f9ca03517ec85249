/*
 * Finds repository settings that can make git run programs, and refuses the repository when one is
 * not on a short allowed list. Each check goes through configEntries to keptConfig, which answers
 * from a process-wide cache while the files behind the last answer still hold the same bytes, and
 * otherwise runs git config and decides whether the new answer may be kept. File contents are
 * taken before git runs, so an edit during the run cannot hide behind a kept answer. The cache and
 * the compiled patterns have separate mutexes, and neither is held while git runs.
 */
#include "lib/gitx/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <re2/re2.h>
#include <utf8proc.h>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::gitx {

// Git prints section and variable names in lower case, so the patterns are lower case too.
// "include.*" has no escaped dot and therefore also covers "includeif" sections.
const char* const ReadPattern = R"(^(filter\..*\.(clean|process)|include.*|lfs\..*)$)";
const char* const WritePattern =
    R"(^(filter\..*\.(clean|process)|include.*|lfs\..*|filter\..*\.smudge|merge\..*\.driver|gpg\.(.*\.)?program|gpg\.ssh\.defaultkeycommand)$)";
const char* const RemotePattern =
    R"(^(include.*|core\.(sshcommand|gitproxy|askpass)|credential\.(.*\.)?helper|remote\..*\.(uploadpack|receivepack))$)";
// The one pattern git is asked with: the other three joined, plus two settings readConfigEntries
// needs for itself. A key added to another pattern must be added here as well, or it never reaches
// configEntries.
const char* const AskedPattern =
    R"((^(filter\..*\.(clean|process)|include.*|lfs\..*|filter\..*\.smudge|merge\..*\.driver|gpg\.(.*\.)?program|gpg\.ssh\.defaultkeycommand|core\.(sshcommand|gitproxy|askpass)|credential\.(.*\.)?helper|remote\..*\.(uploadpack|receivepack))$)|^extensions\.worktreeconfig$|^core\.repositoryformatversion$)";

namespace {

// The lfs keys that pass whatever their value. The last alternative takes a scheme, "://" and any
// text, but only with the ending ".access" or ".locksverify". A key such as
// lfs.customtransfer.x.path is matched by ReadPattern and is not listed here, so it is refused.
const char* const AllowedLFS =
    R"(^lfs\.(repositoryformatversion|url|pushurl|concurrenttransfers|fetchinclude|fetchexclude|locksverify|setlockablereadonly|activitytimeout|dialtimeout|keepalive|tlstimeout|[a-z][a-z0-9+.-]*://.*\.(access|locksverify))$)";

constexpr size_t MostKept = 256;
constexpr size_t LargestFile = 1 << 20;

// Compiled patterns, made once each.
const RE2& pattern(const std::string& p) {
  static base::Mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>> compiled;
  base::Lock l(mu);
  // The map owns each RE2 through a pointer and erases none, so the returned reference stays valid
  // after the lock is released.
  auto& re = compiled[p];
  if (!re) re = std::make_unique<RE2>(p, RE2::Quiet);
  return *re;
}

// A path as it was at one moment. Absence and being a folder are part of the comparison, so a file
// that appears or disappears counts as a change.
struct configFile {
  std::string path;
  std::string data;
  bool dir = false;
  bool missing = false;
  bool operator==(const configFile&) const = default;
};

// "where" holds the files that locate the repository, "files" those the settings came from. With
// ready false only the paths in "files" are of use: they tell the next call what to read before
// running git.
struct configKept {
  std::vector<configFile> where;
  std::vector<configFile> files;
  bool ready = false;
  std::vector<configEntry> entries;
};

struct cache {
  base::Mutex mu;
  std::map<std::string, configKept> records QM_GUARDED_BY(mu);
};
cache& theCache() {
  // Never destroyed, so a call made while the process is exiting still finds a live cache.
  static cache* c = new cache();
  return *c;
}

std::optional<configKept> lookup(const std::string& dir) {
  auto& c = theCache();
  base::Lock l(c.mu);
  auto it = c.records.find(dir);
  if (it == c.records.end()) return std::nullopt;
  // Returned as a copy, so the caller can read files and run git without the lock.
  return it->second;
}

void store(const std::string& dir, configKept rec) {
  auto& c = theCache();
  base::Lock l(c.mu);
  // Past the limit the whole cache is dropped instead of choosing a victim; the cost is one more
  // git run for each folder still in use.
  if (c.records.size() > MostKept) c.records.clear();
  c.records[dir] = std::move(rec);
}

Result<configFile> readConfigFile(const std::string& path) {
  configFile f;
  f.path = path;
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal device from
  // becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Absence is an answer, not an error. ENOTDIR belongs here because a parent that is a plain
    // file also means there is nothing at the path.
    if (errno == ENOENT || errno == ENOTDIR) {
      f.missing = true;
      return f;
    }
    return Fail(base::PathErr("open", path, errno));
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(base::PathErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    f.dir = true;
    return f;
  }
  if (!S_ISREG(st.st_mode)) return Fail(base::PathErr("read", path, EINVAL));
  if (uint64_t(st.st_size) > LargestFile) return Fail(base::Errorf("%s: too large to keep", path));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::PathErr("read", path, errno));
    }
    if (n == 0) break;
    f.data.append(buf, size_t(n));
    // Checked again while reading, as the file can grow after fstat. Failing here only keeps an
    // answer out of the cache; git can still be asked.
    if (f.data.size() > LargestFile) return Fail(base::Errorf("%s: too large to keep", path));
  }
  return f;
}

std::optional<std::vector<configFile>> readAll(const std::vector<std::string>& paths) {
  std::vector<configFile> out;
  for (const auto& p : paths) {
    auto f = readConfigFile(p);
    // All or nothing: one unreadable file makes the set useless for comparison.
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

std::vector<std::string> pathsOf(const std::vector<configFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// Compares contents rather than times, so an edit that keeps both size and timestamp is still
// noticed.
bool unchanged(const std::vector<configFile>& files) {
  auto again = readAll(pathsOf(files));
  return again && *again == files;
}

struct repoFiles {
  std::vector<configFile> where;
  std::string config;
  std::string top;  // the folder holding ".git"
};

std::optional<repoFiles> whereRepo(const std::string& dir) {
  auto abs = base::Abs(dir);
  if (!abs) return std::nullopt;
  // Climbs one folder at a time: from /a/b it tries /a/b/.git, /a/.git and /.git, then gives up.
  // An error other than absence ends the search at once.
  for (std::string folder = *abs;; folder = base::Dir(folder)) {
    auto dotGit = readConfigFile(base::Join({folder, ".git"}));
    if (!dotGit) return std::nullopt;
    if (dotGit->missing) {
      if (folder == "/") return std::nullopt;
      continue;
    }
    repoFiles r;
    r.top = folder;
    r.where.push_back(*dotGit);
    std::string_view first = dotGit->data;
    first = base::TrimSpace(first.substr(0, first.find('\n')));
    // A linked worktree or submodule has a ".git" file naming the real folder; a relative name
    // counts from the folder that holds the file. 8 is the length of "gitdir: ".
    if (!dotGit->dir && first.starts_with("gitdir: ")) {
      std::string_view named = base::TrimSpace(first.substr(8));
      std::string gitDir = base::IsAbs(named) ? base::Clean(named) : base::Join({folder, named});
      auto common = readConfigFile(base::Join({gitDir, "commondir"}));
      if (!common) return std::nullopt;
      // Recorded even when missing, so that a "commondir" appearing later makes the kept record
      // stale.
      r.where.push_back(*common);
      if (!common->missing && !common->dir) {
        // For a linked worktree with gitDir /r/.git/worktrees/w and the content "../..", the
        // config is /r/.git/config.
        std::string_view c = base::TrimSpace(common->data);
        std::string commonDir = base::IsAbs(c) ? base::Clean(c) : base::Join({gitDir, c});
        r.config = base::Join({commonDir, "config"});
      } else {
        r.config = base::Join({gitDir, "config"});
      }
    } else {
      r.config = base::Join({dotGit->path, "config"});
    }
    // Cleaned because keptConfig compares it as text with the cleaned origins.
    r.config = base::Clean(r.config);
    return r;
  }
}

bool truthy(std::string_view v) {
  std::string s = base::LowerASCII(base::TrimSpace(v));
  // Empty counts as on: a key written without "=" arrives here as empty text.
  return s.empty() || s == "1" || s == "on" || s == "yes" || s == "true";
}

bool exitedWith(const Error& err, int status) {
  auto* x = base::As<base::ExitError>(err);
  return x && x->status == status;
}

struct gitAnswer {
  std::vector<configEntry> entries;
  std::optional<std::vector<std::string>> origins;  // none: the answer may not be kept
};

// Relative origins are as git printed them from the top of the working tree.
Result<gitAnswer> readConfigEntries(const Ctx& ctx, const std::string& dir, const std::string& top) {
  gitAnswer a;
  a.origins.emplace();
  bool worktreeScope = false;
  for (int scope = 0; scope < 2; ++scope) {
    // Without the extension, --worktree reads the same file as --local, and every entry would be
    // listed twice.
    if (scope == 1 && !worktreeScope) break;
    const char* flag = scope == 0 ? "--local" : "--worktree";
    auto c = runCapture(ctx, tuning().readTimeout, dir,
                        {"config", flag, "--show-origin", "-z", "--get-regexp", AskedPattern});
    if (c.err) {
      // Status 1 means that no key matched. That is no failure, but the output then names no file,
      // so there is nothing to compare later and the answer cannot be kept.
      if (exitedWith(c.err, 1)) {
        a.origins.reset();
        continue;
      }
      return Fail(base::Errorf("the repository's configuration could not be read: %w", c.err));
    }
    auto parts = Split(c.out, '\0');
    std::string origin;
    // The output alternates origin and entry, each ended by NUL. Two entries split into five
    // parts, the last one empty; i takes 0 and 2 and stops before it.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
      std::string_view from = parts[i], entry = parts[i + 1];
      // One origin per scope is enough, because git does not follow includes when a single scope
      // is named.
      if (from.starts_with("file:") && origin.empty()) origin = std::string(from.substr(5));
      size_t nl = entry.find('\n');
      std::string key(entry.substr(0, nl));
      std::string value = nl == std::string_view::npos ? std::string() : std::string(entry.substr(nl + 1));
      // The format version is not a finding; its use is that a match, and with it the file's
      // origin, comes back even when no other key is set.
      if (key.empty() || key == "core.repositoryformatversion") continue;
      if (key == "extensions.worktreeconfig") {
        if (scope == 0) worktreeScope = truthy(value);
        continue;
      }
      a.entries.emplace_back(std::move(key), std::move(value));
    }
    // One scope without a file origin rules out keeping the whole answer, including the part from
    // the other scope.
    if (origin.empty()) a.origins.reset();
    if (a.origins) {
      std::string base = top.empty() ? dir : top;
      a.origins->push_back(base::IsAbs(origin) ? base::Clean(origin) : base::Join({base, origin}));
    }
  }
  return a;
}

bool anyMissing(const std::vector<configFile>& files) {
  for (const auto& f : files)
    if (f.missing) return true;
  return false;
}

Result<std::vector<configEntry>> keptConfig(const Ctx& ctx, const std::string& dir) {
  // Copies the record, then locates the repository afresh, so a replaced ".git" or a changed
  // "gitdir" line makes the old record useless. A ready record with unchanged files is the only
  // way out without running git.
  auto rec = lookup(dir);
  auto repo = whereRepo(dir);
  bool describes = rec && repo && rec->where == repo->where;
  if (describes && rec->ready && unchanged(rec->files)) return rec->entries;

  std::vector<std::string> before;
  if (describes) before = pathsOf(rec->files);
  else if (repo) before = {repo->config};
  // Must come before git runs. If a file changes in between, the older bytes are stored and fail
  // the next comparison; bytes read afterwards would pair the new file with the old entries.
  auto readBefore = readAll(before);
  std::vector<configFile> pre = readBefore ? std::move(*readBefore) : std::vector<configFile>{};

  auto answer = readConfigEntries(ctx, dir, repo ? repo->top : std::string());
  if (!answer || !repo || !answer->origins) {
    forgetConfig(dir);
    if (!answer) return Fail(answer.error());
    return std::move(answer->entries);
  }
  // Git read every origin it names, so a missing one means the path is not the
  // file git read: such an answer is never kept.
  if (pathsOf(pre) == *answer->origins && !anyMissing(pre)) {
    store(dir, configKept{repo->where, std::move(pre), true, answer->entries});
  } else if (auto files = readAll(*answer->origins); files && !anyMissing(*files)) {
    // Git used other files than those read beforehand, so only their paths are kept. With a
    // separate worktree config, the first call knows just the main file and lands here, the second
    // reads both first and stores a ready record, and the third needs no git.
    store(dir, configKept{repo->where, std::move(*files), false, {}});
  } else {
    forgetConfig(dir);
  }
  return std::move(answer->entries);
}

void appendRune(std::string& out, int32_t r) {
  utf8proc_uint8_t b[4];
  auto n = utf8proc_encode_char(r, b);
  out.append(reinterpret_cast<char*>(b), size_t(n));
}

// Decodes the text into runes; an invalid byte reads as U+FFFD.
std::vector<int32_t> runes(std::string_view s) {
  std::vector<int32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t r;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &r);
    // Skips a single byte, so that valid text after a broken sequence is still decoded.
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(r);
      i += size_t(n);
    }
  }
  return out;
}

bool controlOrMark(int32_t r) {
  // C0 controls, DEL with the C1 controls, and the marks that change text direction, which could
  // make a displayed key read differently.
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string UnsafeConfigError::Text() const {
  if (Remote)
    return "its config runs programs on fetch, pull and push: " + cleanKey(Key) + ". Run git in a terminal for those";
  return "its config runs programs: " + cleanKey(Key);
}

// Makes a key from the repository fit to show in a message. Controls and direction marks are
// skipped without counting, and at most 200 of the other characters are kept: 200 letters come
// back whole, 201 come back as 200 and an ellipsis. Remaining format characters are dropped after
// the cut, so they do count towards the 200.
std::string cleanKey(const std::string& key) {
  std::vector<int32_t> kept;
  bool cut = false;
  for (int32_t r : runes(key)) {
    if (controlOrMark(r)) continue;
    if (kept.size() == 200) {
      cut = true;
      break;
    }
    kept.push_back(r);
  }
  if (cut) kept.push_back(0x2026);
  std::string out;
  for (int32_t r : kept)
    if (utf8proc_category(r) != UTF8PROC_CATEGORY_CF) appendRune(out, r);
  return out;
}

// The command must equal the standard one apart from surrounding space; one extra argument makes
// it fail.
bool StandardLFSFilter(const std::string& key, const std::string& value) {
  static const std::map<std::string, std::string> standard = {
      {"filter.lfs.clean", "git-lfs clean -- %f"},
      {"filter.lfs.smudge", "git-lfs smudge -- %f"},
      {"filter.lfs.process", "git-lfs filter-process"},
  };
  auto it = standard.find(key);
  return it != standard.end() && base::TrimSpace(value) == it->second;
}

bool allowedConfig(const std::string& key, const std::string& value) {
  if (key.starts_with("filter.") && StandardLFSFilter(key, value)) return true;
  return RE2::PartialMatch(key, pattern(AllowedLFS));
}

Result<std::vector<configEntry>> configEntries(const Ctx& ctx, const std::string& dir, const std::string& p) {
  auto all = keptConfig(ctx, dir);
  if (!all) return Fail(all.error());
  const RE2& re = pattern("(?s)" + p);
  std::vector<configEntry> out;
  // The entries are this call's own copy, so moving them out leaves the kept record whole.
  for (auto& e : *all)
    if (RE2::PartialMatch(e.first, re)) out.push_back(std::move(e));
  return out;
}

namespace {

Error unreadable(const Error& err) {
  auto n = std::make_shared<ConfigUnreadableError>();
  n->Err = err;
  return Error(std::move(n));
}

Error unsafe(const std::string& key, bool remote) {
  auto n = std::make_shared<UnsafeConfigError>();
  n->Key = key;
  n->Remote = remote;
  return Error(std::move(n));
}

}  // namespace

Status unsafeConfig(const Ctx& ctx, const std::string& dir, const std::string& p) {
  auto entries = configEntries(ctx, dir, p);
  // Settings that cannot be read count as a refusal, with the cause kept inside the error.
  if (!entries) return Fail(unreadable(entries.error()));
  for (const auto& [key, value] : *entries)
    if (!allowedConfig(key, value)) return Fail(unsafe(key, false));
  return {};
}

// Has no allowed list: the first match is refused, with only blank credential entries passed over.
Status UnsafeRemoteConfig(const Ctx& ctx, const std::string& dir) {
  auto entries = configEntries(ctx, dir, RemotePattern);
  if (!entries) return Fail(unreadable(entries.error()));
  for (const auto& [key, value] : *entries) {
    // An empty helper runs nothing: it clears the helpers named before it.
    if (key.starts_with("credential.") && base::TrimSpace(value).empty()) continue;
    return Fail(unsafe(key, true));
  }
  return {};
}

Status UnsafeReadConfig(const Ctx& ctx, const std::string& dir) { return unsafeConfig(ctx, dir, ReadPattern); }

Status UnsafeWriteConfig(const Ctx& ctx, const std::string& dir) { return unsafeConfig(ctx, dir, WritePattern); }

// The name must be spelled as it was when stored, since no path is resolved here. It takes the
// cache lock, so the caller must not hold it.
void forgetConfig(const std::string& dir) {
  auto& c = theCache();
  base::Lock l(c.mu);
  c.records.erase(dir);
}

// Also counts records that hold only paths and no entries yet.
size_t keptConfigCount() {
  auto& c = theCache();
  base::Lock l(c.mu);
  return c.records.size();
}

}  // namespace qm::gitx
