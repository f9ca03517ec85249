/*
 * Reads a worktree's state, branches, upstreams and submodules by running git and parsing its
 * text. A status reading checks the config first, runs "git status" under a retry, parses the
 * output into a record, and looks for a rebase or bisect only when HEAD is detached. If a key is
 * wanted, that same output is hashed together with the size and time of the index and of the files
 * it names. The submodule check is a pair of functions that call each other one level deeper, and
 * submoduleWork depends on its answer before it lets git look inside submodules.
 */
#include "lib/gitx/status.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>

#include "lib/base/closer.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

namespace {

// What a status may write before it is refused (about two million entries).
constexpr int64_t MaxStatusBytes = int64_t(256) << 20;

// Only the prefix's length is used, so the caller must have tested starts_with; on a line shorter
// than the prefix substr would throw.
std::string_view rest(std::string_view line, std::string_view prefix) { return line.substr(prefix.size()); }

// Accepts the two lengths of a full git id in hex, 40 for SHA-1 and 64 for SHA-256, in lower case
// only.
bool isCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}


struct digest {
  // The comma runs PrepareDigests before the context is allocated, and a member initializer runs
  // before the constructor body, so the set-up precedes the first use of a digest.
  EVP_MD_CTX* c = (PrepareDigests(), EVP_MD_CTX_new());
  digest() { EVP_DigestInit_ex(c, EVP_sha256(), nullptr); }
  ~digest() { EVP_MD_CTX_free(c); }
  void feed(std::string_view b) { EVP_DigestUpdate(c, b.data(), b.size()); }
  // Finishes the digest, so call it once and feed nothing afterwards. SHA-256 yields 32 bytes,
  // hence 64 hex digits.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out, &n);
    return base::Hex(out, n);
  }
};

// Feeds a file's stamp: NUL, path, then " size mtime-ns" or " gone". The file
// is looked at relative to dirFd (when not -1) under its name there.
void feedFile(digest& d, const std::string& path, int dirFd = -1, const char* name = nullptr) {
  // The length is given because a plain "\0" would convert to an empty view. A path cannot contain
  // NUL, so this byte marks where each stamp begins.
  d.feed(std::string_view("\0", 1));
  d.feed(path);
  struct stat st;
  // Neither call follows a symbolic link, so the link itself is stamped and a dangling one is not
  // "gone". Any failure of the call, not just a missing file, counts as gone.
  int r = dirFd >= 0 ? ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    d.feed(" gone");
    return;
  }
  char buf[64];
  // The time is one number in nanoseconds: 5 s and 7 ns give 5000000007. Two 64-bit numbers take
  // at most 20 characters each, so with the spaces the text fits the buffer and n is its true
  // length.
  int n = std::snprintf(buf, sizeof buf, " %lld %lld", static_cast<long long>(st.st_size),
                        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  d.feed(std::string_view(buf, size_t(n)));
}

// Runs git on ctx with the read time-out (within ctx's own deadline).
captured capture(const Ctx& ctx, const std::string& dir, const std::vector<std::string>& env, const Args& args) {
  byteBuffer out;
  auto r = runToEnv(ctx, tuning().readTimeout, dir, env, nullptr, out, args);
  return {std::move(out.buf), std::move(r.stderrText), std::move(r.err)};
}

// Makes git take each path as a plain name: "a*" becomes ":(literal)a*" and matches no other file.
// An empty list gives no arguments at all, not even "--", which leaves the command unrestricted.
std::vector<std::string> literal(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  if (paths.empty()) return out;
  out.push_back("--");
  for (const auto& p : paths) out.push_back(":(literal)" + p);
  return out;
}

}  // namespace

void PrepareDigests() {
  // On a thread of its own that ends by handing back OpenSSL's state for it,
  // so the set-up leaves no thread's error state behind, whichever calls first.
  static const bool ready = [] {
    // This initializer runs once; threads that call meanwhile wait for it, so nobody returns
    // before the set-up has been tried.
    bool ok = false;
    std::thread t([&ok] {
      ok = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
      OPENSSL_thread_stop();
    });
    // The thread writes ok through a reference to this frame, so it must have ended before ok is
    // read or goes out of scope.
    t.join();
    return ok;
  }();
  (void)ready;
}

