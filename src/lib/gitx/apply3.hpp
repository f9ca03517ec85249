// Three-way apply of a patch to a worktree through a private copy of its
// index: hunks that no longer apply cleanly are merged and leave conflict
// markers instead of failing. Cleanly applied changes end up in the working
// tree only, not staged; only the conflicts are carried into the real index,
// so the worktree shows them as unmerged paths to resolve as after a merge.
//
// The private index lives in a "quillmere-radar-" folder that is gone when the
// call returns, whatever the outcome. The real index is read once and written
// once (through WriteIndex, which waits out another writer's lock). Runs on a
// background context that the caller cannot cancel, one git run after another.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"

namespace qm::gitx {

struct applied {
  std::vector<std::string> conflicted;  // unmerged paths, relative to the folder, once each, in git's order
  Error applyErr;                       // the apply command's own failure (conflicts are one)
  Error err;                            // any other failure; then conflicted is empty
};

// Applies patch in folder. paths: the paths the patch touches (relative,
// slash-separated); args: the apply command and its options, beginning with
// "apply" ("--3way" and "-" are added here).
applied ApplyThreeWay(const std::string& folder, const std::string& patch, const std::vector<std::string>& paths,
                      const Args& args);

// The index-info records that replace each unmerged path's entry by its
// stages, from the output of "ls-files --unmerged -z".
std::string unmergedIndexInfo(std::string_view listing);

}  // namespace qm::gitx
