/*
 * Fetches the archive of a release for this platform, checks it, unpacks it and leaves it ready in
 * the "staging" folder, with pending.json as its record. The work is done in a randomly named
 * folder beside "staging" and moved into place by renaming, so a failed download leaves the update
 * staged before as it was. Stage() tries the given site and then the release's mirror, Load()
 * returns the record only while its program exists, and Discard() removes both. stagingLock covers
 * only the swap and the record, not the download.
 */
#include "lib/selfupdate/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "lib/base/fd.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/sync.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"
#include "lib/store/store.hpp"

namespace qm::selfupdate {

namespace fs = std::filesystem;

namespace {

// A work folder changed more recently than this may belong to a staging that is still running, so
// sweepWork() leaves it alone.
constexpr auto WorkAge = std::chrono::minutes(61);
// Stage() recognises this failure by its text, so the error must be made from this constant and
// not be wrapped on the way.
constexpr std::string_view NoBuild = "this release has no build for this platform";

// No two stagings swap "staging" and write "pending.json" at once.
base::Mutex stagingLock;

// Reads errno when called, so it must come straight after the failed call, before cleanup can
// overwrite it.
Error sysErr(std::string op, const std::string& path) { return base::PathErr(std::move(op), path, errno); }

// Adds the fraction of a second without its trailing zeros: 250000000 ns gives ".25Z", and a whole
// second gets no fraction.
std::string stampUTC(std::chrono::system_clock::time_point t) {
  std::string whole = base::FormatRFC3339UTC(t);  // ends in "Z"
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  // Times before 1970 leave a negative remainder. They are given in whole seconds.
  if (ns < 0) return whole;
  // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000" and then ".005".
  std::string frac = base::Sprintf("%09d", int64_t(ns));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole.substr(0, whole.size() - 1) + "." + frac + "Z";
}

// Creates or truncates path with mode, copies the member, and sets the mode
// again so that the file-creation mask cannot narrow it.
Error writeFile(const std::string& path, unsigned mode, const std::function<Error(int)>& copyTo) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return sysErr("open", path);
  Error e = copyTo(fd);
  // close can report a write that failed late, so it counts as an error, but it does not replace
  // an earlier one.
  if (::close(fd) != 0 && !e) e = sysErr("close", path);
  if (!e && ::chmod(path.c_str(), mode) != 0) e = sysErr("chmod", path);
  // A file that was only partly written must not stay behind looking complete.
  if (e) ::unlink(path.c_str());
  return e;
}

Error mkdirs(const std::string& path) {
  if (auto s = base::MkdirAll(path, 0755); !s) return s.error();
  return {};
}

// "x.app/Contents/rest" → the bundle's name and the path under Contents.
struct InContents {
  // belongs means that the member lies in the Contents folder of a top-level bundle. skip marks
  // one that belongs there but whose remaining path must not be unpacked.
  bool belongs = false, skip = false;
  std::string bundle, rel;
};
// Splits at the first two slashes only: "Q.app/Contents/MacOS/q" gives "Q.app", "Contents" and
// "MacOS/q". A bundle inside another folder, as in "a/Q.app/Contents/q", does not belong.
InContents inContents(std::string_view name) {
  // Folder members end in a slash. Without this, "Q.app/Contents/" would give an empty third part.
  if (name.ends_with('/')) name.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(name.substr(0, slash));
    name.remove_prefix(slash + 1);
  }
  parts.push_back(name);
  InContents out;
  if (parts.size() < 2 || !parts[0].ends_with(".app") || parts[1] != "Contents") return out;
  out.belongs = true;
  out.bundle = std::string(parts[0]);
  if (parts.size() == 3) {
    // A rest that does not stay below Contents is dropped by the caller without failing the
    // archive.
    if (!base::IsLocal(parts[2])) out.skip = true;
    out.rel = std::string(parts[2]);
  }
  return out;
}

