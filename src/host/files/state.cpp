/*
 * Decides whether a path, an open file or a listing entry reaches the protected data folder, by
 * comparing device and inode numbers rather than names. A path is first resolved link by link,
 * then its ancestors are climbed and each identity is compared with that of the folder in
 * question. A hard link has no telling ancestor, so it is found by scanning the data folder for
 * the same inode. Listings go through a shield, which remembers answers per folder so that
 * repeated questions need little disk work.
 */
#include "host/files/state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "lib/base/error.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

using base::Base;
using base::Dir;
using base::Join;

namespace {

// The data folder. Set before requests are served and read without a lock; the
// strings of earlier settings stay alive so a reader never sees a freed one.
std::atomic<const std::string*>& current() {
  static std::atomic<const std::string*> p{nullptr};
  return p;
}
base::Mutex& keptMu() {
  static base::Mutex m;
  return m;
}
// Each string sits behind its own pointer, so when the vector grows only the pointers move and an
// address published through current() stays valid.
std::vector<std::unique_ptr<std::string>>& kept() {
  static std::vector<std::unique_ptr<std::string>> v;
  return v;
}

// Each pass of resolve follows one link. A path that follow accepts may hold 20
// links of its own on top of those in the checkout's own path, so resolve allows
// the kernel's own limit of 40 links: loops still end without an answer (and so
// count as protected) while every accepted chain resolves.
constexpr int ResolvePasses = 41;

std::optional<struct stat> lstatOf(const std::string& p) {
  struct stat s;
  if (::lstat(p.c_str(), &s) != 0) return std::nullopt;
  return s;
}

// readlink neither ends its result with a NUL nor reports a cut-off target, so a result that fills
// the buffer may be incomplete and is read again into one twice as large. This goes from 256 up to
// 65536 bytes, after which the link counts as unreadable.
std::optional<std::string> readLink(const std::string& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    if (buf.size() >= 1 << 16) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Compares the text of the two paths without a look at the disk; the root itself counts as within.
bool within(const std::string& root, const std::string& p) {
  auto r = base::Rel(root, p);
  return r && (*r == "." || base::IsLocal(*r));
}

// Whether an open regular file shares its identity with a regular file in dir.
bool sameInFolder(const std::string& dir, const Identity& id, bool descend) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  std::vector<std::string> subs;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat s;
    // A link in the folder is judged as itself, so the inode of its target cannot give a match.
    if (::fstatat(::dirfd(d), e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(s.st_mode) && s.st_dev == id.dev && s.st_ino == id.ino) {
      found = true;
      break;
    }
    // Folders are gathered here and searched after closedir, so one directory handle is open at a
    // time. The nested call passes descend as false: logs/host.log is reached, logs/old/x is not.
    if (descend && S_ISDIR(s.st_mode) && n != "scratch") subs.emplace_back(n);
  }
  ::closedir(d);
  if (found) return true;
  for (const auto& s : subs)
    if (sameInFolder(dir + "/" + s, id, false)) return true;
  return false;
}

}  // namespace

void Protect(const std::string& folder) {
  base::Lock l(keptMu());
  if (folder.empty()) {
    current().store(nullptr);
    return;
  }
  // Ownership goes to kept() first, so the address published next points at a complete string that
  // no later Protect frees.
  kept().push_back(std::make_unique<std::string>(base::Clean(folder)));
  current().store(kept().back().get());
}

std::string dataFolder() {
  const std::string* p = current().load();
  return p ? *p : std::string();
}

std::optional<std::string> resolve(const std::string& path) {
  // The system calls stop at a NUL, so a path holding one would be looked up as a different,
  // shorter path.
  if (base::HoldsNUL(path)) return std::nullopt;
  auto abs = base::Abs(path);
  if (!abs) return std::nullopt;
  std::string cur = *abs;
  // A pass starts over from the root once it has replaced a link by its target, since the target
  // may hold links too. With to-data -> .qm, the path /p/to-data/config.json stops at walked = /p
  // and is rebuilt from /p, .qm and config.json for the next pass.
  for (int pass = 0; pass < ResolvePasses; ++pass) {
    auto parts = base::Split(cur);
    std::string walked = "/";
    bool relinked = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string next = Join({walked, parts[i]});
      auto st = lstatOf(next);
      // Nothing can be looked at from here on, so the remainder is appended as it stands. A file
      // yet to be created thus gets an answer whose existing part is resolved.
      if (!st) {
        std::vector<std::string> rest{walked};
        rest.insert(rest.end(), parts.begin() + long(i), parts.end());
        return Join(rest);
      }
      if (S_ISLNK(st->st_mode)) {
        // A link that cannot be read is kept as an ordinary component and the walk goes on past
        // it.
        if (auto target = readLink(next)) {
          std::vector<std::string> np;
          if (base::IsAbs(*target)) {
            np.push_back(*target);
          } else {
            // A relative target counts from the folder holding the link; an absolute one replaces
            // everything walked so far.
            np.push_back(walked);
            np.push_back(*target);
          }
          np.insert(np.end(), parts.begin() + long(i) + 1, parts.end());
          cur = Join(np);
          if (cur.empty()) cur = "/";
          relinked = true;
          break;
        }
      }
      walked = next;
    }
    if (!relinked) return walked;
  }
  return std::nullopt;
}

