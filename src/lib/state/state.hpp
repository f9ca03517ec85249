// The contract between a running host and everything that looks for it: the
// single-instance lock "host.lock", the record "host.json" (where the host
// listens and with which token), and the host proof, by which a client that read
// the record checks, without sending the token, that the program at that address
// knows it. Also the start-up sweep of temporary files and the doctor's view of
// the data folder.
//
// Threads: everything here may run on any thread; Proof and the handler keep no
// state beyond the token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/record.hpp"
#include "lib/store/store.hpp"

namespace qm::state {

// The data folder's name inside the per-user configuration folder.
inline constexpr std::string_view FolderName = "quillmere-ide";

// The data folder (store::Dir under FolderName).
Result<std::string> Dir();

// The contents of "host.json".
struct HostInfo {
  std::string Addr;
  int64_t Port = 0;
  std::string Token;
  int64_t PID = 0;
  bool operator==(const HostInfo&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("addr", &HostInfo::Addr), json::Field("port", &HostInfo::Port),
                      json::Field("token", &HostInfo::Token), json::Field("pid", &HostInfo::PID, json::OmitEmpty)};
  }
};

// "Quillmere is already running for this user".
const Error& ErrAlreadyRunning();

// The held single-instance lock. Releasing removes "host.json" first, then drops
// the lock; destruction releases.
class HostLock {
 public:
  HostLock() = default;
  HostLock(std::string dir, store::Lock lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  HostLock(HostLock&&) noexcept = default;
  HostLock& operator=(HostLock&& o) noexcept;
  ~HostLock() { Release(); }
  void Release();
  bool Held() const { return lock_.Held(); }

 private:
  std::string dir_;
  store::Lock lock_;
};

// One attempt at "host.lock"; ErrAlreadyRunning when another process holds it.
// On success removes a "host.json" left behind by a host that died.
Result<HostLock> LockHost(const std::string& dir);

// Writes "host.json" (compact JSON, atomically).
Status WriteHost(const std::string& dir, std::string_view addr, int64_t port, std::string_view token, int64_t pid);
// Reads "host.json"; a missing or damaged record is an error.
Result<HostInfo> ReadHost(const std::string& dir);

// HMAC-SHA-256 keyed by the token over the proof label and the challenge, as 64
// lowercase hex digits.
std::string Proof(std::string_view token, std::string_view challenge);
// Whether proof is Proof(token, challenge), compared in constant time.
bool ValidProof(std::string_view token, std::string_view challenge, std::string_view proof);

// An answer of the proof endpoint, free of any HTTP library so that both the
// host's server and tests can carry it.
struct HTTPAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// The request's method and the value of its "X-Quillmere-Challenge" header
// (empty when absent).
using ProofFunc = std::function<HTTPAnswer(std::string_view method, std::string_view challenge)>;
// The handler of "/quillmere/host-proof".
ProofFunc ProofHandler(std::string token);

// Removes leftovers of interrupted writes older than age: temporary files
// ("<name>.tmp<digits>") in the folder and in the folders directly below it, and
// "identity.tmp-" folders. Symbolic links are skipped. Returns how many went.
int SweepTemps(const std::string& dir, std::chrono::nanoseconds age);

// The read-only view of the data folder that the doctor examines.
struct Folder {
  std::string Dir;
  std::string Path() const { return Dir; }
  Status Writable() const;
  Result<bool> Private() const;
  Result<uint64_t> Free() const;
  Result<std::vector<std::string>> SetAside() const;
};

}  // namespace qm::state
