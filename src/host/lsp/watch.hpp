// The files a language server hears of when they change on disk without the
// editor: its language's sources and the files that configure a project. A
// listing makes a folder's scan cheap (it reads only the folders it lists and
// the watched files' times; the checkout's whole file list is taken again only
// when one of those folders changed), and the files watcher's own change lists
// are told to running servers as they come.
//
// Threads: pure, but for the disk; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/lsp/languages.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::api {
class BlockingPool;
}

namespace qm::lsp {

// A change of a server's file matters to it: a source of its language, one of
// its marker files, or "go.sum" for Go.
bool Watched(const Language& l, std::string_view path);

// A watched regular file and its modification time (nanoseconds).
using Seen = std::map<std::string, int64_t>;

struct Listing {
  // folder (relative, "." for the top) → its entries as read when listed, sorted
  std::map<std::string, std::vector<std::string>> entries;
  // folder → the watched files in it
  std::map<std::string, std::vector<std::string>> watched;
};

// The checkout's names through the files package (its tasks on the pool), and
// each folder that holds a watched file (and its parents) read from disk.
Result<Listing> List(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const Language& l);
// The watched regular files with their times, reading only the listed folders;
// none when any of them changed since the listing (or cannot be read). With a
// pool, up to LookTasks tasks share a large listing's folders.
std::optional<Seen> Look(const Listing& listing, const std::string& folder, api::BlockingPool* pool = nullptr);
inline constexpr size_t LookTasks = 8, LookShare = 32;
// A folder's entry names, sorted; none readable gives none.
std::vector<std::string> EntryNames(const std::string& dir);

// One change as "workspace/didChangeWatchedFiles" carries it.
struct FileChange {
  std::string path;
  int type = 0;  // 1 created, 2 changed, 3 deleted
};
// What changed from was to now: new files, other times, then vanished files.
std::vector<FileChange> Compare(const Seen& was, const Seen& now);
// The changes of the paths of one change list, seen brought up to date.
std::vector<FileChange> Told(Seen& seen, const std::string& folder, const Language& l,
                             const std::vector<std::string>& paths);
// The notification's parameters.
std::string ChangesParams(const std::string& folder, const std::vector<FileChange>& changes);

}  // namespace qm::lsp
