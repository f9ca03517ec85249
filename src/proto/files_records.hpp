// Wire records of the file methods: a folder listing and its entries, reading
// and writing a file by version over a stream, creating an entry, the folder
// chooser, the comparison of two folders, and the watcher's report of changed
// paths. (The answer of a read, ReadResult, is shared with the local history:
// proto/records.hpp.)
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"
#include "proto/records.hpp"

namespace qm::proto {

// One entry of a folder listing.
struct Entry {
  std::string Name;    // in Unicode normalisation form C
  std::string Kind;    // "file", "dir" or "symlink"
  int64_t Size = 0;    // bytes; files only
  std::string Target;  // "dir" for a link that leads to a folder of the checkout
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Entry::Name), json::Field("kind", &Entry::Kind),
                      json::Field("size", &Entry::Size), json::Field("target", &Entry::Target, json::OmitEmpty)};
  }
  bool operator==(const Entry&) const = default;
};

struct TreeResult {
  std::vector<Entry> Entries;
  bool Truncated = false;  // the listing stopped at a cap
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("entries", &TreeResult::Entries), json::Field("truncated", &TreeResult::Truncated)};
  }
  bool operator==(const TreeResult&) const = default;
};

struct ReadParams : PathParams {
  std::string Have;  // the version the client already holds
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("have", &ReadParams::Have, json::OmitEmpty)};
  }
  bool operator==(const ReadParams&) const = default;
};

struct WriteParams : PathParams {
  std::string ExpectedVersion;  // the version the new content replaces; empty for a new file
  int64_t Size = 0;             // the bytes the client will send
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("expectedVersion", &WriteParams::ExpectedVersion),
                      json::Field("size", &WriteParams::Size)};
  }
  bool operator==(const WriteParams&) const = default;
};

struct CreateParams : PathParams {
  std::string Kind;     // "file" or "dir"
  std::string Content;  // a new file's first text
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<PathParams>(), json::Field("kind", &CreateParams::Kind),
                      json::Field("content", &CreateParams::Content, json::OmitEmpty)};
  }
  bool operator==(const CreateParams&) const = default;
};

// A folder of the machine to list for the folder chooser; empty: the home folder.
struct BrowseParams {
  std::string Path;
  static constexpr auto JsonFields() { return std::tuple{json::Field("path", &BrowseParams::Path, json::OmitEmpty)}; }
  bool operator==(const BrowseParams&) const = default;
};

struct BrowseResult {
  std::string Path;                  // the absolute folder listed, normalised
  std::string Parent;                // its lexical parent; empty for "/"
  std::vector<std::string> Folders;  // names of its subfolders, without case order
  bool Truncated = false;            // more subfolders than were listed
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &BrowseResult::Path), json::Field("parent", &BrowseResult::Parent, json::OmitEmpty),
                      json::Field("folders", &BrowseResult::Folders),
                      json::Field("truncated", &BrowseResult::Truncated, json::OmitEmpty)};
  }
  bool operator==(const BrowseResult&) const = default;
};

// One path that differs between two compared folders.
struct FolderEntry {
  std::string Path;   // relative to both folders, slash-separated
  std::string State;  // "added", "removed", "changed" or "unchecked"
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("path", &FolderEntry::Path), json::Field("state", &FolderEntry::State)};
  }
  bool operator==(const FolderEntry&) const = default;
};

struct FolderDiff {
  std::vector<FolderEntry> Entries;
  int64_t Skipped = 0;     // entries of either folder that are neither folders nor regular files
  bool Truncated = false;  // entries were cut off
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("entries", &FolderDiff::Entries),
                      json::Field("skipped", &FolderDiff::Skipped, json::OmitEmpty),
                      json::Field("truncated", &FolderDiff::Truncated, json::OmitEmpty)};
  }
  bool operator==(const FolderDiff&) const = default;
};

// Paths of a checkout that changed on disk: relative, slash-separated, in NFC,
// sorted by bytes; "" is the checkout folder itself.
struct FilesChanged : CheckoutParams {
  std::vector<std::string> Paths;
  static constexpr auto JsonFields() {
    return std::tuple{json::Embed<CheckoutParams>(), json::Field("paths", &FilesChanged::Paths)};
  }
  bool operator==(const FilesChanged&) const = default;
};

}  // namespace qm::proto

#define QM_PROTO_FILES_RECORDS(X) \
  X(qm::proto::Entry) X(qm::proto::TreeResult) X(qm::proto::ReadParams) X(qm::proto::WriteParams) X(qm::proto::CreateParams) \
  X(qm::proto::BrowseParams) X(qm::proto::BrowseResult) X(qm::proto::FolderEntry) X(qm::proto::FolderDiff)             \
  X(qm::proto::FilesChanged)
QM_PROTO_FILES_RECORDS(QM_PROTO_DECLARE_CODEC)