std::optional<Identity> identityOf(const std::string& path) {
  if (base::HoldsNUL(path)) return std::nullopt;
  struct stat s;
  if (::stat(path.c_str(), &s) != 0) return std::nullopt;
  return Identity{s.st_dev, s.st_ino};
}

// Climbs by the text of the path, so callers pass one that resolve has already worked through;
// with a link left in it, the parent by name could differ from the real parent. A component that
// does not exist has no identity and is passed over: for /d/new/x with only /d present, the third
// step compares /d.
bool under(const std::string& path, const Identity& id) {
  std::string p = base::Clean(path);
  for (;;) {
    if (auto i = identityOf(p); i && *i == id) return true;
    std::string up = Dir(p);
    // The root is its own parent, which ends the climb.
    if (up == p) return false;
    p = up;
  }
}

bool Protected(const std::string& path) {
  std::string df = dataFolder();
  if (df.empty()) return false;
  auto dfID = identityOf(df);
  if (!dfID) return false;
  auto r = resolve(path);
  if (!r) return true;
  if (!under(*r, *dfID)) return false;
  auto scratch = identityOf(df + "/scratch");
  // With no scratch folder to be found there is no exception to make, so the whole data folder is
  // protected.
  if (!scratch) return true;
  return !under(*r, *scratch);
}

bool holds(const std::string& folder) {
  auto st = lstatOf(folder);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  std::string df = dataFolder();
  if (df.empty()) return false;
  auto rd = resolve(df);
  if (!rd) return false;
  // The climb starts at the data folder and goes up, so the folder may lie several levels above it
  // or be the data folder itself.
  return under(*rd, Identity{st->st_dev, st->st_ino});
}

Status refuse(const std::string& folder, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // An absolute path is tested as given, without folder. The first protected path ends the loop,
    // and an empty list passes.
    std::string full = base::IsAbs(p) ? p : Join({folder, p});
    if (Protected(full)) return Fail(base::Coded("forbidden", std::string(MsgStateFolder)));
  }
  return {};
}

bool inScratch(const std::string& path) {
  std::string df = dataFolder();
  if (df.empty()) return false;
  auto scratch = identityOf(df + "/scratch");
  // This comes before the path is resolved, so without a scratch folder even a link loop answers
  // false; with one, a loop counts as inside.
  if (!scratch) return false;
  auto r = resolve(path);
  if (!r) return true;
  return under(*r, *scratch);
}

Result<uint64_t> Links(int fd) {
  struct stat s;
  if (::fstat(fd, &s) != 0) return Fail(base::New("no link count"));
  return uint64_t(s.st_nlink);
}

bool isStateFile(int fd) {
  struct stat s;
  if (::fstat(fd, &s) != 0) return false;
  if (!S_ISREG(s.st_mode)) return false;
  // A file with a single name cannot have a second one in the data folder, so the scan is skipped.
  // A state file without further links therefore answers false here; Protected judges it by its
  // path.
  if (s.st_nlink == 1) return false;
  std::string df = dataFolder();
  if (df.empty()) return false;
  return sameInFolder(df, Identity{s.st_dev, s.st_ino}, true);
}

bool LinksToState(const std::string& path) {
  auto st = lstatOf(path);
  // A file of one name is no link of another: most files need no open.
  if (!st || !S_ISREG(st->st_mode) || st->st_nlink == 1) return false;
  // The entry may have changed since the lstat: O_NOFOLLOW refuses a link put there, O_NONBLOCK
  // keeps a pipe from blocking the open, and isStateFile repeats the type and count tests on what
  // was really opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool r = isStateFile(fd);
  ::close(fd);
  return r;
}

// ---- shield ----

const std::optional<Identity>& shield::state() {
  // The separate flag lets a failed lookup be remembered too, as none is also a valid answer.
  if (!stateRead_) {
    stateRead_ = true;
    state_ = identityOf(dataFolder());
  }
  return state_;
}

bool shield::inside() {
  if (!insideRead_) {
    insideRead_ = true;
    auto rootID = identityOf(root_);
    auto rd = resolve(dataFolder());
    // A needless true only costs hides an extra comparison, while a wrong false would let the data
    // folder show.
    inside_ = !rootID || !rd || under(*rd, *rootID);
  }
  return inside_;
}

