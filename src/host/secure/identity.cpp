/*
 * Creates the host's two secret seeds, keeps them in a folder of the data directory and derives
 * the keys and certificate from them again at each load. Loading opens the folder once, reads both
 * seeds through that descriptor and builds the identity in memory. EnsureHostIdentity loads first
 * and creates only when the folder does not exist: it writes and syncs the seeds in a temporary
 * folder, renames that into place and loads the result. The folder thus appears with both seeds or
 * not at all, and one that is there but damaged is reported, not replaced.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <filesystem>

#include "host/secure/identity.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/path.hpp"
#include "lib/pqc/pqc.hpp"
#include "lib/store/store.hpp"

namespace qm::secure {
namespace {

inline constexpr std::string_view IdentityFolder = "identity";
inline constexpr std::string_view MLDSASeedFile = "mldsa.seed";
inline constexpr std::string_view Ed25519SeedFile = "ed25519.seed";
inline constexpr std::string_view TempPrefix = "identity.tmp-";
inline constexpr std::string_view CommonName = "quillmere";

// The cause is not wrapped: a seed missing from an existing folder must not
// read as "does not exist", which would have a new identity made.
Error ReadError(std::string_view name, const Error& e) {
  return base::New("secure: host key " + std::string(name) + ": " + e.Text());
}

// One seed from the identity folder, not followed when it is a link, read into
// wiped memory with a cap one byte over the size it must have.
Result<pqc::Secret> ReadSeed(int dir, const std::string& dirPath, std::string_view name) {
  std::string path = dirPath + "/" + std::string(name);
  auto readError = [&](const Error& e) { return ReadError(name, e); };
  // Opened relative to the folder's descriptor, so both seeds come from the same folder even if
  // its path changes meanwhile. O_NONBLOCK keeps a FIFO under this name from blocking the open;
  // the file type check then turns it down.
  base::Fd fd(::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(readError(base::PathErr("open", path, errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(readError(base::PathErr("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Fail(readError(base::PathErr("read", path, base::New("not a regular file"))));
  auto damaged = [&](long long size) {
    return base::New("secure: host key " + std::string(name) + " is damaged: " + std::to_string(size) + " bytes");
  };
  if (st.st_size != off_t(SeedBytes)) return Fail(damaged(st.st_size));
  // The spare byte shows a file that grew after fstat: got then ends at SeedBytes + 1 and counts
  // as damaged. One that shrank ends the loop early with too few.
  pqc::Secret seed(SeedBytes + 1);
  size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::read(fd.get(), seed.data() + got, seed.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(readError(base::PathErr("read", path, errno)));
    if (n == 0) break;
    got += size_t(n);
  }
  if (got != SeedBytes) return Fail(damaged((long long)got));
  return pqc::Secret(seed.View().substr(0, SeedBytes));
}

// A file's own fsync does not cover its name in the folder; syncing the folder makes created and
// renamed entries last through a crash.
Status SyncFolder(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(base::PathErr("open", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(base::PathErr("sync", path, errno));
  return {};
}

}  // namespace

pqc::Secret NewSeed() { return pqc::Random(SeedBytes); }

// Touches no files. The certificate is made from the ML-DSA key alone, so the Ed25519 key is not
// in it. A null signer, or one whose public key is not 32 bytes, is an error.
Result<Identity> NewIdentity(std::string_view mldsaSeed, std::shared_ptr<const Signer> signer) {
  auto key = pqc::MLDSAFromSeed(mldsaSeed);
  if (!key) return Fail(base::Wrap("secure: ML-DSA key: " + key.error().Text(), {key.error()}));
  if (!signer || signer->Public().size() != Ed25519Bytes)
    return Fail(base::New("secure: an Ed25519 public key is 32 bytes"));
  auto der = pqc::SelfSigned(*key, CommonName);
  if (!der) return Fail(base::Wrap("secure: certificate: " + der.error().Text(), {der.error()}));
  Identity id;
  // The public halves are copied out first, because the key and the signer are moved from just
  // below.
  id.public_ = PublicKeys{key->pub, signer->Public()};
  id.der_ = std::move(*der);
  id.certKey_ = std::move(*key);
  id.signer_ = std::move(signer);
  return id;
}

Result<Identity> LoadHostIdentity(const std::string& dataDir) {
  std::string dir = dataDir + "/" + std::string(IdentityFolder);
  struct stat st{};
  // This error stays a PathError with its errno: an ENOENT from here is what tells
  // EnsureHostIdentity that there is no identity yet. Failures to open the folder or read a seed
  // go through ReadError, which keeps only their text.
  if (::lstat(dir.c_str(), &st) != 0) return Fail(base::PathErr("lstat", dir, errno));
  // Not followed: a link in its place fails as a read of the first seed.
  base::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return Fail(ReadError(MLDSASeedFile, base::PathErr("open", dir, errno)));
  auto mldsa = ReadSeed(dfd.get(), dir, MLDSASeedFile);
  if (!mldsa) return Fail(mldsa.error());
  auto ed = ReadSeed(dfd.get(), dir, Ed25519SeedFile);
  if (!ed) return Fail(ed.error());
  auto signer = NewSigner(ed->View());
  if (!signer) return Fail(signer.error());
  return NewIdentity(mldsa->View(), std::move(*signer));
}

Result<Identity> EnsureHostIdentity(const std::string& dataDir) {
  auto loaded = LoadHostIdentity(dataDir);
  // Goes on to create only for a PathError with ENOENT. With a permission error, say, or a missing
  // seed in an existing folder, the caller gets the error and the stored keys stay as they are.
  if (loaded || !base::HasErrno(loaded.error(), ENOENT) || !base::As<base::PathError>(loaded.error()))
    return loaded;
  if (auto st = base::MkdirAll(dataDir, 0700); !st) return Fail(st.error());

  // Made inside the data directory, so that the rename below stays within one file system and is a
  // single step.
  std::string tmpl = dataDir + "/" + std::string(TempPrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(base::PathErr("mkdirtemp", dataDir + "/" + std::string(TempPrefix) + "*", errno));
  const std::string tmp = tmpl;
  // Runs on every way out. After a successful rename the path is gone and there is nothing to
  // remove; the error code overload keeps a failed removal from throwing.
  base::Defer cleanup([&] {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
  });
  if (::chmod(tmp.c_str(), 0700) != 0) {
    Error e = base::PathErr("chmod", tmp, errno);
    return Fail(base::Wrap("secure: protecting the machine's keys: " + e.Text(), {e}));
  }
  for (std::string_view name : {MLDSASeedFile, Ed25519SeedFile}) {
    pqc::Secret seed = NewSeed();
    if (auto st = detail::writeSynced(tmp + "/" + std::string(name), seed.View()); !st) return Fail(st.error());
  }
  // Comes before the rename: otherwise a crash could leave an identity folder whose seeds are
  // missing, which would then fail every load.
  if (auto st = SyncFolder(tmp); !st) return Fail(st.error());

  std::string dst = dataDir + "/" + std::string(IdentityFolder);
  // Never over another process's identity: the first rename wins.
  int re = store::Fault(store::Op::Rename, dst);
  // A plain rename would replace an empty folder at the target; with this flag anything there
  // gives EEXIST. An injected fault skips the rename and is handled as its errno.
  if (!re && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) re = errno;
  if (re) {
    Error cause = base::Errno(re);
    Error e = base::Wrap("rename " + tmp + " " + dst + ": " + cause.Text(), {cause});
    // Losing the race is not a failure: the identity the other process put there is returned. The
    // rename's error is reported only when that cannot be loaded either.
    if (auto again = LoadHostIdentity(dataDir)) return again;
    return Fail(e);
  }
  // The identity is in place and visible either way; a failed flush of the
  // folder must not make the caller think otherwise.
  (void)SyncFolder(dataDir);
  return LoadHostIdentity(dataDir);
}

namespace detail {

// Creates a new file for the owner only and fails if the name exists. It leaves a partly written
// file behind on failure, so the caller must remove it.
Status writeSynced(const std::string& path, std::string_view bytes) {
  if (int e = store::Fault(store::Op::Create, path)) return Fail(base::PathErr("open", path, e));
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(base::PathErr("open", path, errno));
  Error werr;
  int e = store::Fault(store::Op::Write, path);
  // A write may take only part of the bytes, so it goes on from done; an interrupted call is
  // repeated.
  for (size_t done = 0; !e && done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    else done += size_t(n);
  }
  if (e) werr = base::PathErr("write", path, e);
  if (!werr) {
    e = store::Fault(store::Op::Sync, path);
    if (!e && ::fsync(fd.get()) != 0) e = errno;
    if (e) werr = base::PathErr("sync", path, e);
  }
  Error cerr;
  e = store::Fault(store::Op::Close, path);
  // Closed by hand to see close's own error. The descriptor is closed even when a fault was
  // injected, and the fault's errno then wins.
  if (int closed = fd.Close(); closed && !e) e = closed;
  if (e) cerr = base::PathErr("close", path, e);
  if (Error joined = base::Join({werr, cerr})) return Fail(joined);
  return {};
}

}  // namespace detail
}  // namespace qm::secure
