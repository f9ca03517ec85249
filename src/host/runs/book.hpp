// The run configurations: for each project an ordered list of named commands,
// kept in "runs.json" in the data folder. A change builds a new map, writes the
// whole file and takes the new map only when the write succeeded, so a failed
// save leaves the book, the file and every client's copy as they were.
//
// Threads: any. One lock guards the map and the unreadable note and is held from
// an operation's first read to its last write, the file's write included; the
// checks of Save and Environ run outside it. Records leave the book as copies.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "proto/run_records.hpp"

namespace qm::runs {

inline constexpr std::string_view FileName = "runs.json";
inline constexpr size_t MaxPerProject = 50;
inline constexpr size_t MaxNameBytes = 100;
inline constexpr size_t MaxCommandBytes = 2000;

inline constexpr std::string_view MsgGone = "that run configuration is gone";

// Project id to its configurations, in the order they were made.
using Configs = std::vector<proto::RunConfig>;
using Map = std::map<std::string, Configs>;

// Where the book is kept.
class Store {
 public:
  struct Loaded {
    Map all;
    std::string unreadable;  // where a damaged file was set aside; empty otherwise
  };
  virtual ~Store() = default;
  virtual Result<Loaded> Load() = 0;
  virtual Status Save(const Map& all) = 0;
};

// "runs.json" as a state file: missing is empty; a file that does not decode
// is set aside and the book starts empty with the note set.
class File final : public Store {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  Result<Loaded> Load() override;
  Status Save(const Map& all) override;

 private:
  std::string path_;
};

// The first refusal of a trimmed configuration, variables and env file included.
Status check(const proto::RunConfig& cfg);

class Book {
 public:
  // The store's load error ends start-up.
  static Result<std::unique_ptr<Book>> Open(std::unique_ptr<Store> store);

  // The project's list; empty when it has none.
  Configs List(const std::string& project) const;
  // "not_found" MsgGone when the project has no configuration of that id.
  Result<proto::RunConfig> Get(const std::string& project, const std::string& id) const;
  // Trims, checks and stores cfg (an empty id appends a new one); the
  // configuration as stored.
  Result<proto::RunConfig> Save(const std::string& project, proto::RunConfig cfg);
  // An id the project does not have changes and writes nothing.
  Status Delete(const std::string& project, const std::string& id);
  // Drops every project known says no to; nothing written when none goes.
  Status Forget(const std::function<bool(const std::string& project)>& known);
  // Where a damaged file was set aside when the book opened; Told clears it.
  std::string Unreadable() const;
  void Told();
  // The run environment of cfg, its env file relative to folder (see env.hpp).
  Result<std::vector<std::string>> Environ(const std::string& folder, const proto::RunConfig& cfg) const;

  Book(std::unique_ptr<Store> store, Map all, std::string unreadable)
      : store_(std::move(store)), all_(std::move(all)), unreadable_(std::move(unreadable)) {}
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

 private:
  // Saves a copy of the map with the project's list set (removed when empty);
  // the copy is taken only when the save succeeded.
  Status keep(const std::string& project, Configs list) QM_REQUIRES(mu_);

  std::unique_ptr<Store> store_;
  mutable base::Mutex mu_;
  Map all_ QM_GUARDED_BY(mu_);
  std::string unreadable_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::runs
