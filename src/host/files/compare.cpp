// The comparison of two folders of a checkout.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "host/api/errors.hpp"
#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "host/files/folders.hpp"
#include "host/files/state.hpp"
#include "host/files/walk.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/json/record.hpp"

namespace qm::files {

namespace {

using api::Errorf;

// Bytes read from each file in one step. sameFile takes a step shorter than this as the end of the
// file, so its buffers must have this size.
constexpr size_t ReadStep = 65536;

// Keeping the sizes lets CompareFolders settle pairs of different size without opening them.
// skipped counts entries that are neither folders nor regular files.
struct Listing {
  std::map<std::string, int64_t> files;  // relative path -> size
  int64_t skipped = 0;
};

// The regular files below a folder (resolved, relative to the checkout) with
// their sizes; what the shield hides is left out, with all below it.
Status folderFiles(const confine::Root& root, const std::string& dir, shield& sh, Listing& out) {
  bool over = false;
  auto r = walkTree(root, dir, [&](const std::string& rel, const struct stat& st) {
    if (rel.empty()) return Step::Go;
    // The walk gives paths relative to dir, the shield wants them relative to the checkout: "x/y"
    // below "b" is asked as "b/x/y".
    if (sh.hides(base::Join({dir, rel}))) return Step::Skip;
    if (S_ISDIR(st.st_mode)) return Step::Go;
    if (!S_ISREG(st.st_mode)) {
      ++out.skipped;
      return Step::Go;
    }
    // Tested before the insert, so exactly MaxCompareFiles files still pass and the next one stops
    // the walk.
    if (out.files.size() >= MaxCompareFiles) {
      over = true;
      return Step::Stop;
    }
    out.files.emplace(rel, int64_t(st.st_size));
    return Step::Go;
  });
  if (!r) return r;
  // Stop does not say why the walk ended; the flag does. The folder is refused whole, because a
  // partial listing would show files as added or removed that are not.
  if (over) return Fail(Errorf(api::CodeTooLarge, MsgTooManyToCompare, dir, int(MaxCompareFiles)));
  return {};
}

// Entries from the first while there are at most 5,000 and their JSON, a byte
// more each, stays within 512 KiB.
bool capEntries(std::vector<proto::FolderEntry>& entries) {
  size_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    bytes += json::Encode(entries[i]).size() + 1;
    // resize(i) drops the entry that broke a limit and all after it: with 5,001 short entries the
    // last one, at i = 5000, goes and 5,000 stay.
    if (i + 1 > MaxDiffEntries || bytes > MaxDiffBytes) {
      entries.resize(i);
      return true;
    }
  }
  return false;
}

// Reads until the buffer is full or the file ends.
Result<size_t> fill(int fd, char* buf, size_t n) {
  // read may return fewer bytes than asked for before the end, so one call is not enough: sameFile
  // relies on a short count meaning the end of the file.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      // A signal broke in before anything was read; the same read is tried again.
      if (errno == EINTR) continue;
      return Fail(base::Errno(errno));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

}  // namespace

// For a single pair, with buffers of its own. CompareFolders calls the form below to reuse two
// buffers over many pairs.
Result<bool> sameFile(const confine::Root& root, const std::string& a, const std::string& b, int64_t size) {
  std::string x, y;
  return sameFile(root, a, b, size, x, y);
}

Result<bool> sameFile(const confine::Root& root, const std::string& a, const std::string& b, int64_t size,
                      std::string& x, std::string& y) {
  confine::Fd fds[2];
  const std::string* names[2] = {&a, &b};
  bool regular = true;
  for (int i = 0; i < 2; ++i) {
    // Without waiting on the open: a pipe put in a file's place must not hold
    // the request.
    auto f = root.OpenFile(*names[i], O_RDONLY | O_NONBLOCK);
    if (!f) return Fail(f.error());
    struct stat st;
    if (::fstat(f->get(), &st) != 0) return Fail(base::PathErr("stat", *names[i], errno));
    // The size is the one listed earlier. A file that has since changed its size or kind counts as
    // different and is not an error; the loop still goes on, so a failure to open the second file
    // is reported.
    if (!S_ISREG(st.st_mode) || int64_t(st.st_size) != size) regular = false;
    else if (st.st_nlink > 1 && isStateFile(f->get())) return Fail(Errorf(api::CodeForbidden, MsgStateFolder));
    fds[i] = std::move(*f);
  }
  if (!regular) return false;
  x.resize(ReadStep);
  y.resize(ReadStep);
  for (;;) {
    auto n = fill(fds[0].get(), x.data(), ReadStep);
    if (!n) return Fail(base::PathErr("read", a, n.error()));
    auto m = fill(fds[1].get(), y.data(), ReadStep);
    if (!m) return Fail(base::PathErr("read", b, m.error()));
    if (*n != *m || std::memcmp(x.data(), y.data(), *n) != 0) return false;
    // Files of 70,000 bytes take two steps, 65,536 and 4,464. At exactly 65,536 the second step
    // reads nothing and ends the loop, and two empty files are equal after the first.
    if (*n < ReadStep) return true;
  }
}

Result<proto::FolderDiff> CompareFolders(const std::string& folder, const std::string& path, const std::string& to) {
  auto a = cleanChange(path);
  if (!a) return Fail(a.error());
  auto b = cleanChange(to);
  if (!b) return Fail(b.error());
  // Judges the paths as asked, before the disk is touched; guardGit judges them again once links
  // are followed.
  if (auto r = refuse(folder, {*a, *b}); !r) return Fail(r.error());

  proto::FolderDiff out;
  auto st = within(folder, [&](const confine::Root& root) -> Status {
    std::string dirs[2];
    const std::string* asked[2] = {&*a, &*b};
    for (int i = 0; i < 2; ++i) {
      // The last link is followed too, so a link to a folder may be compared. From here on dirs
      // holds the resolved paths.
      auto at = guardGit(root, folder, *asked[i], true);
      if (!at) return Fail(at.error());
      auto s = root.Lstat(*at);
      if (!s) return Fail(s.error());
      if (!S_ISDIR(s->st_mode)) return Fail(Errorf(api::CodeInvalid, MsgIsNoFolder, *at));
      dirs[i] = *at;
    }
    shield sh(folder);
    Listing from, into;
    if (auto r = folderFiles(root, dirs[0], sh, from); !r) return r;
    if (auto r = folderFiles(root, dirs[1], sh, into); !r) return r;
    int64_t budget = CompareBudget;
    std::string x, y;  // one read step of each file, kept for every pair
    for (const auto& [rel, size] : from.files) {
      auto there = into.files.find(rel);
      if (there == into.files.end()) {
        out.Entries.push_back({rel, "removed"});
      } else if (there->second != size) {
        out.Entries.push_back({rel, "changed"});
      } else if (budget >= 2 * size) {
        // A pair costs both its sizes, charged before reading even if the first step shows a
        // difference. With 100 left, a pair of 30 leaves 40, a pair of 25 needs 50 and is
        // "unchecked", and a later pair of 10 is still read.
        budget -= 2 * size;
        auto same = sameFile(root, base::Join({dirs[0], rel}), base::Join({dirs[1], rel}), size, x, y);
        if (!same) return Fail(same.error());
        if (!*same) out.Entries.push_back({rel, "changed"});
      } else {
        out.Entries.push_back({rel, "unchecked"});
      }
    }
    for (const auto& [rel, size] : into.files)
      if (!from.files.count(rel)) out.Entries.push_back({rel, "added"});
    // The added entries were appended last. Sorting has to come before the cap, so that what is
    // kept is the first stretch of paths and not all the removed ones.
    std::sort(out.Entries.begin(), out.Entries.end(), [](const auto& x, const auto& y) { return x.Path < y.Path; });
    out.Truncated = capEntries(out.Entries);
    out.Skipped = from.skipped + into.skipped;
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace qm::files
