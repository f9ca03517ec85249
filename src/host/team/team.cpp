/*
 * Tracks the helper sessions and turns each stop into a stored report. Open reads the saved
 * records back; Bind must then supply the session manager before old records are pruned and
 * interrupted collections resume. Event follows session states under mu_: a stop saves the answer
 * at once, and collect hands the slow reading of changes to a thread. That thread runs finished,
 * which reads without the lock and stores its findings unless a newer stop has raised the helper's
 * finish counter meanwhile. Close joins the threads.
 */
#include "host/team/team.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/guard/guard.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

namespace qm::team {

namespace st = proto::state;

namespace {

// A results file holds one answer of at most 64 KiB and lists of 200 entries.
constexpr size_t MaxRecordBytes = size_t(16) << 20;

// Uses lstat, so a dangling link counts as present, and so does a path that fails with an error
// other than ENOENT, such as a permission error. Only a path surely missing is reported as gone.
bool exists(const std::string& path) {
  struct stat s {};
  return ::lstat(path.c_str(), &s) == 0 || errno != ENOENT;
}

}  // namespace

// A reason other than "billing", or no limit at all, gives the usage wording. The time is added
// only for a reset above 0, read as Unix seconds.
std::string limitText(const std::optional<proto::SessionLimit>& limit) {
  std::string out = limit && limit->Reason == "billing" ? "limited: Claude's credit has run out"
                                                         : "limited: Claude's usage limit is reached";
  if (limit && limit->ResetsAt > 0)
    out += ", until " + base::FormatRFC3339UTC(base::SysTime(std::chrono::seconds(limit->ResetsAt)));
  return out + ". The user can continue it on another provider from Quillmere, or it waits for the reset";
}

// A large hook body's last answer is kept only this far.
static_assert(MaxFinal < claude::KeptLastMessage);

// The cut can fall inside a character: 65535 ASCII bytes followed by a three-byte one leave a lone
// first byte, which is dropped, so 65535 bytes and the marker remain.
std::string cutFinal(std::string message) {
  if (message.size() <= MaxFinal) return message;
  std::string_view head(message.data(), MaxFinal);
  std::string kept;
  kept.reserve(MaxFinal + 6);
  for (size_t i = 0; i < head.size();) {
    size_t n = 0;
    char32_t r = api::DecodeRune(head, i, n);
    // The decoder gives U+FFFD for broken bytes too, so the raw bytes decide: a replacement
    // character really written in the text is kept.
    bool broken = r == 0xFFFD && head.substr(i, n) != "\xEF\xBF\xBD";
    if (!broken) kept.append(head.substr(i, n));
    // Moves at least one byte, or a zero length would loop forever.
    i += n ? n : 1;
  }
  return kept + "\n[cut]";
}

Team::Team(Deps d)
    : d_(std::move(d)),
      log_(d_.log ? *d_.log : base::Discard()),
      clock_(d_.clock ? *d_.clock : base::SystemClock()),
      dir_(base::Join({d_.dataDir, std::string(ResultsFolder)})) {
  if (!d_.checkout) d_.checkout = std::make_shared<Git>();
}

Team::~Team() { Close(); }

Result<std::unique_ptr<Team>> Team::Open(Deps d) {
  std::unique_ptr<Team> t(new Team(std::move(d)));
  if (auto made = base::MkdirAll(t->dir_, 0700); !made) return Fail(made.error());
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(t->dir_.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.ends_with(".json")) names.push_back(n);
    }
    ::closedir(dir);
  }
  // Directory order is arbitrary. Sorting fixes which record wins when two files carry the same
  // session id: the later name replaces the earlier.
  std::sort(names.begin(), names.end());
  base::Lock l(t->mu_);
  for (const auto& n : names) {
    std::string path = base::Join({t->dir_, n});
    record rec;
    auto bytes = statefile::ReadFile(path, MaxRecordBytes);
    // A missing, oversized or undecodable file and a record without a session id all end here; the
    // file is not touched and loading goes on.
    if (!bytes || !*bytes || json::DecodeInto(**bytes, rec) || rec.SessionID.empty()) {
      t->log_.Printf("spawn: %s is not a result", path);
      continue;
    }
    child c;
    c.state = std::string(st::Unknown);
    c.begun = rec.FinishedAt.empty() && !rec.Stopping;  // at work when the host stopped
    std::string id = rec.SessionID;
    c.rec = std::move(rec);
    t->children_[id] = std::move(c);
  }
  return t;
}

// The pointer is stored before prune, which would otherwise see no listed sessions and drop old
// records whose parent is still there.
void Team::Bind(Sessions* sessions) {
  sessions_.store(sessions);
  prune();
  base::Lock l(mu_);
  // A record saved as stopping but not finished lost its collection. The saved answer is reused,
  // and the current finish number lets a newer stop still win.
  for (auto& [id, c] : children_)
    if (c.rec.Stopping && c.rec.FinishedAt.empty())
      collect(id, c.finish, c.rec.FinalMessage, c.rec.Checkout, c.rec.Base, c.rec.Bases, c.rec.Dirty, c.rec.Own);
}

