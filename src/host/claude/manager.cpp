/*
 * Keeps the host's list of Claude Code sessions: it loads the saved list at start, watches each
 * launched terminal for its end, and saves the list again after changes. Launching, relaunching,
 * hooks, requests and transcripts are passed on to helper objects the manager owns, and several of
 * them work on one shared core. The core's mutex guards the session records; a change is made
 * under it, then published as constant copies for readers and scheduled for a delayed save. The
 * rest runs the service's background threads and ties API method names to manager calls. Closing
 * joins those threads before the final save.
 */
#include <unistd.h>

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/api/stream.hpp"
#include "host/claude/account.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/hooks.hpp"
#include "host/claude/launcher.hpp"
#include "host/claude/relauncher.hpp"
#include "host/claude/requests.hpp"
#include "host/claude/session.hpp"
#include "host/claude/stored.hpp"
#include "host/claude/text.hpp"
#include "host/claude/transcripts.hpp"
#include "host/files/checkout.hpp"
#include "host/files/service.hpp"
#include "host/httpd/server.hpp"
#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/guard/guard.hpp"
#include "lib/id/id.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/base/text.hpp"
#include "lib/base/sync.hpp"

namespace qm::claude {

using detail::Saved;
using detail::isDefaultProvider;
using detail::Session;
namespace st = proto::state;

namespace {

// Leaving the old process's figures in a restored record would make a session
// of an earlier host run look as if it still ran.
void clearRuntime(proto::Session& p) {
  p.WaitingFor.clear();
  p.ExitCode.reset();
  p.Tool.clear();
  p.Background = 0;
  p.LaunchID.clear();
  p.PID = 0;
  p.TermID.clear();
  p.Resuming = false;
}

// child lies inside parent (lexically, both cleaned).
bool within(const std::string& child, const std::string& parent) {
  // For the parent "/" the general test below would want a slash at child[1] and refuse "/a", so
  // the root has a rule of its own. In neither branch does a path lie within itself.
  if (parent == "/") return child.size() > 1 && child[0] == '/';
  // The slash test keeps a mere common prefix out: "/a/bc" starts with "/a/b", but its character 4
  // is 'c', not '/'. The size test comes first so that this index exists.
  return child.size() > parent.size() && child.starts_with(parent) && child[parent.size()] == '/';
}

}  // namespace

Manager::Manager(Options o)
    : o_(std::move(o)),
      log_(o_.log ? *o_.log : base::Discard()),
      clock_(o_.clock ? *o_.clock : base::SystemClock()),
      env_(o_.hostEnv ? *o_.hostEnv : hostEnv()),
      hookToken_(id::New(32)),
      stored_(std::make_unique<Stored>(configDir(env_).empty() ? std::string() : configDir(env_) + "/projects")),
      transcripts_(std::make_unique<Transcripts>(*stored_, o_.projects, [this] { return List(); })),
      finder_(env_, o_.npmPrefix),
      version_(finder_, log_, o_.readVersion),
      core_(o_, log_, clock_),
      requests_(std::make_unique<claude::Requests>(
          core_, o_, clock_, version_,
          [this](const std::string& id, const std::string& launchId, const HookEvent& e) QM_REQUIRES(core_.mu) {
            // Hooks is built with *requests_ while Requests calls back into hooks_. Reading hooks_
            // through this at call time breaks the circle, as long as no hook event is applied
            // before the constructor has finished.
            return hooks_->apply(core_, id, launchId, e);
          })),
      hooks_(std::make_unique<Hooks>(core_, o_, hookToken_, *requests_)),
      launcher_(std::make_unique<Launcher>(
          core_, o_, log_, env_, hookToken_, version_, *requests_,
          [this](const std::shared_ptr<Session>& s, const std::shared_ptr<Terminal>& t, const std::string& launchId) {
            // Each launch gets two threads, one for the end of its process and one for its screen.
            // They hold shared pointers, so the session and terminal outlive a removal from the
            // list, and they stay in watchers_ for the destructor to join.
            base::Lock w(watchMu_);
            watchers_.emplace_back([this, s, t] { watch(s, t); });
            watchers_.emplace_back([this, s, t, launchId] { watchScreen(s, launchId, t); });
          })),
      screens_(o_.screenMemory) {
  o_.afterFunc = api::AfterOrOwn(std::move(o_.afterFunc), timers_, clock_);
  // Core::changed calls this last, with core_.mu held. shared_from_this needs a session that is
  // already owned by a shared_ptr, as those in core_.sessions are.
  core_.afterChange = [this](Session& s) QM_REQUIRES(core_.mu) { typeQueued(s.shared_from_this()); };
  relauncher_ = std::make_unique<Relauncher>(core_, o_, log_, clock_, *launcher_, *requests_, *stored_, life_.first,
                                             [this](std::function<void()> task) {
                                               base::Lock l(watchMu_);
                                               // The destructor ends life_ before it empties
                                               // watchers_ under this same mutex. A task added
                                               // after that would never be joined, and destroying a
                                               // joinable std::thread terminates the process.
                                               if (life_.first.Done()) return;  // the manager is going
                                               watchers_.emplace_back(std::move(task));
                                             });
}

void registerRequests(api::Server& srv, Manager& m);

// Loading can fail and a constructor cannot return an error, so it is a step of its own; on
// failure the half-ready manager is destroyed here and the caller gets only the error.
Result<std::unique_ptr<Manager>> Manager::New(Options o) {
  std::unique_ptr<Manager> m(new Manager(std::move(o)));
  if (auto r = m->restore(); !r) return Fail(r.error());
  return m;
}

Manager::~Manager() {
  // This comes first because watch() waits on life_ as well as on its terminal; without it the
  // joins below would last as long as the sessions run.
  life_.second();
  // Only cancels a waiting save. Writing the last changes is the work of Stop, which has to run
  // before.
  core_.stopSaves();
  std::vector<std::thread> ws;
  {
    base::Lock l(watchMu_);
    // The threads are taken out under the lock but joined without it, since a thread that is still
    // adding a task needs watchMu_ to get to its end.
    ws.swap(watchers_);
  }
  for (auto& t : ws) t.join();
}

// Rebuilds the records from the state file without attaching any process. Each session comes back
// as unknown, or as limited while its usage limit still stands. A file that could not be read and
// was set aside is logged and is no failure.
Status Manager::restore() {
  std::vector<Saved> entries;
  std::string path = o_.stateDir + "/" + std::string(FileName);
  auto r = statefile::Recover(path, entries);
  if (!r) return Fail(r.error());
  if (!r->movedTo.empty()) log_.Printf("claude: %s could not be read and was set aside as %s", path, r->movedTo);
  auto now = clock_.Now();
  std::string since = base::FormatRFC3339Local(now);
  base::Lock l(core_.mu);
  for (auto& e : entries) {
    // IDs become part of the file names in removeFiles, so an entry whose ID does not pass the
    // check is left out of the list.
    if (!id::Valid(e.ID)) continue;
    auto s = std::make_shared<Session>();
    s->pub = static_cast<const proto::Session&>(e);
    clearRuntime(s->pub);
    s->pub.State = std::string(st::Unknown);
    s->pub.StateSince = since;
    // A limit that ran out while the host was down is dropped: with ResetsAt 1000 and a clock at
    // 1001 it goes, at exactly 1000 it stays. A ResetsAt of 0 or less gives no time to compare, so
    // that limit is kept.
    if (s->pub.Limit && s->pub.Limit->ResetsAt > 0 && base::SysTime(std::chrono::seconds(s->pub.Limit->ResetsAt)) < now)
      s->pub.Limit.reset();
    if (s->pub.Limit) s->pub.State = std::string(st::Limited);
    s->named = true;
    s->resume = e.Live;
    // Marks a session whose turn was broken off. flush writes cut back as InTurn while the session
    // is still Live, so the mark survives another host stop before the session has run again.
    s->cut = e.Live && e.InTurn;
    // queuedIn is not saved. Without this line the first call of changed() would take a restored
    // queued prompt for one of another conversation and clear it.
    s->queuedIn = s->pub.ConversationID;
    s->prompt = e.Prompt;
    s->images = e.Images;
    s->said = e.Said;
    s->keyed = e.Keyed;
    core_.sessions.push_back(std::move(s));
  }
  core_.relist();
  if (!entries.empty()) restoreLimit();
  return {};
}

void Manager::restoreLimit() {
  if (!o_.limits) return;
  const Session* best = nullptr;
  for (const auto& s : core_.sessions) {
    // Keyed sessions and those on another provider are passed over, so their limits are not
    // restored as the shared one.
    if (!s->pub.Limit || s->keyed || !isDefaultProvider(s->pub.Provider)) continue;
    // The latest reset wins: of limits ending at 100 and 300, the one ending at 300 is restored.
    // On a tie the earlier session in the list stands.
    if (!best || s->pub.Limit->ResetsAt > best->pub.Limit->ResetsAt) best = s.get();
  }
  if (best) o_.limits->Restore(best->pub.Limit->Reason, best->pub.Limit->ResetsAt);
}

// ---- the list ----

Result<std::shared_ptr<Session>> detail::Core::find(const std::string& id) const {
  for (const auto& s : sessions)
    if (s->pub.ID == id) return s;
  return Fail(api::Errorf(api::CodeNotFound, "that session is gone"));
}

// Finds a session and reserves it for one restart or end; a second caller gets a conflict. While
// busy is set, watch() leaves the exit alone, so the claimer must do that work itself and then
// clear the flag or remove the session, as End does.
Result<std::shared_ptr<Session>> detail::Core::claim(const std::string& id) {
  auto s = find(id);
  if (!s) return s;
  if ((*s)->busy) return Fail(api::Errorf(api::CodeConflict, "that session is already being restarted or ended"));
  (*s)->busy = true;
  return s;
}

proto::Session detail::Core::publicCopy(const Session& s) const {
  proto::Session c = s.pub;
  // Resuming is worked out for each copy and not kept in the record: the session must be marked
  // for resuming and its project must still be known. With no project source it is false.
  c.Resuming = s.resume && !s.projectGone && o_.projects && o_.projects->Get(s.pub.ProjectID).has_value();
  return c;
}

// Call this after changing a record, with mu held. It renews only this session's published copy,
// sends the change event and then lets afterChange act on the new state.
void detail::Core::changed(Session& s) {
  if (!s.pub.Queued.empty() && s.queuedIn != s.pub.ConversationID) {
    // The queued prompt belonged to another conversation.
    s.pub.Queued.clear();
    scheduleSave();
  }
  auto whole = std::make_shared<const proto::Session>(publicCopy(s));
  s.shown = whole;
  publish();
  if (o_.changed) {
    proto::Session c = *whole;
    // The list of touched files goes out only when its length differs from the last one sent.
    // After an event with 3 files, a mere state change carries an empty list, and the fourth file
    // brings all 4. So an empty list in an event need not mean that there are no files; the
    // published copy has the full list.
    if (s.pub.FilesTouched.size() != s.filesSent) s.filesSent = s.pub.FilesTouched.size();
    else c.FilesTouched.clear();
    o_.changed(c);
  } else {
    s.filesSent = s.pub.FilesTouched.size();
  }
  if (afterChange) afterChange(s);
}

// Renews the copy of every session, for changes that reach beyond one record, such as an added or
// removed session; changed() does this for one alone.
void detail::Core::relist() {
  for (auto& s : sessions) s->shown = std::make_shared<const proto::Session>(publicCopy(*s));
  publish();
}

// Builds a new list and swaps the pointer instead of editing the old one. A reader still holding
// the old list can finish with it, because neither the list nor its records change after
// publishing.
void detail::Core::publish() {
  auto next = std::make_shared<Shown>();
  next->reserve(sessions.size());
  for (auto& s : sessions) {
    if (!s->shown) s->shown = std::make_shared<const proto::Session>(publicCopy(*s));
    next->push_back(s->shown);
  }
  base::Lock l(shownMu_);
  shown_ = std::move(next);
}

std::vector<proto::Session> detail::Core::shown() const {
  std::shared_ptr<const Shown> now;
  {
    // Only the pointer is copied under the lock. The records are copied afterwards, so a reader
    // waits neither for mu nor for another reader's long copy.
    base::Lock l(shownMu_);
    now = shown_;
  }
  std::vector<proto::Session> out;
  out.reserve(now->size());
  for (const auto& s : *now) out.push_back(*s);
  return out;
}

void detail::Core::tell(Session& s) {
  if (!o_.team) return;
  proto::Session c = publicCopy(s);
  c.FilesTouched.clear();
  o_.team->Event(c, s.finalMessage);
}

void detail::Core::setState(Session& s, std::string_view state) {
  // Setting the state a session already has keeps its StateSince and idle mark, so the time shown
  // is that of the real change.
  if (s.pub.State != state) {
    s.pub.State = std::string(state);
    s.pub.StateSince = base::FormatRFC3339Local(clock_.Now());
    s.idle.reset();
    unmark(s);
  }
  // This stands outside the test above, so leftover waiting text also goes when the state itself
  // stays the same.
  if (state != st::Waiting) s.pub.WaitingFor.clear();
}

void detail::Core::releaseProvider(Session& s) {
  // Release is called only for a provider that was really prepared. The reset below makes a second
  // call for the same launch do nothing.
  if (s.held && s.held->prepared && o_.providers) o_.providers->Release(s.held->p);
  s.held.reset();
}

void detail::Core::removeFiles(const std::string& id) const {
  std::string dir = o_.stateDir + "/" + std::string(SessionsFolder) + "/";
  ::unlink((dir + id + ".settings.json").c_str());
  ::unlink((dir + id + ".mcp.json").c_str());
}

// Makes fresh copies under mu, where shown() hands out the published ones. It takes the lock
// itself, so callers must not hold it.
std::vector<proto::Session> detail::Core::list() const {
  base::Lock l(mu);
  std::vector<proto::Session> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) out.push_back(publicCopy(*s));
  return out;
}