// ---- status ----

WorktreeStatus parseStatus(std::string_view output) {
  WorktreeStatus s;
  // Set only by a branch.ab line with exactly two fields; it decides at the end whether the
  // upstream is kept.
  bool counted = false;
  for (std::string_view line : Split(output, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("# branch.oid ")) {
      std::string_view r = rest(line, "# branch.oid ");
      if (r == "(initial)") {
        s.Unborn = true;
      } else {
        s.Commit = std::string(r);
        // substr clamps, so an id shorter than seven characters is taken whole.
        s.Head = std::string(r.substr(0, 7));
      }
    } else if (line.starts_with("# branch.head ")) {
      std::string_view r = rest(line, "# branch.head ");
      if (r == "(detached)") s.Detached = true;
      else s.Branch = std::string(r);
    } else if (line.starts_with("# branch.upstream ")) {
      s.Upstream = std::string(rest(line, "# branch.upstream "));
    } else if (line.starts_with("# branch.ab ")) {
      auto f = Fields(rest(line, "# branch.ab "));
      if (f.size() == 2) {
        std::string_view a = f[0], b = f[1];
        // "+3 -2" loses its signs here and gives Ahead 3 and Behind 2. Both numbers are stored as
        // positive distances.
        if (a.starts_with('+')) a.remove_prefix(1);
        if (b.starts_with('-')) b.remove_prefix(1);
        s.Ahead = Decimal(a);
        s.Behind = Decimal(b);
        counted = true;
      }
    } else if (line.starts_with("? ")) {
      ++s.Untracked;
    } else if (line.starts_with("1 AD ") || line.starts_with("2 CD ")) {
      // added (or copied) in the index, then deleted from disk: nothing to keep
    } else if (line.starts_with("1 ") || line.starts_with("2 ") || line.starts_with("u ")) {
      // A rename is a single "2" line and so counts once, and a conflicted file is a single "u"
      // line. Ignored entries ("! ") match no branch and are not counted.
      ++s.Dirty;
    }
  }
  // git names a configured upstream that is gone, but gives no counts for it.
  if (!counted) s.Upstream.clear();
  return s;
}

Result<WorktreeStatus> readStatus(const std::string& dir, Duration timeout, bool keyWanted) {
  auto limited = base::WithTimeout(Ctx::Background(), timeout);
  Ctx ctx = limited.first;
  CancelFunc cancel = limited.second;
  // Cancels the context on every way out, the early error returns included.
  base::Defer guard([&cancel] { cancel(); });

  // "git status" can run programs that the config names, such as a clean filter, so this check has
  // to come first and its failure ends the reading.
  if (auto ok = UnsafeReadConfig(ctx, dir); !ok) return Fail(ok.error());
  std::string output;
  Status ran = retryIndex([&]() -> Status {
    // Each attempt gets a new buffer, so a retry never appends to what a failed run had written;
    // output is set only once a run succeeds.
    cappedBuffer out(MaxStatusBytes);
    // With "all", files in a new folder are listed one by one, so each is counted and stamped.
    // "dirty" leaves out work inside submodules, while a submodule whose commit moved still shows.
    auto r = runToEnv(ctx, timeout, dir, {}, nullptr, out,
                      {"status", "--porcelain=v2", "--branch", "--untracked-files=all", "--ignore-submodules=dirty"});
    if (r.err) return Fail(r.err);
    output = std::move(out.buf);
    return {};
  });
  if (!ran) return Fail(ran.error());

  WorktreeStatus s = parseStatus(output);
  // Asking about an operation costs another git command, so it is done only when HEAD names no
  // branch. The answer may be empty, which leaves a plain detached HEAD.
  if (s.Detached && s.Branch.empty()) {
    auto op = operationBranch(ctx, dir);
    s.Branch = std::move(op.branch);
    s.Operation = std::move(op.operation);
  }
  // The limit bounds the number of file look-ups: 600 dirty and 401 untracked entries make 1001
  // and get no key. The key hashes the very output that was counted.
  if (keyWanted && s.Dirty + s.Untracked <= KeyedEntries) s.Key = statusKey(dir, output);
  return s;
}

