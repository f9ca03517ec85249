/*
 * Keeps the open and the closed projects in memory and writes them to the config file on each
 * change. A change is made on copies, saved through saveKeys and then moved into the members, so a
 * failed save leaves memory as it was. One lock, mu_, covers the lists and the file's raw keys and
 * is held across the save; a second, listMu_, covers a snapshot of the open list, so List and
 * ListedRoot do not wait for the disk. Projects pushed out of a full closed list are reported to
 * the listeners once mu_ is released.
 */
#include "host/files/projects.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include <utf8proc.h>

#include "host/api/text.hpp"
#include "host/files/checkout.hpp"
#include "host/files/state.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/confine/root.hpp"
#include "lib/id/id.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"
#include "proto/digest.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

namespace {

constexpr std::string_view File = "config.json";
// These two keys are decoded here; the file's other keys are carried along as text and written
// back with every save.
constexpr std::string_view OpenKey = "projects";
constexpr std::string_view ClosedKey = "closedProjects";

Error coded(std::string_view code, std::string_view msg) { return base::Coded(std::string(code), std::string(msg)); }
Error notOpen() { return coded("not_found", MsgNotOpen); }

// The top-level keys of the file's text; JSON null counts as an empty object.
// The reader's rules hold here too (a byte-order mark, the nesting limit): values
// are kept without being parsed, so nothing else would apply them.
Result<ConfigKeys> parseKeys(std::string_view given) {
  auto text = json::Admit(given);
  if (!text) return Fail(text.error());
  std::string_view t = *text;
  // Trimmed of JSON's four blank characters just for the comparison with null; ScanObject gets the
  // text with its blanks.
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  if (t == "null") return ConfigKeys{};
  auto members = proto::ScanObject(*text);
  if (!members) return Fail(members.error());
  ConfigKeys keys;
  for (const auto& m : *members) keys[m.Key] = std::string(m.Value);  // a repeated key: the last wins
  return keys;
}

// Decodes a list of projects; null or absent is an empty list.
Error decodeList(const ConfigKeys& all, std::string_view key, std::vector<Project>& out) {
  auto it = all.find(std::string(key));
  // An empty Error means success, so an absent key leaves out as the caller passed it.
  if (it == all.end()) return {};
  auto j = json::Parse(it->second);
  if (!j) return j.error();
  if (!j->is_array() && !j->is_null()) return base::New("not a list of projects");
  return json::DecodeInto(it->second, out);
}

// The whole file: keys sorted, each value re-indented but otherwise as it was.
std::map<std::string, json::RawJSON> fileOf(const ConfigKeys& all) {
  std::map<std::string, json::RawJSON> m;
  for (const auto& [k, v] : all) m[k] = json::RawJSON{v};
  return m;
}

bool anyInvisible(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (invisible(api::DecodeRune(s, i, len))) return true;
    i += len;
  }
  return false;
}

// Cut to at most n bytes at a character boundary.
std::string clip(std::string s, size_t n) {
  if (s.size() <= n) return s;
  // Steps back over UTF-8 continuation bytes (10xxxxxx). With n = 3, "ab" followed by c3 a9 has a9
  // at index 3, so the cut moves to 2 and "ab" is left, not half a character.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

}  // namespace

// The ranges add what the format category (Cf) does not cover: control characters, the line and
// paragraph separators, and unassigned code points such as U+2065. Tab and line feed count as
// invisible; an ordinary space does not.
bool invisible(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xE0000 && c <= 0xE007F) return true;
  return utf8proc_category(utf8proc_int32_t(c)) == UTF8PROC_CATEGORY_CF;
}

std::string defaultName(const std::string& path) {
  std::string b = base::Base(path), kept;
  for (size_t i = 0; i < b.size();) {
    size_t len;
    if (!invisible(api::DecodeRune(b, i, len))) kept.append(b, i, len);
    i += len;
  }
  // Trimmed after the filter, because a blank behind a leading zero-width space reaches the front
  // only once that character is gone. A name of nothing but such characters ends up empty and
  // becomes "Project".
  kept = std::string(base::TrimSpace(kept));
  if (kept.empty()) return "Project";
  return clip(std::move(kept), MaxNameBytes);
}

