// Which session made each commit: the notes the local history keeps so that a
// commit's log line can name the session whose shell command made it, kept
// across restarts in "commits.json" in the history's folder.
//
// The file is one JSON object, commit hash -> {"session": name, "at": when the
// note was made, RFC 3339 in the local zone with its fraction}. A missing file
// is an empty record; a damaged one is moved aside and the record starts
// empty; a note whose time does not read is left out.
//
// Threads: a CommitsFile holds no lock; the book calls it under its own.
#pragma once

#include <map>
#include <string>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"

namespace qm::history {

struct CommitAuthor {
  std::string Session;  // the session's name
  base::SysTime At;     // when it was noted
  bool operator==(const CommitAuthor&) const = default;
};

// commit hash -> its author
using CommitNotes = std::map<std::string, CommitAuthor>;

class CommitStore {
 public:
  virtual ~CommitStore() = default;
  virtual Result<CommitNotes> Load() = 0;
  virtual Status Save(const CommitNotes& notes) = 0;
};

class CommitsFile final : public CommitStore {
 public:
  explicit CommitsFile(std::string path) : path_(std::move(path)) {}
  // Missing or damaged: empty; any other failure to read is the error.
  Result<CommitNotes> Load() override;
  // Written atomically with two-space indentation; not at all when the bytes
  // are those of the file already.
  Status Save(const CommitNotes& notes) override;

 private:
  std::string path_;
};

}  // namespace qm::history