Error unpackContents(const std::string& archive, const std::string& dest) {
  std::string seen;
  bool any = false;
  Error e = eachMember(archive, [&](const Member& m, const std::function<Error(int)>& copyTo) -> Error {
    InContents c = inContents(m.name);
    if (!c.belongs || c.skip) return {};
    // The first bundle met is the one unpacked. Members of a second bundle are passed over, so two
    // are never mixed in dest.
    if (seen.empty()) seen = c.bundle;
    if (c.bundle != seen) return {};
    any = true;
    std::string path = c.rel.empty() ? dest : base::Join({dest, c.rel});
    if (m.folder) return mkdirs(path);
    // An archive may list a file before its folder or never list the folder, so the parents are
    // made here.
    if (auto e = mkdirs(base::Dir(path))) return e;
    // A member that records no permission bits gets 644.
    return writeFile(path, m.perm ? m.perm : 0644, copyTo);
  });
  if (e) return e;
  // This error type matters: unpackRelease() takes it as the sign to look for a loose program
  // instead.
  if (!any) return notInArchive("an app bundle");
  return {};
}

// Takes the first file whose last path part equals name, whatever folder it is in, and makes it
// executable regardless of the recorded mode.
Error unpack(const std::string& archive, const std::string& dest, std::string_view name) {
  bool found = false;
  Error e = eachMember(archive, [&](const Member& m, const std::function<Error(int)>& copyTo) -> Error {
    // Later members are still walked after the match, so damage further on in the archive is
    // reported.
    if (found || m.folder) return {};
    std::string_view n = m.name;
    if (n.ends_with('/')) n.remove_suffix(1);
    // For "a/b/q" the part after the last slash is "q". Without a slash the whole name is
    // compared.
    if (n.substr(n.rfind('/') == std::string_view::npos ? 0 : n.rfind('/') + 1) != name) return {};
    found = true;
    return writeFile(dest, 0755, copyTo);
  });
  if (e) return e;
  if (!found) return notInArchive(std::string(name));
  return {};
}

