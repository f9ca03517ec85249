// The history book's view of checkouts: reading, writing and testing files, and
// asking git what it ignores, what HEAD holds, what is modified and how HEAD
// moved. A folder is a checkout's absolute path; paths are slash-separated and
// relative to it.
//
// Checkouts is the host's source: its file operations are the file service's
// confined ones, so nothing it reads or writes leads out of the checkout, into
// git's folder or into the host's data folder, and a write takes the file
// service's write lock and version check. Its git commands are read-only runs
// of the git runner, marked as background work, each with a deadline (10 s;
// 30 s for committed contents); a repository whose configuration would make
// git run programs is never asked for its status.
//
// A folder that is not itself a work tree but holds repositories or linked
// checkouts is read one nested checkout at a time.
//
// Threads: Checkouts keeps no state but the process-wide table of folder
// prefixes, which is safe for concurrent use; any number of tasks may use it
// at once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::history {

// "the file as it is now is too large or not text, so it cannot be kept before it is replaced".
const Error& ErrNotKeepable();

// One move of HEAD read from the reflog; both times to the whole second.
struct RefMove {
  std::string Commit;        // the full hash HEAD moved to
  base::SysTime Moved;       // when HEAD moved
  base::SysTime Committed;   // the commit's committer time
  bool operator==(const RefMove&) const = default;
};

// path -> "<size> <modification time in Unix nanoseconds>" of a modified file.
using Signatures = std::map<std::string, std::string>;

class Source {
 public:
  virtual ~Source() = default;
  // path -> content at HEAD, for the paths whose committed content could be
  // read; the error of a run that failed, with what was read before it.
  virtual std::pair<std::map<std::string, std::string>, Error> Committed(const std::string& folder,
                                                                         const std::vector<std::string>& paths) = 0;
  virtual bool Exists(const std::string& folder, const std::string& path) = 0;
  // The paths git ignores.
  virtual std::set<std::string> Ignored(const std::string& folder, const std::vector<std::string>& paths) = 0;
  // The entry's modification time, a final link not followed; none when it
  // cannot be read.
  virtual std::optional<base::SysTime> ModTime(const std::string& folder, const std::string& path) = 0;
  // The file's bytes: ErrNotKeepable for a file over 1 MiB or inside ".git".
  virtual Result<std::string> Read(const std::string& folder, const std::string& path) = 0;
  // Read of each path, in order; this one reads them one by one.
  virtual std::vector<Result<std::string>> ReadAll(const std::string& folder, const std::vector<std::string>& paths);
  // The content's version: lowercase hex SHA-256.
  virtual std::string Version(std::string_view bytes) = 0;
  // Writes the file when it still holds the expected version, or creates it
  // (with the folders on its way) when expected is empty and nothing is there.
  virtual Status Write(const std::string& folder, const std::string& path, const std::string& expected,
                       std::string_view bytes) = 0;
  // The tracked files git sees modified, as signatures. With a repository
  // (its path relative to the folder), that one's, its paths prefixed with it
  // and "/"; with "", every repository of the folder (one that fails passed
  // over), or the folder's own. A refusal of the repository's configuration
  // is returned.
  virtual Result<Signatures> Modified(const std::string& folder, const std::string& repo) = 0;
  // HEAD's moves since a time (that time included), newest first, of every
  // repository of the folder or of the folder's own.
  virtual Result<std::vector<RefMove>> Moves(const std::string& folder, base::SysTime since) = 0;
  // The repositories to sweep in the folder, relative to it; none when the
  // folder is swept as one, or on any failure.
  virtual std::vector<std::string> Repos(const std::string& folder) = 0;
  // For each path, a stamp of the file as it is now (its device, inode, size,
  // modification and change times), given only when the file last changed so
  // long ago that any later change must give another stamp; none for a file
  // that changed just now, is not a plain file or cannot be looked at. Equal
  // stamps mean unchanged contents. This one gives none.
  virtual std::vector<std::optional<std::string>> Stamps(const std::string& folder,
                                                         const std::vector<std::string>& paths);
};

