// The rules every version-control operation shares: how a failed git command
// becomes the error the user sees (gitFailed), where a folder stands in its
// repository (repoAsking, at), the refusal for a folder in no repository
// (notARepo), which paths a client may name (checkPath), and the one-line git
// question most operations ask (line).
//
// No state; blocking (each git question runs through the git runner's
// read-only runner, 20 s); any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"

namespace qm::vcs {

using gitx::Args;

inline constexpr std::string_view MsgDiskFull = "the disk is full; free some space, then try again";
inline constexpr std::string_view MsgReadOnlyDisk = "the disk is read-only, so nothing could be saved on it";
inline constexpr std::string_view MsgNotWorkTree = "this folder is not a git working tree";
inline constexpr std::string_view MsgNotRepo = "this folder is not a git repository";
inline constexpr std::string_view MsgNotUTF8 =
    "this name has characters that are not UTF-8, so Quillmere cannot tell it from another; rename it in a terminal";

// The error to hand the client for a failed git command; none for none. A
// coded error anywhere in the chain passes unchanged.
Error gitFailed(const Error& err);
// Whether git's words say the disk is full.
bool noSpace(std::string_view output);
// The path named on the first line of git's words that holds "Permission
// denied" (empty when that line quotes none); found is false without such a line.
struct denied {
  std::string path;
  bool found = false;
};
denied deniedPath(std::string_view output);
// The first non-empty text between single quotes, else between double quotes.
std::string quoted(std::string_view line);

// gitFailed of a failure for which git gave no answer worth keeping (a time-out,
// a cancellation, a killed git, a held lock), else none: the caller leaves the
// missing piece out of its answer.
Error unanswered(const Error& err);

// Where a folder stands: the prefix is its path inside its working tree
// ("" at the top, else ending in "/"); the answers are git's answers to the
// further rev-parse questions, one line each, untrimmed, in order (the empty
// piece after the last line break included).
struct standing {
  std::string prefix;
  std::vector<std::string> answers;
};
Result<standing> repoAsking(const Ctx& ctx, const std::string& folder, const Args& questions);

// The refusal for a folder that is in no repository, naming the linked
// worktrees found below it.
Error notARepo(const std::string& folder);

// A read-only git question, its answer trimmed; a failure through gitFailed.
Result<std::string> line(const Ctx& ctx, const std::string& folder, const Args& args);

// Where a checkout is: its branch (empty when detached), HEAD's commit, its
// prefix and the repository's common git folder.
struct position {
  std::string branch, head, prefix, common;
};
Result<position> at(const Ctx& ctx, const std::string& folder);

// None when a client may name this path: valid UTF-8 without a backslash, a
// clean relative path inside its folder (one trailing "/" allowed) that does
// not pass through ".git" in any spelling.
qm::Status checkPath(std::string_view path);

// A change's reading of the files' versions before it, run beside the body's
// own reads (the status, the checks): such a body calls BeforeChanging before
// it first changes a file or the index. Without one in the context (a body
// called directly) it waits for nothing.
struct BaselinesKey {
  using type = std::function<void()>;
};
void BeforeChanging(const Ctx& ctx);

// The non-empty lines of git's output, each without a trailing carriage return.
std::vector<std::string> outputLines(std::string_view text);

// git's answer split into lines: CR LF as LF, split at every LF.
std::vector<std::string> answerLines(std::string_view out);

}  // namespace qm::vcs
