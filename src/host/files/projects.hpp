// The project list: the folders the user opened, those closed (at most 100,
// restorable with their ids and choices) and the per-project choices, all kept
// in "config.json" of the data folder. The same file carries other top-level
// keys (the settings among them) that the store keeps byte for byte for its
// neighbours and reads and writes through Value and SetValue.
//
// Every project id the host sees comes from here; Checkout and Folder turn an
// address (project, repository, checkout) into a folder (checkout.hpp).
//
// Memory and file never disagree: each change is saved first and only then
// taken into memory; a failed save changes nothing and returns its error.
//
// Threads: one lock guards the file's keys, both lists and the listeners; each
// operation holds it for its whole read-modify-save, so saves never overlap.
// Callers get copies. Forgotten listeners run after the lock is released, on
// the caller's thread, and may call back into the store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files/records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/json/record.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

inline constexpr std::string_view MsgFullPath = "give the folder's full path";
inline constexpr std::string_view MsgNoFolder = "there is no folder at that path";
inline constexpr std::string_view MsgCannotOpen = "that folder cannot be opened";
inline constexpr std::string_view MsgIsFile = "that path is a file, not a folder";
inline constexpr std::string_view MsgNotOpen = "that project is not open";
inline constexpr std::string_view MsgBadName = "a name is 1 to %d visible characters on one line";
inline constexpr std::string_view MsgPullMode = "a pull mode is merge or rebase, or none to ask";

inline constexpr size_t MaxNameBytes = 100;
inline constexpr size_t MaxClosed = 100;

// Raw JSON of each top-level key of "config.json".
using ConfigKeys = std::map<std::string, std::string>;

namespace detail {
template <class T>
Error decodeKey(const ConfigKeys& all, std::string_view key, T& dest) {
  auto it = all.find(std::string(key));
  if (it == all.end()) return {};
  return json::DecodeInto(it->second, dest);
}
}  // namespace detail

// "config.json" read once for a command that does not run the host.
class SavedConfig {
 public:
  SavedConfig() = default;
  explicit SavedConfig(ConfigKeys all) : all_(std::move(all)) {}
  // Decodes one key into dest; an absent key leaves dest as it is.
  template <class T>
  Error Value(std::string_view key, T& dest) const {
    return detail::decodeKey(all_, key, dest);
  }
  // The raw JSON of a key, if present.
  std::optional<std::string> Raw(std::string_view key) const;
  // The saved open list (empty when absent or unreadable).
  std::vector<Project> Projects() const;

 private:
  ConfigKeys all_;
};

// Reads "config.json" of the data folder: a missing file is an empty config; a
// file that does not parse gives the damaged-file error (statefile::ErrDamaged).
Result<SavedConfig> ReadConfig(const std::string& dataFolder);

class Projects {
 public:
  using Listener = std::function<void(const std::string& id)>;

  // Use OpenProjects.
  Projects(std::string dataFolder, const base::Clock& clock);
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  const std::string& DataFolder() const { return dataFolder_; }

  // ---- the other keys of "config.json" ----
  template <class T>
  Error Value(std::string_view key, T& dest) const {
    base::Lock l(mu_);
    return detail::decodeKey(all_, key, dest);
  }
  // Encodes the value under the key and saves the file.
  template <class T>
  Status SetValue(std::string_view key, const T& value) {
    return SetRaw(key, json::Encode(value));
  }
  // The raw JSON of a key, if present.
  std::optional<std::string> Raw(std::string_view key) const;
  // Stores raw JSON (which must be one valid JSON value) under the key and saves.
  Status SetRaw(std::string_view key, std::string json);

  // ---- the lists ----
  // Read from a copy made at each change, without the lock held while the file
  // is saved: an event loop may ask.
  std::vector<Project> List() const;
  // The root of the open project from the same copy; "" when it is not open.
  std::string ListedRoot(const std::string& id) const;
  std::vector<Project> Closed() const;
  // The open project, else "not_found" "that project is not open".
  Result<Project> Get(const std::string& id) const;
  // Open or closed.
  bool Known(const std::string& id) const;
  // The open project's pull mode; "" when not open.
  std::string PullMode(const std::string& id) const;

