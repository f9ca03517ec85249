// The fixed git argument lists the diff, stat and log commands start from, so
// that no diff runs an external diff program or a text conversion and none is
// coloured; and the two helpers built on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/vcs/common.hpp"

namespace qm::vcs {

// "--no-color", "--no-ext-diff", "--no-textconv", "--find-renames".
const Args& baseDiffArgs();
// Patches and listings with paths relative to the checkout folder.
const Args& diffArgs();
// Diffs over the whole repository, paths from its top.
const Args& wholeDiffArgs();
// The same against the index.
const Args& wholeDiffIndexArgs();
// The start of every commit listing.
const Args& logArgs();

// args, "--numstat", "--no-renames", extra, range, "--".
Args statArgs(const Args& args, const std::string& range, const Args& extra);

// The whole-repository diff of the paths over the range, as git prints it;
// output past the cap gives an empty text with cut set and no error.
struct cutText {
  std::string text;
  bool cut = false;
};
Result<cutText> branchDiff(const Ctx& ctx, const std::string& folder, const std::string& range, int64_t cap,
                           const std::vector<std::string>& paths);

}  // namespace qm::vcs
