// Wire records of the helper team: agent roles, the team as the client sees it
// ("team.tree", "team.changed") with its helpers and pending approval requests,
// a stopped helper's stored answer, and the parameters of an approval.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::proto {

// A named briefing for a session, with an optional model and provider.
struct AgentRole {
  std::string ID{};
  std::string Name{};
  std::string Model{};
  std::string Provider{};  // a provider id; empty leaves the choice to the starter
  bool MaySpawn = false;   // its sessions may start helpers
  std::string Briefing{};
  static constexpr auto JsonFields() {
    using R = AgentRole;
    return std::tuple{json::Field("id", &R::ID),
                      json::Field("name", &R::Name),
                      json::Field("model", &R::Model, json::OmitEmpty),
                      json::Field("provider", &R::Provider, json::OmitEmpty),
                      json::Field("maySpawn", &R::MaySpawn),
                      json::Field("briefing", &R::Briefing)};
  }
  bool operator==(const AgentRole&) const = default;
};

struct RoleList {
  std::vector<AgentRole> Roles{};
  static constexpr auto JsonFields() { return std::tuple{json::Field("roles", &RoleList::Roles)}; }
  bool operator==(const RoleList&) const = default;
};

// One helper of the team.
struct Helper {
  std::string SessionID{};
  std::string ParentID{};
  std::string Name{};
  std::string State{};
  bool Finished = false;
  bool ReadByParent = false;
  std::vector<std::string> Worktrees{};  // a worktree set's member folders
  static constexpr auto JsonFields() {
    using H = Helper;
    return std::tuple{json::Field("sessionId", &H::SessionID),       json::Field("parentId", &H::ParentID),
                      json::Field("name", &H::Name),                 json::Field("state", &H::State),
                      json::Field("finished", &H::Finished),         json::Field("readByParent", &H::ReadByParent),
                      json::Field("worktrees", &H::Worktrees, json::OmitEmpty)};
  }
  bool operator==(const Helper&) const = default;
};

// A helper a session asked for, waiting for the user's answer.
struct SpawnRequest {
  std::string ID{};
  std::string ParentID{};
  std::string Parent{};  // the asking session's name
  std::string ProjectID{};
  std::string Task{};
  std::string Worktree{};
  std::vector<std::string> Repos{};
  std::string Model{};
  std::string Provider{};  // the provider's display name, when worth telling
  std::string Role{};
  std::string Mode{};
  static constexpr auto JsonFields() {
    using S = SpawnRequest;
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &S::ID),
                      json::Field("parentId", &S::ParentID),
                      json::Field("parent", &S::Parent),
                      json::Field("projectId", &S::ProjectID),
                      json::Field("task", &S::Task),
                      json::Field("worktree", &S::Worktree, O),
                      json::Field("repos", &S::Repos, O),
                      json::Field("model", &S::Model, O),
                      json::Field("provider", &S::Provider, O),
                      json::Field("role", &S::Role),
                      json::Field("mode", &S::Mode, O)};
  }
  bool operator==(const SpawnRequest&) const = default;
};

// The helper team: its helpers by session id, the pending requests in the
// order they were made, and the limits.
struct TeamState {
  std::vector<Helper> Helpers{};
  std::vector<SpawnRequest> Pending{};
  int64_t PerSession = 0;
  int64_t OnComputer = 0;
  static constexpr auto JsonFields() {
    using T = TeamState;
    return std::tuple{json::Field("helpers", &T::Helpers), json::Field("pending", &T::Pending),
                      json::Field("perSession", &T::PerSession), json::Field("onComputer", &T::OnComputer)};
  }
  bool operator==(const TeamState&) const = default;
};

// A helper's answer and what it changed. Named apart from the error-carrying
// Result template it would otherwise hide inside this namespace.
struct HelperResult {
  std::string SessionID{};
  std::string FinalMessage{};
  std::string Branch{};
  std::vector<std::string> Commits{};  // written as [] when empty
  std::vector<std::string> Files{};
  std::string FinishedAt{};  // RFC 3339, local time with offset; empty while it runs
  bool ReadByParent = false;
  static constexpr auto JsonFields() {
    using R = HelperResult;
    return std::tuple{json::Field("sessionId", &R::SessionID), json::Field("finalMessage", &R::FinalMessage),
                      json::Field("branch", &R::Branch),       json::Field("commits", &R::Commits),
                      json::Field("files", &R::Files),         json::Field("finishedAt", &R::FinishedAt),
                      json::Field("readByParent", &R::ReadByParent)};
  }
  bool operator==(const HelperResult&) const = default;
};

struct ResultList {
  std::vector<HelperResult> Results{};
  static constexpr auto JsonFields() { return std::tuple{json::Field("results", &ResultList::Results)}; }
  bool operator==(const ResultList&) const = default;
};

struct ApproveSpawnParams {
  std::string ID{};
  bool Allow = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &ApproveSpawnParams::ID), json::Field("allow", &ApproveSpawnParams::Allow)};
  }
  bool operator==(const ApproveSpawnParams&) const = default;
};

}  // namespace qm::proto
