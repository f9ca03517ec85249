// The wire records of branches and tags: the refs listing, a local branch and
// a tag in it, and the params and answers of the branch and tag changes.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "host/vcs/remote_records.hpp"
#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

struct LocalBranch {
  std::string Name;
  std::string Upstream;  // short name, such as origin/main
  bool Merged = false;   // its tip is reachable from HEAD
  std::string Worktree;  // another worktree that has it checked out
  std::string Commit;    // full id of its tip, so a log can label the commit

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &LocalBranch::Name),
                      json::Field("upstream", &LocalBranch::Upstream, json::OmitEmpty),
                      json::Field("merged", &LocalBranch::Merged),
                      json::Field("worktree", &LocalBranch::Worktree, json::OmitEmpty),
                      json::Field("commit", &LocalBranch::Commit, json::OmitEmpty)};
  }
  bool operator==(const LocalBranch&) const = default;
};

struct Tag {
  std::string Name;
  std::string Commit;  // full id of the tagged commit (an annotation's object)
  bool Annotated = false;
  std::string Subject;  // the annotation's first line

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Tag::Name), json::Field("commit", &Tag::Commit),
                      json::Field("annotated", &Tag::Annotated, json::OmitEmpty),
                      json::Field("subject", &Tag::Subject, json::OmitEmpty)};
  }
  bool operator==(const Tag&) const = default;
};

// "vcs.refs".
struct RefList {
  std::string Current;  // empty when HEAD is detached
  std::vector<LocalBranch> Local;    // newest commit first
  std::vector<std::string> Remote;   // origin/main, without symbolic refs
  std::vector<Tag> Tags;             // newest first, at most 1000
  bool MoreTags = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("current", &RefList::Current), json::Field("local", &RefList::Local),
                      json::Field("remote", &RefList::Remote), json::Field("tags", &RefList::Tags),
                      json::Field("moreTags", &RefList::MoreTags, json::OmitEmpty)};
  }
  bool operator==(const RefList&) const = default;
};

struct SwitchParams : proto::CheckoutParams {
  std::string Branch;
  bool Remote = false;  // a remote-tracking branch: make a local one tracking it

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("branch", &SwitchParams::Branch),
                      json::Field("remote", &SwitchParams::Remote, json::OmitEmpty)};
  }
  bool operator==(const SwitchParams&) const = default;
};

struct BranchCreateParams : proto::CheckoutParams {
  std::string Name;
  std::string From;  // a branch, tag or commit; HEAD when empty
  bool Switch = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &BranchCreateParams::Name),
                      json::Field("from", &BranchCreateParams::From, json::OmitEmpty),
                      json::Field("switch", &BranchCreateParams::Switch, json::OmitEmpty)};
  }
  bool operator==(const BranchCreateParams&) const = default;
};

struct BranchRenameParams : proto::CheckoutParams {
  std::string Name;
  std::string To;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &BranchRenameParams::Name),
                      json::Field("to", &BranchRenameParams::To)};
  }
  bool operator==(const BranchRenameParams&) const = default;
};

struct BranchDeleteParams : proto::CheckoutParams {
  std::string Name;
  bool Force = false;  // also with commits no other branch holds

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &BranchDeleteParams::Name),
                      json::Field("force", &BranchDeleteParams::Force, json::OmitEmpty)};
  }
  bool operator==(const BranchDeleteParams&) const = default;
};

// What a deleted branch pointed at, so the client can offer to bring it back.
struct BranchDeleted {
  std::string Commit;  // full id
  std::string Short;   // git's short form

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("commit", &BranchDeleted::Commit), json::Field("short", &BranchDeleted::Short)};
  }
  bool operator==(const BranchDeleted&) const = default;
};

struct TagCreateParams : proto::CheckoutParams {
  std::string Name;
  std::string Commit;   // a branch, tag or commit name
  std::string Message;  // not blank: an annotated tag

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &TagCreateParams::Name),
                      json::Field("commit", &TagCreateParams::Commit),
                      json::Field("message", &TagCreateParams::Message, json::OmitEmpty)};
  }
  bool operator==(const TagCreateParams&) const = default;
};

struct TagParams : proto::CheckoutParams {
  std::string Name;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &TagParams::Name)};
  }
  bool operator==(const TagParams&) const = default;
};

struct TagDeleteParams : proto::CheckoutParams {
  std::string Name;
  bool Remote = false;  // also on the remote, first

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &TagDeleteParams::Name),
                      json::Field("remote", &TagDeleteParams::Remote, json::OmitEmpty)};
  }
  bool operator==(const TagDeleteParams&) const = default;
};

struct TagRestoreParams : proto::CheckoutParams {
  std::string Name;
  std::string Object;  // the full id "vcs.tagDelete" answered

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &TagRestoreParams::Name),
                      json::Field("object", &TagRestoreParams::Object)};
  }
  bool operator==(const TagRestoreParams&) const = default;
};

struct TagDeleted : GitOutput {
  std::string Object;  // what the tag ref held: the annotation, or the commit

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<GitOutput>(), json::Field("object", &TagDeleted::Object)};
  }
  bool operator==(const TagDeleted&) const = default;
};

}  // namespace qm::vcs
