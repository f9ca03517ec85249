// A read-only folder of files held in memory: the built-in client and notes, or
// one made up by a test.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/webui/pack.hpp"

namespace qm::webui {

struct File {
  std::string_view name;
  std::string_view data;
  std::string_view etag;
};

// Whether name is a valid path inside a folder: slash-separated elements, none
// empty, "." or ".."; no leading or trailing slash ("." alone names the root).
bool ValidPath(std::string_view name);

class Folder {
 public:
  Folder() = default;
  explicit Folder(const Pack& p);
  // A folder holding copies of the given files (name -> content).
  static Folder FromMap(const std::map<std::string, std::string>& files);

  // The file of exactly that name, or null.
  const File* Find(std::string_view name) const;
  // Whether some file lies below name ("" and "." are the root).
  bool IsDir(std::string_view name) const;
  const std::vector<File>& Files() const { return files_; }

 private:
  std::vector<File> files_;  // sorted by name
  std::shared_ptr<const void> owned_;
};

// The folders built into this program.
const Folder& ClientFolder();
const Folder& NotesFolder();

}  // namespace qm::webui
