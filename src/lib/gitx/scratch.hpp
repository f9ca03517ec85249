// Scratch object stores: a private, temporary git object folder belonging to
// one repository. Snapshots and merge forecasts write every tree and commit
// they make into it, so nothing they make enters the repository, while every
// object of the repository stays readable through an alternates entry. Every
// git run in a store gets the store's fixed environment: its object folder, a
// fixed identity and date (so the same snapshot always gets the same commit
// id), no lazy fetches, no signing.
//
// A store is shared by reference (std::shared_ptr). Its folder and environment
// never change after creation and are read without a lock; `closed` is atomic.
// The store has no lock of its own: callers must not let two runs write the
// same private index at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::gitx {

// The identity of commits the host makes for its own use (snapshots, forecasts).
inline constexpr std::string_view HostName = "Quillmere";
inline constexpr std::string_view HostEmail = "quillmere@quillmere.invalid";

// "no scratch directory to work in": a missing or closed store.
const Error& ErrNoScratch();

class Scratch {
 public:
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // A store dropped without Close is closed here, so its folder never outlives it.
  ~Scratch() { (void)Close(); }

  // Marks the store closed, then unregisters and removes its folder. Only the
  // removal's error is reported; the store counts as closed in any case.
  // Closing twice is harmless.
  Status Close();
  bool closed() const { return closed_.load(); }

  const std::string& root() const { return root_; }
  const std::vector<std::string>& env() const { return env_; }

  // The private index file of a worktree folder: root/idx-<FNV-1a 64 of the path>.
  std::string index(std::string_view folder) const;
  // The store's environment with GIT_INDEX_FILE naming the folder's private index.
  std::vector<std::string> envFor(std::string_view folder) const;

 private:
  Scratch() = default;
  friend Result<std::shared_ptr<Scratch>> NewScratch(const std::string& gitDir);

  std::string root_;
  std::vector<std::string> env_;
  std::atomic<bool> closed_{false};
};

using ScratchRef = std::shared_ptr<Scratch>;

// A new store for the repository whose objects are in gitDir/objects (callers
// pass the common git folder).
Result<ScratchRef> NewScratch(const std::string& gitDir);

// The store exists and is not closed.
bool usable(const ScratchRef& store);

// The 64-bit FNV-1a hash of the bytes, in lowercase hexadecimal without
// leading zeros.
std::string fnv64Hex(std::string_view bytes);

// The host's own GIT_CONFIG_COUNT as a whole number; unset, not a number or
// negative is 0.
int hostConfigCount();

}  // namespace qm::gitx
