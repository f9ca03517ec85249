// Commits and amends of the files the user ticked ("vcs.commit"): exactly the
// ticked files, never whatever else happens to be staged, in one of three ways:
//   - paths mode: the ticked files staged whole, then committed alone (git's
//     "--only"); every other staged file stays staged;
//   - index mode (staged): the ticked files as they are staged, committed
//     through a private copy of the index from which every other staged change
//     was taken out; the repository's index keeps those;
//   - whole mode: a merge, cherry-pick or revert under way is concluded with
//     the whole index, and so is a ticked rename of only a name's case (outside
//     index mode); every staged file must then be ticked.
// A commit may name the head the user saw and an amend must: a branch that
// moved before the call is refused, and an amend that hit another commit
// because the branch moved during the call is moved back where git allows.
//
// The message reaches git in a "quillmere-commit-" file of the system's
// temporary folder, and the private index lives in a "quillmere-index-"
// folder; both are removed before the call returns, whatever its outcome.
//
// No state; blocking; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/records.hpp"

namespace qm::vcs {

inline constexpr std::string_view UndoAmendReflog = "quillmere: undo an amend of a commit that was not shown";

// The ticked files as they are staged; an amend must name the head it replaces.
Result<std::string> CommitStaged(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                                 const std::string& message, const std::string& expectedHead, bool amend);
// An amend in paths mode (or of the message alone, with no path).
Result<std::string> Amend(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                          const std::string& message, const std::string& expectedHead);
// A commit of the ticked files: the new head's full id.
Result<std::string> commit(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                           const std::string& message, const std::string& expectedHead, bool amend, bool staged);

// Index mode: the ticked changes through a private index.
qm::Status commitOfIndex(const Ctx& ctx, const std::string& folder, const std::vector<Change>& ticked,
                         const std::string& messageFile, const StatusResult& status, bool amend);
// The git command of paths and whole mode, with its standard input.
struct commitCommand {
  std::string input;
  Args args;
};
commitCommand commitArgs(const std::string& messageFile, const std::vector<Change>& ticked, bool amend, bool whole,
                         bool caseRename);
// Whole mode's check: every staged change ticked, byte for byte.
qm::Status stagedLeftOut(const std::vector<Change>& changes, const std::vector<std::string>& paths,
                         const std::string& reason);
// Whether none of the ticked files differs between the index and the head
// (false when git cannot say).
bool nothingStaged(const Ctx& ctx, const std::string& folder, const std::vector<Change>& ticked);
// None when the amend replaced the expected head (the two share their parents);
// otherwise the branch is moved back where git allows, and "conflict" says what
// happened.
qm::Status amendedExpected(const Ctx& ctx, const std::string& folder, const std::string& newHead,
                           const std::string& expected);
// A new "quillmere-commit-" file in the system's temporary folder holding the
// message's bytes; the caller removes it.
Result<std::string> messageFile(const std::string& message);

}  // namespace qm::vcs
