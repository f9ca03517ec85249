// The shelf store: every shelf of every project on disk, one JSON state file a
// shelf, in a folder per project and per repository of the project:
//
//   <dir>/<project id>/_/<shelf id>.json          the repository at the project root
//   <dir>/<project id>/r-<base32 path>/<id>.json  a nested repository (path in
//                                                 lower-case RFC 4648 base32, unpadded)
//
// Shelves belong to a repository, not to one checkout: every worktree of it
// sees the same ones. Project and shelf ids are checked before any path is
// built from them, so no name leaves the store.
//
// ShelfFiles holds no lock, cache or open file: every operation works on the
// disk alone, and each file is replaced atomically, so concurrent callers see
// either the old or the new whole record. Blocking; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/vcs/shelf_records.hpp"
#include "lib/base/error.hpp"

namespace qm::vcs {

inline constexpr size_t MaxShelves = 200;

// What the shelf code needs of a store.
class ShelfStore {
 public:
  virtual ~ShelfStore() = default;
  virtual qm::Status Drop(const std::string& projectId, const std::string& repo, const std::string& id) = 0;
  virtual Result<Shelved> Get(const std::string& projectId, const std::string& repo, const std::string& id) = 0;
  // Newest first, at most 200; shelves that cannot be read are left out.
  // Only each shelf's header is read, never its patch.
  virtual Result<std::vector<Shelf>> List(const std::string& projectId, const std::string& repo) = 0;
  // Every shelf of one repository path to another; the emptied folder goes.
  virtual qm::Status Move(const std::string& projectId, const std::string& from, const std::string& to) = 0;
  virtual qm::Status Put(const std::string& projectId, const std::string& repo, const Shelved& s) = 0;
  // The repository paths of the project that have a shelf folder.
  virtual Result<std::vector<std::string>> Repos(const std::string& projectId) = 0;
};

class ShelfFiles : public ShelfStore {
 public:
  // dir: the absolute path of "shelf" in the data folder.
  explicit ShelfFiles(std::string dir) : dir_(std::move(dir)) {}

  qm::Status Drop(const std::string& projectId, const std::string& repo, const std::string& id) override;
  Result<Shelved> Get(const std::string& projectId, const std::string& repo, const std::string& id) override;
  Result<std::vector<Shelf>> List(const std::string& projectId, const std::string& repo) override;
  qm::Status Move(const std::string& projectId, const std::string& from, const std::string& to) override;
  qm::Status Put(const std::string& projectId, const std::string& repo, const Shelved& s) override;
  Result<std::vector<std::string>> Repos(const std::string& projectId) override;
  // Removes the project's whole folder; an invalid id does nothing, failures are ignored.
  void Forget(const std::string& projectId);

  // The repository's folder, after the project-id check.
  Result<std::string> folder(const std::string& projectId, const std::string& repo) const;
  // The shelf's file, after both checks.
  Result<std::string> file(const std::string& projectId, const std::string& repo, const std::string& id) const;

 private:
  std::string dir_;
};

// A repository path's folder name: "_" for the project root, else "r-" and
// the path in lower-case base32 without padding.
std::string repoFolderName(std::string_view repo);
// The repository path of a folder name; false for any other name.
bool repoOfFolder(std::string_view name, std::string& repo);

// Lower-case RFC 4648 base32 without padding, and back (false for any other text).
std::string base32(std::string_view bytes);
bool unbase32(std::string_view text, std::string& out);

}  // namespace qm::vcs
