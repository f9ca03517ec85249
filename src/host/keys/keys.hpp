// API keys: per-project environment variables for Claude Code sessions (the key
// or token a session signs in with), kept in "keys.json" of the data folder. The
// file stays private: 0600 inside the 0700 data folder, checked and repaired when
// the store opens. Clients only ever see a value masked; the whole value goes to
// the session manager and the doctor through Env, and never to a log, an error
// text or the audit trail.
//
// Threads: List, Set, Remove and Env each hold the store's mutex for their whole
// run; a change is saved under it before it becomes visible.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "proto/settings_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::keys {

inline constexpr std::string_view FileName = "keys.json";
inline constexpr size_t MaxKeys = 200;
inline constexpr size_t MaxValueBytes = 4096;

// One saved key, as "keys.json" holds it.
struct Entry {
  std::string Name;
  std::string ProjectID;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Entry::Name), json::Field("projectId", &Entry::ProjectID),
                      json::Field("value", &Entry::Value)};
  }
  bool operator==(const Entry&) const = default;
};

// The variable-name rule of keys (and of model providers' own variables): the
// whole name matches ^(ANTHROPIC|CLAUDE_CODE)_[A-Z0-9_]{1,80}$.
bool ValidName(std::string_view name);

// What a client may see of a value: 24 characters or more show the first seven,
// "…" and the last four; anything shorter is eight bullets.
std::string Mask(std::string_view value);

class Store {
 public:
  // Loads "keys.json" of the data folder: a missing file is an empty store; one
  // that does not parse is set aside and the store starts empty; only a failure
  // to set it aside (or to read it) is a failure. The folder and the file are
  // made private when they are not, and the repair is logged.
  static Result<std::unique_ptr<Store>> Open(const std::string& dataDir, Logger* log = nullptr);

  // Every entry masked, in file order.
  std::vector<proto::Key> List() const;
  // Checks and saves one entry: a saved pair keeps its place, a new one goes last.
  Status Set(const std::string& name, const std::string& projectId, const std::string& value);
  // Deletes one entry; "not_found" when the pair is not saved.
  Status Remove(const std::string& name, const std::string& projectId);
  // "NAME=value" for each entry of the project, in file order.
  std::vector<std::string> Env(const std::string& projectId) const;

  const std::string& Path() const { return path_; }

  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  const std::string path_;
  mutable base::Mutex mu_;
  std::vector<Entry> entries_ QM_GUARDED_BY(mu_);
};

// Whether an id names an open project: none, or the project list's error.
using ProjectTest = std::function<Status(const std::string& projectId)>;
// Notes an action and its target in the audit trail, the caller taken from the
// request's context.
using Recorder = std::function<void(const Ctx& ctx, std::string_view action, std::string_view target)>;

// Registers "keys.list", "keys.set" and "keys.remove". A change is recorded as
// "key_set" or "key_remove" with the key's name, after it was saved.
void Register(api::Server& srv, std::shared_ptr<Store> store, ProjectTest projectTest, Recorder record);

// The API keys as a module of the host.
class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    Logger* log = nullptr;
    ProjectTest projectTest{};  // keys.set refuses a project it does not know
    Recorder record{};          // the audit trail
  };
  // Opens "keys.json" (Store::Open).
  static Result<std::unique_ptr<Service>> Open(Deps d);
  void Register(api::Server& srv) override;

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  Service(std::shared_ptr<Store> s, Deps d) : store_(std::move(s)), d_(std::move(d)) {}
  std::shared_ptr<Store> store_;
  Deps d_;
};

}  // namespace qm::keys
