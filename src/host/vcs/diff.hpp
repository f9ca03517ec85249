// The diff of one file of a checkout as the client shows it: against HEAD,
// staged or unstaged, an untracked file as an addition. Also the pieces every
// diff of the package is built from: a patch's argument list, the empty tree,
// the running of a ready-made diff command, and the turning of a diff text
// into the client's record (cut to 256 KiB, binary flag, version).
//
// A file's diff reads the status first (shared with concurrent status
// requests), so one git status decides which command fits the file; the diff
// itself is one git command over one or two literal pathspecs.
//
// No state; blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/vcs/common.hpp"
#include "host/vcs/diff_records.hpp"

namespace qm::vcs {

// What a file's diff compares.
enum class diffKind {
  head,      // the working tree against HEAD (the empty tree before the first commit)
  staged,    // the index against HEAD
  unstaged,  // the working tree against the index
};

inline constexpr int64_t DiffOutputCap = 16777216;  // git's output of one diff
inline constexpr size_t DiffTextCap = 262144;       // the text sent
inline constexpr std::string_view EmptyTreeSHA1 = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::string_view EmptyTreeSHA256 =
    "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321";

// One file's diff; git's output over 16 MiB gives an empty, truncated diff.
Result<DiffResult> Diff(const Ctx& ctx, const std::string& folder, const std::string& path, diffKind kind);
// The raw text of one file's diff; git's output over 16 MiB is the runner's
// too-much error, unshaped.
Result<std::string> diffText(const Ctx& ctx, const std::string& folder, const std::string& path, diffKind kind);

// "--no-optional-locks", the subcommand, "--patch", diffArgs, then extra.
Args patchArgs(const std::string& subcommand, const Args& extra);
// The empty tree's id in the repository's object format (SHA-1 when git cannot say).
std::string emptyTree(const Ctx& ctx, const std::string& folder);
// Runs a ready-made diff command (16 MiB cap) and makes its record.
Result<DiffResult> readDiff(const Ctx& ctx, const std::string& folder, const Args& args);

DiffResult diffResult(std::string_view text);
// The text kept of a diff: whole up to 262,144 bytes, else cut after its last
// line feed within them, else on a character boundary.
struct kept {
  std::string_view text;
  bool cut = false;
};
kept cut(std::string_view text);
// The first 16 bytes of the text's SHA-256 as 32 lowercase hex digits.
std::string diffVersion(std::string_view text);

}  // namespace qm::vcs
