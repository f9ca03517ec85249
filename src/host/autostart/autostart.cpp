/*
 * Keeps one desktop entry that starts the program at sign-in, and beside it a record that a choice
 * was made. openAutostart joins the two: Entry builds the File that renders, recognises and
 * removes the entry, while ChoiceFile sits in the data folder. Set changes the entry first and
 * records the choice once that has succeeded; Started reads the record to tell a first start from
 * a later one. File reads the present bytes before it writes or deletes, so the state shared
 * between calls is what is on disk.
 */
#include "host/autostart/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "host/launcher/launcher.hpp"
#include "host/launcher/window.hpp"
#include "host/update/update.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/json/record.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"
#include "lib/base/path.hpp"

namespace qm::autostart {

namespace {

// More than any entry this program writes; a bigger file is not ours.
constexpr size_t MaxEntryBytes = 1u << 20;

// A missing file is a Read with present false rather than a failure; when big is set, bytes holds
// just the first MaxEntryBytes.
struct Read {
  bool present = false;
  bool big = false;
  std::string bytes;
};

Result<Read> readEntry(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read{};
    return Fail(base::PathErr("open", path, errno));
  }
  Read r;
  r.present = true;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(base::PathErr("read", path, e));
    }
    if (n == 0) break;
    // Cannot underflow, as append takes at most room. After 64 full reads of 16384 bytes room is
    // 0: end of file then leaves big false, one more byte sets it.
    size_t room = MaxEntryBytes - r.bytes.size();
    r.bytes.append(buf, std::min(size_t(n), room));
    if (size_t(n) > room) {
      r.big = true;
      break;
    }
  }
  ::close(fd);
  return r;
}

std::string folderOf(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  // With a null buffer realpath allocates the result, which is freed here after copying.
  if (!r) return {};
  std::string s = r;
  std::free(r);
  return s;
}

// Cleaned, then with links followed; when the path itself cannot be, its
// folder is, and the name joined back on; failing that, the cleaned path.
std::string resolved(const std::string& p) {
  std::string clean = base::Clean(p);
  if (auto r = realPath(clean); !r.empty()) return r;
  size_t s = clean.rfind('/');
  if (s != std::string::npos) {
    // With /link pointing at /tmp, a missing /link/q becomes /tmp/q.
    if (auto d = realPath(s == 0 ? "/" : clean.substr(0, s)); !d.empty())
      return base::Clean(d + "/" + clean.substr(s + 1));
  }
  return clean;
}

std::string tempFolder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Whether the cleaned path, taken relative to the cleaned folder, stays inside
// it ("." counts); a relative path against an absolute folder cannot be taken.
bool within(const std::string& path, const std::string& folder) {
  std::string p = base::Clean(path), f = base::Clean(folder);
  if ((p[0] == '/') != (f[0] == '/')) return false;
  if (p == f) return true;
  if (f == "/") return true;
  if (f == ".") return p != ".." && p.rfind("../", 0) != 0;
  // The added slash keeps /tmpfoo/q from counting as inside /tmp.
  return p.rfind(f + "/", 0) == 0;
}

struct ChoiceRecord {
  bool Chosen = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("chosen", &ChoiceRecord::Chosen)}; }
};

std::string shown(const std::string& path, const std::string& home) {
  std::string h = base::Clean(home);
  // The slash check stops /home/anna/x from being shortened for the home /home/ann.
  if (!h.empty() && h != "/" && path.size() > h.size() && path.compare(0, h.size(), h) == 0 && path[h.size()] == '/')
    return "~" + path.substr(h.size());
  return path;
}

}  // namespace

// ---- File ----

Status File::Add(const Command& cmd) {
  auto r = readEntry(Path);
  if (!r) return Fail(r.error());
  if (r->present && (r->big || !ours(r->bytes))) return {};
  if (auto st = base::MkdirAll(folderOf(Path), 0700); !st) return st;
  return store::writeAtomic(Path, render(cmd));
}

Result<bool> File::Has() {
  auto r = readEntry(Path);
  if (!r) return Fail(r.error());
  if (!r->present) return false;
  if (!off) return true;
  // Ownership is not asked here: a foreign entry that is not hidden also reads as on.
  return !off(r->bytes);
}

