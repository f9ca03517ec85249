// The doctor's sources: what `quillmere doctor` reads when no host may run
// (saved files, a probe for the host), and the adapters the running host builds
// its own sources from (services.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/doctor/doctor.hpp"
#include "host/files/records.hpp"
#include "host/update/updater.hpp"
#include "proto/settings_records.hpp"

namespace qm::quillmere {

// The settings saved in "config.json"; the defaults and the error when it cannot be read.
std::pair<proto::Settings, Error> savedSettings(const std::string& dataDir);

// Git, the data folder, the relay, the home folder and start at sign-in: the
// sources the command and the host share.
doctor::Sources sharedSources(const std::string& dataDir, const std::string& program);
// The command's complete sources: Claude Code on the search path, the host
// probed through "host.json", what is staged and saved, no background work.
doctor::Sources commandSources(const std::string& dataDir, const std::string& program);

class claudeOnPath final : public doctor::ClaudeCode {
 public:
  explicit claudeOnPath(std::function<proto::ClaudeStatus(const Ctx&)> f) : f_(std::move(f)) {}
  proto::ClaudeStatus Claude(const Ctx& ctx) override { return f_(ctx); }

 private:
  std::function<proto::ClaudeStatus(const Ctx&)> f_;
};

// The host itself: always running, on its port.
class runningHost final : public doctor::HostFinder {
 public:
  explicit runningHost(int port) : port_(port) {}
  doctor::HostState Host(const Ctx&) override { return {true, false, port_}; }

 private:
  int port_;
};

// What is staged and saved in the data folder, without asking the network.
class savedUpdates final : public doctor::Updater {
 public:
  savedUpdates(std::string dataDir, std::string version) : dir_(std::move(dataDir)), version_(std::move(version)) {}
  doctor::UpdateState Updates() override;

 private:
  std::string dir_, version_;
};

// The host's updater and the current settings.
class hostUpdates final : public doctor::Updater {
 public:
  using SettingsFunc = std::function<std::pair<proto::Settings, Error>()>;
  hostUpdates(update::Updater& updater, SettingsFunc settings, std::string version)
      : updater_(updater), settings_(std::move(settings)), version_(std::move(version)) {}
  doctor::UpdateState Updates() override;

 private:
  update::Updater& updater_;
  SettingsFunc settings_;
  std::string version_;
};

// The projects and their saved keys: list gives the projects, keys the
// environment lines saved for one (none when they cannot be read).
class workspace final : public doctor::Workspace {
 public:
  using ListFunc = std::function<Result<std::vector<files::Project>>()>;
  using KeysFunc = std::function<std::optional<std::vector<std::string>>(const std::string&)>;
  workspace(ListFunc list, KeysFunc keys) : list_(std::move(list)), keys_(std::move(keys)) {}
  Result<std::vector<doctor::Project>> Projects() override;
  bool KeySaved(const std::string& projectId) override;
  doctor::ProjectFolder Folder(const Ctx& ctx, const std::string& root) override;
  std::vector<doctor::LanguageServer> Servers(const std::string& root, const std::vector<std::string>& repos) override;

 private:
  ListFunc list_;
  KeysFunc keys_;
};

// The background tasks that stopped for good.
class backgroundWork final : public doctor::BackgroundWork {
 public:
  std::vector<std::string> Stopped() override;
};

}  // namespace qm::quillmere
