/*
 * Turns the state of a folder on disk into lists of created, changed and deleted files for one
 * language. List takes the full set of names and records each folder's sorted entries and watched
 * files. Look rereads just those folders and gives the files' times, or nothing once a folder's
 * entries differ, which means the listing has to be taken again. Compare sets two results of Look
 * against each other, while Told checks given paths against a Seen map that it updates in place.
 * Both yield FileChange lists, which ChangesParams turns into JSON text. Nothing is kept here
 * between calls: the listing and the map belong to the caller.
 */
#include "host/lsp/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "host/api/pool.hpp"
#include "host/files/names.hpp"
#include "host/lsp/server.hpp"
#include "lib/base/dir.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/path.hpp"

namespace qm::lsp {

namespace {

std::string baseName(std::string_view p) {
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

// Going up from "a/b/c.go" gives "a/b", "a" and then "."; "." gives itself again, so a loop that
// climbs has to stop there on its own.
std::string parentOf(std::string_view p) {
  size_t s = p.rfind('/');
  return s == std::string_view::npos ? std::string(".") : std::string(p.substr(0, s));
}

// Leaves out the "./" for top-level files, so that "go.mod" is the key in Seen and not "./go.mod".
std::string joined(const std::string& dir, const std::string& name) { return dir == "." ? name : dir + "/" + name; }

std::string onDisk(const std::string& folder, const std::string& rel) { return rel == "." ? folder : folder + "/" + rel; }

// The time of a regular file, links not followed.
std::optional<int64_t> regularTime(const std::string& path) {
  struct stat sb{};
  if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  return int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
}

}  // namespace

bool Watched(const Language& l, std::string_view path) {
  // Compares addresses, so l has to be the very object LanguageOf returns; a copy of a Language
  // would match by its markers alone.
  if (const Language* of = LanguageOf(path); of == &l) return true;
  std::string name = baseName(path);
  if (std::find(l.markers.begin(), l.markers.end(), name) != l.markers.end()) return true;
  return name == "go.sum" && l.name == "go";
}

std::vector<std::string> EntryNames(const std::string& dir) {
  auto out = base::Names(dir);
  std::sort(out.begin(), out.end());
  return out;
}

Result<Listing> List(const Ctx& ctx, api::BlockingPool& pool, const std::string& folder, const Language& l) {
  auto names = files::Names(ctx, pool, folder, {});
  if (!names) return Fail(names.error());
  Listing out;
  for (const auto& n : names->paths) {
    if (Watched(l, n)) out.watched[parentOf(n)].push_back(baseName(n));
    // Folders of all names are entered, watched or not, so that a first source file added to a
    // folder of documents is noticed too. The climb ends at the first folder already known, since
    // its parents were entered with it: after "cmd/tool/main.go" a file "cmd/x.go" stops at "cmd".
    for (std::string dir = parentOf(n);; dir = parentOf(dir)) {
      if (!out.entries.emplace(dir, std::vector<std::string>{}).second) break;
      if (dir == ".") break;
    }
  }
  // Read from the disk and not built from the names, because lookAt compares them with its own
  // reading of the folder, subfolders included.
  for (auto& [dir, entries] : out.entries) entries = EntryNames(onDisk(folder, dir));
  return out;
}

namespace {

// One listed folder looked at again: false when it changed since the listing
// (or cannot be read); its watched regular files' times go to out. The folder
// is opened once and its files are looked at relative to it.
bool lookAt(const std::string& folder, const std::string& dir, const std::vector<std::string>& recorded,
            const std::vector<std::string>* watched, std::vector<std::string>& now,
            Seen& out) {
  std::string at = onDisk(folder, dir);
  int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success d owns fd: closedir closes both, and fd stays usable for fstatat until then. Only
  // the failure path closes fd itself.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  now.clear();
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") now.emplace_back(n);
  }
  // readdir promises no order; both the comparison and the binary search need one.
  std::sort(now.begin(), now.end());
  bool same = now == recorded;
  if (same && watched) {
    for (const auto& name : *watched) {
      // A file removed after List took the names but before it read the entries is in watched and
      // not in recorded, so equal entries alone don't prove the listing right.
      if (!std::binary_search(now.begin(), now.end(), name)) {
        same = false;
        break;
      }
      struct stat sb{};
      // A name that is now a folder or a link is left out without making the listing stale;
      // Compare then reports it as deleted.
      if (::fstatat(fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode))
        out.emplace_hint(out.end(), joined(dir, name), int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec);
    }
  }
  ::closedir(d);
  return same;
}

}  // namespace

std::optional<Seen> Look(const Listing& listing, const std::string& folder, api::BlockingPool* pool) {
  std::vector<const std::pair<const std::string, std::vector<std::string>>*> dirs;
  dirs.reserve(listing.entries.size());
  for (const auto& e : listing.entries) dirs.push_back(&e);
  // Large checkouts are looked at by a few tasks at once, each over its share of the folders.
  size_t shares = pool ? std::clamp<size_t>(dirs.size() / LookShare, 1, LookTasks) : 1;
  // One map for each share, so the tasks write without a lock. With LookShare 32, 63 folders make
  // one share and 64 make two; 301 would make 9 and are held to 8.
  std::vector<Seen> found(shares);
  std::atomic<bool> stale = false;
  auto work = [&](size_t k) {
    std::vector<std::string> now;
    // The bounds meet without gap or overlap: of 301 folders in 8 shares, share 0 takes 0 to 36,
    // share 1 starts at 37 and share 7 ends at 300. A stale folder found by one task stops the
    // others at their next step.
    for (size_t i = dirs.size() * k / shares, to = dirs.size() * (k + 1) / shares; i < to && !stale; ++i) {
      const auto& [dir, recorded] = *dirs[i];
      auto w = listing.watched.find(dir);
      if (!lookAt(folder, dir, recorded, w == listing.watched.end() ? nullptr : &w->second, now, found[k]))
        stale = true;
    }
  };
  base::WaitGroup wg;
  wg.Add(int(shares - 1));
  for (size_t k = 1; k < shares; ++k)
    pool->Submit([&, k] {
      work(k);
      wg.Done();
    });
  // The calling thread takes the first share itself, so without a pool everything happens here.
  work(0);
  // The tasks hold references to this function's locals, so no return may come before this, not
  // even for a stale listing.
  wg.Wait();
  if (stale) return std::nullopt;
  // The shares' maps are spliced together, their entries not copied.
  Seen out = std::move(found[0]);
  // merge leaves behind keys that are already present, but each folder belongs to one share, so no
  // path occurs twice.
  for (size_t k = 1; k < shares; ++k) out.merge(found[k]);
  return out;
}

// Any other time counts as a change, an older one too, as when a file is restored with its former
// time.
std::vector<FileChange> Compare(const Seen& was, const Seen& now) {
  std::vector<FileChange> out;
  for (const auto& [p, t] : now) {
    auto it = was.find(p);
    if (it == was.end()) out.push_back({p, 1});
    else if (it->second != t) out.push_back({p, 2});
  }
  for (const auto& [p, t] : was)
    if (!now.contains(p)) out.push_back({p, 3});
  return out;
}

std::vector<FileChange> Told(Seen& seen, const std::string& folder, const Language& l,
                             const std::vector<std::string>& paths) {
  std::vector<FileChange> out;
  for (const auto& p : paths) {
    if (!Watched(l, p)) continue;
    auto t = regularTime(folder + "/" + p);
    auto it = seen.find(p);
    struct stat sb{};
    // Tells a path that is gone from one that exists but is not a regular file; the latter has no
    // time, yet is not told as deleted.
    bool there = ::lstat((folder + "/" + p).c_str(), &sb) == 0;
    // The order of the branches matters: this one takes the unknown files, so the next can read
    // it->second.
    if (t && it == seen.end()) {
      out.push_back({p, 1});
      // Recorded at once, so a path that occurs twice in the list is told once.
      seen[p] = *t;
    } else if (t && it->second != *t) {
      out.push_back({p, 2});
      it->second = *t;
    } else if (!there && it != seen.end()) {
      out.push_back({p, 3});
      seen.erase(it);
    }
  }
  return out;
}

// Keeps the order of changes; no changes give an empty "changes" array.
std::string ChangesParams(const std::string& folder, const std::vector<FileChange>& changes) {
  json::Value list = json::Value::array();
  for (const auto& c : changes) list.push_back({{"uri", ToURI(folder + "/" + c.path)}, {"type", c.type}});
  json::Value p = json::Value::object();
  p["changes"] = std::move(list);
  return p.dump();
}

}  // namespace qm::lsp
