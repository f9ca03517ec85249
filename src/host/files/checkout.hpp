// Checkout addresses: a request names a working folder by project, repository
// inside the project and checkout of that repository (a linked worktree, a
// folder of worktrees, or the project's scratch folder). Projects::Checkout and
// Projects::Folder turn such an address into an absolute folder; the helpers here
// look at folders as git checkouts, reading the disk where that suffices.
//
// Errors are coded and reach the client unchanged. Git failures inside a
// resolution count as a miss.
//
// Threads: no state; safe from many request workers at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/records.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::files {

class Projects;

inline constexpr std::string_view MsgScratchNoTree = "scratch files are not in a working tree";
inline constexpr std::string_view MsgNotTree = "that is not a working tree of the project";
inline constexpr std::string_view MsgNotRepo = "that is not a repository of the project";
inline constexpr std::string_view MsgScratchRepo = "scratch files belong to the project, not a repository";
inline constexpr std::string_view MsgNotID = "that is not a project id";
inline constexpr std::string_view MsgScratchMake = "the scratch folder cannot be made: %v";
inline constexpr std::string_view MsgWatchScratch = "this device can only watch, and cannot read scratch files";

// Folder names the repository search never enters (compared lower-cased).
bool heavyFolder(std::string_view name);

// A path as a user typed it: trimmed, surrounding double quotes removed, a
// leading "~" expanded to the home folder, cleaned.
std::string userPath(std::string_view text);
// Whether two paths (links followed) are the same file-system object.
bool SameDir(const std::string& a, const std::string& b);
// The name as the disk spells it: an exact entry, else an entry equal to it
// without case that is the same object, else the name as given.
Result<std::string> diskName(const std::string& folder, const std::string& name);

// The repository's folder and its relative path as spelled on disk.
struct FoundRepo {
  std::string dir;
  std::string rel;
};
Result<FoundRepo> findRepo(const std::string& root, const std::string& repo);
Result<std::string> RepoDir(const std::string& root, const std::string& repo);
Result<std::string> CanonicalRepo(const std::string& root, const std::string& repo);
// For a linked worktree: the path inside the project root of its repository.
std::optional<std::string> RepoOf(const std::string& root, const std::string& folder);

// The repositories of a folder: the folder itself when it is inside a working
// tree, else those found below it (three levels, at most 200).
std::vector<Repo> ReposUntil(const Ctx& ctx, const std::string& folder);
std::vector<Repo> Repos(const std::string& folder);
// The linked worktrees below a folder, or nothing when a repository lies among them.
std::vector<std::string> LinkedWorktrees(const std::string& folder);
// The branch the checkout's HEAD names; "" when detached or unknown.
std::string HeadBranch(const std::string& checkout);

// Paths grouped by the checkout that holds them.
struct RepoPart {
  std::string Repo;               // the checkout folder relative to the root; "" for the root
  std::vector<std::string> Rels;  // the paths in it, relative to it, in the given order
  bool operator==(const RepoPart&) const = default;
};
// Only a ".git" folder makes a checkout.
std::vector<RepoPart> SplitByRepo(const std::string& root, const std::vector<std::string>& paths);
// Any ".git" entry makes a checkout.
std::vector<RepoPart> SplitByCheckout(const std::string& root, const std::vector<std::string>& paths);

// The member names when the folder is a worktree set of the project, else none.
std::vector<std::string> SetMembers(const std::string& projectRoot, const std::string& folder);

// An id that may name a scratch folder: non-empty, local, none of "/\\.:".
bool validProjectID(const std::string& id);

// Folder after refusing the scratch folder to a connection that is not an owner.
Result<std::string> folderFor(std::string_view role, const Projects& projects, const std::string& projectId,
                              const std::string& repo, const std::string& checkout);

// The worktrees of the repository at a folder (the main one first), read from
// the repository's files.
Result<std::vector<std::string>> worktreeList(const std::string& folder);

}  // namespace qm::files
