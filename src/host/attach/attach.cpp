/*
 * Gives each uploaded image a path, stores its bytes there, recognises such paths again later,
 * copies the images between working folders and removes them once old. Path builds a path and Save
 * takes one back only if uploadRel can cut it down to the relative form that UploadName fixes, so
 * those three and the finder in Carry have to change together. The helpers go down from an open
 * directory descriptor one name at a time instead of reopening full paths. Both sweeps pass
 * through expired and then removeDue. Between calls the state is on disk: the upload folders
 * themselves and the record of sightings at seen.
 */
#include "host/attach/attach.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "host/api/errors.hpp"
#include "host/files/state.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/base/writeall.hpp"
#include "lib/expiry/expiry.hpp"
#include "lib/id/id.hpp"

namespace qm::attach {

namespace {

constexpr std::string_view Folder = ".quillmere/attachments";
// The limit of 40 matches the cut Path makes to the cleaned name, and {0,40} lets an empty one
// through, as in "image-.png". The extension group does not capture, so that in Carry's finder
// group 1 is the whole relative part.
constexpr std::string_view UploadName = R"(image-[A-Za-z0-9_-]{0,40}\.(?:png|jpe?g|gif|webp))";
// The one pattern covers everything in the folder, the ignore file itself included. keepOutOfGit
// also compares against these exact two bytes, so a changed text would make folders that hold the
// old one refuse uploads.
constexpr std::string_view Ignore = "*\n";

// Compiled once, on first use. The id must be 16 lower-case hex digits, which is what Path's
// id::New(8) gives.
const RE2& uploadPattern() {
  static const RE2 re("^[0-9a-f]{16}/" + std::string(UploadName) + "$");
  return re;
}
const RE2& folderPattern() {
  static const RE2 re("^[0-9a-f]{16}$");
  return re;
}

// The content type of an allowed extension (lower case, with its dot); "" otherwise.
std::string typeOf(std::string_view ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return {};
}

// The extension in lower case with its dot: "Shot.PNG" gives ".png". A dot that belongs to a
// folder does not count, so "v1.2/shot" gives "", as does a name with no dot.
std::string extOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  return base::LowerASCII(name.substr(dot));
}

Error notAFolder(std::string_view what) {
  return api::Errorf(api::CodeForbidden, "%s in this folder is a link or a file, not a folder Quillmere can keep uploads in",
                     what);
}

// The named entry of dir as a plain folder, made when asked.
Result<base::Fd> subFolder(int dir, const std::string& name, bool create, std::string_view shown) {
  struct stat sb{};
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !create) return Fail(base::PathErr("lstat", std::string(shown), errno));
    // EEXIST is no failure: someone else may have made the entry since the first look. The second
    // fstatat then tells what it really is, since a link or a file would give EEXIST as well.
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(base::PathErr("mkdir", std::string(shown), errno));
    if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(base::PathErr("lstat", std::string(shown), errno));
  }
  if (!S_ISDIR(sb.st_mode)) return Fail(notAFolder(shown));
  // The entry may have been replaced since it was looked at. O_NOFOLLOW and O_DIRECTORY make the
  // open itself fail then, and ELOOP or ENOTDIR is reported just as if the first look had found
  // it.
  base::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(notAFolder(shown));
    return Fail(base::PathErr("open", std::string(shown), errno));
  }
  return fd;
}

// The attachments folder of root, confined to it.
Result<base::Fd> openFolder(const std::string& root, bool create) {
  // The working folder itself may be reached through a link, as there is no O_NOFOLLOW here; the
  // rule against links starts below it.
  base::Fd r(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r) return Fail(base::PathErr("open", root, errno));
  // The two names walked here must spell out Folder, which Dir uses to build the same place as
  // text.
  auto q = subFolder(r.get(), ".quillmere", create, ".quillmere");
  if (!q) return q;
  return subFolder(q->get(), "attachments", create, Folder);
}


// Writes the bytes to a file made for them and closes it; both errors count.
Status writeNew(base::Fd fd, std::string_view bytes) {
  auto w = base::WriteAll(fd.get(), bytes);
  // Release gives up ownership first, so that the Fd does not close the same number again when it
  // is destroyed. The result of close matters because some file systems report a failed write only
  // there.
  int closed = ::close(fd.Release());
  std::vector<Error> errs;
  if (!w) errs.push_back(w.error());
  if (closed != 0) errs.push_back(base::Errno(errno));
  if (auto e = base::Join(errs)) return Fail(e);
  return {};
}

// Reads at most max bytes of an open file; none when it holds more.
std::optional<std::string> readUpTo(int fd, int64_t max) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, size_t(n));
    // Checked after each chunk, so out can pass max by at most one buffer before the file is given
    // up. Exactly max bytes are still accepted.
    if (int64_t(out.size()) > max) return std::nullopt;
  }
}

