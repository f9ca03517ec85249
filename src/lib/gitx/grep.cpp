/*
 * The file search leans on three git queries. GrepFiles streams the names from git grep through
 * records, which cuts them at the NULs and cancels the run once the caller has enough.
 * IndexHoldsWorkingTree gathers the attribute files that could name a filter and answers false as
 * soon as one does or a step fails. WorkingChanges lists what differs on disk and, like
 * IndexHoldsWorkingTree, first has the repository's configuration checked.
 */
#include "lib/gitx/grep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lib/base/closer.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/privindex.hpp"
#include "lib/gitx/snapshot.hpp"
#include "lib/gitx/text.hpp"

namespace qm::gitx {

namespace {

// Attribute files larger than this are not read: the answer is "no".
constexpr size_t AttributesCap = 16 << 20;

// An absent file holds no attributes and is passed over, while a failed read leaves doubt and
// makes the whole answer "no".
enum class attrRead { absent, read, failed };

// Reads a file whole (at most the cap); absent when it does not exist.
attrRead readAttributes(const std::string& path, std::string& data) {
  // O_NONBLOCK keeps the open from hanging when the path is a named pipe without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? attrRead::absent : attrRead::failed;
  data.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A negative n is caught first, so the conversion to size_t sees only real lengths; the cap is
    // tested before the bytes are added.
    if (n < 0 || data.size() + size_t(n) > AttributesCap) {
      ::close(fd);
      return attrRead::failed;
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return attrRead::read;
}

// Follows git's own order: the configured path, then the XDG folder, then HOME. An empty variable
// counts as unset.
std::string globalAttributes(const Ctx& ctx, const std::string& dir) {
  auto set = runEnvOut(ctx, dir, {}, {"config", "--path", "core.attributesFile"});
  if (set && !set->empty()) return *set;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return base::Join({x, "git", "attributes"});
  if (const char* h = std::getenv("HOME"); h && *h) return base::Join({h, ".config/git/attributes"});
  return {};
}

}  // namespace

const Error& errGrepStopped() {
  static const Error e = base::New("gitx: grep stopped");
  return e;
}

// Chunks may end inside a name, so the unfinished rest stays in buf. "a.txt\0b." followed by
// "txt\0" gives a.txt on the first call and b.txt on the second.
Status records::Write(std::string_view b) {
  if (stopped) return Fail(errGrepStopped());
  buf.append(b);
  size_t start = 0;
  for (size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1) {
    ++seen;
    if (each_(buf.substr(start, nul - start))) {
      stopped = true;
      buf.erase(0, nul + 1);
      stop_();
      return Fail(errGrepStopped());
    }
  }
  buf.erase(0, start);
  return {};
}

Status GrepFiles(const Ctx& ctx, const std::string& dir, const GrepQuery& q,
                 const std::function<bool(const std::string&)>& each) {
  // Names must be relative to dir, and a user's grep.fullName setting would change that.
  Args args = {"-c", "grep.fullName=false", "grep", "-l", "-z", "--no-color", "-F"};
  if (q.Index) args.push_back("--cached");
  if (q.IgnoreCase) args.push_back("-i");
  // Two texts become "-e alpha --and -e beta", which asks for both on one line. The -e also keeps
  // a text that starts with a dash from being an option.
  for (size_t i = 0; i < q.Texts.size(); ++i) {
    if (i) args.push_back("--and");
    args.push_back("-e");
    args.push_back(q.Texts[i]);
  }
  args.push_back("--");
  // A context of its own, so that stopping early ends this run and not the caller's other work.
  auto made = base::WithCancel(ctx);
  Ctx cctx = made.first;
  CancelFunc cancel = made.second;
  base::Defer guard([&cancel] { cancel(); });
  records rec(each, cancel);
  auto r = runTo(cctx, tuning().searchTimeout, dir, rec, args);
  // Looked at before the error, because a run that was stopped on purpose may well end with one.
  if (rec.stopped) return {};
  if (!r.err) return {};
  // git grep ends with status 1 when nothing matched. The same status after some output is passed
  // on as a failure.
  if (exitCode(r.err) == 1 && rec.seen == 0 && rec.buf.empty()) return {};
  return Fail(r.err);
}

bool IndexHoldsWorkingTree(const Ctx& ctx, const std::string& dir) {
  if (!UnsafeReadConfig(ctx, dir)) return false;
  auto tracked = runEnvOut(ctx, dir, {}, {"ls-files", "-z", "--full-name", "--", ":(top,glob)**/.gitattributes"});
  if (!tracked) return false;
  auto where = runEnvOut(ctx, dir, {}, {"rev-parse", "--show-toplevel", "--git-path", "info/attributes"});
  if (!where) return false;
  auto lines = Split(*where, '\n');
  // A folder name with a line feed would give more lines; the paths could then not be told apart,
  // so the answer is false.
  if (lines.size() != 2) return false;
  const std::string top(lines[0]);
  std::string own(lines[1]);
  // git may print this path relative to the folder it ran in.
  if (!base::IsAbs(own)) own = base::Join({dir, own});

  std::vector<std::string> files = {own};
  for (std::string_view p : Split(*tracked, '\0'))
    if (!p.empty()) files.push_back(base::Join({top, p}));
  if (std::string g = globalAttributes(ctx, dir); !g.empty()) files.push_back(g);

  std::string data;
  for (const auto& f : files) {
    switch (readAttributes(f, data)) {
      case attrRead::absent:
        continue;
      case attrRead::failed:
        return false;
      case attrRead::read:
        // A plain text search that also hits comments and unused patterns, which errs towards
        // false.
        if (Contains(data, "filter=")) return false;
    }
  }
  return true;
}

Result<std::vector<std::string>> WorkingChanges(const Ctx& ctx, const std::string& dir) {
  if (auto s = UnsafeReadConfig(ctx, dir); !s) return Fail(s.error());
  auto prefix = runEnvOut(ctx, dir, {}, {"rev-parse", "--show-prefix"});
  if (!prefix) return Fail(prefix.error());
  byteBuffer out;
  // Without --no-optional-locks, status may take the index lock and write a refreshed index.
  auto r = runToEnv(ctx, tuning().readTimeout, dir, {}, nullptr, out,
                    {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--untracked-files=no",
                     "--ignore-submodules=dirty", "--no-renames", "--", "."});
  if (r.err) return Fail(r.err);
  std::vector<std::string> list = workPaths(out.buf);
  // Status names paths from the top of the repository. In sub the prefix is "sub/", so
  // "sub/upper.txt" becomes "upper.txt"; at the top it is empty and nothing is cut.
  for (auto& p : list)
    if (!prefix->empty() && p.starts_with(*prefix)) p.erase(0, prefix->size());
  return list;
}

}  // namespace qm::gitx
