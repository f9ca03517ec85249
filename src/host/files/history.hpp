// The recorder the file service keeps versions with: the local history keeps
// the content a file had before each change of the user's and the content the
// change produced, notes changes seen on disk, and gives a replace a keeper.
//
// Recording never fails the caller: an implementation reports its own
// failures. When the host keeps no history, noHistory stands in and keeps
// nothing.
//
// Threads: every operation may be called from many request workers at once
// and from the file watcher's task; an implementation serialises itself.
// Folders are absolute checkout folders; paths are slash-separated and
// relative to them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"

namespace qm::files {

// Keeps one content of a file as a version: (path, the file's whole content,
// who made it) -> the kept version's id, "" when nothing was kept.
using Keeper =
    std::function<std::string(const std::string& path, std::string_view content, const proto::HistoryAuthor& by)>;

class History {
 public:
  virtual ~History() = default;
  // Files of the folder changed on disk by someone other than the file service.
  virtual void Changed(const std::string& folder, const std::vector<std::string>& paths) = 0;
  // A keeper for a replace over these paths; may be empty (no keeper).
  virtual Keeper Keeping(const std::string& folder, const std::vector<std::string>& paths) = 0;
  // Keeps the file's current content as a version by that author.
  virtual void Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) = 0;
  // The same for several files.
  virtual void RecordAll(const std::string& folder, const std::vector<std::string>& paths,
                         const proto::HistoryAuthor& by) = 0;
};

// Keeps nothing; its Keeping gives no keeper.
History& noHistory();

// The two authors the file service passes: none, for a file's content as it
// stood before a change, and "you", for the content the change produced.
inline proto::HistoryAuthor Baseline() { return {}; }
inline proto::HistoryAuthor You() { return {"you", ""}; }

}  // namespace qm::files
