// The history book's view of checkouts: reading, writing and testing files, and
// asking git what it ignores and what HEAD holds. A folder is a checkout's
// absolute path; paths are slash-separated and relative to it.
//
// Checkouts is the host's source: its file operations are the file service's
// confined ones, so nothing it reads or writes leads out of the checkout, into
// git's folder or into the host's data folder, and a write takes the file
// service's write lock and version check. This build asks git nothing: no path
// counts as ignored and no committed content is known.
//
// Threads: Checkouts keeps no state; any number of tasks may use it at once.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"

namespace qm::history {

// "the file as it is now is too large or not text, so it cannot be kept before it is replaced".
const Error& ErrNotKeepable();

class Source {
 public:
  virtual ~Source() = default;
  // path -> content at HEAD, for the paths whose committed content could be
  // read; the error of a run that failed, with what was read before it.
  virtual std::pair<std::map<std::string, std::string>, Error> Committed(const std::string& folder,
                                                                         const std::vector<std::string>& paths) = 0;
  virtual bool Exists(const std::string& folder, const std::string& path) = 0;
  // The paths git ignores.
  virtual std::set<std::string> Ignored(const std::string& folder, const std::vector<std::string>& paths) = 0;
  // The entry's modification time, a final link not followed; none when it
  // cannot be read.
  virtual std::optional<base::SysTime> ModTime(const std::string& folder, const std::string& path) = 0;
  // The file's bytes: ErrNotKeepable for a file over 1 MiB or inside ".git".
  virtual Result<std::string> Read(const std::string& folder, const std::string& path) = 0;
  // The content's version: lowercase hex SHA-256.
  virtual std::string Version(std::string_view bytes) = 0;
  // Writes the file when it still holds the expected version, or creates it
  // (with the folders on its way) when expected is empty and nothing is there.
  virtual Status Write(const std::string& folder, const std::string& path, const std::string& expected,
                       std::string_view bytes) = 0;
};

class Checkouts final : public Source {
 public:
  std::pair<std::map<std::string, std::string>, Error> Committed(const std::string& folder,
                                                                 const std::vector<std::string>& paths) override;
  bool Exists(const std::string& folder, const std::string& path) override;
  std::set<std::string> Ignored(const std::string& folder, const std::vector<std::string>& paths) override;
  std::optional<base::SysTime> ModTime(const std::string& folder, const std::string& path) override;
  Result<std::string> Read(const std::string& folder, const std::string& path) override;
  std::string Version(std::string_view bytes) override;
  Status Write(const std::string& folder, const std::string& path, const std::string& expected,
               std::string_view bytes) override;
};

}  // namespace qm::history
