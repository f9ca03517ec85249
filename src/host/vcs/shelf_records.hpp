// The wire records of shelves (changes put aside as stored patches shared by
// every worktree of a repository), and the record a shelf is stored as.
//
// Plain data, described once (lib/json/record.hpp) for both writing and reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::vcs {

struct Shelf {
  std::string ID;    // 16 lowercase hex digits
  std::string Name;  // trimmed, 1 to 200 bytes on one line
  std::string Date;  // RFC 3339, UTC, whole seconds
  std::vector<std::string> Files;  // checkout-relative, sorted by bytes
  std::vector<std::string> Left;   // only in the answer to "vcs.shelve": changed meanwhile, left in place

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Shelf::ID), json::Field("name", &Shelf::Name),
                      json::Field("date", &Shelf::Date), json::Field("files", &Shelf::Files),
                      json::Field("left", &Shelf::Left, json::OmitEmpty)};
  }
  bool operator==(const Shelf&) const = default;
};

// One shelf's file: the header, the patch (whole files first, then hunks), the
// root commits that name the repository after its folder moved, and where in
// the repository the shelving checkout lay ("" at the top, else ending in "/";
// absent in shelves of hosts that did not record it).
struct Shelved : Shelf {
  std::string Patch;
  std::vector<std::string> Roots;
  std::optional<std::string> Prefix;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<Shelf>(), json::Field("patch", &Shelved::Patch),
                      json::Field("roots", &Shelved::Roots, json::OmitEmpty),
                      json::Field("prefix", &Shelved::Prefix, json::OmitEmpty)};
  }
  bool operator==(const Shelved&) const = default;
};

// "vcs.shelves": always a list.
struct ShelfList {
  std::vector<Shelf> Shelves;

  static constexpr auto JsonFields() { return std::tuple{json::Field("shelves", &ShelfList::Shelves)}; }
  bool operator==(const ShelfList&) const = default;
};

// Hunk number hunk (from 0) of the file's unstaged diff, whose version the client saw.
struct ShelfHunk {
  std::string Path;
  int64_t Hunk = 0;
  std::string Version;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &ShelfHunk::Path), json::Field("hunk", &ShelfHunk::Hunk),
                      json::Field("version", &ShelfHunk::Version)};
  }
  bool operator==(const ShelfHunk&) const = default;
};

struct ShelveParams : proto::CheckoutParams {
  std::string Name;
  std::vector<std::string> Paths;  // whole files
  std::vector<ShelfHunk> Hunks;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("name", &ShelveParams::Name),
                      json::Field("paths", &ShelveParams::Paths, json::OmitEmpty),
                      json::Field("hunks", &ShelveParams::Hunks, json::OmitEmpty)};
  }
  bool operator==(const ShelveParams&) const = default;
};

struct ShelfIDParams : proto::CheckoutParams {
  std::string ID;

  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<proto::CheckoutParams>(), json::Field("id", &ShelfIDParams::ID)};
  }
  bool operator==(const ShelfIDParams&) const = default;
};

struct UnshelveResult {
  std::vector<std::string> Files;
  std::vector<std::string> Failed;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("files", &UnshelveResult::Files),
                      json::Field("failed", &UnshelveResult::Failed, json::OmitEmpty)};
  }
  bool operator==(const UnshelveResult&) const = default;
};

}  // namespace qm::vcs