class Checkouts final : public Source {
 public:
  // Git runs end early when ctx ends (the host's context: its shutdown).
  explicit Checkouts(Ctx ctx = Ctx::Background()) : ctx_(std::move(ctx)) {}
  std::pair<std::map<std::string, std::string>, Error> Committed(const std::string& folder,
                                                                 const std::vector<std::string>& paths) override;
  bool Exists(const std::string& folder, const std::string& path) override;
  std::set<std::string> Ignored(const std::string& folder, const std::vector<std::string>& paths) override;
  std::optional<base::SysTime> ModTime(const std::string& folder, const std::string& path) override;
  Result<std::string> Read(const std::string& folder, const std::string& path) override;
  // Asks whether a plain file's folder lies in git's folder once for all the
  // files in that folder.
  std::vector<Result<std::string>> ReadAll(const std::string& folder, const std::vector<std::string>& paths) override;
  std::string Version(std::string_view bytes) override;
  Status Write(const std::string& folder, const std::string& path, const std::string& expected,
               std::string_view bytes) override;
  Result<Signatures> Modified(const std::string& folder, const std::string& repo) override;
  Result<std::vector<RefMove>> Moves(const std::string& folder, base::SysTime since) override;
  std::vector<std::string> Repos(const std::string& folder) override;
  std::vector<std::optional<std::string>> Stamps(const std::string& folder,
                                                 const std::vector<std::string>& paths) override;

 private:
  // The folder's repositories: none when it is one itself, else the nested
  // repositories or linked checkouts; an error when it is not in a work tree.
  Result<std::vector<std::string>> folderRepos(const std::string& folder);
  // Where paths are asked of git: once in the folder when it is in a work
  // tree, else once in each nested checkout holding some of them (the paths
  // relative to it, the answers to be stored back under its path).
  struct group {
    std::string dir;                 // where git runs
    std::string under;               // "" or the checkout's path and "/"
    std::vector<std::string> paths;  // relative to dir
  };
  std::vector<group> byCheckout(const std::string& folder, const std::vector<std::string>& paths);
  // With outside, a folder git answers nothing for and that is no work tree
  // sets it, with no result.
  std::set<std::string> ignoredIn(const std::string& dir, const std::vector<std::string>& paths,
                                  bool* outside = nullptr);
  Error committedIn(const std::string& dir, const std::vector<std::string>& paths,
                    std::map<std::string, std::string>& out);
  Result<Signatures> modifiedIn(const std::string& dir);
  Result<std::vector<RefMove>> movesIn(const std::string& dir, base::SysTime since);
  // The context of one read: background work with that deadline.
  std::pair<Ctx, CancelFunc> background(std::chrono::nanoseconds deadline) const;

  Ctx ctx_;
};

// The folder's path inside its repository as git prints it ("" at the top,
// else ending in "/"), from the process-wide table or asked of git and kept.
Result<std::string> prefixOf(const Ctx& ctx, const std::string& folder);
// Drops a folder from that table.
void forgetPrefix(const std::string& folder);
// What the table knows of a folder, for tests.
std::optional<std::string> knownPrefix(const std::string& folder);

// The parts of git's outputs the source reads (exposed for tests).
// Records of "git status --porcelain=v1 -z" that are modified or changed type
// and lie below the prefix: their paths relative to it.
std::vector<std::string> modifiedPaths(std::string_view status, std::string_view prefix);
// Lines "<hash>\t<selector>\t<commit time>" of the reflog, newest first, to
// the first move before since.
std::vector<RefMove> parseMoves(std::string_view out, base::SysTime since);
// Groups of arguments for one git run each: a group takes the next argument
// when it is empty, or when its lengths (each plus extra) and the next one's
// stay within limit bytes.
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& args, size_t extra,
                                              size_t limit = 16384);

}  // namespace qm::history