// Builds on the parent's remembered answer, so a real folder below the root needs an lstat instead
// of a full resolve. Whatever lies below a hidden folder is hidden as well, even .qm/scratch/p1,
// which Protected alone would allow. The root itself, links and missing folders take the Protected
// test.
bool shield::hiddenDir(const std::string& dir) {
  if (auto it = seen_.find(dir); it != seen_.end()) return it->second;
  auto st = lstatOf(dir);
  std::string parent = Dir(dir);
  bool v;
  if (parent == dir || !within(root_, parent) || !st || !S_ISDIR(st->st_mode)) {
    v = Protected(dir);
  } else {
    v = hiddenDir(parent) || (state() && Identity{st->st_dev, st->st_ino} == *state());
  }
  seen_[dir] = v;
  return v;
}

// The first question about a folder costs one lstat of the entry. The second reads the whole
// folder and keeps just its links and folders, so later questions are answered from memory.
unsigned shield::leadsOn(const std::string& dir, std::string_view name) {
  auto it = leads_.find(dir);
  if (it != leads_.end() && it->second.empty()) return 0;  // no link or folder there
  std::string key = base::Lower(name);
  if (it != leads_.end()) {
    auto e = it->second.find(key);
    return e == it->second.end() ? 0 : e->second;
  }
  if (asked_[dir] > 0) {
    // Names that differ only in case share a key and their bits are joined: a link Lib and a
    // folder lib give lib the value 1 | 2 = 3.
    std::map<std::string, unsigned> m;
    auto r = confine::Root::Open(dir);
    bool ok = r && r->ReadDir("", [&](const confine::DirEntry& e) {
      if (e.IsLink()) m[base::Lower(e.name)] |= leadLink;
      else if (e.IsDir()) m[base::Lower(e.name)] |= leadFolder;
      return true;
    });
    if (ok) {
      asked_.erase(dir);
      auto e = m.find(key);
      unsigned bits = e == m.end() ? 0 : e->second;
      leads_[dir] = std::move(m);
      return bits;
    }
  } else {
    asked_[dir]++;
  }
  // Reached on the first question and when the folder could not be read; asked_ then stays set, so
  // the next question tries the read again.
  auto st = lstatOf(Join({dir, name}));
  if (!st) return 0;
  if (S_ISLNK(st->st_mode)) return leadLink;
  if (S_ISDIR(st->st_mode)) return leadFolder;
  return 0;
}

bool shield::hides(const std::string& rel) {
  const std::string* df = current().load();
  if (!df || df->empty()) return false;
  // d and name are views into these strings, which must therefore live until the end of the call.
  std::string p, dirText, baseText;
  std::string_view d, name;
  // A clean path below a clean folder, as listings give them, needs no
  // cleaning: its folder and name are parts of it.
  if (base::IsAbs(root_) && base::IsClean(root_) && base::IsClean(rel) && !base::IsAbs(rel) &&
      rel != "." && rel != ".." && !rel.starts_with("../")) {
    p = root_ == "/" ? root_ + rel : root_ + "/" + rel;
    // With root /w and rel src/a.c, d becomes /w/src and name a.c. For an entry right below the
    // root /, slash is 0 and the max keeps d as / instead of empty.
    size_t slash = p.rfind('/');
    d = std::string_view(p).substr(0, std::max<size_t>(slash, 1));
    name = std::string_view(p).substr(slash + 1);
  } else {
    p = Join({root_, rel});
    dirText = Dir(p);
    baseText = Base(p);
    d = dirText;
    name = baseText;
  }
  // Listings come folder by folder: the last folder's answer is at hand.
  if (d != lastDir_) {
    lastDir_ = std::string(d);
    lastHidden_ = hiddenDir(lastDir_);
  }
  if (lastHidden_) return true;
  // A name that gets no bits is shown without further tests; hard links are not looked for here.
  unsigned bits = leadsOn(lastDir_, name);
  // Names are matched without case, so one key may stand for a link and a
  // folder at once: both tests then run on the real entry.
  if ((bits & leadLink) && Protected(p)) return true;
  // The parent is known not to be hidden, so a real folder is only tested for being the data
  // folder itself.
  if ((bits & leadFolder) && inside() && state()) {
    if (auto st = lstatOf(p); st && S_ISDIR(st->st_mode) && Identity{st->st_dev, st->st_ino} == *state())
      return true;
  }
  return false;
}

std::function<bool(const std::string&)> Shielded(const std::string& folder) {
  // Copies of the returned function share this one shield and its caches, which change without a
  // lock, so calls must not overlap.
  auto s = std::make_shared<shield>(folder);
  return [s](const std::string& rel) { return s->hides(rel); };
}

}  // namespace qm::files