  // Opens a folder as a project: the open project of that folder as it is, else
  // the closed one restored, else a new one.
  Result<Project> Open(const std::string& path);
  Result<Project> Rename(const std::string& id, const std::string& name);
  Result<Project> SetModel(const std::string& id, const std::string& model);
  Result<Project> SetProvider(const std::string& id, const std::string& provider);
  // spawnUnasked becomes !ask.
  Result<Project> SetSpawnAsk(const std::string& id, bool ask);
  Result<Project> SetPullMode(const std::string& id, const std::string& mode);
  Result<Project> SetFormatOnSave(const std::string& id, bool on);
  Result<Project> SetRerunOnSave(const std::string& id, bool on);
  // Moves an open project to the closed list; more than 100 closed push the
  // oldest out, and those are forgotten.
  Status Close(const std::string& id);

  // Adds a function called with each forgotten project's id, in order of adding.
  void WhenForgotten(Listener l);
  // Sets the one function told of each folder Checkout and Folder answer with
  // (the file service's sweep of save files left behind); none unsets it. It
  // runs on the caller's thread without the lock, and must be quick.
  void WhenResolved(std::function<void(const std::string& folder)> f);

  // ---- addresses (checkout.cpp) ----
  // The absolute folder of a working tree of the project.
  Result<std::string> Checkout(const std::string& projectId, const std::string& repo,
                               const std::string& checkout) const;
  // Checkout, or the project's scratch folder (made when missing) for "scratch".
  Result<std::string> Folder(const std::string& projectId, const std::string& repo,
                             const std::string& checkout) const;
  // The project's scratch folder path (not made).
  std::string ScratchDir(const std::string& id) const;

 private:
  friend Result<std::unique_ptr<Projects>> OpenProjects(const std::string& dataFolder, const base::Clock& clock);

  Result<Project> update(const std::string& id, const std::function<void(Project&)>& change);
  // Saves a copy of all_ with the given keys replaced; on success it becomes all_.
  Status saveKeys(std::map<std::string, std::string> changes) QM_REQUIRES(mu_);
  Result<std::string> checkoutIn(const Project& p, const std::string& repo, const std::string& checkout,
                                 int depth) const;

  std::string dataFolder_;
  std::string path_;
  const base::Clock& clock_;
  // Refreshes the copy List reads, after each change of list_.
  void listed() QM_REQUIRES(mu_);

  mutable base::Mutex mu_;
  ConfigKeys all_ QM_GUARDED_BY(mu_);
  std::vector<Project> list_ QM_GUARDED_BY(mu_);
  mutable base::Mutex listMu_;  // a leaf; guards listed_
  std::shared_ptr<const std::vector<Project>> listed_ QM_GUARDED_BY(listMu_) =
      std::make_shared<const std::vector<Project>>();
  std::vector<Project> closed_ QM_GUARDED_BY(mu_);
  std::vector<Listener> forgotten_ QM_GUARDED_BY(mu_);
  std::shared_ptr<const std::function<void(const std::string&)>> resolved_ QM_GUARDED_BY(mu_);
  // Tells resolved_ of a folder answered.
  void told(const std::string& folder) const;
};

// Opens the store over "config.json" of the data folder. A file (or project
// list) that does not decode is moved aside and the store starts empty; only a
// read failure or a failed move ends it with an error.
Result<std::unique_ptr<Projects>> OpenProjects(const std::string& dataFolder,
                                               const base::Clock& clock = base::SystemClock());

// The default name for a folder: its last element without invisible characters,
// trimmed, "Project" when empty, cut to 100 bytes.
std::string defaultName(const std::string& path);
// Control and format characters, line and paragraph separators, U+2060 to U+206F
// and the tag characters.
bool invisible(char32_t c);

}  // namespace qm::files
