// The host's state folder kept out of reach: the data folder (its state files,
// keys and logs) is never read, listed, changed or opened as a project, even
// when it lies inside a project, when a link leads into it, or when a project
// file is a hard link of one of its files. Only its "scratch" folder, which
// holds the projects' scratch folders, is open to the projects.
//
// The tests fail closed: a path that cannot be resolved counts as inside the
// data folder, and a shield that cannot tell whether the data folder lies inside
// its folder assumes that it does. Nothing is protected until Protect is called.
//
// Threads: Protect is called once at start-up, before any request; the data
// folder is read without a lock afterwards. The tests only look at the disk. A
// shield belongs to one task.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::files {

inline constexpr std::string_view MsgStateFolder = "Quillmere's own state folder cannot be opened here";

// Sets the data folder (absolute); "" unsets it.
void Protect(const std::string& dataFolder);
// The data folder, or "" while unset.
std::string dataFolder();

// Where a path really leads, every link resolved by hand (the path need not
// exist past some point); none when it cannot be made absolute or when links
// keep leading on for more passes than any accepted path needs.
std::optional<std::string> resolve(const std::string& path);

// A file-system object's identity: device and inode.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
// Links followed; none when the path cannot be looked at.
std::optional<Identity> identityOf(const std::string& path);
// Whether the path or one of the folders above it (links followed) has the identity.
bool under(const std::string& path, const Identity& id);

// Whether the path leads into the data folder (outside its scratch folder).
bool Protected(const std::string& path);
// Whether the folder (a real folder, not a link) holds the data folder.
bool holds(const std::string& folder);
// "forbidden" with MsgStateFolder when folder joined with any of paths is
// Protected.
Status refuse(const std::string& folder, const std::vector<std::string>& paths);
// Whether the path leads into the data folder's scratch folder.
bool inScratch(const std::string& path);

// The open file's hard-link count.
Result<uint64_t> Links(int fd);
// Whether an open regular file is a hard link of a file of the data folder (or of
// a folder directly in it other than "scratch").
bool isStateFile(int fd);
// The same for the file at a path (looked at without following a link).
bool LinksToState(const std::string& path);

// The hiding state of one listing of one folder: which entries of that folder
// (or below it) lead into the data folder and must be left out.
class shield {
 public:
  explicit shield(std::string root) : root_(std::move(root)) {}
  // Whether the entry at the slash path (relative to the folder) is hidden.
  bool hides(const std::string& rel);

 private:
  enum : unsigned { leadLink = 1, leadFolder = 2 };
  bool hiddenDir(const std::string& dir);
  unsigned leadsOn(const std::string& dir, std::string_view name);
  bool inside();
  const std::optional<Identity>& state();

  std::string root_;
  std::optional<Identity> state_;
  bool stateRead_ = false;
  std::map<std::string, bool> seen_;
  std::map<std::string, std::map<std::string, unsigned>> leads_;
  std::map<std::string, int> asked_;
  bool inside_ = false;
  bool insideRead_ = false;
  std::string lastDir_;  // the folder of the last path asked about
  bool lastHidden_ = false;
};

// The hiding test of a new shield over the folder.
std::function<bool(const std::string& rel)> Shielded(const std::string& folder);

}  // namespace qm::files