// A user's own ignore file is never overwritten.
Status keepOutOfGit(int dir) {
  // O_EXCL makes creating and checking one step: either the file is ours and new, or EEXIST says
  // that something, perhaps a link, already has the name.
  base::Fd fd(::openat(dir, ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) return writeNew(std::move(fd), Ignore);
  if (errno != EEXIST) return Fail(base::PathErr("open", std::string(Folder) + "/.gitignore", errno));
  struct stat sb{};
  if (::fstatat(dir, ".gitignore", &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
    return Fail(notAFolder(std::string(Folder) + "/.gitignore"));
  base::Fd in(::openat(dir, ".gitignore", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // With a limit of two bytes, a longer file comes back as none and is refused like one with other
  // content. Only an exact match lets the upload go on.
  auto got = in ? readUpTo(in.get(), int64_t(Ignore.size())) : std::nullopt;
  if (!got || *got != Ignore)
    return Fail(api::Errorf(api::CodeForbidden, "%s/.gitignore is not Quillmere's, so it may not keep uploads out of git",
                            Folder));
  return {};
}

// The upload's path relative to root's attachments folder, when it is one.
std::optional<std::string> uploadRel(const std::string& root, const std::string& path) {
  std::string dir = Dir(root);
  // A path that Clean would alter is refused outright, so "..", "." and doubled slashes never
  // reach the pattern. For root "/w", "/w/.quillmere/attachments/0123456789abcdef/image-a.png"
  // leaves "0123456789abcdef/image-a.png".
  if (base::Clean(path) != path || !path.starts_with(dir + "/")) return std::nullopt;
  std::string rel = path.substr(dir.size() + 1);
  if (!RE2::FullMatch(rel, uploadPattern())) return std::nullopt;
  return rel;
}

// Writes a new upload at rel inside root's attachments folder.
Status write(const std::string& root, const std::string& rel, std::string_view bytes) {
  if (files::Protected(Dir(root)))
    return Fail(api::Errorf(api::CodeForbidden, "uploads cannot go in Quillmere's own state folder"));
  auto dir = openFolder(root, true);
  if (!dir) return Fail(dir.error());
  // Has to come before the upload's folder is made: if the ignore file cannot be put in place, no
  // image is written that git might pick up.
  if (auto k = keepOutOfGit(dir->get()); !k) return k;
  // rel has passed uploadPattern, so it holds exactly one slash and both parts are non-empty.
  std::string folder = rel.substr(0, rel.find('/')), name = rel.substr(rel.find('/') + 1);
  auto up = subFolder(dir->get(), folder, true, std::string(Folder) + "/" + folder);
  if (!up) return Fail(up.error());
  base::Fd fd(::openat(up->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(base::PathErr("open", Dir(root) + "/" + rel, errno));
  return writeNew(std::move(fd), bytes);
}

// The bytes of a valid upload of root at rel.
std::optional<std::string> readUpload(const std::string& root, const std::string& rel) {
  auto dir = openFolder(root, false);
  if (!dir) return std::nullopt;
  std::string folder = rel.substr(0, rel.find('/')), name = rel.substr(rel.find('/') + 1);
  struct stat sb{};
  if (::fstatat(dir->get(), folder.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(sb.st_mode)) return std::nullopt;
  base::Fd up(::openat(dir->get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!up) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO with no writer. The
  // checks that follow use the open descriptor, so they describe the very file that is read.
  base::Fd fd(::openat(up.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size > MaxImage) return std::nullopt;
  auto links = files::Links(fd.get());
  if (!links || *links != 1) return std::nullopt;
  // The limit is applied again while reading, as the file may have grown since fstat gave its
  // size.
  return readUpTo(fd.get(), MaxImage);
}

base::SysTime modTime(const struct stat& sb) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::seconds(sb.st_mtim.tv_sec) +
                                                                           std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
}

std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> out;
  // closedir closes the descriptor given to fdopendir, so the listing takes a duplicate and the
  // caller's own stays open. A folder that cannot be listed gives an empty result, not an error.
  int copy = ::dup(dir);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return out;
  }
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

// The upload folders whose last change is more than 30 days old.
std::vector<std::string> expired(int dir, base::SysTime now) {
  std::vector<std::string> out;
  for (const auto& n : namesIn(dir)) {
    struct stat sb{};
    // Entries that are not named like an upload folder, such as .gitignore, are passed over and so
    // never become due.
    if (!RE2::FullMatch(n, folderPattern()) || ::fstatat(dir, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(sb.st_mode))
      continue;
    // A folder's own time changes when entries come or go, but not when a file in it is rewritten,
    // so the newest time among the folder and its direct entries counts.
    base::SysTime last = modTime(sb);
    base::Fd up(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (up)
      for (const auto& e : namesIn(up.get()))
        if (struct stat es{}; ::fstatat(up.get(), e.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0) last = std::max(last, modTime(es));
    // Strictly more: a folder last changed exactly 30 days ago stays for now.
    if (now - last > Old) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Removes name inside dir with all it holds; links are removed, never followed.
Status removeTree(int dir, const std::string& name) {
  struct stat sb{};
  if (::fstatat(dir, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return Fail(base::PathErr("lstat", name, errno));
  // A link to a folder is not a directory to this lstat-like call, so it falls through to the
  // plain unlink below and its target is left alone.
  if (S_ISDIR(sb.st_mode)) {
    base::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return Fail(base::PathErr("open", name, errno));
    // The first entry that fails ends the removal. What was deleted before it stays deleted, and
    // the folder remains with the rest.
    for (const auto& n : namesIn(sub.get()))
      if (auto r = removeTree(sub.get(), n); !r) return r;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return Fail(base::PathErr("remove", name, errno));
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return Fail(base::PathErr("remove", name, errno));
  return {};
}

// Being in due is not enough: the record at seen must also let check accept the name, so the first
// sweep to find a folder only notes it. It runs for an empty due as well, so that folders which
// changed in the meantime drop out of the record.
Status removeDue(int dir, const std::vector<std::string>& due, base::SysTime now, const std::string& seen) {
  expiry::Check check(now, expiry::Load(seen));
  std::vector<std::string> removed;
  std::vector<Error> errs;
  for (const auto& n : due)
    if (check.Expired(n)) {
      // A tree that fails does not hold up the others. It is left out of removed, and its error is
      // returned with the rest once the record has been saved.
      if (auto r = removeTree(dir, n); r) removed.push_back(n);
      else errs.push_back(r.error());
    }
  auto record = check.Found(removed);
  if (!record.empty())
    if (auto r = base::MkdirAll(base::Dir(seen), 0700); !r) errs.push_back(r.error());
  if (auto r = expiry::Save(seen, record); !r) errs.push_back(r.error());
  if (auto e = base::Join(errs)) return Fail(e);
  return {};
}

}  // namespace

std::string Dir(const std::string& root) { return base::Join({root, Folder}); }

Status Check(std::string_view name, int64_t size) {
  if (size <= 0 || size > MaxImage)
    return Fail(api::Errorf(api::CodeTooLarge, "an image is at most %d MB", int(MaxImage >> 20)));
  if (typeOf(extOf(name)).empty()) return Fail(api::Errorf(api::CodeInvalid, "attach a PNG, JPEG, GIF or WebP image"));
  return {};
}

// "Screen Shot 1.PNG" becomes "<id>/image-Screen-Shot-1.png". Folders in the name are dropped, and
// the fresh id keeps two uploads of the same name apart.
Result<std::string> Path(const std::string& root, std::string_view name, int64_t size) {
  if (auto c = Check(name, size); !c) return Fail(c.error());
  std::string ext = extOf(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  if (auto slash = stem.find_last_of('/'); slash != std::string_view::npos) stem.remove_prefix(slash + 1);
  std::string safe;
  for (char c : stem) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // Works byte by byte, so a character of several UTF-8 bytes becomes as many dashes. The result
    // is plain ASCII, and the cut at 40 cannot split a character.
    safe += keep ? c : '-';
  }
  return Dir(root) + "/" + id::New(8) + "/image-" + safe.substr(0, 40) + ext;
}

std::string Sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped; the form type is read from byte 8. The size
  // test comes first so that substr has its six bytes.
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "application/octet-stream";
}

Status Save(const std::string& root, const std::string& path, std::string_view bytes) {
  auto rel = uploadRel(root, path);
  if (!rel) return Fail(api::Errorf(api::CodeInvalid, "that is not where an upload goes"));
  // The extension and the content must name the same type. Unknown content gives
  // "application/octet-stream", which no extension maps to, so it is refused here too.
  if (Sniff(bytes) != typeOf(extOf(*rel)))
    return Fail(api::Errorf(api::CodeInvalid, "that file is not the image its name says"));
  return write(root, *rel, bytes);
}

// Reads the whole image to answer, so a file that is too large, linked or unreadable is no upload,
// even if its path has the right form.
bool Is(const std::string& root, const std::string& path) {
  auto rel = uploadRel(root, path);
  return rel && readUpload(root, *rel).has_value();
}

Result<Carried> Carry(const std::vector<std::string>& sources, const std::string& dest, const std::string& prompt,
                      const std::vector<std::string>& images) {
  Carried out{prompt, images};
  struct stat ds{};
  bool destKnown = ::stat(dest.c_str(), &ds) == 0;
  for (const auto& src : sources) {
    struct stat ss{};
    // Device and inode tell whether a source is the destination itself, even under another
    // spelling or through a link; there is nothing to carry then.
    if (src.empty() || (destKnown && ::stat(src.c_str(), &ss) == 0 && ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino))
      continue;
    // The folder's path, each element taken literally.
    std::string quoted, d = Dir(src);
    // Quotes one path element at a time and puts the slashes back between them: "/a.b/c" gives "",
    // then "/a\.b", then "/c".
    for (size_t i = 0; i <= d.size();) {
      size_t slash = std::min(d.find('/', i), d.size());
      quoted += (i ? "/" : "") + RE2::QuoteMeta(d.substr(i, slash - i));
      i = slash + 1;
    }
    // Letter case is ignored when searching, but uploadRel in carryOne is strict: a match with
    // upper-case hex digits is found, not carried, and keeps its text.
    RE2 finder("(?i)" + quoted + "/([0-9a-f]{16}/" + std::string(UploadName) + ")");
    if (!finder.ok()) continue;
    std::map<std::string, std::optional<std::string>> memo;  // relative part to the copy's path
    std::vector<Error> errs;
    auto carryOne = [&](const std::string& rel) -> std::optional<std::string> {
      // An upload named several times, in the prompt or among the images, is copied once per
      // source. Failures are remembered too, so each is reported once.
      if (auto it = memo.find(rel); it != memo.end()) return it->second;
      std::optional<std::string> got;
      if (uploadRel(src, Dir(src) + "/" + rel)) {
        if (auto bytes = readUpload(src, rel)) {
          auto w = write(dest, rel, *bytes);
          // The same upload carried before counts.
          if (!w && readUpload(dest, rel) == bytes) w = {};
          if (w) got = Dir(dest) + "/" + rel;
          else errs.push_back(w.error());
        }
      }
      memo[rel] = got;
      return got;
    };
    // Every match, left to right, each replaced by its copy's path when carried.
    auto replaceAll = [&](const std::string& text) {
      std::string result;
      size_t at = 0;
      re2::StringPiece groups[2];
      // groups point into text, so their offsets come from subtracting its start. A match is never
      // empty, so at moves forward each time round.
      while (at <= text.size() && finder.Match(text, at, text.size(), RE2::UNANCHORED, groups, 2)) {
        size_t start = size_t(groups[0].data() - text.data()), end = start + groups[0].size();
        result.append(text, at, start - at);
        auto copy = carryOne(std::string(groups[1]));
        result += copy ? *copy : std::string(groups[0]);
        at = end;
      }
      result.append(text, std::min(at, text.size()), std::string::npos);
      return result;
    };
    std::string p = replaceAll(out.prompt);
    std::vector<std::string> imgs;
    for (const auto& i : out.images) imgs.push_back(replaceAll(i));
    // Checked only after the prompt and all images were scanned, so the error covers each copy
    // that failed. An upload that cannot be read is no error; its path just stays as it was.
    if (auto e = base::Join(errs)) return Fail(e);
    // The next source searches the text as already rewritten by this one.
    out.prompt = std::move(p);
    out.images = std::move(imgs);
  }
  return out;
}

Status Sweep(const Ctx& ctx, const std::string& root, base::SysTime now, const TrackedFunc& tracked,
             const std::string& seen) {
  auto dir = openFolder(root, false);
  // A folder that cannot be opened, whether missing or a link, counts as nothing to sweep.
  if (!dir) return {};
  auto old = expired(dir->get(), now);
  if (!old.empty() && tracked) {
    // Asked only when something is old enough. If the answer fails, the sweep stops before
    // removing anything, as a tracked folder could not be told from the others.
    auto files = tracked(ctx, root, std::string(Folder));
    if (!files) return Fail(files.error());
    // A folder git tracks a file in is the user's to keep.
    std::erase_if(old, [&](const std::string& n) {
      for (const auto& f : *files) {
        std::string_view rest = f;
        if (!rest.starts_with(Folder) || rest.size() <= Folder.size() + 1) continue;
        rest.remove_prefix(Folder.size() + 1);
        // The first element after the attachments folder is the upload folder. Case is ignored, as
        // git may list the name in another case than the disk shows.
        if (base::EqualFold(rest.substr(0, rest.find('/')), n)) return true;
      }
      return false;
    });
  }
  return removeDue(dir->get(), old, now, seen);
}

Status SweepFolder(const std::string& folder, base::SysTime now, const std::string& seen) {
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A missing folder is a finished sweep; any other failure to open it, a link included, is
    // reported.
    if (errno == ENOENT) return {};
    return Fail(base::PathErr("open", folder, errno));
  }
  auto r = removeDue(dir.get(), expired(dir.get(), now), now, seen);
  if (!r) return r;
  if (namesIn(dir.get()).empty() && ::rmdir(folder.c_str()) != 0 && errno != ENOENT)
    return Fail(base::PathErr("remove", folder, errno));
  return {};
}

}  // namespace qm::attach