std::vector<proto::Session> Manager::List() const { return core_.list(); }

std::vector<proto::PendingRequest> Manager::Requests() const { return requests_->All(); }

http::Response Manager::Hook(http::Request& req) { return hooks_->Hook(req); }

Result<proto::Session> Manager::Start(const Ctx& ctx, const proto::SessionStartParams& p) {
  return launcher_->Start(ctx, "", p);
}

Result<proto::Session> Manager::StartHelper(const Ctx& ctx, const std::string& parent, const proto::SessionStartParams& p) {
  return launcher_->Start(ctx, parent, p);
}

Result<proto::SessionPreview> Manager::Preview(const Ctx& ctx, const proto::SessionStartParams& p) {
  return launcher_->Preview(ctx, p);
}

Result<std::string> Manager::Program(const Ctx& ctx) { return launcher_->Program(ctx); }

Result<proto::Session> Manager::Restart(const Ctx& ctx, const std::string& id) { return relauncher_->Restart(ctx, id); }

Result<proto::Session> Manager::MoveTo(const Ctx& ctx, const std::string& id, const std::string& provider,
                                       bool startAnyway) {
  return relauncher_->MoveTo(ctx, id, provider, startAnyway);
}

Result<proto::Session> Manager::Resume(const Ctx& ctx, const proto::SessionResumeParams& p) {
  return relauncher_->Resume(ctx, p);
}

