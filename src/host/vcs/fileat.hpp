// A file as a branch, tag or commit holds it: found in the commit's tree by
// one literal tree listing (which also gives its size, so an oversized file
// is refused before any byte is read), read as raw bytes and never decoded.
// A file the index holds renamed is found under its old name.
//
// No state; blocking; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/vcs/common.hpp"
#include "host/vcs/records.hpp"

namespace qm::vcs {

inline constexpr int64_t FileAtCap = 5242880;    // a file's listed size and its read
inline constexpr int64_t RenameCap = 4194304;    // git's listing of the index's renames

// The answer with commit, path and missing set, and the file's bytes.
struct fileContent {
  FileAtResult result;
  std::string content;
};

// The file relative to the checkout folder.
Result<fileContent> FileAt(const Ctx& ctx, const std::string& folder, const std::string& path, const std::string& ref);
// The file relative to the top of the working tree; no rename is followed.
Result<fileContent> FileAtTop(const Ctx& ctx, const std::string& folder, const std::string& path,
                              const std::string& ref);
Result<fileContent> fileAt(const Ctx& ctx, const std::string& folder, const std::string& path, const std::string& ref,
                           bool top);

// The file's object in the commit's tree: an empty id when the tree has no
// such entry; "invalid" for a folder or a submodule.
struct blob {
  std::string id;
  int64_t size = 0;
};
Result<blob> blobAt(const Ctx& ctx, const std::string& folder, const std::string& commit, const std::string& path,
                    bool top);

// The path under which the commit holds a file the index holds, renamed, as
// path; empty when there is none.
Result<std::string> renamedFrom(const Ctx& ctx, const std::string& folder, const std::string& commit,
                                const std::string& path);

// The top of the working tree: the folder with one element removed for each
// "/" in its prefix (as "rev-parse --show-prefix" prints it).
std::string topOf(const std::string& folder, std::string_view prefix);

}  // namespace qm::vcs
