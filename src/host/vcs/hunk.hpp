// Single hunks of diffs: "vcs.hunk" stages, unstages or reverts one hunk of a
// file's diff, or only the lines of it the user picked; "vcs.undoHunk" takes
// one hunk of a branch's committed change back out of the working tree.
//
// Both work only on the very diff the client showed ("vcs.hunk" compares the
// diff's version, "vcs.undoHunk" the head and the hunk's text), and both
// compare the file and its index entry before and after the write, so that a
// write git performs without effect is never reported as success. Every check
// runs before the single write; a refused call changes nothing.
//
// No state; blocking; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/hunk_records.hpp"
#include "lib/confine/root.hpp"

namespace qm::vcs {

inline constexpr int64_t UndoDiffCap = 524288;

qm::Status ApplyHunk(const Ctx& ctx, const std::string& folder, const HunkParams& p);
qm::Status UndoHunk(const Ctx& ctx, const std::string& folder, const UndoHunkParams& p);

// The file header and hunk n (from 0) of the first file of a diff; none for a
// binary diff, a second file before any hunk, or no such hunk.
std::optional<std::string> hunkPatch(std::string_view text, int64_t n);
// The first old and new line numbers of a hunk heading ("@@ -3,2 +4,5 @@").
std::optional<std::pair<int64_t, int64_t>> hunkStarts(std::string_view heading);
// The hunk's patch with only the picked lines changing: unpicked removed lines
// become context (left out when reverse), unpicked added lines are left out
// (context when reverse). A last line without a line feed that gets lines
// after it gains one, so no two lines are joined. Line counts are left for git
// to recount.
Result<std::string> pickLines(std::string_view patch, const std::vector<DiffLine>& picked, bool reverse);
// Runs the write and refuses one that left the file and its index entry as they were.
qm::Status applyChanging(const Ctx& ctx, const std::string& folder, const std::string& path, const std::string& patch,
                         const Args& args);
// The file's content digest (empty when it does not exist), a blank, and its
// index entries as "ls-files --stage" prints them.
Result<std::string> fileState(const Ctx& ctx, const std::string& folder, const std::string& path);
// A hunk's lines without its heading and "\" markers, joined by LF.
std::string hunkBody(std::string_view patch);
// The names a range diff of the path needs: its old name first when the range renamed it.
Result<std::vector<std::string>> withOldName(const Ctx& ctx, const std::string& folder, const std::string& range,
                                             const std::string& path);
// A rename's or copy's hunk made to change the file under its new name in place.
std::optional<std::string> atNewName(std::string_view patch);

// The SHA-256 of what is at the path inside the root, as 64 hex digits, a
// final link not followed: a link hashes "link " and its target, anything but
// a regular file "kind " and its type as a file-mode text, a regular file its
// bytes. A missing file gives the file system's not-exist error.
Result<std::string> fileHash(const confine::Root& root, const std::string& path);

}  // namespace qm::vcs