void Manager::StartAgain(const Ctx& ctx) { relauncher_->StartAgain(ctx); }

http::Response Manager::StatusLine(http::Request& req) { return hooks_->StatusLine(req); }

Result<proto::PendingRequest> Manager::Answer(const proto::RequestAnswerParams& a) { return requests_->Answer(a); }

Result<proto::EarlierList> Manager::Earlier(const std::string& projectId) { return transcripts_->Earlier(projectId); }

Result<proto::SessionSearchResult> Manager::Search(const Ctx& ctx, const std::string& projectId,
                                                   const std::string& query) {
  return transcripts_->Search(ctx, projectId, query);
}

Result<proto::TurnsPage> Manager::Turns(const std::string& projectId, const std::string& conversationId, int64_t after) {
  return transcripts_->Turns(projectId, conversationId, after);
}

Result<Manager::Export> Manager::Transcript(const std::string& projectId, const std::string& conversationId) {
  return transcripts_->Transcript(projectId, conversationId);
}

Result<proto::Session> Manager::Caller(const std::string& id, const std::string& launchId) const {
  base::Lock l(core_.mu);
  auto s = core_.find(id);
  // A restored session has an empty LaunchID, so without the test for an empty launchId a caller
  // naming no launch would match it. Unknown, outdated and exited launches get the same answer,
  // which does not tell them apart.
  if (!s || launchId.empty() || (*s)->pub.LaunchID != launchId || (*s)->pub.State == st::Exited)
    return Fail(api::Errorf(api::CodeForbidden, "no such session"));
  return core_.publicCopy(**s);
}