// ---- SavedConfig ----

std::optional<std::string> SavedConfig::Raw(std::string_view key) const {
  auto it = all_.find(std::string(key));
  if (it == all_.end()) return std::nullopt;
  return it->second;
}

std::vector<Project> SavedConfig::Projects() const {
  std::vector<Project> out;
  // A list that does not decode reads as empty, and what was decoded up to then is dropped.
  if (decodeList(all_, OpenKey, out)) return {};
  return out;
}

Result<SavedConfig> ReadConfig(const std::string& dataFolder) {
  std::string path = base::Join({dataFolder, File});
  auto bytes = statefile::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return SavedConfig{};
  auto keys = parseKeys(**bytes);
  // Damaged text is reported here and the file left in place; moving it aside is left to
  // OpenProjects.
  if (!keys) return Fail(statefile::DamagedError(path));
  return SavedConfig(std::move(*keys));
}

// ---- Projects ----

Projects::Projects(std::string dataFolder, const base::Clock& clock)
    : dataFolder_(std::move(dataFolder)), path_(base::Join({dataFolder_, File})), clock_(clock) {}

Result<std::unique_ptr<Projects>> OpenProjects(const std::string& dataFolder, const base::Clock& clock) {
  auto p = std::make_unique<Projects>(base::Clean(dataFolder), clock);
  auto bytes = statefile::ReadFile(p->path_);
  const bool unreadable = !bytes && base::Is(bytes.error(), statefile::ErrDamaged());
  // Any read error other than damage ends the opening. Going on with empty lists would let the
  // next save replace a file that merely could not be read this time.
  if (!bytes && !unreadable) return Fail(bytes.error());
  if (unreadable) {
    if (auto moved = statefile::MoveAside(p->path_); !moved) return Fail(moved.error());
  } else if (*bytes) {
    auto keys = parseKeys(**bytes);
    bool damaged = !keys;
    if (keys) {
      std::vector<Project> open, closed;
      // Both lists are decoded into locals first, so one bad list counts the whole file as damaged
      // and none of it reaches the members.
      damaged = bool(decodeList(*keys, OpenKey, open)) || bool(decodeList(*keys, ClosedKey, closed));
      if (!damaged) {
        base::Lock l(p->mu_);  // not shared yet; taken for the lock rules
        p->all_ = std::move(*keys);
        p->list_ = std::move(open);
        // Copies list_ into the snapshot, so it has to follow the assignment above.
        p->listed();
        p->closed_ = std::move(closed);
      }
    }
    if (damaged) {
      // The store then starts with empty lists, and the old text stays on disk under another name
      // instead of being overwritten by the first save.
      if (auto moved = statefile::MoveAside(p->path_); !moved) return Fail(moved.error());
    }
  }
  // The store's own listener comes first: a forgotten project's scratch folder goes.
  Projects* self = p.get();
  {
    base::Lock l(p->mu_);
    p->forgotten_.push_back([self](const std::string& id) {
      // The id may come from the file's text and becomes part of a path to delete: an empty one
      // would name the folder that holds all the scratch folders. A failed removal is ignored, as
      // the project is already forgotten.
      if (validProjectID(id)) (void)confine::RemoveTree(self->ScratchDir(id));
    });
  }
  return p;
}

std::string Projects::ScratchDir(const std::string& id) const {
  return base::Join({dataFolder_, "scratch", id});
}

// Called with mu_ held. It starts from all the keys, so those not in changes are written back as
// they were, and it takes several changes at once, so a project that moves between the two lists
// does so in a single save.
Status Projects::saveKeys(std::map<std::string, std::string> changes) {
  ConfigKeys copy = all_;
  for (auto& [k, v] : changes) copy[k] = std::move(v);
  if (auto r = statefile::Save(path_, fileOf(copy)); !r) return r;
  all_ = std::move(copy);
  return {};
}

std::optional<std::string> Projects::Raw(std::string_view key) const {
  base::Lock l(mu_);
  auto it = all_.find(std::string(key));
  if (it == all_.end()) return std::nullopt;
  return it->second;
}

