// The diff of one path of a checkout, as the client shows it when the user
// opens a changed or new file: the working tree against HEAD (against the
// index while nothing is committed), a staged rename shown as a rename, and
// made-up patches where git has none: an untracked file as a whole-file
// addition, an untracked nested repository or binary file as a short note, and
// a submodule holding uncommitted work of its own as a sentence saying where
// that work belongs. Every output is capped near 400 KiB with a closing line
// telling how much was left out; a cut never splits a UTF-8 character.
//
// Untracked files are read relative to the checkout without following a link
// out of it (openat2 with RESOLVE_BENEATH).
//
// Blocking; keeps nothing between calls. Diff asks whether the file is new on
// a thread of its own while the first diff runs, and joins it before it returns.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"

namespace qm::gitx {

inline constexpr int64_t DiffCap = 409600;         // bytes of diff text
inline constexpr int64_t DiffKept = DiffCap + 1;  // bytes of git's output kept, and of a file read
inline constexpr size_t BinaryProbe = 8000;        // a NUL in this many first bytes: binary

// The diff text of one path (slash-separated, relative to folder; a trailing
// "/" names a folder); empty when nothing differs. Background context, 20 s.
Result<std::string> Diff(const std::string& folder, const std::string& path);

// One of the two comparisons: the git command and the words after the options.
struct comparison {
  std::string command;
  Args words;
};
comparison againstHead();   // diff-index --patch HEAD
comparison againstIndex();  // diff --cached

// git's diff for the comparison and trailing arguments, cut to the cap.
Result<std::string> gitDiff(const std::string& folder, const comparison& cmp, const Args& trailing);

// The made-up patch of an untracked path; made is false when git's own text
// should stand (not a regular file, folder or link).
struct madeDiff {
  std::string text;
  bool made = false;
};
Result<madeDiff> newFileDiff(const std::string& folder, const std::string& path, const struct stat& facts);

// A text as a whole-file addition; unread counts bytes of the file not read.
std::string renderAsAddition(std::string_view path, std::string_view text, int64_t unread);

// Kept bytes of git's output, cut at the cap with the closing line.
std::string truncateDiff(std::string_view kept, int64_t total);

// At most cap bytes of a regular file at folder/path, and its size; links are
// followed only while they stay inside folder, never on the last component.
struct cappedRead {
  std::string bytes;
  int64_t size = 0;
};
Result<cappedRead> readCapped(const std::string& folder, const std::string& path, int64_t cap);
// The file itself at folder/path (not followed when a link), looked up
// without leaving folder.
Result<struct stat> lookBeneath(const std::string& folder, const std::string& path);

bool looksBinary(std::string_view head);
bool isWholeFileAddition(std::string_view diff);
// The old path of a staged rename to path, or empty.
std::string renameSource(const std::string& folder, const std::string& path);
bool insideTree(std::string_view path);
Result<bool> isUntracked(const std::string& folder, const std::string& path);

// Keeps the first `limit` bytes written and counts them all; never refuses,
// so git runs to its end.
class headWriter : public output {
 public:
  explicit headWriter(int64_t limit = DiffKept) : limit(limit) {}
  Status Write(std::string_view b) override;
  std::string String() const override { return head; }
  std::string head;
  int64_t limit;
  int64_t total = 0;
};

// The length of the longest prefix of s of at most n bytes that does not end
// inside a UTF-8 sequence.
size_t charBoundary(std::string_view s, size_t n);

}  // namespace qm::gitx