bool Manager::in(const std::string& folder, const proto::Session& s) const {
  if (folder.empty() || s.Checkout.empty()) return false;
  std::string f = base::Clean(folder), c = base::Clean(s.Checkout);
  if (c == f || within(c, f)) return true;
  // A folder inside a worktree set the session runs in.
  if (!within(f, c) || !o_.projects || !id::Valid(s.ProjectID)) return false;
  // Here the folder lies below the session's checkout. For a session in /w/set, the folder
  // /w/set/api counts only if /w/set has members as a worktree set of the project; in a plain
  // checkout a subfolder does not count.
  auto root = o_.projects->Checkout({s.ProjectID, "", ""});
  return root && !files::SetMembers(*root, c).empty();
}

bool Manager::RunningIn(const std::string& folder) const {
  for (const auto& s : List())
    if (s.PID != 0 && s.State != st::Exited && in(folder, s)) return true;
  return false;
}

bool Manager::QuietIn(const std::string& folder) const {
  for (const auto& s : List()) {
    // Any state not named here blocks the folder, and that includes unknown: a session just
    // restored and not yet running again is not quiet.
    bool quiet = s.State == st::Idle || s.State == st::Finished || s.State == st::Limited || s.State == st::Exited;
    if (!quiet && in(folder, s)) return false;
  }
  return true;
}

