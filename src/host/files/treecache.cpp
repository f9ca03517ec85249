#include "host/files/treecache.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/files/access.hpp"
#include "lib/base/path.hpp"

namespace qm::files {

namespace {

// Anything that can change the way to a folder; in the listed folder a file's
// size too. Added to a watch's mask, never taking from it: one folder may be
// listed and on the way to another.
constexpr uint32_t OnTheWayMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t ListedMask = OnTheWayMask | IN_MODIFY;
// The queue read at most this often by one lookup before it gives up on it.
constexpr int DrainReads = 4;

std::string keyOf(const std::string& folder, const std::string& clean) { return folder + '\0' + clean; }

}  // namespace

treeCache::treeCache() : ino_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

size_t treeCache::Size() const {
  base::Lock l(mu_);
  size_t n = 0;
  for (const auto& [k, e] : entries_) n += e.listing ? 1 : 0;
  return n;
}

void treeCache::dropLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  for (const auto& d : it->second.deps) {
    if (auto u = users_.find(d); u != users_.end()) {
      u->second.erase(key);
      if (u->second.empty()) users_.erase(u);
    }
    if (auto w = wds_.find(d.first); w != wds_.end() && w->second > 0) --w->second;
  }
  entries_.erase(it);
}

void treeCache::dropAllLocked() {
  std::vector<std::string> keys;
  for (const auto& [k, e] : entries_) keys.push_back(k);
  for (const auto& k : keys) dropLocked(k);
}

void treeCache::drainLocked() {
  alignas(inotify_event) char buf[16384];
  const Time began = std::chrono::steady_clock::now();
  for (int reads = 0;; ++reads) {
    if (reads == DrainReads) {
      // More changes than a lookup should read: none of the listings is trusted.
      dropAllLocked();
      return;
    }
    ssize_t n = ::read(ino_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: nothing more queued, so every event of a change made before began has been read.
      if (n < 0 && errno == EAGAIN) drained_ = began;
      return;
    }
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        dropAllLocked();
        continue;
      }
      std::string name = ev->len ? std::string(ev->name) : std::string();
      std::vector<std::string> hit;
      auto add = [&](const Dep& d) QM_REQUIRES(mu_) {
        if (auto u = users_.find(d); u != users_.end()) hit.insert(hit.end(), u->second.begin(), u->second.end());
      };
      if (name.empty() || (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
        // The folder itself changed: everything that passes through it.
        for (auto u = users_.lower_bound({ev->wd, std::string()}); u != users_.end() && u->first.first == ev->wd; ++u)
          hit.insert(hit.end(), u->second.begin(), u->second.end());
      } else {
        add({ev->wd, std::string()});
        add({ev->wd, name});
      }
      for (const auto& k : hit) dropLocked(k);
      if (ev->mask & IN_IGNORED) wds_.erase(ev->wd);  // the kernel took the watch away
    }
  }
}

void treeCache::sweepLocked() {
  for (auto it = wds_.begin(); it != wds_.end();) {
    if (it->second == 0) {
      ::inotify_rm_watch(ino_.get(), it->first);
      it = wds_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::vector<treeCache::Dep>> treeCache::watchPath(const std::string& folder, const std::string& clean) {
  if (!base::IsAbs(folder) || base::HoldsNUL(folder) || base::HoldsNUL(clean)) return std::nullopt;
  std::vector<std::string> parts = base::Split(base::Clean(folder));
  if (clean != ".")
    for (auto& p : base::Split(clean)) parts.push_back(std::move(p));
  std::vector<Dep> deps;
  std::string dir = "/";
  for (size_t i = 0;; ++i) {
    if (i < parts.size() && (parts[i].empty() || parts[i] == "." || parts[i] == "..")) return std::nullopt;
    // A link on the way is refused rather than followed.
    uint32_t mask = (i == parts.size() ? ListedMask : OnTheWayMask) | IN_MASK_ADD | IN_ONLYDIR | IN_DONT_FOLLOW;
    int wd = ::inotify_add_watch(ino_.get(), dir.c_str(), mask);
    if (wd < 0) return std::nullopt;
    deps.push_back({wd, i < parts.size() ? parts[i] : std::string()});
    if (i == parts.size()) break;
    dir = base::Join({dir, parts[i]});
  }
  return deps;
}

std::optional<treeCache::Listing> treeCache::Get(const std::string& folder, const std::string& clean, Time received) {
  if (!ino_) return std::nullopt;
  base::Lock l(mu_);
  if (drained_ < received) drainLocked();
  auto it = entries_.find(keyOf(folder, clean));
  if (it == entries_.end() || !it->second.listing) return std::nullopt;
  it->second.used = ++uses_;
  return it->second.listing;
}

Result<treeCache::Listing> treeCache::Read(const std::string& folder, const std::string& clean) {
  if (!ino_) {
    auto t = Tree(folder, clean);
    if (!t) return Fail(t.error());
    return Listing(*t);
  }
  const std::string key = keyOf(folder, clean);
  uint64_t fill = 0;
  {
    base::Lock w(watchMu_);
    auto deps = watchPath(folder, clean);
    base::Lock l(mu_);
    drainLocked();
    // The watches just added count once they have users; until then the sweep
    // (under watchMu_, so never between an add and this) may take them.
    if (deps) {
      dropLocked(key);
      fill = ++fills_;
      entry& e = entries_[key];
      e.deps = *deps;
      e.fill = fill;
      for (const auto& d : *deps) {
        users_[d].insert(key);
        ++wds_[d.first];
      }
    }
    sweepLocked();
  }
  auto t = Tree(folder, clean);
  if (!t) {
    base::Lock l(mu_);
    if (auto it = entries_.find(key); fill && it != entries_.end() && it->second.fill == fill) dropLocked(key);
    return Fail(t.error());
  }
  Listing out(*t);
  if (!fill) return out;
  bool plain = std::none_of(t->Entries.begin(), t->Entries.end(), [](const auto& e) { return e.Kind == "symlink"; });
  base::Lock l(mu_);
  drainLocked();
  auto it = entries_.find(key);
  // Dropped meanwhile: something changed while the folder was read.
  if (it == entries_.end() || it->second.fill != fill) return out;
  if (!plain) {
    dropLocked(key);
    return out;
  }
  it->second.listing = out;
  it->second.used = ++uses_;
  size_t kept = 0;
  for (const auto& [k, e] : entries_) kept += e.listing ? 1 : 0;
  while (kept > TreeCacheEntries) {
    auto oldest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (e->second.listing && (oldest == entries_.end() || e->second.used < oldest->second.used)) oldest = e;
    dropLocked(oldest->first);
    --kept;
  }
  return out;
}

}  // namespace qm::files
