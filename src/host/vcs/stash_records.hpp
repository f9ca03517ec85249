// The wire records of git's stash: the list, what to stash, a stash named by
// its full commit id, and what a drop answers so that the client can undo it.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

struct Stash {
  std::string ID;       // the stash commit's full id
  std::string Message;  // its reflog subject as git shows it
  std::string Date;     // its author date, strict ISO 8601

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Stash::ID), json::Field("message", &Stash::Message),
                      json::Field("date", &Stash::Date)};
  }
  bool operator==(const Stash&) const = default;
};

// "vcs.stashes": newest first.
struct StashList {
  std::vector<Stash> Stashes;

  static constexpr auto JsonFields() { return std::tuple{json::Field("stashes", &StashList::Stashes)}; }
  bool operator==(const StashList&) const = default;
};

// "vcs.stash": no paths stash every change.
struct StashParams : proto::CheckoutParams {
  std::string Message;
  bool Untracked = false;
  std::vector<std::string> Paths;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(),
                      json::Field("message", &StashParams::Message, json::OmitEmpty),
                      json::Field("untracked", &StashParams::Untracked, json::OmitEmpty),
                      json::Field("paths", &StashParams::Paths, json::OmitEmpty)};
  }
  bool operator==(const StashParams&) const = default;
};

// "vcs.unstash" and "vcs.stashDrop" (which ignores keep).
struct StashIDParams : proto::CheckoutParams {
  std::string ID;
  bool Keep = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("id", &StashIDParams::ID),
                      json::Field("keep", &StashIDParams::Keep, json::OmitEmpty)};
  }
  bool operator==(const StashIDParams&) const = default;
};

struct StashBranchParams : proto::CheckoutParams {
  std::string ID;
  std::string Name;  // the new branch

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("id", &StashBranchParams::ID),
                      json::Field("name", &StashBranchParams::Name)};
  }
  bool operator==(const StashBranchParams&) const = default;
};

// "vcs.stashRestore": a dropped stash put back on the list.
struct StashRestoreParams : proto::CheckoutParams {
  std::string Commit;
  std::string Message;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("commit", &StashRestoreParams::Commit),
                      json::Field("message", &StashRestoreParams::Message)};
  }
  bool operator==(const StashRestoreParams&) const = default;
};

struct StashDropped {
  std::string Commit;
  std::string Message;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commit", &StashDropped::Commit), json::Field("message", &StashDropped::Message)};
  }
  bool operator==(const StashDropped&) const = default;
};

}  // namespace qm::vcs
