/*
 * Turns a path from a client into a path inside a checkout, in two stages. Clean and cleanChange
 * judge the text alone; follow then takes the cleaned path part by part against the disk and puts
 * each link's target in the link's place. reach and guardGit run follow and hand the resolved path
 * to refuse, so the decision falls on where a path leads and not on how it was written. Nothing is
 * kept between calls, and an answer describes the disk only as it was during the walk.
 */
#include "host/files/confine.hpp"

#include <cerrno>

#include "host/files/state.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/json/writer.hpp"

namespace qm::files {

namespace {

Error invalid(std::string_view msg) { return base::Coded("invalid", std::string(msg)); }

// Without the "." parts the checkout itself has no parts at all, and follow answers "." at once.
std::vector<std::string> partsOf(std::string_view p) {
  std::vector<std::string> out;
  for (auto& s : base::Split(p))
    if (s != ".") out.push_back(std::move(s));
  return out;
}

}  // namespace

bool NotUTF8(std::string_view name) {
  // U+FFFD is valid UTF-8, but decoders put it in place of bytes they cannot read, so a name
  // holding it may stand for a different one.
  return !json::ValidUTF8(name) || name.find("\xEF\xBF\xBD") != std::string_view::npos;
}

Result<std::string> Clean(std::string_view path) {
  if (path.empty()) return std::string(".");
  if (NotUTF8(path)) return Fail(invalid(MsgNotUTF8));
  if (path.find('\\') != std::string_view::npos || base::HoldsNUL(path) || path[0] == '/')
    return Fail(invalid(MsgNotInside));
  // Lengths are checked after cleaning, so a long name that ".." takes out again does no harm: 300
  // letters, then "/../b", is just "b".
  std::string c = base::Clean(path);
  if (!base::IsLocal(c)) return Fail(invalid(MsgNotInside));
  for (const auto& part : base::Split(c))
    if (part.size() > MaxPartBytes) return Fail(invalid(MsgNameTooLong));
  return c;
}

Result<std::string> cleanChange(std::string_view path) {
  auto c = Clean(path);
  if (!c) return c;
  // Also catches paths that only clean to the checkout, such as "a/..".
  if (*c == ".") return Fail(invalid(MsgNameOne));
  for (const auto& part : base::Split(*c))
    if (gitPart(part)) return Fail(invalid(MsgGitOwn));
  return c;
}

// Some file systems ignore dots and blanks at the end of a name, and "git~1" is the short name
// Windows disks may give .git. The whole part is compared, so ".gitignore" passes.
bool gitPart(std::string_view part) {
  while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
  return base::EqualFold(part, ".git") || base::EqualFold(part, "git~1");
}

bool InDir(const std::string& folder, const std::string& path) {
  auto r = base::Rel(folder, path);
  return r && base::IsLocal(*r);
}

Result<std::string> Inside(const std::string& folder, const std::string& path) {
  auto lexical = base::Rel(folder, path);
  if (lexical && base::IsLocal(*lexical)) return lexical;
  // The spelling did not help, so folders are compared by identity. With /t/alias linking to the
  // folder /t/p, "/t/alias/sub/x" is climbed up to /t/alias, which is the same folder, and the
  // answer is "sub/x".
  if (auto want = identityOf(folder)) {
    std::string p = base::Clean(path);
    for (;;) {
      if (auto id = identityOf(p); id && *id == *want) {
        auto r = base::Rel(p, path);
        if (r && base::IsLocal(*r)) return r;
        break;
      }
      std::string up = base::Dir(p);
      // The top folder is its own parent; without this test the climb would not end.
      if (up == p) break;
      p = up;
    }
  }
  return lexical;
}

Result<std::string> follow(const confine::Root& root, const std::string& path, bool followLast, bool guard) {
  auto absRoot = base::Abs(root.Name());
  if (!absRoot) return Fail(absRoot.error());
  std::vector<std::string> parts = partsOf(path);
  std::string cur = ".";
  int links = 0;
  int swaps = 0;  // links found gone when read: the part is looked at again, once
  bool missing = false;
  size_t i = 0;
  while (i < parts.size()) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    std::string next = base::Join({cur, part});
    if (!missing) {
      StoredStat ss = lstatStored(root, cur, part);
      if (ss.err) {
        // Any other failure ends the walk, such as ENOTDIR for a path that goes on below a file.
        if (!base::HasErrno(ss.err, ENOENT)) return Fail(ss.err);
        // Nothing can exist below a missing part, so the rest is joined as written without a look
        // at the disk. This lets a file that is yet to be created be resolved.
        missing = true;
      } else {
        // The stored spelling replaces the one asked for, so later calls reach the entry that is
        // really there.
        next = ss.path;
        if (S_ISLNK(ss.st.st_mode) && (!last || followLast)) {
          auto target = root.Readlink(next);
          if (!target) {
            // Swapped for something that is not a link since the look.
            if (base::HasErrno(target.error(), EINVAL) || base::HasErrno(target.error(), ENOENT)) {
              // The count is for the whole walk, not for one part. continue leaves i as it is, so
              // the same part is looked at again.
              if (++swaps > 1) return Fail(base::Coded("conflict", std::string(MsgSwapped)));
              continue;
            }
            return Fail(target.error());
          }
          // Counted over the whole walk, which is what ends a loop of links: the 21st is refused.
          if (++links > MaxLinks) return Fail(invalid(MsgTooManyLinks));
          Result<std::string> to = base::IsAbs(*target) ? Inside(*absRoot, base::Clean(*target))
                                                             : Result<std::string>(base::Join({cur, *target}));
          if (!to || to->empty() || !base::IsLocal(*to)) return Fail(invalid(MsgLinkOutside));
          std::vector<std::string> np = partsOf(*to);
          np.insert(np.end(), parts.begin() + long(i) + 1, parts.end());
          // part refers into the old list and must not be read after this. The new list is the
          // target and then the parts not yet walked: in "sub", a link to "d" with "f" still to
          // come gives "sub/d/f". It is walked again from the root because the target may hold
          // links of its own.
          parts = std::move(np);
          i = 0;
          cur = ".";
          continue;
        }
      }
    }
    cur = std::move(next);
    // Tested after each step, so a link with a harmless name that leads to .git is caught once its
    // target is walked.
    if (guard && cur != ".")
      if (auto g = cleanChange(cur); !g) return Fail(g.error());
    ++i;
  }
  return cur;
}

