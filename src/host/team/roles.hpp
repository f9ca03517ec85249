// Agent roles: named briefings for sessions, with an optional model and
// provider and whether a session in the role may start helpers. One list, kept
// in "roles.json" of the data folder (two-space JSON, written atomically).
// While the file does not exist, or right after a damaged one was set aside
// (the state notices then tell the user once), the three default roles stand in
// memory; the first change writes the file.
//
// Threads: one mutex, held for each whole operation including the file write;
// no other lock is taken under it. Callers get copies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "proto/team_records.hpp"

namespace qm::team {

inline constexpr std::string_view RolesFile = "roles.json";
inline constexpr size_t MaxRoles = 50;
inline constexpr size_t MaxBriefing = 8192;

// The roles a new data folder starts with: manager, worker and reviewer.
std::vector<proto::AgentRole> DefaultRoles();

class Roles {
 public:
  explicit Roles(std::string path, std::vector<proto::AgentRole> list);
  Roles(const Roles&) = delete;
  Roles& operator=(const Roles&) = delete;

  std::vector<proto::AgentRole> List() const;
  // The role whose id is exactly id.
  std::optional<proto::AgentRole> Get(const std::string& id) const;
  // Get, else the first role whose name equals text under case folding.
  std::optional<proto::AgentRole> Find(const std::string& text) const;
  // Adds a role (empty id) or replaces the one with that id, after the rules.
  Status Save(const std::string& id, const std::string& name, const std::string& model, const std::string& provider,
              bool maySpawn, const std::string& briefing);
  Status Delete(const std::string& id);

  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  mutable base::Mutex mu_;
  std::vector<proto::AgentRole> list_ QM_GUARDED_BY(mu_);
};

// Loads "roles.json" of the data folder. A missing file, or a damaged one moved
// aside, gives the defaults; a file that parses is kept as it is, even "[]".
// Any other read failure, or a damaged file that cannot be moved aside, is the
// error.
Result<std::unique_ptr<Roles>> OpenRoles(const std::string& dataDir);

}  // namespace qm::team
