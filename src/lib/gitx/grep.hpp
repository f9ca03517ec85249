// Content search with git grep, for the file search of the projects: which
// files can hold a match at all (GrepFiles), whether searching the index may
// stand for searching the working tree (IndexHoldsWorkingTree), and which
// tracked files differ on disk from the index (WorkingChanges), which the
// search then reads from disk instead.
//
// No shared state. GrepFiles calls its function on the thread that reads git's
// output, one name at a time; it must not block for long, since git waits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/gitx/run.hpp"

namespace qm::gitx {

struct GrepQuery {
  std::vector<std::string> Texts;  // all must occur on one line; fixed strings
  bool IgnoreCase = false;
  bool Index = false;  // search the staged contents instead of the files on disk
};

// Calls each once per matching file (relative to dir), in git's order; each
// returning true stops the search at once, with no error. Nothing found is no
// error. 300 s at most.
Status GrepFiles(const Ctx& ctx, const std::string& dir, const GrepQuery& q,
                 const std::function<bool(const std::string&)>& each);

// Whether attributes apply no filter anywhere, so the index's contents are
// what the files on disk would give; false on any doubt.
bool IndexHoldsWorkingTree(const Ctx& ctx, const std::string& dir);

// Tracked paths under dir (relative to it) whose working copy differs from
// the index, unmerged paths included; no untracked files.
Result<std::vector<std::string>> WorkingChanges(const Ctx& ctx, const std::string& dir);

// The output that turns git grep's NUL-separated names into calls of each.
class records : public output {
 public:
  records(std::function<bool(const std::string&)> each, CancelFunc stop)
      : each_(std::move(each)), stop_(std::move(stop)) {}
  Status Write(std::string_view b) override;
  std::string String() const override { return buf; }

  std::string buf;  // bytes not yet taken as names
  size_t seen = 0;  // names handed to each
  bool stopped = false;

 private:
  std::function<bool(const std::string&)> each_;
  CancelFunc stop_;
};

// The error records give once each has enough.
const Error& errGrepStopped();

}  // namespace qm::gitx
