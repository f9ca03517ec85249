// The user's host-wide settings: one JSON object under the key "settings" of
// "config.json", a file the project list owns. This package keeps no file of its
// own; it reads and writes that key through Config, checks every value on the way
// in (a refused patch changes nothing) and makes every value valid on the way out
// (a hand-edited or older group falls back to its defaults, the others keep their
// values). Keys and shortcut bindings another version wrote stay in the file.
//
// Threads: Set and Tidy each hold the store's mutex for their whole run (a save
// included) and take the project list's own lock inside it (always in that
// order). Get reads a snapshot that each successful save swaps in, under a lock
// held for nothing else, so it never waits for a save and may run on the event
// loop; it sees the last save that has returned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "lib/base/error.hpp"
#include "lib/json/record.hpp"
#include "proto/settings_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::settings {

// A read-only view of a saved configuration: decodes one top-level key. A
// RawJSON receives the key's JSON text; an absent key leaves it untouched.
class Saved {
 public:
  virtual ~Saved() = default;
  virtual Error Value(std::string_view key, json::RawJSON& dest) const = 0;
};

// The configuration the settings live in: SetValue stores one top-level key,
// keeping every other key; a failed write leaves the file as it was.
class Config : public Saved {
 public:
  virtual Status SetValue(std::string_view key, const json::RawJSON& value) = 0;
};

// Views over anything with template Value(key, dest) and SetValue(key, value)
// (the project list, the read-only copy of "config.json"). The wrapped object
// must outlive the view.
template <class S>
class SavedOf : public Saved {
 public:
  explicit SavedOf(const S& s) : s_(s) {}
  Error Value(std::string_view key, json::RawJSON& dest) const override { return s_.Value(key, dest); }

 private:
  const S& s_;
};

template <class S>
class ConfigOf : public Config {
 public:
  explicit ConfigOf(S& s) : s_(s) {}
  Error Value(std::string_view key, json::RawJSON& dest) const override { return s_.Value(key, dest); }
  Status SetValue(std::string_view key, const json::RawJSON& value) override { return s_.SetValue(key, value); }

 private:
  S& s_;
};

// The top-level key of "config.json" the settings are stored under.
inline constexpr std::string_view ConfigKey = "settings";

// The thirty shortcut action names, in the order the checks search them.
inline constexpr std::string_view Actions[] = {
    "commandBox", "goToSymbol", "files", "sessions", "changes", "worktrees", "team", "structure",
    "problems", "dock", "waitingNext", "waitingPrev", "sessionNext", "sessionPrev", "save",
    "findInFiles", "replace", "rerun", "runToCursor", "evaluate", "back", "forward", "recentFiles",
    "recentLocations", "toggleBookmark", "mnemonicBookmark", "bookmarks", "settings", "selectInFiles",
    "splitRight"};

// The accent table, the default first.
inline constexpr std::string_view Accents[] = {"#5b83ff", "#b18cff", "#56c2a8"};

// The settings a fresh host has: the default of every field, empty shortcut maps
// and the four TODO words.
proto::Settings Defaults();

// The saved settings over the defaults, made valid. A stored value of the wrong
// JSON type keeps its field's default and is not reported; any other failure
// gives the failure (callers then use Defaults()).
Result<proto::Settings> Read(const Saved& saved);

class Store {
 public:
  // The config must outlive the store. Register makes the host's one store.
  explicit Store(Config& config);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current settings (Read over the config, as of the last save). On
  // failure callers fall back to Defaults().
  Result<proto::Settings> Get() const;
  // Get, or Defaults() when the settings cannot be read.
  proto::Settings Current() const;
  // The same, encoded once per save: what "settings.get" answers.
  Result<api::Encoded<proto::Settings>> GetEncoded() const;
  // Checks and applies a patch, stores it and returns the new settings. The
  // first failing check is returned and nothing is written.
  Result<proto::Settings> Set(const proto::SettingsPatch& patch);
  // Removes retired settings from the stored object; writes only when one was
  // there.
  Status Tidy();

 private:
  struct Snap {
    Result<proto::Settings> settings;
    Result<api::Encoded<proto::Settings>> encoded;
  };
  using Snapshot = std::shared_ptr<const Snap>;
  void publish(Result<proto::Settings> s) QM_REQUIRES(mu_);
  Snapshot snapshot() const;

  mutable base::Mutex mu_;
  Config& config_ QM_GUARDED_BY(mu_);
  // Taken after mu_ when both are held; held only to copy the pointer.
  mutable base::Mutex snapMu_;
  Snapshot snap_ QM_GUARDED_BY(snapMu_);
};

// Makes the store, tidies the stored object once (a failure is ignored) and
// registers "settings.get" and "settings.set"; a successful set broadcasts
// "settings.changed" with the new settings (owner connections only). The server
// and the config must outlive the store.
std::shared_ptr<Store> Register(api::Server& srv, Config& config);

// The settings as a module of the host, kept in the given config.
class Service final : public api::Module {
 public:
  struct Deps {
    std::unique_ptr<Config> config{};  // where the settings object is kept
  };
  // Makes the store and tidies the stored object once (a failure is ignored).
  static std::unique_ptr<Service> New(Deps d);
  void Register(api::Server& srv) override;

  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  explicit Service(std::unique_ptr<Config> c);
  std::unique_ptr<Config> config_;
  std::shared_ptr<Store> store_;
};

}  // namespace qm::settings
