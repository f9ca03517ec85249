// Wire records that the RPC frame and several services share. Each record is one
// JSON object described once by JsonFields (lib/json/record.hpp): written in field
// order, "left out when empty" fields only when set, an embedded record's keys at
// the outer level; read leniently (keys in any letter case, unknown keys ignored,
// missing keys left empty).
//
// Embedding is inheritance: a record that embeds CheckoutParams, directly or
// through PathParams and the like, answers OwnersOnly and Target through it.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/wire.hpp"

namespace qm::proto {

// No fields: the JSON object {}.
struct Empty {
  static constexpr auto JsonFields() { return std::tuple{}; }
  bool operator==(const Empty&) const = default;
};

struct HelloParams {
  int64_t Major = 0;          // the client's protocol major version; only 1 is accepted
  int64_t Minor = 0;
  std::string ClientVersion;  // the client's own build
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("major", &HelloParams::Major), json::Field("minor", &HelloParams::Minor),
                      json::Field("clientVersion", &HelloParams::ClientVersion)};
  }
  bool operator==(const HelloParams&) const = default;
};

struct HelloResult {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Version;  // the host's build version
  wire::Role Role;      // the connection's role
  std::string Machine;  // the machine's name
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("major", &HelloResult::Major), json::Field("minor", &HelloResult::Minor),
                      json::Field("version", &HelloResult::Version), json::Field("role", &HelloResult::Role),
                      json::Field("machine", &HelloResult::Machine)};
  }
  bool operator==(const HelloResult&) const = default;
};

struct EventsWantParams {
  std::vector<std::string> Events;  // the event names the connection wants
  static constexpr auto JsonFields() { return std::tuple{json::Field("events", &EventsWantParams::Events)}; }
  bool operator==(const EventsWantParams&) const = default;
};

struct IDParams {
  std::string ID;
  static constexpr auto JsonFields() { return std::tuple{json::Field("id", &IDParams::ID)}; }
  bool operator==(const IDParams&) const = default;
};

struct ProjectParams {
  std::string ProjectID;
  static constexpr auto JsonFields() { return std::tuple{json::Field("projectId", &ProjectParams::ProjectID)}; }
  bool operator==(const ProjectParams&) const = default;
};

// One working folder: a project, a repository in it and one of its checkouts.
struct CheckoutParams {
  std::string ProjectID;
  std::string Repo;      // the repository's path inside the project; empty for the root
  std::string Checkout;  // empty: the main working folder; else a linked worktree's
                         // absolute path, or "scratch" for the project's scratch folder

  // Events about the scratch folder reach owner connections only. Exact test:
  // "Scratch" or " scratch" is not the scratch folder.
  bool OwnersOnly() const { return Checkout == "scratch"; }
  // The checkout a request addresses: this record alone, without what embeds it.
  CheckoutParams Target() const { return {ProjectID, Repo, Checkout}; }

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &CheckoutParams::ProjectID),
                      json::Field("repo", &CheckoutParams::Repo, json::OmitEmpty),
                      json::Field("checkout", &CheckoutParams::Checkout, json::OmitEmpty)};
  }
  bool operator==(const CheckoutParams&) const = default;
};

// A repository of a project, without a checkout.
struct RepoParams {
  std::string ProjectID;
  std::string Repo;

  // The repository's main working folder.
  CheckoutParams Checkout() const { return {ProjectID, Repo, {}}; }

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("projectId", &RepoParams::ProjectID),
                      json::Field("repo", &RepoParams::Repo, json::OmitEmpty)};
  }
  bool operator==(const RepoParams&) const = default;
};

struct PathParams : CheckoutParams {
  std::string Path;  // slash-separated, relative to the checkout
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("path", &PathParams::Path)};
  }
  bool operator==(const PathParams&) const = default;
};

struct PathsParams : CheckoutParams {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("paths", &PathsParams::Paths)};
  }
  bool operator==(const PathsParams&) const = default;
};