// The permission bits each zip member records (Unix-made members only), read
// from the central directory: the library reports a member without any as 664,
// where it must get 644.
std::map<std::string, unsigned> zipModes(const std::string& path) {
  std::map<std::string, unsigned> out;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // 22 bytes is the size of the record that ends every zip, so a shorter file cannot be one.
  // Trouble of this kind gives an empty map, and eachMember() then keeps the library's modes.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < 22) return out;
  auto readAt = [&](uint64_t off, size_t n) {
    std::string b(n, '\0');
    ssize_t got = ::pread(fd.get(), b.data(), n, off_t(off));
    // After a short read the string holds only the bytes obtained, so the checks below go by its
    // size and not by what was asked for.
    b.resize(got > 0 ? size_t(got) : 0);
    return b;
  };
  // Zip numbers are little-endian: bytes 34 12 give 0x1234. Callers must make sure that the bytes
  // exist.
  auto u16 = [](const std::string& b, size_t i) { return unsigned(uint8_t(b[i])) | unsigned(uint8_t(b[i + 1])) << 8; };
  auto u32 = [&](const std::string& b, size_t i) { return uint32_t(u16(b, i)) | uint32_t(u16(b, i + 2)) << 16; };
  // The end record may be followed by a comment of up to 65535 bytes, so it lies somewhere in this
  // tail.
  uint64_t tailLen = std::min<uint64_t>(uint64_t(st.st_size), 22 + 65535);
  std::string tail = readAt(uint64_t(st.st_size) - tailLen, tailLen);
  size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return out;
  uint32_t cdSize = u32(tail, eocd + 12), cdOff = u32(tail, eocd + 16);
  constexpr uint32_t DirCap = 64u << 20;
  // The sum is made in 64 bits so that two large 32-bit values cannot wrap around and pass. The
  // cap bounds the memory taken on the word of the file.
  if (cdSize > DirCap || uint64_t(cdOff) + cdSize > uint64_t(st.st_size)) return out;
  std::string cd = readAt(cdOff, cdSize);
  // 46 bytes is the fixed part of an entry; its name, extra field and comment follow. A cut or
  // foreign entry ends the walk, and what was read so far is kept.
  for (size_t i = 0; i + 46 <= cd.size() && cd.compare(i, 4, "PK\x01\x02") == 0;) {
    unsigned madeBy = u16(cd, i + 4) >> 8;
    size_t nameLen = u16(cd, i + 28), extraLen = u16(cd, i + 30), commentLen = u16(cd, i + 32);
    uint32_t attrs = u32(cd, i + 38);
    if (i + 46 + nameLen > cd.size()) break;
    // Maker 3 is Unix, whose file mode sits in the upper 16 bits: 0100755 there gives 0755. A
    // recorded 0 is stored as well, and writeFile() then gets 0644.
    if (madeBy == 3) out[cd.substr(i + 46, nameLen)] = (attrs >> 16) & 0777;
    i += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// stat follows links, so a link to a missing target counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Does one complete attempt from one source. The expected sum is fetched before the archive, so a
// release that cannot be checked is never downloaded.
Result<Pending> stage(const Ctx& ctx, const Release& r, const std::string& dir, const Site& site) {
  auto archive = r.assetFor(StageOS, StageArch);
  if (!archive) return Fail(base::New(std::string(NoBuild)));
  const Asset* sums = nullptr;
  for (const auto& a : r.Assets)
    if (a.Name == "checksums.txt") sums = &a;
  if (!sums) return Fail(base::New("release has no checksums.txt to check the download against"));
  auto digest = fetchSum(ctx, r, sums->URL, archive->name, site);
  if (!digest) return Fail(digest.error());
  if (auto e = mkdirs(dir)) return Fail(e);
  sweepWork(dir);
  // The work folder lies in dir beside "staging", so the later rename stays within one directory.
  // The random part keeps parallel stagings apart.
  std::string work = base::Join({dir, "staging.new-" + id::New(8)});
  if (::mkdir(work.c_str(), 0755) != 0) return Fail(sysErr("mkdir", work));
  // Clears the work folder on every way out. After a successful swap the folder has been renamed,
  // so nothing is left at this path to remove.
  struct Gone {
    std::string path;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } gone{work};
  std::string file = base::Join({work, archive->name});
  if (auto e = download(ctx, archive->url, file, *digest, archive->size, site.stall)) return Fail(e);
  auto got = unpackRelease(file, work);
  if (!got) return Fail(got.error());
  ::unlink(file.c_str());

  // Taken only now, so that a slow download does not hold up another staging.
  base::Lock l(stagingLock);
  std::string staging = base::Join({dir, "staging"});
  if (auto e = swapStaging(dir, work, staging)) return Fail(e);
  // The paths name the final "staging" folder, not the work folder that the files were unpacked
  // in.
  Pending p{.version = r.Version, .binary = base::Join({staging, got->program}), .notes = r.Notes, .url = r.URL,
            .staged = stampUTC(std::chrono::system_clock::now()), .companion = {}, .bundle = {}};
  if (!got->companion.empty()) p.companion = base::Join({staging, got->companion});
  if (!got->bundle.empty()) p.bundle = base::Join({staging, got->bundle});
  if (auto e = save(dir, p)) {
    // The previous update has already been replaced, so an old record would describe files that
    // are gone. Both are removed.
    Discard(dir);
    return Fail(e);
  }
  return p;
}

}  // namespace

// Hashes the pieces while writing them. A size of 0 or less sets no limit, and digest is compared
// as text, so it must be in the form that base::Hex gives.
Error download(const Ctx& ctx, std::string_view address, const std::string& path, std::string_view digest, int64_t size,
               std::chrono::nanoseconds stall) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return sysErr("open", path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  uint64_t got = 0;
  bool over = false;
  Error writeErr;
  Error e = get(
      ctx, address,
      [&](std::string_view piece) {
        // Checked before the piece is written: with a size of 42 and 40 bytes received, a piece of
        // 3 stops the transfer and the file never exceeds 42.
        if (size > 0 && got + piece.size() > uint64_t(size)) {
          over = true;
          return false;
        }
        got += piece.size();
        EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
        for (size_t off = 0; off < piece.size();) {
          ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            writeErr = sysErr("write", path);
            return false;
          }
          // write may take only part of a piece, so the loop goes on from where it stopped.
          off += size_t(n);
        }
        return true;
      },
      stall);
  // The transfer's own error comes first, then a failed write, then close. Size and checksum are
  // judged only when none of these occurred.
  if (!e) e = writeErr;
  if (::close(fd) != 0 && !e) e = sysErr("close", path);
  if (!e && over) e = mismatchError(base::Sprintf("download is larger than the %d bytes published for it", size));
  if (!e) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &len);
    std::string have = base::Hex(md, len);
    if (have != digest)
      e = mismatchError("download does not match its published checksum (got " + have.substr(0, 12) + ", want " +
                        std::string(digest.substr(0, 12)) + ")");
  }
  // Whatever went wrong, no unchecked file stays at path.
  if (e) ::unlink(path.c_str());
  return e;
}