Result<WorktreeStatus> StatusKeyed(const std::string& dir) { return readStatus(dir, tuning().readTimeout, true); }

WorktreeStatus unreadableStatus() {
  WorktreeStatus s;
  s.Unreadable = true;
  return s;
}

// Turns every failure into the same record, so the reason is lost; StatusKeyed passes the error
// on.
WorktreeStatus StatusOf(const std::string& dir) {
  auto s = readStatus(dir, tuning().readTimeout, false);
  if (!s) return unreadableStatus();
  return std::move(*s);
}

operationAnswer operationBranch(const Ctx& ctx, const std::string& dir) {
  // Git is asked for the directory because in a linked worktree ".git" is a file, and the rebase
  // and bisect state lies elsewhere.
  auto c = capture(ctx, dir, {}, {"rev-parse", "--git-dir"});
  if (c.err) return {};
  std::string gitDir(base::TrimSpace(c.out));
  if (gitDir.empty()) return {};
  // git may answer with a relative path such as ".git", which is relative to dir and not to this
  // process's working directory.
  if (!base::IsAbs(gitDir)) gitDir = base::Join({dir, gitDir});

  // Git keeps a rebase in one of these two folders, depending on its method. One without a
  // readable head-name is passed over.
  for (const char* folder : {"rebase-merge", "rebase-apply"}) {
    auto head = ReadSmall(gitDir + "/" + folder + "/head-name");
    if (!head) continue;
    std::string_view h = base::TrimSpace(*head);
    operationAnswer a{{}, "rebasing"};
    // A rebase begun on a detached HEAD has no ref here, so it is reported as "rebasing" with an
    // empty branch. 11 is the length of "refs/heads/".
    if (h.starts_with("refs/heads/")) a.branch = std::string(h.substr(11));
    return a;
  }
  if (auto start = ReadSmall(gitDir + "/BISECT_START")) {
    std::string_view b = base::TrimSpace(*start);
    // A bisect begun on a detached HEAD records a commit id instead of a branch name; then both
    // branch and operation stay empty.
    if (b.empty() || isCommitID(b)) return {};
    if (b.starts_with("refs/heads/")) b.remove_prefix(11);
    return {std::string(b), "bisecting"};
  }
  return {};
}

std::optional<std::string> unquoteC(std::string_view q) {
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    // Inside the text a quote must be escaped, so a bare one makes the whole text unreadable.
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    char e = q[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '\'': out += '\''; break;
      default: {
        // An octal escape needs three digits, and a first digit of at most 3 keeps it within a
        // byte: \377 is 255. In "cut\30" only two digits are left, so it is refused.
        if (e < '0' || e > '3' || i + 2 >= q.size()) return std::nullopt;
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          char d = q[i + size_t(k)];
          if (d < '0' || d > '7') return std::nullopt;
          // For \303 v goes 3, 24, 195, the byte C3; followed by \251, which is A9, it forms the
          // UTF-8 letter é.
          v = v * 8 + (d - '0');
        }
        out += char(v);
        // Moves to the last of the three digits; the loop's own step then passes it.
        i += 2;
      }
    }
  }
  return out;
}

std::optional<std::vector<std::string>> statusNames(std::string_view line) {
  std::string_view kind = line.substr(0, line.find(' '));
  // The number of fields with the path as the last: a rename line has a score more than a plain
  // one, a conflict line has further modes and ids. Headers and other lines get 0 and yield an
  // empty list, which is not a failure.
  size_t want = kind == "1" ? 9 : kind == "2" ? 10 : kind == "u" ? 11 : kind == "?" ? 2 : 0;
  if (want == 0) return std::vector<std::string>{};
  // The first want-1 fields end at spaces; the last holds the rest.
  size_t at = 0;
  for (size_t f = 1; f < want; ++f) {
    size_t sp = line.find(' ', at);
    if (sp == std::string_view::npos) return std::nullopt;
    at = sp + 1;
  }
  // Spaces in a name survive because only the leading fields were cut. A rename reads
  // "new<tab>old"; git quotes a name that itself holds a tab, so the split cannot cut one in two.
  std::string_view last = line.substr(at);
  std::vector<std::string> names;
  for (std::string_view piece : Split(last, '\t')) {
    if (piece.starts_with('"')) {
      auto u = unquoteC(piece);
      if (!u) return std::nullopt;
      names.push_back(std::move(*u));
    } else {
      names.emplace_back(piece);
    }
  }
  return names;
}

