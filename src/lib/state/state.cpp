/*
 * Manages the host's folder: the lock that admits one host, the host.json record with its address
 * and token, the proof of knowing that token, and the removal of stale temporary files. LockHost
 * comes first, WriteHost then publishes the record, and Release withdraws it. ValidProof
 * recomputes what ProofHandler answers, so both sides need the same token.
 */
#include "lib/state/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <filesystem>

#include "lib/store/store.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/base/dir.hpp"
#include "lib/base/text.hpp"

namespace qm::state {

namespace {

// 20 printable characters and a zero byte; every client mixes in the same.
constexpr unsigned char ProofLabel[21] = {'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', '-', 'h',
                                           'o', 's', 't', '-', 'p', 'r', 'o', 'o', 'f', '\0'};

constexpr size_t MaxHostRecord = 64 * 1024;

std::string hostFile(const std::string& dir) { return dir + "/host.json"; }

// True for ".tmp" followed by at least one digit at the end: "host.json.tmp12" matches,
// "host.json.tmp" does not.
bool isTempName(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  if (i == name.size()) return false;
  return name.substr(0, i).ends_with(".tmp");
}

bool oldEnough(const struct stat& st, const struct timespec& cutoff) {
  if (st.st_mtim.tv_sec != cutoff.tv_sec) return st.st_mtim.tv_sec < cutoff.tv_sec;
  return st.st_mtim.tv_nsec < cutoff.tv_nsec;
}

int sweepFiles(const std::string& dir, const struct timespec& cutoff, bool top);

// Returns how many entries it removed. Links are skipped, and subfolders are entered only from the
// top, so the sweep reaches one level down. Whatever cannot be examined or removed counts as 0.
int sweepEntry(const std::string& dir, const std::string& name, const struct timespec& cutoff, bool top) {
  std::string p = dir + "/" + name;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) {
    if (!top) return 0;
    // Removed whole and counted as one; the age is that of the folder itself, not of the files in
    // it.
    if (name.starts_with("identity.tmp-")) {
      if (!oldEnough(st, cutoff)) return 0;
      std::error_code ec;
      std::filesystem::remove_all(p, ec);  // never follows links inside
      return ec ? 0 : 1;
    }
    return sweepFiles(p, cutoff, false);
  }
  if (S_ISREG(st.st_mode) && isTempName(name) && oldEnough(st, cutoff)) return ::unlink(p.c_str()) == 0 ? 1 : 0;
  return 0;
}

int sweepFiles(const std::string& dir, const struct timespec& cutoff, bool top) {
  int n = 0;
  for (const auto& name : base::Names(dir)) n += sweepEntry(dir, name, cutoff, top);
  return n;
}

}  // namespace

Result<std::string> Dir() {
  store::SetFolderName(std::string(FolderName));
  return store::Dir();
}

const Error& ErrAlreadyRunning() {
  static const Error e = base::New("Quillmere is already running for this user");
  return e;
}

