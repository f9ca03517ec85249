// What a helper changed, read from git: the commit a folder is on (Head), the
// branch, commits and changed or new files since a base (Changes), the commits
// to credit to the helper (Made), and a file's content hash (Hash). Every
// listing is bounded twice: at 4 MiB of git output (more gives nothing, and no
// error) and at 200 entries.
//
// Threads: no state; any number of calls at once. Blocking (git runs).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::team {

inline constexpr size_t MaxListed = 200;
inline constexpr int64_t MaxListing = int64_t(4) << 20;

// The branch, the commits ("<abbreviated id> <subject>", newest first), the
// changed files followed by the untracked ones, and the first failure.
struct Listed {
  std::string branch;
  std::vector<std::string> commits, files;
  Error err;
};

// A folder as the helper team reads it.
class Checkout {
 public:
  virtual ~Checkout() = default;
  // The commit checked out; empty and no error when git answered with a
  // failure (no commit yet); an error only when git gave no answer.
  virtual Result<std::string> Head(const Ctx& ctx, const std::string& folder) = 0;
  virtual Listed Changes(const Ctx& ctx, const std::string& folder, const std::string& base) = 0;
  // Full ids of the commits after base, newest first, at most 200.
  virtual Result<std::vector<std::string>> Made(const Ctx& ctx, const std::string& folder, const std::string& base) = 0;
  // 64 hex digits of SHA-256: of a link's target text, or of a regular file's
  // bytes (streamed); empty for anything else and on any failure. Never
  // follows a link.
  virtual std::string Hash(const std::string& folder, const std::string& path) = 0;
};

// The git form, through the read-only runner.
class Git final : public Checkout {
 public:
  Result<std::string> Head(const Ctx& ctx, const std::string& folder) override;
  Listed Changes(const Ctx& ctx, const std::string& folder, const std::string& base) override;
  Result<std::vector<std::string>> Made(const Ctx& ctx, const std::string& folder, const std::string& base) override;
  std::string Hash(const std::string& folder, const std::string& path) override;
};

// Hash without the interface.
std::string HashFile(const std::string& path);

// What a helper in a worktree set changed: each member (the folder joined with
// a repository path of bases, in ascending order) against its base, commits
// prefixed "<repo>: " and files "<repo>/", both cut to 200; made holds the
// commits to credit, uncut.
struct SetListed {
  std::string branch;
  std::vector<std::string> commits, files, made;
  Error err;
};
SetListed setChanges(Checkout& c, const Ctx& ctx, const std::string& folder,
                     const std::map<std::string, std::string>& bases);

// A worktree set's member folders, in ascending order of the repository paths.
std::vector<std::string> worktrees(const std::string& folder, const std::map<std::string, std::string>& bases);

}  // namespace qm::team