std::string statusKey(const std::string& dir, std::string_view output) {
  digest d;
  d.feed(output);
  std::string index;
  if (auto g = GitDirFile(dir)) index = base::Join({*g, "index"});
  else index = base::Join({dir, ".git", "index"});
  // Stamping the index makes the key change when git rewrites it, even if the status text stays
  // the same.
  feedFile(d, index);
  // Names are looked at relative to the folder, which spares resolving its
  // path again for every entry.
  const std::string base = base::Clean(dir);
  // If the folder cannot be opened this is -1, and feedFile falls back to the full path.
  int dirFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string joined;
  size_t at = 0;
  // Without a further newline, at becomes size + 1 and ends the loop. Output that ends in a
  // newline gives one last empty line, which is skipped.
  while (at <= output.size()) {
    size_t nl = output.find('\n', at);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    auto names = statusNames(line);
    // A file that cannot be named cannot be watched, so there is no key at all rather than one
    // that would miss its changes.
    if (!names) {
      if (dirFd >= 0) ::close(dirFd);
      return {};
    }
    for (const auto& n : *names) {
      // The joined path is hashed while the bare name is looked up, so the key also depends on how
      // dir is spelled.
      joined.assign(base).append("/").append(n);
      feedFile(d, joined, dirFd, n.c_str());
    }
  }
  if (dirFd >= 0) ::close(dirFd);
  return d.hex();
}

// ---- branches ----