void Team::Close() {
  std::vector<std::thread> tasks;
  {
    base::Lock l(tasksMu_);
    closed_ = true;
    // The threads are swapped out and joined without tasksMu_. Joining under it could deadlock:
    // finished waits for mu_, held by an Event that waits for tasksMu_ in collect. A second Close
    // finds an empty list.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

std::string Team::fileOf(const std::string& sessionId) const {
  return base::Join({dir_, base::Base(sessionId) + ".json"});
}

// A record goes once it finished over seven days ago and neither it nor its parent is listed. An
// empty finish time does not parse, so unfinished helpers stay. The session list is fetched before
// mu_ is taken.
void Team::prune() {
  std::set<std::string> listed;
  if (Sessions* s = sessions_.load())
    for (const auto& x : s->List()) listed.insert(x.ID);
  base::Lock l(mu_);
  auto now = clock_.Now();
  for (auto it = children_.begin(); it != children_.end();) {
    const record& r = it->second.rec;
    auto at = base::ParseRFC3339(r.FinishedAt);
    if (!at || listed.count(r.ParentID) || listed.count(it->first) || now - *at <= KeepFinished) {
      ++it;
      continue;
    }
    // The file goes before the memory entry. If removal fails the entry stays for a later prune,
    // since a restart would bring the record back anyway.
    if (::unlink(fileOf(it->first).c_str()) != 0 && errno != ENOENT) {
      log_.Printf("spawn: removing an old result: %v", base::PathErr("remove", fileOf(it->first), errno));
      ++it;
      continue;
    }
    it = children_.erase(it);
  }
}

// A failed write is only logged, so memory stays ahead of the file until the next save.
void Team::save(const record& r) {
  if (auto w = store::writeAtomic(fileOf(r.SessionID), json::Encode(r)); !w)
    log_.Printf("spawn: saving a result: %v", w.error());
}

void Team::changed() {
  // Wakes those waiting on the old event; the fresh one makes later waiters wait for the next
  // change.
  moved_.Set();
  moved_ = base::Event();
  if (d_.broadcast) d_.broadcast(state());
}

proto::TeamState Team::state() const {
  proto::TeamState s;
  for (const auto& [id, c] : children_) {  // the map keeps ids in byte order
    proto::Helper h;
    h.SessionID = id;
    h.ParentID = c.rec.ParentID;
    h.Name = c.rec.Name;
    h.State = stateOf(c);
    h.Finished = !c.rec.FinishedAt.empty();
    h.ReadByParent = c.rec.ReadByParent;
    if (!c.rec.Bases.empty()) h.Worktrees = worktrees(c.rec.Checkout, c.rec.Bases);
    s.Helpers.push_back(std::move(h));
  }
  for (const auto& a : asks_) s.Pending.push_back(a->req);
  s.PerSession = PerSession;
  s.OnComputer = OnComputer;
  return s;
}

proto::TeamState Team::Tree() const {
  base::Lock l(mu_);
  return state();
}

// Quiet for more than 600 seconds reads as unknown. The stored state is untouched, so the next
// event shows the real one again.
std::string Team::stateOf(const child& c) const {
  if (c.state == st::Working && c.lastEvent && clock_.Now() - *c.lastEvent > Unheard) return std::string(st::Unknown);
  return c.state;
}

std::string Team::status(const child& c) const {
  std::string s = stateOf(c);
  if (s == st::Waiting && c.waiting == "startup") return "waiting on a startup prompt in its pane";
  if (s == st::Limited) return limitText(c.limit);
  return s;
}

// Another session's helper gets the same error as a missing id. The pointer is good only while the
// lock is held, as prune may erase the entry.
Result<child*> Team::mine(const std::string& parent, const std::string& helper) {
  auto it = children_.find(helper);
  if (it == children_.end() || it->second.rec.ParentID != parent)
    return Fail(base::Errorf("%q is not a helper of this session", helper));
  return &it->second;
}

std::vector<std::string> Team::running() const {
  std::vector<std::string> ids;
  if (Sessions* s = sessions_.load())
    for (const auto& x : s->List())
      if (x.State != st::Exited && x.PID != 0) ids.push_back(x.ID);
  return ids;
}

std::optional<claude::Role> Team::Role(const std::string& id) const {
  if (!d_.roles) return std::nullopt;
  auto r = d_.roles->Get(id);
  if (!r) return std::nullopt;
  return claude::Role{r->ID, r->Name, r->Model, r->Provider, r->MaySpawn, r->Briefing};
}

bool Team::MaySpawn(const std::string& roleId) const {
  auto r = d_.roles ? d_.roles->Get(roleId) : std::nullopt;
  return r && r->MaySpawn;
}

void Team::Event(const proto::Session& s, const std::string& finalMessage) {
  base::Lock l(mu_);
  auto it = children_.find(s.ID);
  if (it == children_.end()) return;
  child& c = it->second;
  c.lastEvent = clock_.Now();
  std::string oldState = c.state, oldWaiting = c.waiting, oldName = c.rec.Name;
  c.state = s.State;
  c.waiting = s.WaitingFor;
  c.rec.Name = s.Name;
  c.limit = s.Limit;
  if (s.State == st::Working) c.begun = true;
  // A repeated report of the same state starts no second collection, but going from limited to
  // finished counts as a new stop.
  bool finish = (s.State == st::Finished || s.State == st::Limited) && s.State != oldState;
  if (finish) {
    // Outdates a collection still under way for an earlier stop.
    ++c.finish;
    c.rec.FinishedAt.clear();
    c.rec.FinalMessage = cutFinal(finalMessage);
    // Saved before the changes are read, so after a restart Bind can finish the job with this
    // answer.
    c.rec.Stopping = true;
    save(c.rec);
    collect(s.ID, c.finish, c.rec.FinalMessage, c.rec.Checkout, c.rec.Base, c.rec.Bases, c.rec.Dirty, c.rec.Own);
    changed();
    return;
  }
  if (c.state != oldState || c.waiting != oldWaiting || c.rec.Name != oldName) changed();
}

// Arguments are taken by value because the thread reads them after mu_ is released, when the
// record may already differ.
void Team::collect(const std::string& id, int finish, std::string finalMessage, std::string folder, std::string base,
                   std::map<std::string, std::string> bases, std::map<std::string, std::string> dirty, bool own) {
  base::Lock l(tasksMu_);
  // Tested under the same lock as the append, so no thread can be added after Close has taken the
  // list.
  if (closed_) return;  // collected again at the next start
  tasks_.emplace_back([this, id, finish, finalMessage = std::move(finalMessage), folder = std::move(folder),
                       base = std::move(base), bases = std::move(bases), dirty = std::move(dirty), own] {
    (void)guard::Do("storing a helper's answer",
                    [&] { finished(id, finish, finalMessage, folder, base, bases, dirty, own); });
  });
}

void Team::finished(const std::string& id, int finish, const std::string& finalMessage, const std::string& folder,
                    const std::string& base, const std::map<std::string, std::string>& bases,
                    const std::map<std::string, std::string>& dirty, bool own) {
  Ctx ctx = Ctx::Background();  // a collection once begun is never cut off
  Checkout& co = *d_.checkout;
  std::string branch;
  std::vector<std::string> commits, files, made;
  Error err;
  if (bases.empty()) {
    Listed got = co.Changes(ctx, folder, base);
    branch = got.branch;
    commits = std::move(got.commits);
    err = got.err;
    for (auto& f : got.files) {
      // A file dirty before the start is left out only while its hash is unchanged; edited again,
      // it counts as the helper's.
      auto was = dirty.find(f);
      if (was != dirty.end() && co.Hash(folder, f) == was->second) continue;  // changed before it started
      files.push_back(std::move(f));
    }
    // In a shared folder new commits may be someone else's, so only a worktree of its own credits
    // them.
    if (own && !base.empty()) {
      auto m = co.Made(ctx, folder, base);
      if (m) made = std::move(*m);
      else if (!err) err = m.error();
    }
  } else {
    SetListed got = setChanges(co, ctx, folder, bases);
    branch = got.branch;
    commits = std::move(got.commits);
    files = std::move(got.files);
    made = std::move(got.made);
    err = got.err;
  }
  std::string note;
  // An error does not stop the store: whatever was read is kept beside the note.
  if (err) {
    log_.Printf("spawn: what %s changed could not all be read: %v", folder, err);
    note = exists(folder) ? api::Plain(err) : "its folder " + folder + " is gone";
  }
  std::string name;
  {
    base::Lock l(mu_);
    auto it = children_.find(id);
    // With finishes 1 and 2 in quick succession, the task holding 1 finds 2 here and drops its
    // findings.
    if (it == children_.end() || it->second.finish != finish) return;  // a newer finish came since
    record& r = it->second.rec;
    r.FinalMessage = finalMessage;
    r.ReadByParent = false;
    r.Stopping = false;
    r.Unread = note;
    r.FinishedAt = base::FormatRFC3339Local(clock_.Now());
    r.Branch = branch;
    r.Commits = std::move(commits);
    r.Files = std::move(files);
    save(r);
    changed();
    name = r.Name;
  }
  // Called after the record is stored and the lock released.
  if (!made.empty() && d_.made) d_.made(made, name);
}

// Uses the same listing as finished, so the paths match as keys. After an error the partial map is
// still used.
std::map<std::string, std::string> Team::dirtyAt(const Ctx& ctx, const std::string& folder, const std::string& base) {
  Listed got = d_.checkout->Changes(ctx, folder, base);
  if (got.err) log_.Printf("spawn: what %s had changed before the helper could not all be read: %v", folder, got.err);
  std::map<std::string, std::string> out;
  for (const auto& f : got.files) out[f] = d_.checkout->Hash(folder, f);
  return out;
}

}  // namespace qm::team
