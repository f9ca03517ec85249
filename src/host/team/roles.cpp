/*
 * Keeps the agent roles in memory and in one file of the data folder. Opening reads that file, or
 * starts from built-in defaults when there is none. A change is made on a copy of the list,
 * written to the file, and put in place only after the write succeeded, so a failed write leaves
 * the roles as they were. One lock covers both reads and changes: two changes cannot lose each
 * other's work, and readers wait while a file is being written.
 */
#include "host/team/roles.hpp"

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/provider/provider.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::team {

using api::CodeConflict;
using api::CodeInvalid;
using api::CodeNotFound;
using api::Errorf;

// These ids are fixed words, whereas an added role gets a generated id. Only the manager may start
// helpers.
std::vector<proto::AgentRole> DefaultRoles() {
  return {
      {.ID = "manager",
       .Name = "manager",
       .MaySpawn = true,
       .Briefing = "Plan the work and delegate it to helpers with the quillmere spawn tool. Wait for their answers and "
                   "check them."},
      {.ID = "worker",
       .Name = "worker",
       .MaySpawn = false,
       .Briefing = "Do the one task you were given, in your own working tree. Your final answer goes back to the "
                   "session that started you."},
      {.ID = "reviewer", .Name = "reviewer", .MaySpawn = false, .Briefing = "Read and comment only. Do not change files."},
  };
}

// Takes the list as it is; nothing is checked or written here.
Roles::Roles(std::string path, std::vector<proto::AgentRole> list) : path_(std::move(path)), list_(std::move(list)) {}

std::vector<proto::AgentRole> Roles::List() const {
  base::Lock l(mu_);
  return list_;
}

std::optional<proto::AgentRole> Roles::Get(const std::string& id) const {
  base::Lock l(mu_);
  for (const auto& r : list_)
    if (r.ID == id) return r;
  return std::nullopt;
}

// Ids are tried over the whole list before names, so a name cannot hide another role's id. If the
// role with id "worker" is renamed "coder" and a new one is named "worker", the text "worker"
// still finds the first.
std::optional<proto::AgentRole> Roles::Find(const std::string& text) const {
  base::Lock l(mu_);
  for (const auto& r : list_)
    if (r.ID == text) return r;
  for (const auto& r : list_)
    if (base::EqualFold(r.Name, text)) return r;
  return std::nullopt;
}

// An empty id adds a role; any other replaces every field of the role that has it.
Status Roles::Save(const std::string& id, const std::string& name, const std::string& model,
                   const std::string& provider, bool maySpawn, const std::string& briefing) {
  // Trimmed before the checks, so " Worker " is stored as "Worker" and clashes with "worker".
  std::string n(base::TrimSpace(name));
  std::string b(base::TrimSpace(briefing));
  if (!provider::ValidName(n)) return Fail(Errorf(CodeInvalid, "a name is 1 to 40 visible characters on one line"));
  if (!provider::ValidModel(model)) return Fail(Errorf(CodeInvalid, "that is not a model name"));
  if (b.size() > MaxBriefing || b.find('\0') != std::string::npos)
    return Fail(Errorf(CodeInvalid, "a briefing is at most %d KB", int(MaxBriefing / 1024)));

  base::Lock l(mu_);
  std::vector<proto::AgentRole> next = list_;
  // A role may keep its own name or change its case. For a new role id is empty, so it is compared
  // with the existing ones.
  for (const auto& r : next)
    if (r.ID != id && base::EqualFold(r.Name, n)) return Fail(Errorf(CodeConflict, "a role with that name already exists"));
  // A role on Anthropic's own service names no provider.
  std::string prov = base::EqualFold(provider, provider::BuiltinID) ? std::string() : provider;
  proto::AgentRole role{.ID = id, .Name = n, .Model = model, .Provider = prov, .MaySpawn = maySpawn, .Briefing = b};
  if (!id.empty()) {
    auto it = std::find_if(next.begin(), next.end(), [&](const proto::AgentRole& r) { return r.ID == id; });
    if (it == next.end()) return Fail(Errorf(CodeNotFound, "that role is gone"));
    *it = role;
  } else {
    // Only adding is limited; with the list full, existing roles can still be edited.
    if (next.size() >= MaxRoles) return Fail(Errorf(CodeInvalid, "there are too many roles"));
    role.ID = id::New(8);
    next.push_back(role);
  }
  if (auto w = statefile::Save(path_, next); !w) return w;
  list_ = std::move(next);
  return {};
}

// The default roles can be deleted too. An emptied list is stored as such, and the defaults return
// only when no file is found.
Status Roles::Delete(const std::string& id) {
  base::Lock l(mu_);
  std::vector<proto::AgentRole> next = list_;
  auto it = std::find_if(next.begin(), next.end(), [&](const proto::AgentRole& r) { return r.ID == id; });
  if (it == next.end()) return Fail(Errorf(CodeNotFound, "that role is gone"));
  next.erase(it);
  if (auto w = statefile::Save(path_, next); !w) return w;
  list_ = std::move(next);
  return {};
}

Result<std::unique_ptr<Roles>> OpenRoles(const std::string& dataDir) {
  std::string path = base::Join({dataDir, std::string(RolesFile)});
  std::vector<proto::AgentRole> list;
  auto got = statefile::Recover(path, list);
  // A file that cannot be recovered is an error. Falling back to the defaults would let the next
  // save write over the user's roles.
  if (!got) return Fail(got.error());
  // The defaults stay in memory until the first successful change writes the whole list.
  if (!got->found) list = DefaultRoles();
  return std::make_unique<Roles>(path, std::move(list));
}

}  // namespace qm::team