Result<proto::Session> Manager::Rename(const std::string& id, const std::string& name) {
  std::string n(base::TrimSpace(name));
  // shorten serves as the test here: a name it would alter is refused, not silently cut.
  if (n.empty() || shorten(n) != n)
    return Fail(api::Errorf(api::CodeInvalid, "a name is 1 to %d characters on one line", int(MaxName)));
  base::Lock l(core_.mu);
  auto s = core_.find(id);
  if (!s) return Fail(s.error());
  (*s)->pub.Name = n;
  (*s)->named = true;
  core_.scheduleSave();
  core_.changed(**s);
  return core_.publicCopy(**s);
}

Result<proto::Session> Manager::Pin(const std::string& id, bool pinned) {
  base::Lock l(core_.mu);
  auto s = core_.find(id);
  if (!s) return Fail(s.error());
  // Pinning a session that is already pinned causes neither a save nor a change event.
  if ((*s)->pub.Pinned != pinned) {
    (*s)->pub.Pinned = pinned;
    core_.scheduleSave();
    core_.changed(**s);
  }
  return core_.publicCopy(**s);
}

Status Manager::End(const std::string& id) {
  std::shared_ptr<Session> s;
  std::shared_ptr<Terminal> term;
  {
    // The session is claimed under the lock, but its terminal is closed without it, so hooks and
    // other calls can go on while the process ends.
    base::Lock l(core_.mu);
    auto c = core_.claim(id);
    if (!c) return Fail(c.error());
    s = *c;
    term = s->term;
  }
  // Stays -1 when the session has no terminal, as after a restore.
  int64_t code = -1;
  if (term) {
    (void)term->Close();
    // The wait is bounded by EndWait, so a process that will not end cannot hold up the caller for
    // good.
    term->Done().WaitFor(EndWait);
    code = term->ExitCode();
  }
  base::Lock l(core_.mu);
  requests_->closeRequests(core_, id, proto::outcome::Expired);
  core_.setState(*s, st::Exited);
  s->pub.ExitCode = code;
  s->pub.Tool.clear();
  s->pub.PID = 0;
  s->pub.Background = 0;
  core_.releaseProvider(*s);
  // The team is told after the record says exited and before the session leaves the list.
  core_.tell(*s);
  std::erase(core_.sessions, s);
  core_.relist();
  core_.removeFiles(id);
  core_.scheduleSave();
  // The last value is true because the session is gone from the list; watch() sends false for one
  // that exited but stays.
  if (o_.exited) o_.exited(proto::SessionExited{id, code, true});
  return {};
}

void Manager::ForgetProject(const std::string& projectId) {
  base::Lock l(core_.mu);
  bool any = false;
  std::erase_if(core_.sessions, [&](const std::shared_ptr<Session>& s) {
    if (s->pub.ProjectID != projectId) return false;
    any = true;
    // Both flags are set before the test below, so they also reach sessions that stay: flush then
    // saves them as not Live, and publicCopy no longer shows them as resuming.
    s->resume = false;
    s->projectGone = true;
    // A busy session is in the hands of an end or a restart, and a running one still uses its
    // settings files, so neither is removed here.
    if (s->busy || (s->term && s->pub.State != st::Exited)) return false;  // stays until it ends
    core_.removeFiles(s->pub.ID);
    return true;
  });
  if (any) {
    core_.relist();
    core_.scheduleSave();
  }
}

void Manager::Stop() {
  {
    base::Lock l(core_.mu);
    if (!core_.stopping) {
      // From here on watch() ignores ending terminals. A session that dies with the host keeps its
      // last state, and flush therefore saves it as Live.
      core_.stopping = true;
      // Sessions that ended together with the host start again next time.
      auto now = clock_.Now();
      // Catches sessions whose exit was recorded just before the stop. With Stop at second 10, an
      // exit at second 7 is marked to resume and one at second 6 is not. An unset exitedAt means
      // that no exit was recorded in this run.
      bool marked = false;
      for (auto& s : core_.sessions)
        if (s->pub.State == st::Exited && s->exitedAt != base::SysTime{} && s->exitedAt >= now - std::chrono::seconds(3)) {
          s->resume = true;
          marked = true;
        }
      // Needed for the dirty flag as much as for the timer, since the flush below skips a clean
      // list.
      if (marked) core_.scheduleSave();
    }
  }
  // Runs without mu, because flush takes writing first and mu second.
  core_.flush();
}

// ---- saving ----

void detail::Core::scheduleSave() { scheduleSave(Manager::SaveEvery); }

void detail::Core::scheduleSave(std::chrono::nanoseconds after) {
  // Set even when a timer is already waiting. That timer is not pushed back, so a burst of changes
  // gives one save, counted from the first change.
  dirty_ = true;
  if (stopSave_) return;
  stopSave_ = o_.afterFunc(after, [this] { flush(); });
}

