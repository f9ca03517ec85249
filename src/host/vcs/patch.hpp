// Patches: the uncommitted changes of chosen files as one patch, and a patch
// the user pastes, checked and applied to the working tree (never the index).
//
// Also the checks that keep every file-changing operation inside plain files
// of the checkout: a patch stays inside the checkout, makes or changes no
// symbolic link or submodule, and reaches no file through a link.
//
// A pasted patch in git's own form is read and applied at the top of the
// repository's working tree: run inside a subfolder, git skips the files
// outside it without a word, so a patch that reaches out of the checkout could
// never be told from one that does not. A plain patch (no "diff --git"
// headers) names its paths from the checkout, as git reads it there, and is
// read and applied in the checkout folder. Every check runs before the single apply; a refused patch
// changes nothing. A file may still change between the checks and the apply:
// git's own check of the patch against the files is then the last word.
//
// No state; blocking; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/diff_records.hpp"

namespace qm::vcs {

inline constexpr size_t MaxPatchFiles = 1000;
inline constexpr size_t MaxPatchBytes = 524288;
inline constexpr int64_t PatchReadCap = 8388608;  // each git output that reads a pasted patch

// The staged and unstaged changes of the files (1 to 1000) against HEAD, or
// against the empty tree before the first commit; untracked files are not in it.
Result<DiffResult> Patch(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths);

// Applies the patch to the working tree, or with check only tries it: the
// files it changes, relative to the checkout.
Result<std::vector<std::string>> ApplyPatch(const Ctx& ctx, const std::string& folder, const std::string& patch,
                                            bool check);

// Every check of a pasted patch, and the files it changes relative to the
// checkout, in git's order (both names of a rename).
Result<std::vector<std::string>> patchFiles(const Ctx& ctx, const std::string& folder, const std::string& patch);

// Refuses a patch that makes or changes a symbolic link or a submodule.
qm::Status noLinkOrModule(const Ctx& ctx, const std::string& folder, const std::string& patch);
// Whether git's summary of a patch creates, deletes or changes to a link or submodule mode.
bool linkOrModuleIn(std::string_view summary);
// The paths of git's NUL-separated numeric summary (a rename gives both).
std::vector<std::string> numstatPaths(std::string_view output);

// visible, then noLinkOnTheWay.
qm::Status plainTarget(const std::string& folder, const std::string& path);
// plainTarget of each path, in order, with one shield over the folder for all.
qm::Status plainTargets(const std::string& folder, const std::vector<std::string>& paths);
// None when no component of the path is a link or anything but a regular file
// or folder, up to the first that does not exist. folders: the folders on the
// way the same caller found plain already, passed over; each found now is added.
qm::Status noLinkOnTheWay(const std::string& folder, const std::string& path,
                          std::unordered_set<std::string>* folders = nullptr);

}  // namespace qm::vcs
