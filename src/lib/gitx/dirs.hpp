// Where a working folder's repository lives and what its HEAD and refs are.
//
// GitDirFile, CommonDirAt and HasRef read files on disk and start no git; the
// others run one short read (20 s) each. Folder paths in results are absolute
// and cleaned; paths git reports (with links resolved) are given back in the
// spelling the caller used (respeller).
//
// No state; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::gitx {

inline constexpr size_t SmallFileBytes = 65536;  // HEAD, ".git", head-name and the like

// A small file of a git folder: a regular file's bytes (links followed), none
// when it is missing, not regular, unreadable or over cap bytes; err, when
// given, then says why.
std::optional<std::string> ReadSmall(const std::string& path, size_t cap = SmallFileBytes, int* err = nullptr);

// The git folder named by the ".git" file of a working folder ("gitdir: ...").
std::optional<std::string> GitDirFile(const std::string& dir);

// The common git folder shared by the worktrees of the folder's repository,
// from ".git" and "commondir".
std::optional<std::string> CommonDirAt(const std::string& dir);

// The common git folder as git reports it.
Result<std::string> CommonDir(const std::string& dir);
// The common git folder from what git printed for dir.
Result<std::string> CommonDirFrom(const std::string& dir, std::string_view printed);

// The top folder of the working tree holding dir.
Result<std::string> RootUntil(const Ctx& ctx, const std::string& dir);
Result<std::string> Root(const std::string& dir);
bool IsRepoUntil(const Ctx& ctx, const std::string& dir);
bool IsRepo(const std::string& dir);

// The checked-out branch without "refs/heads/"; empty when HEAD is detached or
// anything fails.
std::string CurrentBranch(const std::string& dir);

// Whether refs/heads/<name> exists.
bool branchExists(const std::string& dir, const std::string& name);

// Whether a full ref ("refs/...") exists, from loose refs and "packed-refs";
// known is false when the files cannot tell and git must be asked.
struct refAnswer {
  bool exists = false;
  bool known = false;
  friend bool operator==(const refAnswer&, const refAnswer&) = default;
};
refAnswer HasRef(const std::string& dir, const std::string& ref);

// A function giving a path as git reports it (links resolved) in the spelling
// under which the caller knows dir.
std::function<std::string(const std::string&)> respeller(const std::string& dir);

}  // namespace qm::gitx