void detail::Core::stopSaves() {
  base::Lock l(mu);
  if (stopSave_) stopSave_();
  stopSave_ = nullptr;
}

void detail::Core::flush() {
  Error panic = guard::Do("saving the session list", [this] {
    // Held for the whole save, so two saves cannot overtake each other and leave the older list in
    // the file. The order is writing before mu, so do not call flush with mu held.
    base::Lock w(writing);
    base::UniqueLock l(mu);
    if (stopSave_) stopSave_();
    stopSave_ = nullptr;
    if (!dirty_) return;
    // Cleared before the snapshot is taken: a change made while the file is being written sets it
    // again and gets a save of its own.
    dirty_ = false;
    std::vector<Saved> snap;
    snap.reserve(sessions.size());
    for (const auto& s : sessions) {
      Saved e;
      static_cast<proto::Session&>(e) = s->pub;
      e.State.clear();
      e.StateSince.clear();
      clearRuntime(e);
      bool hasTerm = s->term != nullptr;
      // Live means to be resumed at the next host start: the session runs now, or was already
      // waiting to resume. An exited one without the resume mark is saved as not Live, and so is
      // one whose project is gone.
      e.Live = !s->projectGone && (s->resume || (hasTerm && s->pub.State != st::Exited));
      e.InTurn = e.Live && (s->cut || (hasTerm && (s->pub.State == st::Working || s->pub.State == st::Waiting)));
      e.Prompt = s->prompt;
      e.Images = s->images;
      e.Said = s->said;
      e.Keyed = s->keyed;
      snap.push_back(std::move(e));
    }
    // The snapshot is complete, so the slow disk write need not block the sessions.
    l.unlock();

    auto saved = statefile::Save(o_.stateDir + "/" + std::string(FileName), snap);
    if (saved) {
      saveFailed_ = false;
      if (o_.disk) o_.disk->Wrote();
      return;
    }
    bool disk = o_.disk && o_.disk->Refused("the session list", saved.error());
    // Logs only the first of a run of failures, and only if the disk watcher did not take the
    // error as its own. A successful save makes the next failure loggable again.
    if (!disk && !saveFailed_) log_.Printf("claude: saving sessions: %v", saved.error());
    saveFailed_ = true;
    // scheduleSave needs mu and marks the list dirty again, so the retry takes a new snapshot with
    // whatever has changed since.
    l.lock();
    scheduleSave(Manager::RetryEvery);
  });
  (void)panic;
}

// ---- watching a launch ----

void Manager::watch(std::shared_ptr<Session> s, std::shared_ptr<Terminal> term) {
  (void)guard::Do("watching a session", [&] {
    if (!term->Done().Wait(life_.first)) return;
    base::Lock l(core_.mu);
    // The exit is recorded only if it still matters: a relaunch has given the session another
    // terminal, a claimer handles the end itself, or the session has left the list.
    if (core_.stopping || s->term != term || s->busy || std::find(core_.sessions.begin(), core_.sessions.end(), s) == core_.sessions.end())
      return;
    int64_t code = term->ExitCode();
    requests_->closeRequests(core_, s->pub.ID, proto::outcome::Expired);
    core_.setState(*s, st::Exited);
    s->pub.ExitCode = code;
    s->pub.Tool.clear();
    s->pub.PID = 0;
    s->pub.Background = 0;
    s->agents.clear();
    s->shells = 0;
    // Stop compares this time to find sessions that went down together with the host.
    s->exitedAt = clock_.Now();
    core_.releaseProvider(*s);
    // Comes before tell and changed, so whatever it alters in the record is in what they send.
    relauncher_->revive(core_, s, term, code);
    core_.tell(*s);
    core_.changed(*s);
    core_.scheduleSave();
    if (o_.exited) o_.exited(proto::SessionExited{s->pub.ID, code, false});
  });
}

void Manager::AddForTest(const proto::Session& pub, bool keyed) {
  base::Lock l(core_.mu);
  auto s = std::make_shared<Session>();
  s->pub = pub;
  s->keyed = keyed;
  core_.sessions.push_back(std::move(s));
  core_.relist();
  core_.scheduleSave();
}

// Gives a listed session a terminal without a launch, then starts the same two watchers a real
// launch gets, so its exit takes the usual path.
Status Manager::AttachForTest(const std::string& id, std::shared_ptr<Terminal> term, const std::string& launchId,
                              bool cards) {
  std::shared_ptr<Session> s;
  {
    base::Lock l(core_.mu);
    auto found = core_.find(id);
    if (!found) return Fail(found.error());
    s = *found;
    s->term = term;
    s->pub.PID = term->PID();
    s->pub.TermID = term->ID();
    s->pub.LaunchID = launchId;
    s->pub.ExitCode.reset();
    s->cards = cards;
    core_.alive(*s);
    core_.changed(*s);
    core_.scheduleSave();
  }
  base::Lock l(watchMu_);
  watchers_.emplace_back([this, s, term] { watch(s, term); });
  watchers_.emplace_back([this, s, term, launchId] { watchScreen(s, launchId, term); });
  return {};
}

