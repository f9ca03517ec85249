/*
 * Works out where a folder's repository, top folder, branch and refs are, either by reading git's
 * files through ReadSmall or by running a short git command and trimming its output. The file
 * readers give an empty or unknown result when the files do not settle the question; the
 * command-based calls pass the failure on or turn it into false or empty text. HasRef builds on
 * CommonDirAt, which uses GitDirFile, and RootUntil passes git's answer through respeller.
 */
#include "lib/gitx/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/base/fd.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

namespace {

// ".git", "commondir" and packed refs, which may be long.
constexpr size_t FolderFileBytes = 1 << 20;

}  // namespace

std::optional<std::string> ReadSmall(const std::string& path, size_t cap, int* err) {
  auto fail = [err](int e) -> std::optional<std::string> {
    if (err) *err = e;
    return std::nullopt;
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type is then checked on
  // the open descriptor, so the file checked is the file read.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string s;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    s.append(buf, size_t(n));
    // Tested after the append, so exactly cap bytes are accepted and at most one buffer is held
    // beyond it.
    if (s.size() > cap) return fail(EFBIG);
  }
  return s;
}

std::optional<std::string> GitDirFile(const std::string& dir) {
  int err = 0;
  auto text = ReadSmall(base::Join({dir, ".git"}), FolderFileBytes, &err);
  if (!text) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  line = base::TrimSpace(line);
  if (!line.starts_with("gitdir: ") || line.size() == 8) return std::nullopt;
  std::string_view p = line.substr(8);
  if (!base::IsAbs(p)) return base::Join({dir, p});
  return base::Clean(p);
}

std::optional<std::string> CommonDirAt(const std::string& dir) {
  std::string dotGit = base::Join({dir, ".git"});
  struct stat st;
  if (::lstat(dotGit.c_str(), &st) != 0) return std::nullopt;
  std::string gitDir;
  if (S_ISDIR(st.st_mode)) {
    gitDir = dotGit;
  } else {
    auto g = GitDirFile(dir);
    if (!g) return std::nullopt;
    gitDir = *g;
  }
  int err = 0;
  auto common = ReadSmall(base::Join({gitDir, "commondir"}), FolderFileBytes, &err);
  if (!common) {
    // A main repository has no commondir file and is its own common folder; any other failure
    // leaves the answer open.
    if (err == ENOENT) return gitDir;
    return std::nullopt;
  }
  std::string_view c = base::TrimSpace(*common);
  // A worktree usually holds ../.. here, so /r/.git/worktrees/x leads to /r/.git.
  if (c.empty() || !base::IsAbs(c)) return base::Join({gitDir, c});
  return base::Clean(c);
}

Result<std::string> CommonDir(const std::string& dir) {
  auto c = runCapture(Ctx::Background(), tuning().readTimeout, dir, {"rev-parse", "--git-common-dir"});
  if (c.err) return Fail(c.err);
  return CommonDirFrom(dir, c.out);
}

Result<std::string> CommonDirFrom(const std::string& dir, std::string_view printed) {
  std::string_view t = base::TrimSpace(printed);
  if (t.empty()) return Fail(newGitError("git did not report a git directory"));
  std::string p = base::IsAbs(t) ? std::string(t) : base::Join({dir, t});
  // Links are resolved and not spelled back, so two spellings of one repository give the same
  // path; when resolving fails the path is used as it is.
  if (auto real = EvalSymlinks(p)) p = *real;
  return base::Clean(p);
}

Result<std::string> RootUntil(const Ctx& ctx, const std::string& dir) {
  auto c = runCapture(ctx, tuning().readTimeout, dir, {"rev-parse", "--show-toplevel"});
  if (c.err) return Fail(c.err);
  std::string_view t = base::TrimSpace(c.out);
  if (t.empty()) return Fail(newGitError("git did not report a working tree root"));
  return respeller(dir)(base::Clean(t));
}

Result<std::string> Root(const std::string& dir) { return RootUntil(Ctx::Background(), dir); }

// False covers any failure, a time-out or cancellation included, not just a folder outside a
// repository.
bool IsRepoUntil(const Ctx& ctx, const std::string& dir) { return bool(RootUntil(ctx, dir)); }

bool IsRepo(const std::string& dir) { return bool(Root(dir)); }

std::string CurrentBranch(const std::string& dir) {
  auto c = run(dir, {"symbolic-ref", "-q", "HEAD"});
  if (c.err) return {};
  std::string_view t = base::TrimSpace(c.out);
  if (t.starts_with("refs/heads/")) t.remove_prefix(11);
  return std::string(t);
}

bool branchExists(const std::string& dir, const std::string& name) {
  return !run(dir, {"show-ref", "--verify", "--quiet", "refs/heads/" + name}).err;
}

refAnswer HasRef(const std::string& dir, const std::string& ref) {
  if (!ref.starts_with("refs/") || Contains(ref, "..") || Contains(ref, "\\") || ref.find('\0') != std::string::npos)
    return {};
  auto common = CommonDirAt(dir);
  if (!common) return {};
  struct stat st;
  // Refs of a reftable repository are not in the files read below, so git has to be asked.
  if (::lstat(base::Join({*common, "reftable"}).c_str(), &st) == 0) return {};
  std::string loose = *common + "/" + ref;
  // Loose before packed: git writes packed-refs before it removes the loose files, so a ref being
  // packed meanwhile is found in one of them. A folder here, such as refs/heads/x when x/y exists,
  // does not settle it and the packed list is read.
  if (::lstat(loose.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return {true, true};
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return {};
  }
  int err = 0;
  auto packed = ReadSmall(base::Join({*common, "packed-refs"}), FolderFileBytes, &err);
  if (!packed) {
    if (err == ENOENT) return {false, true};
    return {};
  }
  for (std::string_view line : Split(*packed, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view id = line.substr(0, sp), name = line.substr(sp + 1);
    if (name == ref && !id.empty() && id[0] != '#' && id[0] != '^') return {true, true};
  }
  return {false, true};
}

std::function<std::string(const std::string&)> respeller(const std::string& dir) {
  auto same = [](const std::string& p) { return p; };
  auto abs = base::Abs(dir);
  if (!abs) return same;
  auto real = EvalSymlinks(*abs);
  if (!real || *real == *abs) return same;
  struct spelling {
    std::string given, real;
  };
  std::vector<spelling> list;
  // Goes from the folder up to the root, so deeper folders come first in the list and the closest
  // spelling wins.
  for (std::string folder = *abs;; folder = base::Dir(folder)) {
    if (auto r = EvalSymlinks(folder); r && *r != folder) list.push_back({folder, *r});
    if (folder == "/" || folder == ".") break;
  }
  return [list = std::move(list)](const std::string& p) {
    for (const auto& s : list) {
      if (p == s.real) return s.given;
      // The slash test keeps /real/pq from matching /real/p, while /real/p/f becomes /links/p/f.
      if (p.size() > s.real.size() && p.starts_with(s.real) && p[s.real.size()] == '/')
        return base::Join({s.given, p.substr(s.real.size() + 1)});
    }
    return p;
  };
}

}  // namespace qm::gitx