struct MoveParams : PathParams {
  std::string To;  // the new path
  static constexpr auto JsonFields() { return std::tuple{json::Embed<PathParams>(), json::Field("to", &MoveParams::To)}; }
  bool operator==(const MoveParams&) const = default;
};

struct RenameParams {
  std::string ID;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &RenameParams::ID), json::Field("name", &RenameParams::Name)};
  }
  bool operator==(const RenameParams&) const = default;
};

// The answer of a method that opened a stream: the stream's id.
struct StreamResult {
  uint32_t Stream = 0;
  static constexpr auto JsonFields() { return std::tuple{json::Field("stream", &StreamResult::Stream)}; }
  bool operator==(const StreamResult&) const = default;
};

// Who made a kept version of a file: kind "you", "session" or "git", or ""
// for a baseline taken just before a change and a change seen on disk that no
// session covers; name is the session's name for "session".
struct HistoryAuthor {
  std::string Kind;
  std::string Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("kind", &HistoryAuthor::Kind),
                      json::Field("name", &HistoryAuthor::Name, json::OmitEmpty)};
  }
  bool operator==(const HistoryAuthor&) const = default;
};

// The answer of a method that reads a file's content: the stream its bytes
// follow on (0 when none was opened), the content's version, its size, and
// whether the client's copy is already current.
struct ReadResult {
  uint32_t Stream = 0;
  std::string Version;  // lowercase hex SHA-256 of the content
  int64_t Size = 0;
  bool Same = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("stream", &ReadResult::Stream), json::Field("version", &ReadResult::Version),
                      json::Field("size", &ReadResult::Size), json::Field("same", &ReadResult::Same, json::OmitEmpty)};
  }
  bool operator==(const ReadResult&) const = default;
};

// Whether event data is for owner connections only: records that offer
// OwnersOnly() answer it; every other record counts as false.
template <class T>
bool IsOwnersOnly(const T& data) {
  if constexpr (requires { { data.OwnersOnly() } -> std::convertible_to<bool>; }) return data.OwnersOnly();
  else return false;
}

}  // namespace qm::proto

// A record's JSON reader and writer, compiled once in its package's .cpp rather
// than in every file that reads or writes it (instantiating the reader costs
// seconds per record in a sanitizer build). Use at namespace scope: the header
// declares, one .cpp defines.
#define QM_PROTO_CODEC_(ext, T)                                                               \
  ext template void ::qm::json::Write<T>(::qm::json::Writer&, const T&);                      \
  ext template void ::qm::json::Read<T>(const ::qm::json::Value&, T&, ::qm::json::ReadState&); \
  ext template std::string(::qm::json::Encode<T>)(const T&);                                  \
  ext template ::qm::Error(::qm::json::DecodeInto<T>)(std::string_view, T&);                  \
  ext template ::qm::Result<T>(::qm::json::Decode<T>)(std::string_view);
#define QM_PROTO_DECLARE_CODEC(T) QM_PROTO_CODEC_(extern, T)
#define QM_PROTO_DEFINE_CODEC(T) QM_PROTO_CODEC_(, T)

#define QM_PROTO_SHARED_RECORDS(X)                                                                  \
  X(qm::proto::Empty) X(qm::proto::HelloParams) X(qm::proto::HelloResult) X(qm::proto::EventsWantParams) \
  X(qm::proto::IDParams) X(qm::proto::ProjectParams) X(qm::proto::CheckoutParams)                       \
  X(qm::proto::RepoParams) X(qm::proto::PathParams) X(qm::proto::PathsParams) X(qm::proto::MoveParams)  \
  X(qm::proto::RenameParams) X(qm::proto::StreamResult) X(qm::proto::HistoryAuthor)                    \
  X(qm::proto::ReadResult)
QM_PROTO_SHARED_RECORDS(QM_PROTO_DECLARE_CODEC)