Result<std::string> reach(const confine::Root& root, const std::string& folder, const std::string& path) {
  auto r = follow(root, path, true, false);
  if (!r) return r;
  if (auto ref = refuse(folder, {*r}); !ref) return Fail(ref.error());
  return r;
}

Result<std::string> guardGit(const confine::Root& root, const std::string& folder, const std::string& path,
                             bool followLast) {
  auto r = follow(root, path, followLast, true);
  if (!r) return r;
  if (auto ref = refuse(folder, {*r}); !ref) return Fail(ref.error());
  return r;
}

StoredStat lstatStored(const confine::Root& root, const std::string& dir, const std::string& name) {
  StoredStat out;
  out.path = base::Join({dir, name});
  auto st = root.Lstat(out.path);
  if (st) {
    out.st = *st;
    return out;
  }
  out.err = st.error();
  // Only a missing entry is worth a search under another spelling, as that reads the whole folder.
  if (!base::HasErrno(out.err, ENOENT)) return out;
  std::string stored = storedIn(root, dir, name);
  if (stored != name) {
    std::string p = base::Join({dir, stored});
    // If the other spelling cannot be looked up either, the first error and the path as asked are
    // returned.
    if (auto st2 = root.Lstat(p)) return StoredStat{p, *st2, {}};
  }
  return out;
}

std::string storedIn(const confine::Root& root, const std::string& dir, const std::string& name) {
  // ASCII text is the same in every normalisation, so the folder need not be read.
  if (base::IsASCII(name)) return name;
  std::string want = base::NFC(name);
  std::string found;
  auto r = root.ReadDir(dir, [&](const confine::DirEntry& e) {
    // Returning false ends the reading at the first match.
    if (e.name != name && base::NFC(e.name) == want) {
      found = e.name;
      return false;
    }
    return true;
  });
  if (!r || found.empty()) return name;
  return found;
}

}  // namespace qm::files