Status Projects::SetRaw(std::string_view key, std::string text) {
  // The text goes into the file as it stands, so one value that is not JSON would make the whole
  // file unreadable at the next start.
  if (auto j = json::Parse(text); !j) return Fail(j.error());
  base::Lock l(mu_);
  return saveKeys({{std::string(key), std::move(text)}});
}

std::vector<Project> Projects::List() const {
  base::Lock l(listMu_);
  return *listed_;
}

std::string Projects::ListedRoot(const std::string& id) const {
  std::shared_ptr<const std::vector<Project>> now;
  {
    base::Lock l(listMu_);
    // Copying the pointer keeps this list alive and unchanged while it is searched without the
    // lock, even if listed() publishes another. An unknown id gives an empty string.
    now = listed_;
  }
  for (const auto& p : *now)
    if (p.ID == id) return p.Root;
  return {};
}

// Called with mu_ held, since it reads list_; the order is mu_ first, then listMu_. The copy is
// made before listMu_ is taken, so readers wait for no more than the change of a pointer.
void Projects::listed() {
  auto now = std::make_shared<const std::vector<Project>>(list_);
  base::Lock l(listMu_);
  listed_ = std::move(now);
}

std::vector<Project> Projects::Closed() const {
  base::Lock l(mu_);
  return closed_;
}

Result<Project> Projects::Get(const std::string& id) const {
  base::Lock l(mu_);
  for (const auto& p : list_)
    if (p.ID == id) return p;
  return Fail(notOpen());
}

bool Projects::Known(const std::string& id) const {
  base::Lock l(mu_);
  for (const auto& p : list_)
    if (p.ID == id) return true;
  for (const auto& p : closed_)
    if (p.ID == id) return true;
  return false;
}

std::string Projects::PullMode(const std::string& id) const {
  base::Lock l(mu_);
  for (const auto& p : list_)
    if (p.ID == id) return p.PullMode;
  // An unknown project and one without a mode both give the empty string.
  return {};
}

Result<Project> Projects::Open(const std::string& given) {
  // stat stops at the first NUL, so it would look at a shorter path than the one kept as the
  // project's root.
  if (base::HoldsNUL(given)) return Fail(coded("invalid", MsgCannotOpen));
  std::string path = userPath(given);
  if (!base::IsAbs(path)) return Fail(coded("invalid", MsgFullPath));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(coded("not_found", MsgNoFolder));
    return Fail(coded("invalid", MsgCannotOpen));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(coded("invalid", MsgIsFile));
  if (Protected(path)) return Fail(coded("forbidden", MsgStateFolder));

  base::Lock l(mu_);
  // Compares folders with SameDir and not as text. A folder that is already open gives back its
  // project unchanged, with no save.
  for (const auto& p : list_)
    if (SameDir(p.Root, path)) return p;
  for (size_t i = 0; i < closed_.size(); ++i) {
    if (!SameDir(closed_[i].Root, path)) continue;
    // A closed project comes back with its old ID, name and settings, so what is stored under that
    // ID still belongs to it.
    Project back = closed_[i];
    auto open = list_;
    open.push_back(back);
    auto closed = closed_;
    closed.erase(closed.begin() + long(i));
    if (auto r = saveKeys({{std::string(OpenKey), json::Encode(open)}, {std::string(ClosedKey), json::Encode(closed)}});
        !r)
      return Fail(r.error());
    list_ = std::move(open);
    listed();
    closed_ = std::move(closed);
    return back;
  }
  Project p;
  // Closed projects count as well: they can be opened again, and two projects with one ID would
  // share a scratch folder.
  auto taken = [&](const std::string& id) QM_REQUIRES(mu_) {
    for (const auto& q : list_)
      if (q.ID == id) return true;
    for (const auto& q : closed_)
      if (q.ID == id) return true;
    return false;
  };
  do p.ID = id::New(8);
  while (taken(p.ID));
  p.Name = defaultName(path);
  p.Root = path;
  p.OpenedAt = base::FormatRFC3339Local(clock_.Now());
  auto open = list_;
  open.push_back(p);
  if (auto r = saveKeys({{std::string(OpenKey), json::Encode(open)}}); !r) return Fail(r.error());
  list_ = std::move(open);
  listed();
  return p;
}

