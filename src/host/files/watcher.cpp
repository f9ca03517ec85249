/*
 * Finds changes in watched folders by comparing snapshots taken at different times. Watch counts a
 * holder for a checkout and Seen stores the first snapshot of a folder. Run then calls Poll at an
 * adaptive pace, and Poll works in three steps: looks copies the records under mu_, read takes new
 * snapshots from the disk without it, and apply compares both under mu_ again and builds the
 * record to send. Since the lock is free during the read, apply must first check that the record
 * it started from is still the current one.
 */
#include "host/files/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "host/files/confine.hpp"
#include "host/files/state.hpp"
#include "host/files/watchonly.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

namespace {

using namespace std::chrono_literals;

bool sameType(mode_t a, mode_t b) { return (a & S_IFMT) == (b & S_IFMT); }

// A directory entry cannot have an empty name, so the key "" is free to mark a folder recorded as
// a whole.
bool largeForm(const snapshot& s) { return s.size() == 1 && s.count(""); }

stamp folderStamp(const struct stat& st) { return {0, st.st_mtim, st.st_mode}; }

}  // namespace

// ---- snapshots ----

std::optional<snapshot> snapshotIn(const confine::Root& root, const std::string& dir, const std::string& rel,
                                   const snapshot* earlier) {
  const std::string asked = rel.empty() ? "." : rel;
  std::string at;
  if (!earlier) {
    auto r = reach(root, dir, asked);
    if (!r) return std::nullopt;
    at = *r;
  } else {
    // The state folder is asked about again only when links moved the folder.
    auto r = follow(root, asked, true, false);
    if (!r) return std::nullopt;
    at = *r;
    if (at != asked && !refuse(dir, {at})) return std::nullopt;
  }
  auto folder = root.OpenRoot(at);
  if (!folder) return std::nullopt;
  struct stat self;
  if (::fstat(folder->fd(), &self) != 0 || !S_ISDIR(self.st_mode)) return std::nullopt;
  // A large folder with the same modification time and mode is not listed again. That time moves
  // when entries are added, removed or renamed, not when a file in it is rewritten.
  if (earlier && largeForm(*earlier) && earlier->at("") == folderStamp(self)) return *earlier;

  auto entries = folder->ReadDir(".");
  if (!entries) return std::nullopt;
  const std::string abs = base::Join({dir, at});
  if (!earlier && Protected(abs)) return std::nullopt;
  snapshot out;
  // A folder of exactly 20,000 entries is still recorded entry by entry; from 20,001 on it gets
  // the single stamp.
  if (entries->size() > MaxListed) {
    out.emplace("", folderStamp(self));
    return out;
  }
  for (const auto& e : *entries) {
    if (base::EqualFold(e.name, ".git")) continue;
    struct stat st;
    // An entry that vanished after the listing is left out, and so compares as removed.
    if (::fstatat(folder->fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The status was read by the raw name, while the key is normalized, so that it matches the
    // normalized folder names Seen stores.
    std::string name = base::NFC(e.name);
    if (!S_ISREG(st.st_mode)) {
      const stamp* was = nullptr;
      if (earlier)
        if (auto it = earlier->find(name); it != earlier->end()) was = &it->second;
      // An entry that passed this check in the earlier snapshot is asked about again only if its
      // type changed, which saves the check on most polls of a quiet folder. A fresh snapshot has
      // no earlier one and asks for each such entry.
      if ((!was || !sameType(was->mode, st.st_mode)) && Protected(base::Join({abs, e.name}))) continue;
    }
    // A folder keeps size 0 and a zero time, so activity inside it does not mark it as changed in
    // its parent; a new mode or type does.
    stamp s{0, {}, st.st_mode};
    if (!S_ISDIR(st.st_mode)) {
      s.size = int64_t(st.st_size);
      s.mod = st.st_mtim;
    }
    out.insert_or_assign(std::move(name), s);
  }
  return out;
}

std::optional<snapshot> takeSnapshot(const std::string& dir, const std::string& rel, const snapshot* earlier) {
  auto root = confine::Root::Open(dir);
  if (!root) return std::nullopt;
  return snapshotIn(*root, dir, rel, earlier);
}

// ---- pace ----

std::chrono::nanoseconds Pace::After(std::chrono::nanoseconds d) {
  // Each poll moves the average a quarter of the way. From zero, a poll of 8 s gives 2 s; ten
  // times that is cut to 10 s, but twice the poll is 16 s, so 16 s is returned.
  smoothed_ += (d - smoothed_) / 4;
  auto next = std::clamp<std::chrono::nanoseconds>(10 * smoothed_, 1s, 10s);
  return std::max<std::chrono::nanoseconds>(next, 2 * d);
}

// ---- the watcher ----

Watcher::Watcher(Notify notify, Options o)
    : notify_(std::move(notify)), recheck_(o.recheck), clock_(o.clock ? *o.clock : base::SystemClock()) {}

Watcher::~Watcher() {
  std::map<uint64_t, hold> holds;
  {
    base::Lock l(mu_);
    // A release that still runs after the swap finds no hold and returns.
    holds.swap(holds_);
  }
  // Their registrations stop here, outside the lock.
}

void Watcher::Watch(const proto::CheckoutParams& params, const std::string& folder, const Ctx& lifetime) {
  const Key key = keyOf(params);
  uint64_t id;
  {
    base::Lock l(mu_);
    // The first Watch of a checkout fixes its folder; later ones join the same record and only add
    // a holder.
    auto& t = trees_[key];
    if (!t) {
      t = std::make_shared<watched>();
      t->params = params.Target();
      t->dir = folder;
      t->checked = clock_.Steady();
    }
    ++t->holders;
    id = nextHold_++;
    holds_[id] = hold{t, {}};
  }
  {
    // Set after the holder is counted, so that Run, once woken, finds the checkout. The flag also
    // keeps the wake when Run is not waiting yet.
    base::Lock l(heldMu_);
    held_ = true;
    heldCv_.notify_all();
  }
  // The callback may run at once, on this thread, when the lifetime is over.
  base::Registration done = lifetime.OnDone([this, id] { release(id); });
  {
    // If the callback has already run, the hold is gone and the registration ends with this
    // function, after the lock is released.
    base::Lock l(mu_);
    if (auto it = holds_.find(id); it != holds_.end()) std::swap(it->second.done, done);
  }
  // Must follow the creation of the record, as Seen ignores a checkout it does not find.
  Seen(params, "");
}

// Gives back one holder. The record stays in trees_ even at zero holders, so a later Watch resumes
// from the old snapshots and the next poll reports what changed in between. The hold is moved out
// so that its registration is destroyed outside the lock.
void Watcher::release(uint64_t id) {
  hold h;
  {
    base::Lock l(mu_);
    auto it = holds_.find(id);
    if (it == holds_.end()) return;
    h = std::move(it->second);
    holds_.erase(it);
    // The pointer is empty when the record was dropped in the meantime, by Forget for example.
    if (auto t = h.t.lock()) --t->holders;
  }
}

void Watcher::Seen(const proto::CheckoutParams& params, const std::string& folder) {
  auto clean = Clean(folder);
  if (!clean) return;
  const std::string rel = *clean == "." ? std::string() : base::NFC(*clean);
  const Key key = keyOf(params);
  std::shared_ptr<watched> t;
  {
    base::Lock l(mu_);
    auto it = trees_.find(key);
    if (it == trees_.end()) return;
    t = it->second;
    if (t->folders.size() >= MaxWatchedFolders || t->folders.count(rel)) return;
  }
  // The record's folder is not written after its creation, so it may be read without the lock.
  if (InGit(t->dir, rel)) return;
  auto snap = takeSnapshot(t->dir, rel, nullptr);
  if (!snap) return;
  base::Lock l(mu_);
  auto it = trees_.find(key);
  // The disk was read without the lock, so everything is checked again: the checkout may have been
  // forgotten, or forgotten and added anew as another record, or another thread may have stored
  // this folder.
  if (it == trees_.end() || it->second != t) return;
  if (t->folders.size() >= MaxWatchedFolders || t->folders.count(rel)) return;
  t->folders.emplace(rel, std::make_shared<const snapshot>(std::move(*snap)));
}

bool Watcher::Showing(const proto::CheckoutParams& params, const std::string& folder) const {
  auto clean = Clean(folder);
  if (!clean) return true;
  const std::string rel = *clean == "." ? std::string() : base::NFC(*clean);
  base::Lock l(mu_);
  auto it = trees_.find(keyOf(params));
  if (it == trees_.end()) return true;
  return it->second->folders.size() >= MaxWatchedFolders || it->second->folders.count(rel) > 0;
}

std::vector<std::string> Watcher::Dirs() const {
  std::set<std::string> dirs;
  {
    base::Lock l(mu_);
    for (const auto& [key, t] : trees_) dirs.insert(t->dir);
  }
  return {dirs.begin(), dirs.end()};
}

void Watcher::Forget(const std::string& projectId) {
  base::Lock l(mu_);
  std::erase_if(trees_, [&](const auto& kv) { return std::get<0>(kv.first) == projectId; });
}

void Watcher::Also(Notify listener) {
  base::Lock l(alsoMu_);
  also_.push_back(std::move(listener));
}

bool Watcher::anyHeld() const {
  base::Lock l(mu_);
  return std::any_of(trees_.begin(), trees_.end(), [](const auto& kv) { return kv.second->holders > 0; });
}

std::vector<std::string> Watcher::FoldersForTest(const proto::CheckoutParams& params) const {
  std::vector<std::string> out;
  base::Lock l(mu_);
  if (auto it = trees_.find(keyOf(params)); it != trees_.end())
    for (const auto& [rel, snap] : it->second->folders) out.push_back(rel);
  return out;
}

std::vector<Watcher::look> Watcher::looks() {
  std::vector<look> out;
  const auto now = clock_.Steady();
  base::Lock l(mu_);
  for (const auto& [key, t] : trees_) {
    if (t->holders <= 0) continue;
    look k;
    k.key = key;
    k.t = t;
    k.dir = t->dir;
    // Copies the pointers only. The snapshots are const and are replaced, not altered, so they can
    // be read without the lock.
    k.before = t->folders;
    k.back = t->missing > 0;
    if (now - t->checked >= recheck_) {
      k.recheck = true;
      t->checked = now;
    }
    out.push_back(std::move(k));
  }
  return out;
}

void Watcher::read(look& l) const {
  struct stat st;
  // Only a path that does not exist counts as gone; other errors do not add to the missing count.
  if (::stat(l.dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    l.gone = true;
    return;
  }
  auto root = confine::Root::Open(l.dir);
  if (!root) return;
  for (const auto& [rel, snap] : l.before)
    if (auto s = snapshotIn(*root, l.dir, rel, l.recheck ? nullptr : snap.get()))
      l.now.emplace(rel, std::make_shared<const snapshot>(std::move(*s)));
  // The first poll that found the checkout gone dropped its folders, so the top folder is read
  // afresh here to notice its return.
  if (l.back && !l.before.count(""))
    if (auto s = snapshotIn(*root, l.dir, "", nullptr)) l.now.emplace("", std::make_shared<const snapshot>(std::move(*s)));
}

std::optional<proto::FilesChanged> Watcher::apply(look& l) {
  base::Lock lock(mu_);
  auto it = trees_.find(l.key);
  if (it == trees_.end() || it->second != l.t) return std::nullopt;
  watched& t = *l.t;
  const bool wasMissing = t.missing > 0;
  // The look shares ownership of the record, so t stays valid after the erase and the last changes
  // can still be reported.
  if (l.gone && ++t.missing >= GonePolls) trees_.erase(it);

  // What changed: a folder that is no more, or the names of a folder whose
  // stamps differ.
  struct folderChange {
    const std::string* rel;
    bool dropped = false;
    std::vector<std::string> names;  // changed, added or removed
  };
  std::vector<folderChange> changes;
  std::set<std::string> paths;
  for (const auto& [rel, old] : l.before) {
    auto now = l.now.find(rel);
    if (l.gone || now == l.now.end()) {
      changes.push_back({&rel, true, {}});
      paths.insert(rel);
      continue;
    }
    folderChange c{&rel, false, {}};
    const snapshot &a = *old, &b = *now->second;
    auto x = a.begin(), y = b.begin();
    // Both maps are in name order, so one pass finds every difference. From {a, b} to {b, c} it
    // yields a as removed, c as added, and b only if its stamps differ.
    while (x != a.end() || y != b.end()) {
      if (y == b.end() || (x != a.end() && x->first < y->first)) {
        c.names.push_back(x++->first);
      } else if (x == a.end() || y->first < x->first) {
        c.names.push_back(y++->first);
      } else {
        if (!(x->second == y->second)) c.names.push_back(x->first);
        ++x;
        ++y;
      }
    }
    // The set gives byte order and removes duplicates: a deleted "sub" that was watched is found
    // both as a dropped folder and as a name missing from its parent, yet is reported once.
    for (const auto& n : c.names) paths.insert(base::Join({rel, n}));
    changes.push_back(std::move(c));
  }
  bool backNow = false;
  if (!l.gone && wasMissing) {
    t.missing = 0;
    if (l.now.count("") && !t.folders.count("")) {
      backNow = true;
      paths.insert("");
    }
  }

  // Only the first paths are named; the others stay as they were in the
  // snapshots, so that the next poll finds them changed again.
  std::vector<std::string> named;
  for (const auto& p : paths) {
    if (named.size() == MaxReported) break;
    named.push_back(p);
  }
  // The paths are ordered, so comparing with the last named one is enough. With 501 paths only the
  // greatest is left out. The size test comes first because the list may be empty.
  auto isNamed = [&](const std::string& p) { return paths.size() <= MaxReported || p <= named.back(); };

  for (auto& c : changes) {
    const std::string& rel = *c.rel;
    if (c.dropped) {
      if (isNamed(rel)) t.folders.erase(rel);
      continue;
    }
    const Snap& fresh = l.now.at(rel);
    if (c.names.empty()) {
      t.folders[rel] = fresh;
      continue;
    }
    std::shared_ptr<snapshot> merged;
    const snapshot& old = *l.before.at(rel);
    for (const auto& n : c.names) {
      if (isNamed(base::Join({rel, n}))) continue;
      // Starts from the new snapshot and puts back the old state of each unnamed entry: a changed
      // or removed one gets its old stamp, an added one is taken out. The next poll then meets the
      // same difference.
      if (!merged) merged = std::make_shared<snapshot>(*fresh);
      if (auto was = old.find(n); was != old.end()) merged->insert_or_assign(n, was->second);
      else merged->erase(n);
    }
    t.folders[rel] = merged ? Snap(std::move(merged)) : fresh;
  }
  // Needs no test of being named, since "" sorts before every other path.
  if (backNow) t.folders.emplace("", l.now.at(""));

  if (named.empty()) return std::nullopt;
  proto::FilesChanged out;
  static_cast<proto::CheckoutParams&>(out) = t.params;
  out.Paths = std::move(named);
  return out;
}

void Watcher::Poll() {
  base::Lock p(polling_);
  auto ls = looks();
  for (auto& l : ls) read(l);
  std::vector<proto::FilesChanged> records;
  // All results are applied before anyone is told, so a listener that asks the watcher sees the
  // state after the whole poll.
  for (auto& l : ls)
    if (auto r = apply(l)) records.push_back(std::move(*r));
  if (records.empty()) return;
  std::vector<Notify> also;
  {
    base::Lock l(alsoMu_);
    also = also_;
  }
  // The calls run without mu_ and on a copy of the list, but polling_ stays held, so a listener
  // must not call Poll. One added meanwhile hears from a later poll.
  for (const auto& r : records) {
    if (notify_) notify_(r);
    for (const auto& f : also) f(r);
  }
}

void Watcher::Run(const Ctx& lifetime) {
  // Taking heldMu_ keeps the wake from falling between Run's test of the condition and its wait,
  // where it would be lost.
  auto wake = lifetime.OnDone([this] {
    base::Lock l(heldMu_);
    heldCv_.notify_all();
  });
  Pace pace;
  auto interval = Pace::First;
  while (!lifetime.Done()) {
    if (!anyHeld()) {
      base::UniqueLock l(heldMu_);
      heldCv_.wait(l.native(), [&]() QM_REQUIRES(heldMu_) { return held_ || lifetime.Done(); });
      // The flag may be left from a watch that has already ended. Run then makes one poll with
      // nothing to look at and waits here the next time.
      held_ = false;
      if (lifetime.Done()) return;
    }
    if (!clock_.Sleep(lifetime, interval)) return;
    const auto start = clock_.Steady();
    Poll();
    // The time spent in the listeners counts as part of the poll, so slow ones lengthen the
    // interval too.
    interval = pace.After(clock_.Steady() - start);
  }
}

}  // namespace qm::files
