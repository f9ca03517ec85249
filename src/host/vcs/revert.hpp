// Reverting files ("vcs.revert"): every change of the chosen files goes. A
// file the head holds comes back as the head has it, in the index and on disk;
// a file the head does not hold leaves the index and stays on disk; an
// untracked file is deleted, with each parent folder git lists as untracked as
// a whole once it is empty.
//
// Tracked files change only through git: at most four index-writing commands
// for any number of files, each fed its list of literal pathspecs on standard
// input, in a fixed order; the first that fails ends the call. Untracked files
// are deleted by the host inside the checkout's root handle, after git, so no
// removal follows a path out of the checkout. Every check (the write guard,
// the choice, no link on the way) runs before the first write.
//
// No state; blocking; any thread.
#pragma once

#include <string>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/records.hpp"

namespace qm::vcs {

// Names, when given left, the chosen files the head does not hold: they left
// the index but may stay on disk. With known, the changes are chosen from that
// status instead of one read now (a caller that has just read it).
qm::Status Revert(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths,
                  std::vector<std::string>* left = nullptr, const StatusResult* known = nullptr);

// Which of the paths (relative to the folder) the head holds, in order: one
// git run for all of them.
Result<std::vector<bool>> headHolds(const Ctx& ctx, const std::string& folder, const std::vector<std::string>& paths);

}  // namespace qm::vcs