Result<Project> Projects::update(const std::string& id, const std::function<void(Project&)>& change) {
  base::Lock l(mu_);
  for (size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].ID != id) continue;
    auto open = list_;
    // Runs under mu_ on a copy, so change must not call back into this class. The copy keeps the
    // order, and index i still names the project once list_ is replaced.
    change(open[i]);
    if (auto r = saveKeys({{std::string(OpenKey), json::Encode(open)}}); !r) return Fail(r.error());
    list_ = std::move(open);
    listed();
    return list_[i];
  }
  return Fail(notOpen());
}

Result<Project> Projects::Rename(const std::string& id, const std::string& name) {
  std::string n(base::TrimSpace(name));
  // Measured after trimming, and in bytes: a name in accented letters reaches the limit with fewer
  // characters.
  if (n.empty() || n.size() > MaxNameBytes || anyInvisible(n))
    return Fail(base::Coded("invalid", base::Sprintf(MsgBadName, int(MaxNameBytes))));
  return update(id, [&](Project& p) { p.Name = n; });
}

Result<Project> Projects::SetModel(const std::string& id, const std::string& model) {
  return update(id, [&](Project& p) { p.Model = model; });
}

Result<Project> Projects::SetProvider(const std::string& id, const std::string& provider) {
  return update(id, [&](Project& p) { p.Provider = provider; });
}

Result<Project> Projects::SetSpawnAsk(const std::string& id, bool ask) {
  // Stored the other way round: ask = true sets SpawnUnasked to false.
  return update(id, [&](Project& p) { p.SpawnUnasked = !ask; });
}

Result<Project> Projects::SetPullMode(const std::string& id, const std::string& mode) {
  // The empty mode is accepted too and takes back an earlier choice.
  if (mode != "merge" && mode != "rebase" && !mode.empty()) return Fail(coded("invalid", MsgPullMode));
  return update(id, [&](Project& p) { p.PullMode = mode; });
}

Result<Project> Projects::SetFormatOnSave(const std::string& id, bool on) {
  return update(id, [&](Project& p) { p.FormatOnSave = on; });
}

Result<Project> Projects::SetRerunOnSave(const std::string& id, bool on) {
  return update(id, [&](Project& p) { p.RerunOnSave = on; });
}

Status Projects::Close(const std::string& id) {
  std::vector<Project> pushed;
  std::vector<Listener> listeners;
  {
    base::Lock l(mu_);
    size_t i = 0;
    while (i < list_.size() && list_[i].ID != id) ++i;
    if (i == list_.size()) return Fail(notOpen());
    auto closed = closed_;
    // Closed projects are added at the end, so the front holds the one closed longest ago. When
    // the list already has MaxClosed entries, over is 1 and that one is dropped.
    closed.push_back(list_[i]);
    auto open = list_;
    open.erase(open.begin() + long(i));
    if (closed.size() > MaxClosed) {
      size_t over = closed.size() - MaxClosed;
      pushed.assign(closed.begin(), closed.begin() + long(over));
      closed.erase(closed.begin(), closed.begin() + long(over));
    }
    if (auto r = saveKeys({{std::string(OpenKey), json::Encode(open)}, {std::string(ClosedKey), json::Encode(closed)}});
        !r)
      return r;
    list_ = std::move(open);
    listed();
    closed_ = std::move(closed);
    // Copied under the lock and called after it, so a listener may use this class itself, and the
    // deletion of a scratch folder holds up no other caller. A failed save has returned by now, so
    // nothing is reported that was not saved.
    if (!pushed.empty()) listeners = forgotten_;
  }
  for (const auto& p : pushed)
    for (const auto& fn : listeners) fn(p.ID);
  return {};
}

void Projects::WhenForgotten(Listener l) {
  base::Lock g(mu_);
  // Listeners run in the order they were added, after the store's own, so the scratch folder's
  // removal has been tried by the time they are called. They run on the thread that called Close.
  forgotten_.push_back(std::move(l));
}

}  // namespace qm::files