Status File::Remove() {
  auto r = readEntry(Path);
  if (!r) return Fail(r.error());
  if (!r->present) return {};
  if (r->big || !ours(r->bytes)) return Fail(foreign);
  // An entry that vanished since the read counts as removed.
  if (::unlink(Path.c_str()) != 0 && errno != ENOENT) return Fail(base::PathErr("remove", Path, errno));
  return {};
}

// ---- ChoiceFile ----

Status ChoiceFile::Choose() { return statefile::Save(Path, ChoiceRecord{true}); }

Result<bool> ChoiceFile::Chosen() {
  ChoiceRecord rec;
  auto found = statefile::Load(Path, rec);
  if (!found) return Fail(found.error());
  return *found && rec.Chosen;
}

// ---- Autostart ----

Result<bool> Autostart::On() const {
  auto on = items->Has();
  if (!on) return Fail(base::Errorf("reading what starts at sign-in: %w", on.error()));
  return *on;
}

Status Autostart::Set(bool on) const {
  if (on) {
    if (auto st = items->Add(cmd); !st)
      return Fail(base::Errorf("adding Quillmere to what starts at sign-in: %w", st.error()));
  } else {
    if (auto st = items->Remove(); !st)
      return Fail(base::Errorf("removing Quillmere from what starts at sign-in: %w", st.error()));
  }
  // Last, so a failed change leaves no choice recorded and the next start still counts as a first
  // one.
  return choices->Choose();
}

Status Autostart::Started() const {
  // Both sides have links followed, so a program reached through a link to the temporary folder is
  // still recognised. Nothing is read or written before this check.
  if (within(resolved(cmd.Program), resolved(tempFolder()))) return {};
  auto chosen = choices->Chosen();
  if (!chosen) return Fail(chosen.error());
  if (!*chosen) return Set(true);
  auto on = On();
  if (!on) return Fail(on.error());
  // Deleted or hidden since the choice was made: leave it off.
  if (!*on) return {};
  // Add rather than Set, as the choice is already recorded.
  if (auto st = items->Add(cmd); !st)
    return Fail(base::Errorf("pointing what starts at sign-in at this program: %w", st.error()));
  return {};
}

// ---- the entry of this user ----

std::shared_ptr<File> Entry(const std::string& configDir, const std::string& home) {
  auto f = std::make_shared<File>();
  f->Path = base::Clean(configDir + "/autostart/" + std::string(EntryName));
  // home is captured by value because the function outlives this call's reference.
  f->render = [home](const Command& c) { return RenderEntry(c, home); };
  f->off = [](std::string_view b) { return HiddenEntry(b); };
  f->ours = [home](std::string_view b) { return OursEntry(b, home); };
  f->foreign = base::New(
      "an autostart entry you installed starts Quillmere at sign-in; to turn that off, delete " +
      shown(f->Path, home));
  return f;
}

Result<std::shared_ptr<LoginItems>> System() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(base::New("$HOME is not defined"));
  auto cfg = store::ConfigDir();
  if (!cfg) return Fail(cfg.error());
  return std::shared_ptr<LoginItems>(Entry(*cfg, home));
}

std::optional<std::string> signInApp(const std::string& self) {
  return launcher::installedApp(self, launcher::standardApps());
}

Result<Autostart> openAutostart(const std::string& dataDir, const std::string& self) {
  auto items = System();
  if (!items) return Fail(items.error());
  Autostart a;
  a.items = *items;
  a.choices = std::make_shared<ChoiceFile>(dataDir + "/autostart.json");
  if (auto app = signInApp(self)) a.cmd = Command{*app, {"--background"}};
  else a.cmd = Command{self, {"start"}};
  return a;
}

// Compares text without following links, unlike the check in Started.
bool built(const std::string& self) {
  std::string p = base::Clean(self), t = base::Clean(tempFolder());
  return within(p, t);
}

bool addsItself(const std::string& self, std::string_view version) {
  return update::version(version).release && !built(self);
}

}  // namespace qm::autostart
