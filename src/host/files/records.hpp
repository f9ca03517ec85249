// The wire records of the project list and its methods: a project as the client
// and "config.json" see it, the lists of projects, the parameters of the project
// methods, and a repository found in a folder.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::files {

// One folder the user opened.
struct Project {
  std::string ID;         // 16 lowercase hex digits; never changes
  std::string Name;       // 1 to 100 bytes, no invisible characters
  std::string Root;       // absolute, cleaned, as it was opened
  std::string OpenedAt;   // RFC 3339, local time with offset, to the second
  std::string Model;      // for the project's sessions
  std::string Provider;   // model provider id
  bool SpawnUnasked = false;  // helpers start without asking the user
  std::string PullMode;   // "merge", "rebase" or empty (ask)
  bool FormatOnSave = false;
  bool RerunOnSave = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Project::ID),
                      json::Field("name", &Project::Name),
                      json::Field("root", &Project::Root),
                      json::Field("openedAt", &Project::OpenedAt),
                      json::Field("model", &Project::Model, json::OmitEmpty),
                      json::Field("provider", &Project::Provider, json::OmitEmpty),
                      json::Field("spawnUnasked", &Project::SpawnUnasked, json::OmitEmpty),
                      json::Field("pullMode", &Project::PullMode, json::OmitEmpty),
                      json::Field("formatOnSave", &Project::FormatOnSave, json::OmitEmpty),
                      json::Field("rerunOnSave", &Project::RerunOnSave, json::OmitEmpty)};
  }
  bool operator==(const Project&) const = default;
};

struct ProjectList {
  std::vector<Project> Projects;
  static constexpr auto JsonFields() { return std::tuple{json::Field("projects", &ProjectList::Projects)}; }
  bool operator==(const ProjectList&) const = default;
};

struct ProjectOpenParams {
  std::string Path;  // the folder to open
  static constexpr auto JsonFields() { return std::tuple{json::Field("path", &ProjectOpenParams::Path)}; }
};

struct PullModeParams {
  std::string ProjectID;
  std::string Mode;  // "merge", "rebase" or empty
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &PullModeParams::ProjectID),
                      json::Field("mode", &PullModeParams::Mode, json::OmitEmpty)};
  }
};

struct FormatOnSaveParams {
  std::string ProjectID;
  bool On = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &FormatOnSaveParams::ProjectID),
                      json::Field("on", &FormatOnSaveParams::On)};
  }
};

struct RerunOnSaveParams {
  std::string ProjectID;
  bool On = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &RerunOnSaveParams::ProjectID),
                      json::Field("on", &RerunOnSaveParams::On)};
  }
};

struct SpawnAskParams {
  std::string ProjectID;
  bool Ask = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &SpawnAskParams::ProjectID), json::Field("ask", &SpawnAskParams::Ask)};
  }
};

// A repository found in a folder.
struct Repo {
  std::string Path;    // slash-separated, relative to the folder searched; empty for the folder itself
  std::string Branch;  // the branch HEAD names; empty when detached or unknown
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &Repo::Path), json::Field("branch", &Repo::Branch)};
  }
  bool operator==(const Repo&) const = default;
};

}  // namespace qm::files