HostLock& HostLock::operator=(HostLock&& o) noexcept {
  // Without this check, assigning a lock to itself would release it. Release must run before dir_
  // is replaced, since it deletes the record in the old folder.
  if (this != &o) {
    Release();
    dir_ = std::move(o.dir_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void HostLock::Release() {
  // Without the lock, the record may belong to another host and is left alone. With it, the record
  // goes before the lock does; the other way round, a host starting in between could lose the
  // record it had just written.
  if (!lock_.Held()) return;
  (void)::unlink(hostFile(dir_).c_str());
  lock_.Release();
}

// Tries once without waiting, so a timeout means another host holds the lock. A record left by a
// host that died is deleted only once the lock is held, when no running host can own it.
Result<HostLock> LockHost(const std::string& dir) {
  auto lock = store::LockWait(dir + "/host.lock", std::chrono::nanoseconds(0));
  if (!lock) {
    if (lock.error() == store::ErrTimedOut()) return Fail(ErrAlreadyRunning());
    return Fail(lock.error());
  }
  (void)::unlink(hostFile(dir).c_str());
  return HostLock(dir, std::move(*lock));
}

Status WriteHost(const std::string& dir, std::string_view addr, int64_t port, std::string_view token, int64_t pid) {
  HostInfo h{std::string(addr), port, std::string(token), pid};
  return store::writeAtomic(hostFile(dir), json::Encode(h));
}

Result<HostInfo> ReadHost(const std::string& dir) {
  std::string p = hostFile(dir);
  auto bytes = statefile::ReadFile(p, MaxHostRecord);
  if (!bytes) return Fail(bytes.error());
  // An empty result without an error means there is no file; callers get the same error as from a
  // failed open.
  if (!*bytes) return Fail(base::PathErr("open", p, ENOENT));
  HostInfo h;
  if (Error e = json::DecodeInto(**bytes, h)) return Fail(e);
  return h;
}

std::string Proof(std::string_view token, std::string_view challenge) {
  // The explicit size keeps the label's closing zero byte in the message, which a plain C string
  // would lose.
  std::string msg(reinterpret_cast<const char*>(ProofLabel), sizeof ProofLabel);
  msg.append(challenge);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), int(token.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &len);
  return base::Hex(mac, len);
}

bool ValidProof(std::string_view token, std::string_view challenge, std::string_view proof) {
  std::string want = Proof(token, challenge);
  // CRYPTO_memcmp takes one length for both sides, so they must be equal first. Its running time
  // does not tell how many leading characters matched.
  if (want.size() != proof.size()) return false;
  return CRYPTO_memcmp(want.data(), proof.data(), want.size()) == 0;
}

ProofFunc ProofHandler(std::string token) {
  return [token = std::move(token)](std::string_view method, std::string_view challenge) {
    HTTPAnswer a;
    // Lengths of 16 and 128 are both still accepted.
    if (method != "GET" || challenge.size() < 16 || challenge.size() > 128) {
      a.status = 400;
      a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
      a.body = "a challenge is needed\n";
      return a;
    }
    a.status = 204;
    a.headers = {{"X-Quillmere-Proof", Proof(token, challenge)}, {"Cache-Control", "no-store"}};
    return a;
  };
}

int SweepTemps(const std::string& dir, std::chrono::nanoseconds age) {
  auto cutoffTime = std::chrono::system_clock::now() - age;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoffTime.time_since_epoch()).count();
  struct timespec cutoff {};
  cutoff.tv_sec = time_t(ns / 1000000000);
  cutoff.tv_nsec = long(ns % 1000000000);
  // Before the epoch the remainder is negative: -1 ns gives 0 s and -1 ns, which becomes -1 s and
  // 999999999 ns, the form oldEnough compares.
  if (cutoff.tv_nsec < 0) {
    cutoff.tv_nsec += 1000000000;
    --cutoff.tv_sec;
  }
  return sweepFiles(dir, cutoff, true);
}

// Creates and removes a real file, which also catches what mode bits do not show, such as a
// read-only mount.
Status Folder::Writable() const {
  auto tmp = store::CreateTemp(Dir + "/", ".writable-");
  if (!tmp) return Fail(tmp.error());
  if (::close(tmp->fd) != 0) {
    // Saved at once, because the unlink may overwrite errno.
    int e = errno;
    (void)::unlink(tmp->path.c_str());
    return Fail(base::PathErr("close", tmp->path, e));
  }
  // A nonzero result from Fault takes the place of the unlink and is reported as its error.
  int e = store::Fault(store::Op::Remove, tmp->path);
  if (!e && ::unlink(tmp->path.c_str()) != 0) e = errno;
  if (e) return Fail(base::PathErr("remove", tmp->path, e));
  return {};
}

Result<bool> Folder::Private() const { return store::Private(Dir); }

Result<uint64_t> Folder::Free() const { return store::Free(Dir); }

Result<std::vector<std::string>> Folder::SetAside() const { return statefile::Damaged(Dir); }

}  // namespace qm::state
