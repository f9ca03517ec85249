// The user's breakpoints, kept per project and file in "breakpoints.json" of
// the data folder whether or not a session runs, with the checks every
// breakpoint passes before it is kept (line, condition, hit count, log
// message) and the expression check the debugger also uses for evaluation.
//
// Paths are relative to the checkout folder, so a breakpoint applies in
// whichever checkout of the project is debugged. The map in memory is never
// changed in place: a change builds a copy, saves it whole, and takes it only
// when the save succeeded, so memory always equals the file.
//
// Threads: any. Set and Forget hold the store's lock across their save; Of
// hands out copies.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "proto/debug_records.hpp"

namespace qm::debug {

inline constexpr std::string_view BreakpointFileName = "breakpoints.json";
inline constexpr size_t MaxBreakpoints = 500;  // in all the files of one project
inline constexpr size_t MaxExpressionBytes = 1000;
inline constexpr size_t MaxLogBytes = 1000;

// A project's breakpoints: path to its list, sorted by line, one a line.
using Files = std::map<std::string, std::vector<proto::DebugBreakpoint>>;
// Every project's, by project id.
using AllBreakpoints = std::map<std::string, Files>;
// Unplaced lines of a running session, by path.
using Unplaced = std::map<std::string, std::vector<proto::DebugUnplaced>>;

class BreakpointStore {
 public:
  virtual ~BreakpointStore() = default;
  virtual Result<AllBreakpoints> Load() = 0;
  virtual Status Save(const AllBreakpoints& all) = 0;
};

// The store as a state file: a missing file is empty, a damaged one is set
// aside (and noticed) and the store starts empty.
class BreakpointFile : public BreakpointStore {
 public:
  explicit BreakpointFile(std::string path, Logger* log = nullptr) : path_(std::move(path)), log_(log) {}
  Result<AllBreakpoints> Load() override;
  Status Save(const AllBreakpoints& all) override;

 private:
  std::string path_;
  Logger* log_;
};

class Breakpoints {
 public:
  static Result<std::unique_ptr<Breakpoints>> Open(std::shared_ptr<BreakpointStore> store);

  // A copy of the project's breakpoints.
  Files Of(const std::string& project) const;
  struct Kept {
    std::string path;  // as the store keys it
    std::vector<proto::DebugBreakpoint> list;
    // Replace only: the stored list was no longer the one expected, and is
    // left as it was (list holds it).
    bool stale = false;
  };
  // Replaces one file's breakpoints; an empty list clears them.
  Result<Kept> Set(const std::string& project, std::string_view path, std::vector<proto::DebugBreakpoint> list);
  // Set, but only while the file's stored list still equals was (checked
  // under the store's lock), so a list the user set meanwhile is not lost.
  Result<Kept> Replace(const std::string& project, std::string_view path, const std::vector<proto::DebugBreakpoint>& was,
                       std::vector<proto::DebugBreakpoint> list);
  // Drops every project for which keep says no.
  Status Forget(const std::function<bool(const std::string&)>& keep);

  explicit Breakpoints(std::shared_ptr<BreakpointStore> store) : store_(std::move(store)) {}

 private:
  Result<Kept> set(const std::string& project, std::string_view path, std::vector<proto::DebugBreakpoint> list,
                   const std::vector<proto::DebugBreakpoint>* was);
  std::shared_ptr<BreakpointStore> store_;
  mutable base::Mutex mu_;
  AllBreakpoints all_ QM_GUARDED_BY(mu_);
};

// The listing of a project's files, by path, with a session's unplaced lines.
std::vector<proto::DebugFileBreakpoints> Listed(const Files& files, const Unplaced* unplaced);

// An expression that reads values: not empty, at most 1000 bytes, and not
// starting with the word call or dlv (which would make dlv call a function or
// run its own command). The caller trims it.
Status Watchable(std::string_view expr);
// A letter, a decimal digit or "_"; Latin-1 below U+0100, Unicode above.
bool Identifier(char32_t c);
// One breakpoint checked, its texts trimmed.
Result<proto::DebugBreakpoint> Checked(const proto::DebugBreakpoint& bp);
// The texts between the braces of a log message.
Result<std::vector<std::string>> LogParts(std::string_view log);
// Whether a hit-count condition reads: an optional operator, blanks, 1 to 9 digits.
bool HitCount(std::string_view hits);
// Whether a name is a Go test function's: Test, Fuzz or Example, then letters,
// digits and underscores.
bool GoTestName(std::string_view name);

}  // namespace qm::debug