Result<std::vector<Branch>> Branches(const std::string& dir) {
  auto c = runCapture(Ctx::Background(), tuning().readTimeout, dir,
                      {"for-each-ref", "--sort=-committerdate",
                       "--format=%(refname:lstrip=2)%09%(HEAD)%09%(worktreepath)", "refs/heads/"});
  if (c.err) return Fail(c.err);
  // Converts the worktree paths git prints to the spelling the caller used for dir, for instance
  // through a symbolic link.
  auto spell = respeller(dir);
  std::vector<Branch> out;
  for (std::string_view line : Split(c.out, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto f = Split(line, '\t');
    if (f.size() < 3) continue;
    Branch b{std::string(f[0]), f[1] == "*", {}};
    if (!f[2].empty()) b.CheckedIn = spell(base::Clean(f[2]));
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::map<std::string, std::string>> Upstreams(const std::string& dir) {
  std::map<std::string, std::string> out;
  auto keys = runCapture(Ctx::Background(), tuning().readTimeout, dir,
                         {"config", "--get-regexp", "^branch\\..*\\.merge$"});
  std::vector<std::string> names;
  // "git config --get-regexp" also exits with an error when nothing matches, so a failure here
  // means no upstreams and yields an empty map.
  if (!keys.err) {
    for (std::string_view line : Split(keys.out, '\n')) {
      std::string_view key = line.substr(0, line.find(' '));
      // "branch." and ".merge" take 7 + 6 = 13 characters, so a longer key has a non-empty name:
      // "branch.main.merge" has 17 and gives the 4 characters "main".
      if (key.size() > 13 && key.starts_with("branch.") && key.ends_with(".merge"))
        names.emplace_back(key.substr(7, key.size() - 13));
    }
  }
  if (names.empty()) return out;
  Args args = {"for-each-ref", "--format=%(refname:lstrip=2)%09%(upstream:short)"};
  // Up to 200 names are passed one by one; above that all branches are listed, which keeps the
  // command line short.
  if (names.size() <= 200) {
    for (const auto& n : names) args.push_back("refs/heads/" + n);
  } else {
    args.push_back("refs/heads/");
  }
  auto c = runCapture(Ctx::Background(), tuning().readTimeout, dir, args);
  if (c.err) return Fail(c.err);
  for (std::string_view line : Split(c.out, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t tab = line.find('\t');
    // A branch without an upstream has nothing after the tab and is left out; this also filters
    // the full listing.
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    out[std::string(line.substr(0, tab))] = std::string(line.substr(tab + 1));
  }
  return out;
}

// ---- submodules ----

std::vector<std::string> submoduleWork(const std::string& dir, const std::vector<std::string>& paths) {
  // The status below makes git work inside the submodules, where their own configs apply, so both
  // the parent and the submodules are checked before it runs.
  if (!UnsafeReadConfig(Ctx::Background(), dir)) return {};
  if (submodulesUnsafe(dir, {}, paths, 0)) return {};
  Args args = {"status", "--porcelain=v2", "--ignore-submodules=none", "-z"};
  for (auto& p : literal(paths)) args.push_back(std::move(p));
  auto c = capture(Ctx::Background(), dir, {}, args);
  if (c.err) return {};
  std::vector<std::string> out;
  auto records = Split(c.out, '\0');
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view r = records[i];
    // With -z the old path of a rename is a record of its own; it is skipped too, or it could be
    // read as an entry.
    if (r.starts_with("2 ")) {
      ++i;
      continue;
    }
    if (!r.starts_with("1 ")) continue;
    // Eight fields end at spaces; the ninth is the path, spaces included.
    std::vector<std::string_view> f;
    size_t at = 0;
    for (int k = 0; k < 8; ++k) {
      size_t sp = r.find(' ', at);
      if (sp == std::string_view::npos) break;
      f.push_back(r.substr(at, sp - at));
      at = sp + 1;
    }
    if (f.size() != 8 || at >= r.size()) continue;
    // The submodule field is "S", then "C" if the commit moved, "M" for tracked changes and "U"
    // for untracked files, with dots for what does not apply. "S.M." and "S..U" qualify; "SCM."
    // does not.
    std::string_view sub = f[2];
    if (sub.size() == 4 && sub[0] == 'S' && sub[1] == '.' && (sub[2] == 'M' || sub[3] == 'U'))
      out.emplace_back(r.substr(at));
  }
  return out;
}

bool submodulesUnsafe(const std::string& dir, const std::vector<std::string>& env,
                      const std::vector<std::string>& paths, int depth) {
  Args args = {"ls-files", "--stage", "-z"};
  for (auto& p : literal(paths)) args.push_back(std::move(p));
  auto c = capture(Ctx::Background(), dir, env, args);
  if (c.err) return true;
  for (const auto& sub : gitlinks(c.out))
    if (submoduleUnsafe(dir, sub, depth)) return true;
  return false;
}

bool submoduleUnsafe(const std::string& dir, const std::string& sub, int depth) {
  std::string folder = base::Join({dir, sub});
  struct stat st;
  // Without a ".git" the submodule is not checked out and has no config to fear. This comes before
  // the depth test, so it is false at any depth.
  if (::lstat(base::Join({folder, ".git"}).c_str(), &st) != 0) return false;
  // Depths 0 to 3 have their config read; a checked-out submodule at depth 4 counts as unsafe
  // unread, which also ends the recursion.
  if (depth > 3) return true;
  if (!UnsafeReadConfig(Ctx::Background(), folder)) return true;
  // The paths and the environment belong to the outer call, so the level below is searched whole
  // and without them.
  return submodulesUnsafe(folder, {}, {}, depth + 1);
}

std::vector<std::string> gitlinks(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view r : Split(output, '\0')) {
    size_t tab = r.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view head = r.substr(0, tab);
    // A record is "mode id stage<tab>path", and mode 160000 marks a submodule: "160000 def
    // 0<tab>sp ace" gives "sp ace". The empty piece after the last NUL has no tab and was skipped.
    if (head.substr(0, head.find(' ')) == "160000") out.emplace_back(r.substr(tab + 1));
  }
  return out;
}

}  // namespace qm::gitx
