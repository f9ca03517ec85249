// Refusing repositories whose own configuration would make git run programs
// (filters, merge drivers, signing programs, included files), before the host
// runs git there. Only the standard Git LFS filters and Git LFS's plain
// settings are allowed.
//
//   UnsafeReadConfig   before commands that read working-tree files (status,
//                      diffs, snapshots, searches, index refresh)
//   UnsafeWriteConfig  before commands that write working-tree files, merge or
//                      commit; adds smudge filters, merge drivers and signing
//   UnsafeRemoteConfig before remote commands: ssh, proxy and askpass commands,
//                      credential helpers, upload and receive programs, includes
//
// The answer for a folder is kept, and served without starting git only while
// every file it came from (the ".git" entry, "commondir", the configuration
// files) still reads byte for byte the same.
//
// Threads: any; the cache lock is never held while git runs or files are read.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::gitx {

// "its config runs programs: <key>", the key made safe to show; for remote
// commands the sentence says which commands and sends the user to a terminal.
struct UnsafeConfigError : base::ErrorNode {
  std::string Key;
  bool Remote = false;
  std::string Text() const override;
};

// The configuration could not be read: "the repository's configuration could
// not be read: <git's error>". Unwraps to the failure.
struct ConfigUnreadableError : base::ErrorNode {
  Error Err;
  std::string Text() const override { return Err.Text(); }
  std::vector<Error> Causes() const override { return {Err}; }
};

// The patterns over configuration keys (RE2, as git prints keys).
extern const char* const ReadPattern;
extern const char* const WritePattern;
extern const char* const RemotePattern;
extern const char* const AskedPattern;

Status UnsafeReadConfig(const Ctx& ctx, const std::string& dir);
Status UnsafeWriteConfig(const Ctx& ctx, const std::string& dir);
// Before remote commands (fetch, pull, push): programs git would run to reach
// the remote or get a login (ssh and proxy commands, askpass, credential
// helpers, upload and receive programs), and included files, named in the
// repository's own configuration. The user's global settings are theirs.
Status UnsafeRemoteConfig(const Ctx& ctx, const std::string& dir);

// No error; an UnsafeConfigError for the first entry (in git's order) whose key
// matches the pattern and is not allowed; or a ConfigUnreadableError.
Status unsafeConfig(const Ctx& ctx, const std::string& dir, const std::string& pattern);

using configEntry = std::pair<std::string, std::string>;
// The entries (kept when possible) whose key matches the pattern.
Result<std::vector<configEntry>> configEntries(const Ctx& ctx, const std::string& dir, const std::string& pattern);

// Drops a folder's kept answer.
void forgetConfig(const std::string& dir);

// Whether an entry is one of the standard Git LFS filters with its exact value.
bool StandardLFSFilter(const std::string& key, const std::string& value);
bool allowedConfig(const std::string& key, const std::string& value);

// A key made safe for display: control characters and direction marks removed,
// at most 200 characters ("…" when cut), format characters removed.
std::string cleanKey(const std::string& key);

// How many folders the cache holds (for tests).
size_t keptConfigCount();

}  // namespace qm::gitx
