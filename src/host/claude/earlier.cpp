// A project's earlier conversations: Claude Code's folders of its working
// folders, the transcripts in them and their titles.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "host/claude/session.hpp"
#include "host/claude/stored.hpp"
#include "host/claude/text.hpp"
#include "host/claude/transcripts.hpp"
#include "lib/base/dir.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/text.hpp"
#include "lib/gitx/worktree.hpp"
#include "lib/id/id.hpp"

namespace qm::claude {

namespace st = proto::state;

namespace {

// Names of up to 200 bytes are used whole. A 201-byte name is cut to its first 200 and matched as
// a prefix.
constexpr size_t MaxFolderName = 200;
// Counts the rows handed out, so live and untitled conversations use up no place.
constexpr size_t MaxEarlier = 100;

// Keeps the part below a second as far as SysTime can hold it, because the title cache compares
// these times for equality.
base::SysTime modTime(const struct stat& sb) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::seconds(sb.st_mtim.tv_sec) +
                                                                           std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
}

// A regular, non-empty file (links followed).
bool storedFile(const std::string& path, struct stat* out = nullptr) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0) return false;
  if (out) *out = sb;
  return true;
}

bool isFolder(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Title candidates in falling order of preference. One Slots goes through both scans of a file, so
// a custom title or summary near the end replaces one from the head, while the first prompt stays.
struct Slots {
  std::string custom, summary, first;
};

// The substring test is a cheap filter that spares most lines a JSON parse. It may let through a
// line that merely mentions a word, so the parsed "type" decides. A line that does not parse
// yields a non-object and is dropped.
void titleFrom(std::string_view line, Slots& s) {
  bool wanted = line.find("\"custom-title\"") != std::string_view::npos ||
                line.find("\"ai-title\"") != std::string_view::npos ||
                line.find("\"summary\"") != std::string_view::npos ||
                (s.first.empty() && line.find("\"user\"") != std::string_view::npos);
  if (!wanted) return;
  auto v = json::Value::parse(base::TrimSpace(line), nullptr, false);
  if (!v.is_object()) return;
  auto text = [&](const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string type = text("type");
  if (type == "user") {
    auto meta = v.find("isMeta");
    if (!s.first.empty() || (meta != v.end() && meta->is_boolean() && meta->get<bool>())) return;
    auto m = v.find("message");
    if (m == v.end() || !m->is_object()) return;
    auto c = m->find("content");
    if (c == m->end() || !c->is_string()) return;
    std::string content = c->get<std::string>();
    // Text opening with '<' is passed over and the slot stays empty, so a later user line can
    // still fill it. Content that is not a plain string was already skipped above.
    if (!content.empty() && content[0] != '<') s.first = std::move(content);
  } else if (type == "summary") {
    s.summary = text("summary");
  } else if (type == "ai-title") {
    // Shares the slot with "summary" lines, so whichever comes last in the file wins.
    s.summary = text("aiTitle");
  } else if (type == "custom-title") {
    s.custom = text("customTitle");
  }
}

// Reads [from, to) and hands each whole line over; the first when skipFirst,
// and the last when it does not end by to's newline and cutLast, are cut.
void scanLines(int fd, int64_t from, int64_t to, bool skipFirst, bool cutLast, Slots& s) {
  // Needs from <= to, since a negative difference would turn into a huge size.
  std::string buf(size_t(to - from), '\0');
  int64_t got = 0;
  while (got < to - from) {
    ssize_t n = ::pread(fd, buf.data() + got, size_t(to - from - got), from + got);
    if (n < 0 && errno == EINTR) continue;
    // At an error or an early end of file, the bytes read so far are still scanned.
    if (n <= 0) break;
    got += n;
  }
  buf.resize(size_t(got));
  std::string_view rest = buf;
  if (skipFirst) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      // An unended last line may be a complete record when the range stops at the end of the file,
      // but is a fragment when it stops at TitleHead.
      if (!cutLast) titleFrom(rest, s);
      break;
    }
    titleFrom(rest.substr(0, nl), s);
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace

// Every rune but an ASCII letter or digit becomes '-', and one from 0x10000 up becomes two,
// matching its two UTF-16 units: "/home/a_b" gives "-home-a-b". Different paths can therefore
// share a name, and the path cannot be recovered from it.
std::string folderName(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0, len = 0; i < path.size(); i += len) {
    char32_t r = api::DecodeRune(path, i, len);
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) out += char(r);
    else out += r >= 0x10000 ? "--" : "-";
  }
  return out;
}

