// The commit log of a checkout, page by page, and what every history view
// shares: the commit layout (a git output format whose separators carry a
// fresh random nonce, so no text inside a commit can pass for one) with its
// parser, and the test of a client path for history views (visible).
//
// A page is one git log run asking for one commit more than the page shows,
// which tells whether another page exists without counting the history. A
// cursor names the commit the first page started from, so later pages do not
// shift when the branch moves on meanwhile.
//
// No state; blocking; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/common.hpp"
#include "host/vcs/log_records.hpp"

namespace qm::files {
class shield;
}

namespace qm::vcs {

inline constexpr int64_t DefaultPage = 100;
inline constexpr int64_t MaxPage = 500;
inline constexpr int64_t MaxSkip = 1000000;
inline constexpr size_t MaxFilter = 200;
inline constexpr int64_t LogCap = 4194304;

// Separators of one git run's output: 0x1E or 0x1F around the same 24 hex digits.
struct commitLayout {
  std::string record, field;

  // "--format=" and the six fields: id, parents, author, e-mail, author date,
  // subject; with message, the whole message as a seventh.
  std::string format(bool message) const;

  struct parsed {
    std::vector<CommitInfo> commits;
    std::vector<std::string> messages;  // with the message field only, one per commit
  };
  // Commits in git's order; a piece without the right number of fields is skipped.
  parsed parse(std::string_view output, bool message) const;
};
commitLayout newCommitLayout();

// A cursor's commit and skip; "invalid" when it does not read.
struct cursor {
  std::string commit;
  int64_t skip = 0;
};
Result<cursor> parseCursor(std::string_view text);

// The git arguments of the author and text filters (plain text, case ignored).
Result<Args> logFilters(const std::string& author, const std::string& text);

// None when a history view may show the path: it passes checkPath, the host's
// data folder does not hide it ("not_found") and it is none of the host's
// state files ("forbidden").
qm::Status visible(const std::string& folder, const std::string& path);
// visible with a shield over the folder that the caller keeps for many paths.
qm::Status visibleThrough(files::shield& shield, const std::string& folder, const std::string& path);
// "forbidden" when the file at the path is one of the host's state files (a
// hard link included); a path that does not exist passes.
qm::Status notStateFile(const std::string& folder, const std::string& path);

// One page of the log; session is left empty.
Result<LogResult> Log(const Ctx& ctx, const std::string& folder, const LogParams& p);

}  // namespace qm::vcs
