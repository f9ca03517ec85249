// Staging and unstaging whole files ("vcs.stage", "vcs.unstage"), and the
// choice of files against the checkout's status that commits and reverts
// share (selected, pick).
//
// Chosen names never reach git's command line: they go on standard input as
// literal pathspecs, each ended by a NUL byte ("--pathspec-from-file=-" with
// "--pathspec-file-nul"), so a name with blanks, a leading dash, wildcards or a
// colon is taken as it is, and the command line does not grow with the number
// of files. Every index write goes through the git runner's index writer; every
// check runs before it, so a refused call changes nothing.
//
// No state; blocking; any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/records.hpp"

namespace qm::vcs {

// The pathspec flags that make git read the list from standard input.
const Args& pathspecsFromInput();

// The changes of the chosen paths, with the status they were taken from.
struct chosen {
  std::vector<Change> changes;
  StatusResult status;
};
Result<chosen> selected(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths);
// selected from a status read already.
Result<chosen> pickFrom(const StatusResult& status, const std::vector<std::string>& paths);
// The chosen paths matched against the changes: the old name of a chosen
// rename passes as chosen; any other path without a change is "conflict".
Result<std::vector<Change>> pick(const std::vector<Change>& changes, const std::vector<std::string>& paths);

// Decides for each non-empty name of a change whether it joins a list.
using nameFilter = std::function<bool(const Change&, const std::string& name)>;
// ":(literal)" + name + NUL for the new then the old name of each change, as
// keep decides; the changes in their order.
std::string specs(const std::vector<Change>& changes, const nameFilter& keep);
// Every name.
bool everyName(const Change&, const std::string&);
// The staging filter: the old name unless the rename is staged already; the
// path unless its deletion is staged already.
bool addable(const Change& c, const std::string& name);
// Something is staged: an index letter that is none of ".", "?" and a blank.
bool staged(const Change& c);

// Stages the changes' addable names ("add --all"); no git for none.
qm::Status stage(const std::string& folder, const std::vector<Change>& changes);
qm::Status Stage(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths);
// Takes the listed names out of the index (of the index file, when given):
// "rm --cached --force --quiet". git's rm reads its own folder as a pathspec
// when run in a subfolder and then refuses a list on standard input, so there
// the list is given from the top of the working tree. The runner's error unshaped.
qm::Status removeFromIndex(const Ctx& ctx, const std::string& folder, const std::string& pathspecs,
                           const std::string& indexFile = {});
// Resets the listed index entries to the head, or takes them out of the index
// while the branch has no commit; the runner's error unshaped.
qm::Status unstage(const Ctx& ctx, const std::string& folder, const std::string& head, const std::string& pathspecs);
qm::Status Unstage(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths);

}  // namespace qm::vcs