// A short name is returned without checking that the folder exists. A long one yields just the
// existing folders that match, which may be none or several.
std::vector<std::string> namedDirs(const std::string& projectsDir, std::string_view path) {
  if (projectsDir.empty()) return {};
  std::string name = folderName(path);
  if (name.size() <= MaxFolderName) return {projectsDir + "/" + name};
  // Claude Code cuts long names and adds an ending of its own.
  std::string prefix = name.substr(0, MaxFolderName) + "-";
  std::vector<std::string> out;
  auto names = base::Names(projectsDir);
  // Fixes the order of the matches, since callers take the first folder that holds an id.
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (n.starts_with(prefix) && isFolder(projectsDir + "/" + n)) out.push_back(projectsDir + "/" + n);
  return out;
}

Result<base::Fd> openRegular(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. The type is then checked on the descriptor,
  // so the file tested is the one that gets read.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Fail(base::PathErr("open", path, errno));
  struct stat sb{};
  if (::fstat(fd.get(), &sb) != 0) return Fail(base::PathErr("stat", path, errno));
  if (!S_ISREG(sb.st_mode)) return Fail(base::Errorf("%s is not a regular file", path));
  return fd;
}

std::string readTitle(const std::string& path) {
  auto fd = openRegular(path);
  if (!fd) return {};
  struct stat sb{};
  if (::fstat(fd->get(), &sb) != 0) return {};
  int64_t size = sb.st_size;
  Slots s;
  scanLines(fd->get(), 0, std::min(size, TitleHead), false, size > TitleHead, s);
  if (size > TitleHead) {
    // The tail never starts before TitleHead, so no byte is scanned twice: a file 10 bytes longer
    // than TitleHead has a tail of at most 10 bytes.
    int64_t from = std::max(TitleHead, size - TitleTail);
    // The scan begins inside a line unless the byte before it ends one.
    char before = 0;
    bool atLine = ::pread(fd->get(), &before, 1, from - 1) == 1 && before == '\n';
    scanLines(fd->get(), from, size, !atLine, false, s);
  }
  for (const std::string* t : {&s.custom, &s.summary, &s.first})
    if (auto v = shorten(*t); !v.empty()) return v;
  return {};
}

// The folder with links resolved comes first, then the path as given, without repeats. If
// resolving fails, the given path alone is used.
std::vector<std::string> Stored::dirs(const std::string& folder) const {
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& ds) {
    for (const auto& d : ds)
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  };
  if (auto real = gitx::EvalSymlinks(folder); real && *real != folder) add(namedDirs(projects_, *real));
  add(namedDirs(projects_, folder));
  return out;
}

