/*
 * Builds the text shown for one changed path, taking it from git where git has a patch and making
 * one up where it has none. Diff drives the rest: it looks the path up, asks on a second thread
 * whether the file is untracked while the comparison with HEAD runs, and then decides between a
 * made-up patch, a comparison for a repository without commits, a rename and a submodule note.
 * Direct file access goes through openBeneath, which keeps resolution inside the checkout. Output
 * of git's diffs passes through headWriter and truncateDiff, which keep the start and count the
 * rest.
 */
#include "lib/gitx/diffone.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "lib/base/gofmt.hpp"
#include "lib/store/store.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/status.hpp"
#include "lib/gitx/text.hpp"
#include "lib/guard/guard.hpp"

namespace qm::gitx {

namespace {

// The fixed prefixes and switches make the output independent of the user's diff settings and keep
// external diff and textconv programs from running. Diff relies on two of them: --submodule=log
// produces the text beginning "Submodule ", and --ignore-submodules=dirty leaves out uncommitted
// work inside a submodule, which Diff then looks for itself.
const char* const FixedOptions[] = {
    "--no-color",     "--no-ext-diff",   "--no-textconv",   "--ignore-submodules=dirty",
    "--find-renames", "--src-prefix=a/", "--dst-prefix=b/", "--submodule=log"};

// Owns one descriptor and closes it at the end of the scope, early returns included. Copying is
// forbidden because two holders would close the same number twice.
struct fdHolder {
  int fd = -1;
  fdHolder() = default;
  explicit fdHolder(int f) : fd(f) {}
  fdHolder(const fdHolder&) = delete;
  fdHolder& operator=(const fdHolder&) = delete;
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// A trailing slash would make the kernel follow a final link in spite of O_NOFOLLOW, so
// openBeneath strips it. A lone "/" is kept.
std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Opens folder/path with resolution kept inside folder; the last component is
// never followed when it is a link.
Result<int> openBeneath(const std::string& folder, const std::string& path, int flags) {
  const std::string shown = base::Join({folder, path});
  fdHolder root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return Fail(base::PathErr("open", folder, errno));
  // The structure must start zeroed: openat2 rejects a nonzero mode when no file is being created.
  struct open_how how = {};
  how.flags = uint64_t(flags | O_NOFOLLOW | O_CLOEXEC);
  // A ".." or a link that leads out of root fails the call, while links that stay inside are still
  // followed in the middle of the path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string rel = withoutTrailingSlashes(path);
  for (;;) {
    long fd = ::syscall(SYS_openat2, root.fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    // With RESOLVE_BENEATH, EAGAIN means a rename or mount elsewhere raced with the lookup of a
    // "..", so the kernel could not vouch for the result. Trying again is the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(base::PathErr("open", shown, errno));
  }
}

}  // namespace

// diff-index needs an existing HEAD commit and prints raw records unless --patch is given. diff
// --cached also works before the first commit, comparing the index with an empty tree.
comparison againstHead() { return {"diff-index", {"--patch", "HEAD"}}; }
comparison againstIndex() { return {"diff", {"--cached"}}; }

// Looks at the first byte that would be dropped: if it continues a character, the cut moves back
// to that character's lead byte. For "a€" (61 E2 82 AC) and n = 3 it steps from AC over 82 to E2
// and returns 1. The caller must pass more than n bytes for this to work, as a shorter s is
// returned whole.
size_t charBoundary(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// A chunk larger than the remaining room is kept in part, and once the room is gone later chunks
// only raise total. The gap between total and head.size() is what went unseen.
Status headWriter::Write(std::string_view b) {
  if (int64_t room = limit - int64_t(head.size()); room > 0)
    head.append(b.substr(0, size_t(std::min<int64_t>(room, int64_t(b.size())))));
  total += int64_t(b.size());
  return {};
}

// Prefers to cut after the last whole line within the cap. With 500000 bytes in total and the last
// such line ending at byte 409550, the closing line reports 90450 more. When there is no line
// feed, charBoundary is given kept instead of first because it must see the byte just past the
// cap, which is why DiffKept is one larger than DiffCap.
std::string truncateDiff(std::string_view kept, int64_t total) {
  if (total <= DiffCap) return std::string(kept);
  std::string_view first = kept.substr(0, size_t(std::min<int64_t>(DiffCap, int64_t(kept.size()))));
  std::string out;
  size_t lf = first.rfind('\n');
  if (lf != std::string_view::npos) {
    out = std::string(first.substr(0, lf + 1));
  } else {
    // One line longer than the cap: cut at a character boundary, not inside one.
    out = std::string(first.substr(0, charBoundary(kept, first.size())));
    // Ends the cut line so that the closing line starts on its own.
    out += '\n';
  }
  out += base::Sprintf("\u2026 truncated, %d more bytes\n", total - int64_t(out.size()));
  return out;
}

// Judges the text of the path only: "a/../b" cleans to "b" and passes, "a/../../b" cleans to
// "../b" and is refused. Links are left to openBeneath.
bool insideTree(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  std::string c = base::Clean(path);
  return !(c == ".." || c.starts_with("../"));
}

bool looksBinary(std::string_view head) {
  return head.substr(0, std::min(head.size(), BinaryProbe)).find('\0') != std::string_view::npos;
}

// Content lines in a patch start with "+", "-" or a space, so a file that merely contains these
// words cannot match.
bool isWholeFileAddition(std::string_view diff) {
  for (std::string_view line : Split(diff, '\n'))
    if (line.starts_with("new file mode ")) return true;
  return false;
}

std::string renderAsAddition(std::string_view path, std::string_view text, int64_t unread) {
  // The final line feed is taken off before splitting, or it would yield an extra empty line.
  // "a\nb\n" gives two lines and the header "+1,2"; "a\nb" gives the same two and the closing
  // marker.
  const bool endsLF = text.ends_with('\n');
  std::string_view body = endsLF ? text.substr(0, text.size() - 1) : text;
  std::vector<std::string_view> lines;
  if (!text.empty()) lines = Split(body, '\n');

  std::string out = "--- /dev/null\n+++ b/";
  out += path;
  out += '\n';
  out += base::Sprintf("@@ -0,0 +1,%d @@\n", lines.size());
  size_t consumed = 0;  // bytes of text up to and including the current line's feed
  for (size_t i = 0; i < lines.size(); ++i) {
    out += '+';
    out += lines[i];
    out += '\n';
    consumed += lines[i].size() + 1;
    const bool last = i + 1 == lines.size();
    if (last && !endsLF) out += "\\ No newline at end of file\n";
    // Checked after a whole line has been added, so the output may pass the cap by part of that
    // line. When some of the file was not read, its remaining lines cannot be counted, and the
    // closing line speaks of bytes instead.
    if (int64_t(out.size()) > DiffCap) {
      if (unread < 1) {
        out += base::Sprintf("\u2026 truncated, %d more lines\n", lines.size() - i - 1);
      } else {
        // consumed counts a feed for each line, so it is one too high after a last line without
        // one; the minimum keeps the result from going below zero.
        int64_t after = int64_t(text.size()) - int64_t(std::min(consumed, text.size()));
        out += base::Sprintf("\u2026 truncated, %d more bytes\n", after + unread);
      }
      return out;
    }
  }
  if (unread > 0) out += base::Sprintf("\u2026 truncated, %d more bytes\n", unread);
  return out;
}

// O_PATH needs no read permission on the file and, with O_NOFOLLOW, yields the link itself, so
// fstat answers here as lstat would.
Result<struct stat> lookBeneath(const std::string& folder, const std::string& path) {
  auto fd = openBeneath(folder, path, O_PATH);
  if (!fd) return Fail(fd.error());
  fdHolder h(*fd);
  struct stat st;
  if (::fstat(h.fd, &st) != 0) return Fail(base::PathErr("lstat", base::Join({folder, path}), errno));
  return st;
}

Result<cappedRead> readCapped(const std::string& folder, const std::string& path, int64_t cap) {
  const std::string shown = base::Join({folder, path});
  // Without O_NONBLOCK, opening a named pipe would wait for a writer. The type is then checked on
  // the open descriptor, so the file checked is the file read.
  auto fd = openBeneath(folder, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  fdHolder h(*fd);
  struct stat st;
  if (::fstat(h.fd, &st) != 0) return Fail(base::PathErr("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(base::PathErr("read", shown, EINVAL));
  cappedRead r;
  r.size = st.st_size;
  r.bytes.resize(size_t(std::max<int64_t>(0, std::min<int64_t>(cap, st.st_size))));
  size_t got = 0;
  while (int64_t(got) < cap) {
    // The size from fstat is only a first guess. For a 100-byte file the buffer is full after one
    // read, so it grows and the next read returns 0, the true end. Reading into no space would
    // also return 0 and hide bytes added since.
    if (got == r.bytes.size()) r.bytes.resize(size_t(std::min<int64_t>(cap, int64_t(got) + 65536)));
    ssize_t n = ::read(h.fd, r.bytes.data() + got, r.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(base::PathErr("read", shown, errno));
    if (n == 0) break;
    got += size_t(n);
  }
  r.bytes.resize(got);
  return r;
}

Result<madeDiff> newFileDiff(const std::string& folder, const std::string& path, const struct stat& facts) {
  if (S_ISDIR(facts.st_mode)) {
    return madeDiff{base::Sprintf("--- /dev/null\n+++ b/%s\nA separate git repository, not tracked by this one. "
                                  "Committing records only which commit it is on, none of its files.\n",
                                  path),
                    true};
  }
  if (S_ISLNK(facts.st_mode)) {
    // The empty name makes readlinkat read the link this descriptor already stands for, without
    // resolving the path again. The target is shown as the file's content, which is how git stores
    // a link.
    auto fd = openBeneath(folder, path, O_PATH);
    if (!fd) return Fail(fd.error());
    fdHolder h(*fd);
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(h.fd, "", target.data(), target.size());
    if (n < 0) return Fail(base::PathErr("readlink", base::Join({folder, path}), errno));
    target.resize(size_t(n));
    return madeDiff{renderAsAddition(path, target, 0), true};
  }
  if (!store::Regular(facts, path)) return madeDiff{};
  auto read = readCapped(folder, path, DiffKept);
  if (!read) return Fail(read.error());
  std::string_view bytes = read->bytes;
  if (looksBinary(bytes))
    return madeDiff{base::Sprintf("--- /dev/null\n+++ b/%s\nBinary file (%d bytes)\n", path, read->size), true};
  // Only part of the file was read, so the text is cut back to a whole line and the dropped bytes
  // join the unread count: 409601 bytes read of 500000, cut to 409581, leave 90419. Without a line
  // feed, charBoundary gets the size less one, since it needs a byte past the cut to look at.
  if (int64_t(bytes.size()) < read->size && !bytes.empty()) {
    if (size_t lf = bytes.rfind('\n'); lf != std::string_view::npos) bytes = bytes.substr(0, lf + 1);
    // One line longer than what was read: end at a character boundary.
    else bytes = bytes.substr(0, charBoundary(bytes, bytes.size() - 1));
  }
  return madeDiff{renderAsAddition(path, bytes, read->size - int64_t(bytes.size())), true};
}

Result<std::string> gitDiff(const std::string& folder, const comparison& cmp, const Args& trailing) {
  const Ctx ctx = Ctx::Background();
  if (auto s = UnsafeReadConfig(ctx, folder); !s) return Fail(s.error());
  Args args = {cmp.command};
  args.insert(args.end(), std::begin(FixedOptions), std::end(FixedOptions));
  args.insert(args.end(), cmp.words.begin(), cmp.words.end());
  args.insert(args.end(), trailing.begin(), trailing.end());
  headWriter w;
  auto done = retryIndex([&]() -> Status {
    // retryIndex may call this more than once, so each try starts with an empty writer; otherwise
    // output of a failed try would stand in front of the good one.
    w = headWriter();
    auto r = runToEnv(ctx, tuning().readTimeout, folder, {}, nullptr, w, args);
    if (r.err) return Fail(r.err);
    return {};
  });
  if (!done) return Fail(done.error());
  return truncateDiff(w.head, w.total);
}

// ls-files prints the path only when it is neither tracked nor ignored, so any output means yes.
// The literal prefix keeps characters such as "*" in a file name from matching other files.
Result<bool> isUntracked(const std::string& folder, const std::string& path) {
  std::string out;
  auto done = retryIndex([&]() -> Status {
    auto r =
        runIndex(Ctx::Background(), folder, {"ls-files", "--others", "--exclude-standard", "--", ":(literal)" + path});
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return {};
  });
  if (!done) return Fail(done.error());
  return !base::TrimSpace(out).empty();
}

// Works on a best-effort basis: a refused configuration or a failed status gives an empty result,
// and Diff then keeps the addition it already has.
std::string renameSource(const std::string& folder, const std::string& path) {
  const Ctx ctx = Ctx::Background();
  if (!UnsafeReadConfig(ctx, folder)) return {};
  auto c = runCapture(ctx, tuning().readTimeout, folder,
                      {"status", "--porcelain", "--untracked-files=no", "--ignore-submodules=dirty", "-z"});
  if (c.err) return {};
  for (const auto& r : statusRecords(c.out))
    if (r.path == path && r.code.find('R') != std::string::npos) return r.from;
  return {};
}

Result<std::string> Diff(const std::string& folder, const std::string& path) {
  if (!insideTree(path)) return Fail(newGitError("not a path inside the working tree: " + path));

  auto facts = lookBeneath(folder, path);
  // A path that cannot be looked up, such as a deleted file, is not asked about, so untracked can
  // be true only when facts holds a value. A folder is asked about only when the caller wrote it
  // with a trailing slash.
  const bool ask = facts && (!S_ISDIR(facts->st_mode) || path.ends_with('/'));
  bool untracked = false;
  Error askErr;
  std::thread asking;
  if (ask) {
    auto job = [&] {
      Error ran;
      Error panicked = guard::Do("asking whether a file is new", [&] {
        auto u = isUntracked(folder, path);
        if (!u)
          ran = u.error();
        else
          untracked = *u;
      });
      askErr = panicked ? panicked : ran;
    };
    try {
      asking = std::thread(job);
    } catch (const std::system_error&) {
      job();  // no thread to be had: ask first, then diff
    }
  }
  const Args trailing = {"--", ":(literal)" + path};
  auto text = gitDiff(folder, againstHead(), trailing);
  // The thread writes untracked and askErr by reference, so both may be read only after this join.
  // Returning with the thread still joinable would end the process.
  if (asking.joinable()) asking.join();
  if (askErr) return Fail(askErr);

  if (untracked) {
    auto made = newFileDiff(folder, path, *facts);
    if (!made) return Fail(made.error());
    if (made->made) return std::move(made->text);
  }

  comparison used = againstHead();
  // The comparison with HEAD fails while there is no commit, so the index is tried next. If that
  // fails too, the first error is the one reported.
  if (!text) {
    auto staged = gitDiff(folder, againstIndex(), trailing);
    if (!staged) return Fail(text.error());
    text = std::move(staged);
    used = againstIndex();
  }

  // Limited to one path, git cannot pair a rename and shows the new name as an added file. After a
  // staged move of a.txt to b.txt, the second run names both paths so that --find-renames can join
  // them. It repeats the comparison that worked before, and if it fails the addition stands.
  if (isWholeFileAddition(*text)) {
    if (std::string old = renameSource(folder, path); !old.empty()) {
      auto renamed = gitDiff(folder, used, {"--", ":(literal)" + path, ":(literal)" + old});
      if (renamed) text = std::move(renamed);
    }
  }

  std::string_view t = base::TrimSpace(*text);
  // An empty diff or a mere submodule log may hide uncommitted work inside the submodule, so that
  // is looked up separately. The names are compared with and without the trailing slash.
  if (t.empty() || t.starts_with("Submodule ")) {
    const std::string sub = withoutTrailingSlashes(path);
    auto work = submoduleWork(folder, {path});
    if (std::find(work.begin(), work.end(), sub) != work.end() ||
        std::find(work.begin(), work.end(), path) != work.end())
      return base::Sprintf(
          "%s is a submodule with work inside it that is not committed there yet. That work belongs to the "
          "submodule's own repository: commit it there, and this one can then record the submodule's new commit.\n",
          path);
  }
  return std::move(*text);
}

}  // namespace qm::gitx
