// The records of the run configurations: one named command of a project with
// its folder, env file and variables, the list of a project's configurations,
// and the params of the runs.* methods.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// One variable of a run configuration.
struct EnvVar {
  std::string Name;
  std::string Value;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &EnvVar::Name), json::Field("value", &EnvVar::Value)};
  }
  bool operator==(const EnvVar&) const = default;
};

// One run configuration: a command typed into a shell as it stands, in a folder
// of the checkout, with an env file's variables and its own over them.
struct RunConfig {
  std::string ID;       // 16 lowercase hex digits, unique within the project
  std::string Name;     // also the title of the terminal it runs in
  std::string Command;
  std::string Folder;   // relative to the checkout; empty: the checkout itself
  std::string EnvFile;  // relative to the checkout; empty: none
  std::vector<EnvVar> Env;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &RunConfig::ID),
                      json::Field("name", &RunConfig::Name),
                      json::Field("command", &RunConfig::Command),
                      json::Field("folder", &RunConfig::Folder, json::OmitEmpty),
                      json::Field("envFile", &RunConfig::EnvFile, json::OmitEmpty),
                      json::Field("env", &RunConfig::Env, json::OmitEmpty)};
  }
  bool operator==(const RunConfig&) const = default;
};

// A project's configurations in the order they were made; unreadable names
// where a damaged file was set aside, until an owner says it was told.
struct RunList {
  std::vector<RunConfig> Runs;
  std::string Unreadable;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("runs", &RunList::Runs), json::Field("unreadable", &RunList::Unreadable, json::OmitEmpty)};
  }
  bool operator==(const RunList&) const = default;
};

// A configuration to store; an empty id makes a new one.
struct RunSaveParams : ProjectParams {
  RunConfig Run;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<ProjectParams>(), json::Field("run", &RunSaveParams::Run)};
  }
  bool operator==(const RunSaveParams&) const = default;
};

struct RunParams : ProjectParams {
  std::string ID;
  static constexpr auto JsonFields() { return std::tuple{json::Embed<ProjectParams>(), json::Field("id", &RunParams::ID)}; }
  bool operator==(const RunParams&) const = default;
};

// A start in a checkout, with the command as the client showed it; replace names
// a terminal of the project to close once the start passed its checks.
struct RunStartParams : CheckoutParams {
  std::string ID;
  std::string Command;
  int Cols = 0;
  int Rows = 0;
  std::string Replace;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(),          json::Field("id", &RunStartParams::ID),
                      json::Field("command", &RunStartParams::Command), json::Field("cols", &RunStartParams::Cols),
                      json::Field("rows", &RunStartParams::Rows),
                      json::Field("replace", &RunStartParams::Replace, json::OmitEmpty)};
  }
  bool operator==(const RunStartParams&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_RUN_RECORDS(X)                                                                               \
  X(qm::proto::EnvVar) X(qm::proto::RunConfig) X(qm::proto::RunList) X(qm::proto::RunSaveParams)              \
  X(qm::proto::RunParams) X(qm::proto::RunStartParams)
QM_PROTO_RUN_RECORDS(QM_PROTO_DECLARE_CODEC)