// ---- providers and the account ----

Result<Provider> Manager::findProvider(const std::string& id) const { return launcher_->findProvider(id); }

proto::ClaudeStatus Manager::Account(const Ctx& ctx, const std::string& projectId) const {
  Env keys;
  if (!projectId.empty() && o_.keys) keys = o_.keys(projectId);
  auto status = account(ctx, finder_, o_.program.empty() ? std::string("claude") : o_.program, keys);
  if (!projectId.empty() && o_.projects) {
    if (auto p = o_.projects->Get(projectId)) {
      // A project with no provider set counts as "anthropic". The status names a provider only
      // when its kind is another one.
      auto prov = findProvider(p->Provider.empty() ? std::string("anthropic") : p->Provider);
      if (prov && prov->Kind != "anthropic") status.Provider = prov->Name;
    }
  }
  return status;
}

Result<files::Project> Projects::SetModel(const std::string&, const std::string&) const {
  return Fail(api::Errorf(api::CodeUnavailable, "not in this version"));
}

Result<files::Project> Manager::SetModel(const std::string& projectId, const std::string& model) {
  if (!validModel(model)) return Fail(api::Errorf(api::CodeInvalid, "that is not a model name"));
  if (!o_.projects) return Fail(api::Errorf(api::CodeUnavailable, "not in this version"));
  return o_.projects->SetModel(projectId, model);
}

// ---- methods ----

Result<std::unique_ptr<Service>> Service::Open(Options o) {
  auto m = Manager::New(std::move(o));
  if (!m) return Fail(m.error());
  return std::unique_ptr<Service>(new Service(std::shared_ptr<Manager>(std::move(*m))));
}

// The handlers keep a plain pointer to the manager, so the mux must have stopped calling them
// before Close drops it.
void Service::Mount(httpd::Mux& mux) {
  mux.Handle("/hook", [m = m_.get()](http::Request& r) { return m->Hook(r); });
  mux.Handle("/statusline", [m = m_.get()](http::Request& r) { return m->StatusLine(r); });
}

Service::~Service() {
  watch_.second();
  if (stuck_.joinable()) stuck_.join();
  if (again_.joinable()) again_.join();
  if (sweep_.joinable()) sweep_.join();
}

void Service::Start() {
  // Each thread has its own shared pointer to the manager, so the manager lives at least until the
  // thread's function is done with it.
  stuck_ = std::thread([m = m_, ctx = watch_.first] {
    (void)guard::Do("watching for stuck sessions", [&] { m->WatchStuck(ctx); });
  });
  again_ = std::thread([m = m_, ctx = watch_.first] { m->StartAgain(ctx); });
  sweep_ = std::thread([m = m_, ctx = watch_.first] {
    auto [after, stop] = base::WithTimeout(ctx, Manager::SweepAfter);
    // Returns when the delay is over or when the service closes; the test of ctx below tells the
    // two apart, so a closing service starts no sweep.
    after.Wait();
    stop();
    if (!ctx.Done()) (void)guard::Do("removing old uploads", [&] { m->SweepUploads(ctx); });
  });
}

// The threads are joined before Stop, so none of them changes sessions during the final save. The
// destructor then finds nothing left to join.
void Service::Close() {
  watch_.second();
  if (stuck_.joinable()) stuck_.join();
  if (again_.joinable()) again_.join();
  if (sweep_.joinable()) sweep_.join();
  m_->Stop();
  m_.reset();
}