// Calls fn for each file and folder in archive order, and stops at its first error. copyTo reads
// from the archive's current position, so it works only during that call; fn may leave it unused
// to pass a member over.
Error eachMember(const std::string& archive, const MemberFn& fn) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  // The format is chosen by the file name alone: ".zip" or else a tar, gzipped or not.
  if (archive.ends_with(".zip")) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  auto failed = [&] {
    const char* why = archive_error_string(a.get());
    return base::New(archive + ": " + (why ? why : "not a readable archive"));
  };
  std::map<std::string, unsigned> zipPerm;
  if (archive.ends_with(".zip")) zipPerm = zipModes(archive);
  if (archive_read_open_filename(a.get(), archive.c_str(), 64 * 1024) != ARCHIVE_OK) return failed();
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    // A warning still delivers a usable entry, so only worse results end the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failed();
    auto type = archive_entry_filetype(entry);
    // Links of every kind are passed over, hard links included (tar marks them as files).
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry)) continue;
    const char* name = archive_entry_pathname(entry);
    Member m{name ? name : "", type == AE_IFDIR, unsigned(archive_entry_perm(entry)) & 0777};
    // The modes from the zip's own directory win over the library's, including a recorded 0.
    if (auto it = zipPerm.find(m.name); it != zipPerm.end()) m.perm = it->second;
    auto copyTo = [&](int fd) -> Error {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(a.get(), &buf, &len, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failed();
        // Blocks carry their own offset, because a sparse file leaves out its gaps. Writing them
        // one after another would shift the data.
        if (::lseek(fd, offset, SEEK_SET) < 0) return base::Errno(errno);
        for (size_t off = 0; off < len;) {
          ssize_t n = ::write(fd, static_cast<const char*>(buf) + off, len - off);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return base::Errno(errno);
          off += size_t(n);
        }
      }
    };
    if (auto e = fn(m, copyTo)) return e;
  }
}

// A release comes either as an app bundle or as loose programs. The bundle is tried first, and the
// returned paths are relative to work, so stage() can prefix the final folder.
Result<Unpacked> unpackRelease(const std::string& archive, const std::string& work) {
  Error e = unpackContents(archive, base::Join({work, "Contents"}));
  if (!e) {
    Unpacked u{.program = "Contents/MacOS/" + std::string(programName), .companion = {}, .bundle = "Contents"};
    // A bundle without the program is an error at once. There is no second try for a loose one.
    if (!exists(base::Join({work, u.program}))) return Fail(notInArchive(std::string(programName)));
    std::string companion = "Contents/MacOS/" + std::string(companionName);
    if (!companionName.empty() && exists(base::Join({work, companion}))) u.companion = companion;
    return u;
  }
  // Only the absence of a bundle leads on to the loose layout. A damaged archive or a failed write
  // is returned.
  if (!base::As<NotInArchive>(e)) return Fail(e);
  if (auto e = unpack(archive, base::Join({work, std::string(programName)}), programName)) return Fail(e);
  Unpacked u{.program = std::string(programName), .companion = {}, .bundle = {}};
  if (!companionName.empty()) {
    Error c = unpack(archive, base::Join({work, std::string(companionName)}), companionName);
    if (!c) u.companion = std::string(companionName);
    else if (!base::As<NotInArchive>(c)) return Fail(c);
  }
  return u;
}

