// The operation under way in a checkout (a rebase, merge, cherry-pick, revert
// or bisect that stopped and waits for the user), the write guard that every
// version-control write passes first, and git's own state files read under a
// size cap.
//
// The guard refuses a checkout whose config would make git run programs on a
// write, and (startsOperation) a new operation while one is under way. The guard
// and the command that follows it are separate git runs; nothing holds the
// checkout between them: concurrent writes meet in git, whose "index.lock" the
// git runner waits for.
//
// No state; blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"

namespace qm::vcs {

// One row of the operation table: the operation, the name git resolves with
// "--git-path", and whether a reftable repository verifies it as a ref.
struct operationRow {
  std::string_view operation;
  std::string_view gitPath;
  bool verifiedAsRef;
};
// The six rows, in the order they are tried.
const std::vector<operationRow>& operations();

// "--git-common-dir", then "--git-path" and each row's path: 13 words, whose
// answers are the common git folder and the six paths.
const Args& operationQuestions();

// The index of the index lock's answer in answers that follow the operation
// questions with "--git-path", "index.lock".
inline constexpr size_t LockAnswer = 7;

// The operation under way, told from the answers of operationQuestions (a
// relative answer is taken from the folder); empty for none.
std::string operationFrom(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& answers);
// The operation under way; empty when none or when git cannot answer.
std::string operation(const Ctx& ctx, const std::string& folder);

// The write guard: the folder's prefix and the operation under way, after the
// working-tree test and the write config check (its refusal through gitFailed).
struct writeGuard {
  std::string prefix;
  std::string operation;
};
Result<writeGuard> writing(const Ctx& ctx, const std::string& folder);
// writing, and "conflict" while an operation is under way: the prefix.
Result<std::string> startsOperation(const Ctx& ctx, const std::string& folder);
// writing, and "conflict" when nothing is under way (the verb words it): the operation.
Result<std::string> underWay(const Ctx& ctx, const std::string& folder, std::string_view verb);
// The working-tree test and the write config check, without asking which
// operation is under way.
qm::Status writesFiles(const Ctx& ctx, const std::string& folder);

// The path git gives for a name under its folder ("--git-path"), absolute.
Result<std::string> gitPath(const Ctx& ctx, const std::string& folder, const std::string& name);
bool gitPathExists(const Ctx& ctx, const std::string& folder, const std::string& name);

// git's file of that name, read whole when it is a regular file of at most cap
// bytes: a missing file gives the file system's not-exist error; a larger one
// "conflict"; anything but a regular file (a FIFO cannot hold a reader) is
// refused without reading.
Result<std::string> readGitFile(const Ctx& ctx, const std::string& folder, const std::string& name, size_t cap);
// The message git prepared for the merge, cherry-pick or revert under way,
// without its comment lines; empty when it cannot be read.
std::string mergeMessage(const Ctx& ctx, const std::string& folder);

// The index lock's path among answers that begin with the common git folder:
// the answer after the six operation paths, trimmed, joined to the folder when
// relative; empty when missing or empty.
std::string lockFrom(const std::string& folder, const std::vector<std::string>& answers);

}  // namespace qm::vcs