void Register(api::Server& srv, Manager& m) {
  registerRequests(srv, m);
  srv.Handle<"sessions.queue">([&m](const Ctx&, api::Conn&, const proto::SessionQueueParams& p) -> Result<proto::Session> {
    return m.Queue(p.ID, p.Text, p.Was);
  });
  srv.Handle<"sessions.list">([&m](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::SessionList> {
    return proto::SessionList{m.Shown()};
  });
  srv.Handle<"sessions.rename">([&m](const Ctx&, api::Conn&, const proto::RenameParams& p) -> Result<proto::Session> {
    return m.Rename(p.ID, p.Name);
  });
  srv.Handle<"sessions.pin">([&m](const Ctx&, api::Conn&, const proto::SessionPinParams& p) -> Result<proto::Session> {
    return m.Pin(p.ID, p.Pinned);
  });
  srv.Handle<"sessions.end">([&m](const Ctx&, api::Conn&, const proto::IDParams& p) -> Result<proto::Empty> {
    if (auto s = m.End(p.ID); !s) return Fail(s.error());
    return proto::Empty{};
  });
  srv.Handle<"sessions.restart">([&m](const Ctx& ctx, api::Conn&, const proto::IDParams& p) -> Result<proto::Session> {
    return m.Restart(ctx, p.ID);
  });
  srv.Handle<"sessions.moveTo">(
      [&m](const Ctx& ctx, api::Conn&, const proto::SessionMoveParams& p) -> Result<proto::Session> {
        return m.MoveTo(ctx, p.ID, p.Provider, p.StartAnyway);
      });
  srv.Handle<"sessions.resume">(
      [&m](const Ctx& ctx, api::Conn&, const proto::SessionResumeParams& p) -> Result<proto::Session> {
        return m.Resume(ctx, p);
      });
  srv.Handle<"sessions.attachImage">(
      [&m](const Ctx& ctx, api::Conn& c, const proto::AttachImageParams& p) -> Result<proto::AttachImageResult> {
        auto up = m.AttachImage(p);
        if (!up) return Fail(up.error());
        // Room for the whole image is reserved before the stream opens, so a connection without
        // room is refused before any bytes are taken.
        auto held = c.Reserve(p.Size);
        if (!held) return Fail(held.error());
        auto id = c.Stream(
            ctx,
            [up = *up, size = p.Size](api::Stream& st) -> Status {
              auto bytes = files::Receive(st, size);
              if (!bytes) return Fail(bytes.error());
              return attach::Save(up.root, up.path, *bytes);
            },
            {*held});
        // No stream exists to take over the reservation, so it is given back here.
        if (!id) {
          (*held)();
          return Fail(id.error());
        }
        return proto::AttachImageResult{*id, up->path};
      });
  srv.Handle<"sessions.start">(
      [&m](const Ctx& ctx, api::Conn&, const proto::SessionStartParams& p) -> Result<proto::Session> {
        return m.Start(ctx, p);
      });
  srv.Handle<"sessions.preview">(
      [&m](const Ctx& ctx, api::Conn&, const proto::SessionStartParams& p) -> Result<proto::SessionPreview> {
        return m.Preview(ctx, p);
      });
  srv.Handle<"sessions.listEarlier">(
      [&m](const Ctx&, api::Conn&, const proto::ProjectParams& p) -> Result<proto::EarlierList> {
        return m.Earlier(p.ProjectID);
      });
  srv.Handle<"sessions.search">(
      [&m](const Ctx& ctx, api::Conn&, const proto::SessionSearchParams& p) -> Result<proto::SessionSearchResult> {
        return m.Search(ctx, p.ProjectID, p.Query);
      });
  srv.Handle<"sessions.turns">([&m](const Ctx&, api::Conn&, const proto::TurnsParams& p) -> Result<proto::TurnsPage> {
    return m.Turns(p.ProjectID, p.ConversationID, p.After);
  });
  srv.Handle<"sessions.transcript">(
      [&m](const Ctx& ctx, api::Conn& c, const proto::TranscriptParams& p) -> Result<proto::TranscriptResult> {
        auto x = m.Transcript(p.ProjectID, p.ConversationID);
        if (!x) return Fail(x.error());
        auto held = c.Reserve(int64_t(x->markdown.size()));
        if (!held) return Fail(held.error());
        // The text is moved into shared storage because the stream's function needs it beyond this
        // handler. From here on x->markdown is spent, so the size in the answer is read from
        // bytes.
        auto bytes = std::make_shared<const std::string>(std::move(x->markdown));
        auto id = c.Stream(ctx, [bytes](api::Stream& st) -> Status { return st.Write(*bytes); }, {*held});
        if (!id) {
          (*held)();
          return Fail(id.error());
        }
        return proto::TranscriptResult{*id, int64_t(bytes->size()), x->name};
      });
  srv.Handle<"sessions.stats">([&m](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::SessionStatsList> {
    return m.Stats();
  });
  // The method is registered only where a model can be set; elsewhere the server does not have it
  // at all.
  if (m.SetsModel())
    srv.Handle<"settings.setModel">([&m](const Ctx&, api::Conn&, const proto::ModelParams& p) -> Result<files::Project> {
      return m.SetModel(p.ProjectID, p.Model);
    });
  srv.Handle<"claude.status">(
      [&m](const Ctx& ctx, api::Conn&, const proto::ClaudeStatusParams& p) -> Result<proto::ClaudeStatus> {
        return m.Account(ctx, p.ProjectID);
      });
}

}  // namespace qm::claude