// A rename cannot replace a folder that has content, so the old one is first moved aside and then
// brought back if the new one cannot take its place. The caller holds stagingLock, as two swaps at
// once would disturb each other.
Error swapStaging(const std::string& dir, const std::string& work, const std::string& staging) {
  if (!exists(staging)) return ::rename(work.c_str(), staging.c_str()) == 0 ? Error() : sysErr("rename", work);
  std::string old = base::Join({dir, "staging.old-" + id::New(8)});
  std::error_code ec;
  if (::mkdir(old.c_str(), 0755) != 0) return base::Wrap("move the update staged before aside: " + sysErr("mkdir", old).Text(), {sysErr("mkdir", old)});
  std::string aside = base::Join({old, "staging"});
  // Nothing has moved yet if this fails, so only the empty folder made for the old update is
  // removed.
  if (::rename(staging.c_str(), aside.c_str()) != 0) {
    Error e = sysErr("rename", staging);
    fs::remove_all(old, ec);
    return base::Wrap("move the update staged before aside: " + e.Text(), {e});
  }
  if (::rename(work.c_str(), staging.c_str()) == 0) {
    fs::remove_all(old, ec);
    return {};
  }
  Error e = sysErr("rename", work);
  // If the way back fails too, the folder with the previous update is kept instead of removed, and
  // the message names both failures.
  if (::rename(aside.c_str(), staging.c_str()) != 0) {
    Error back = sysErr("rename", aside);
    return base::Wrap("put the download in place: " + e.Text() + "; the update staged before could not be put back either: " +
                          back.Text(),
                      {e});
  }
  fs::remove_all(old, ec);
  return base::Wrap("put the download in place: " + e.Text(), {e});
}

// Removes what interrupted stagings left behind. Errors are ignored, since a folder that stays can
// go in a later sweep.
void sweepWork(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("staging.new") && !name.starts_with("staging.old-")) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link that points to a folder is not taken for a work
    // folder.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With the limit of 61 minutes, a folder changed 60 minutes ago stays and one changed 62
    // minutes ago goes.
    if (now - mtime <= WorkAge) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

Error save(const std::string& dir, const Pending& p) {
  std::string path = base::Join({dir, "pending.json"});
  std::string text = json::EncodeIndent(p);
  if (auto s = store::writeAtomic(path, text); !s) return s.error();
  // An error here is returned although the record is already written; stage() then discards both
  // record and files.
  if (::chmod(path.c_str(), 0600) != 0) return sysErr("chmod", path);
  return {};
}

// A missing, unreadable or incomplete record, or one whose program is gone, gives no update
// instead of an error.
std::optional<Pending> Load(const std::string& dir) {
  auto bytes = store::ReadCapped(base::Join({dir, "pending.json"}), 1 << 20);
  // The first test is for a failed read, the second for a read that gave no content.
  if (!bytes || !*bytes) return std::nullopt;
  auto p = json::Decode<Pending>(**bytes);
  if (!p || p->version.empty() || p->binary.empty() || !exists(p->binary)) return std::nullopt;
  return *p;
}

// The record goes first. If the work is cut short, files without a record remain, and not a record
// of files that are gone.
void Discard(const std::string& dir) {
  ::unlink(base::Join({dir, "pending.json"}).c_str());
  std::error_code ec;
  fs::remove_all(base::Join({dir, "staging"}), ec);
}

Result<Pending> Stage(const Ctx& ctx, const Release& r, const std::string& dir, const Site& site) {
  auto p = stage(ctx, r, dir, site);
  // The mirror is tried only where it could help: not after a cancelled context, and not when the
  // release has no build for this platform.
  if (p || !r.mirror || ctx.Done() || p.error().Text() == NoBuild) return p;
  fellBack("could not download " + r.Version + " from " + site.host(), p.error());
  // The mirror's result is final, so its error is the one the caller sees; the first one has gone
  // to fellBack().
  return stage(ctx, *r.mirror, dir, site);
}

}  // namespace qm::selfupdate