std::string Stored::transcript(const std::string& folder, const std::string& id) const {
  // The id becomes part of a file name, so it is checked before any path is built.
  if (!id::Valid(id)) return {};
  for (const auto& d : dirs(folder)) {
    std::string p = d + "/" + id + ".jsonl";
    struct stat sb{};
    if (::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return p;
  }
  return {};
}

Result<std::vector<Found>> Stored::list(const Projects* projects, const std::string& projectId) {
  if (!projects) return Fail(api::Errorf(api::CodeUnavailable, "there is no project list"));
  auto p = projects->Get(projectId);
  if (!p) return Fail(p.error());
  std::vector<std::string> folders = {p->Root};
  // Paths are compared in clean form so that the root is not listed twice. If the worktrees cannot
  // be listed, the root alone is searched.
  if (auto wts = gitx::List(p->Root))
    for (const auto& w : *wts)
      if (std::string c = base::Clean(w.Path); c != base::Clean(p->Root)) folders.push_back(c);

  std::vector<Found> out;
  std::set<std::string> seen;
  for (const auto& folder : folders)
    for (const auto& dir : dirs(folder))
      for (const auto& name : base::Names(dir)) {
        if (!name.ends_with(".jsonl") || name.starts_with("agent-")) continue;
        std::string id = name.substr(0, name.size() - 6);
        if (!id::Valid(id) || seen.contains(id)) continue;
        struct stat sb{};
        std::string path = dir + "/" + name;
        if (!storedFile(path, &sb)) continue;
        // Marked after the file check, so an empty transcript in one folder does not hide a filled
        // one with the same id in a later folder.
        seen.insert(id);
        out.push_back(Found{id, path, folder, "", modTime(sb)});
      }
  // Newest first; Earlier relies on this when it stops at MaxEarlier.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return a.updated > b.updated; });

  base::Lock l(placesMu_);
  // The places are only a cache, so dropping them all costs no more than a new scan in one().
  if (places_.size() + out.size() > KeptPlaces) places_.clear();
  for (const auto& f : out) places_[{projectId, f.id}] = f;
  return out;
}

// Tries the remembered place first and lists the whole project again if the transcript or its
// checkout is gone. The project is looked up even when the place is known.
Result<Found> Stored::one(const Projects* projects, const std::string& projectId, const std::string& id) {
  if (!projects) return Fail(api::Errorf(api::CodeUnavailable, "there is no project list"));
  if (auto p = projects->Get(projectId); !p) return Fail(p.error());
  std::optional<Found> f;
  {
    // The entry is copied out and the lock released here, because list() takes the same lock.
    base::Lock l(placesMu_);
    if (auto it = places_.find({projectId, id}); it != places_.end()) f = it->second;
  }
  struct stat sb{};
  if (f && storedFile(f->path, &sb) && isFolder(f->checkout)) {
    f->updated = modTime(sb);
  } else {
    f.reset();
    auto all = list(projects, projectId);
    if (!all) return Fail(all.error());
    for (auto& c : *all)
      if (c.id == id) f = std::move(c);
    if (!f) return Fail(api::Errorf(api::CodeNotFound, "that conversation is not stored"));
  }
  f->title = title(f->path);
  return *f;
}

// A kept title holds while size and modification time both match. The stat comes before the read,
// so if the file grows meanwhile, the entry carries the old size and the next call reads again.
std::string Stored::title(const std::string& path) {
  struct stat sb{};
  if (::stat(path.c_str(), &sb) != 0) return {};
  auto mod = modTime(sb);
  {
    base::Lock l(titlesMu_);
    if (auto it = titles_.find(path); it != titles_.end() && it->second.size == sb.st_size && it->second.mod == mod)
      return it->second.title;
  }
  std::string t = readTitle(path);
  base::Lock l(titlesMu_);
  if (titles_.size() >= KeptPlaces) titles_.clear();
  titles_[path] = Kept{sb.st_size, mod, t};
  return t;
}

Result<proto::EarlierList> Transcripts::Earlier(const std::string& projectId) {
  auto all = stored_.list(projects_, projectId);
  if (!all) return Fail(all.error());
  std::set<std::string> live;
  // A session counts as live when it has not exited and has a terminal; its conversation is left
  // out.
  for (const auto& s : sessions_())
    if (s.State != st::Exited && !s.TermID.empty()) live.insert(s.ConversationID);
  proto::EarlierList out;
  for (const auto& f : *all) {
    if (out.Conversations.size() >= MaxEarlier) break;
    if (live.contains(f.id)) continue;
    std::string t = stored_.title(f.path);
    if (t.empty()) continue;
    out.Conversations.push_back({f.id, t, base::FormatRFC3339UTC(f.updated)});
  }
  return out;
}

}  // namespace qm::claude
