// Launching a session's Claude Code again: in place (restart), on another
// provider (move), on a stored conversation (resume) and as a fork of one.
// Each ends in one `run`; they differ in the record used, what the launch
// resumes and how a failure is undone.
#include <sys/stat.h>

#include "host/api/errors.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/launcher.hpp"
#include "host/claude/relauncher.hpp"
#include "host/claude/requests.hpp"
#include "host/claude/session.hpp"
#include "host/claude/stored.hpp"
#include "host/claude/text.hpp"
#include "lib/id/id.hpp"

namespace qm::claude {

using detail::Launch;
using detail::Session;
namespace st = proto::state;

namespace {

constexpr std::string_view NoLongerStored = "The conversation was no longer stored, so this session started fresh.";

// An empty path is no folder. stat follows links, so a link to a folder counts as one.
bool isDir(const std::string& path) {
  struct stat sb{};
  return !path.empty() && ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// The last session of the project on the conversation.
std::shared_ptr<Session> holding(const std::vector<std::shared_ptr<Session>>& list, const std::string& projectId,
                                 const std::string& conversationId) {
  // Later matches replace earlier ones, and null means that no session of this project holds the
  // conversation.
  std::shared_ptr<Session> found;
  for (const auto& s : list)
    if (s->pub.ProjectID == projectId && s->pub.ConversationID == conversationId) found = s;
  return found;
}

}  // namespace

// Asks the launcher to choose with nothing but the project set, so provider and model are what a
// plain new session there would get.
Result<std::pair<std::string, std::string>> Relauncher::projectDefault(const std::string& projectId) const {
  proto::SessionStartParams p;
  p.ProjectID = projectId;
  std::string model;
  auto prov = launcher_.choose(p, &model);
  if (!prov) return Fail(prov.error());
  return std::pair{prov->ID, model};
}

// Ends the old launch and gives back what it held. Call it without core_.mu: it waits up to
// EndWait for the process before taking the lock. With no terminal there is nothing to close and
// no request to expire, but the provider is still released.
void Relauncher::endLaunch(Session& s, const std::shared_ptr<Terminal>& term) {
  if (term) {
    (void)term->Close();
    // The old process may still write its transcript, which the new one reads.
    term->Done().WaitFor(Manager::EndWait);
  }
  base::Lock l(core_.mu);
  if (term) requests_.closeRequests(core_, s.pub.ID, proto::outcome::Expired);
  core_.releaseProvider(s);
}

// Needs a session already claimed by the caller, and ends that claim on each way out by clearing
// `busy`. The slow steps, readying the provider and waiting for the old process, run without
// core_.mu; the record is read before them and written after them under the lock.
Result<proto::Session> Relauncher::restart(const Ctx& ctx, const std::shared_ptr<Session>& s,
                                        const std::shared_ptr<Terminal>& old, int cols, int rows,
                                        std::string_view hint) {
  std::string checkout, providerId, model;
  bool endFirst = false;
  {
    base::Lock l(core_.mu);
    checkout = s->pub.Checkout;
    providerId = s->pub.Provider.empty() ? std::string("anthropic") : s->pub.Provider;
    model = s->pub.Model;
    // True when the old launch holds the very provider that is about to be readied. Only then must
    // the old launch end first.
    endFirst = s->held && s->held->prepared && s->held->p.ID == providerId;
  }
  // `stopped` tells whether the old launch has already been ended. If not, the session keeps its
  // terminal and state and merely becomes free again; if so, the terminal fields are cleared and
  // the state becomes Unknown.
  auto fail = [&](const Error& e, bool stopped) -> Result<proto::Session> {
    base::Lock l(core_.mu);
    s->busy = false;
    if (stopped) {
      s->term.reset();
      s->pub.TermID.clear();
      s->pub.PID = 0;
      core_.setState(*s, st::Unknown);
      core_.changed(*s);
    }
    return Fail(e);
  };
  // The folder and the program are checked before anything is ended, so these failures leave a
  // running session running.
  if (!isDir(checkout)) return fail(api::Errorf(api::CodeNotFound, "its folder is gone"), false);
  auto program = launcher_.Program(ctx);
  if (!program) return fail(program.error(), false);
  // A provider held by the old launch is given back before it is readied again.
  if (endFirst) endLaunch(*s, old);
  auto held = launcher_.readyProvider(ctx, providerId, model, hint);
  if (!held) return fail(held.error(), endFirst);
  // With a different provider the old launch ends only once the new one is ready, so a refusal
  // costs the user nothing.
  if (!endFirst) endLaunch(*s, old);

  base::Lock l(core_.mu);
  Launch launch;
  launch.id = s->pub.ID;
  launch.model = s->pub.Model;
  // The mode last reported wins over the configured one: Mode "plan" with PermissionMode "default"
  // launches in plan.
  launch.permissionMode = s->pub.Mode.empty() ? s->pub.PermissionMode : s->pub.Mode;
  launch.effort = s->pub.Effort;
  launch.held = *held;
  // What to resume is tried in order: the session's own conversation, then the conversation it was
  // forked from, then one stored under the session's id. If none has a transcript, resumeId stays
  // empty and the launch is fresh.
  if (!stored_.transcript(checkout, s->pub.ConversationID).empty()) {
    launch.resumeId = s->pub.ConversationID;
  } else if (!s->pub.ForkOf.empty() && s->pub.ConversationID == s->pub.ID &&
             !stored_.transcript(checkout, s->pub.ForkOf).empty()) {
    // A fork that never had a conversation of its own forks again.
    launch.resumeId = s->pub.ForkOf;
    launch.asFork = true;
  } else {
    // Falling back returns the session to its own id, so a fresh conversation is recorded under
    // the id that it is launched with.
    s->pub.ConversationID = s->pub.ID;
    if (!stored_.transcript(checkout, s->pub.ID).empty()) launch.resumeId = s->pub.ID;
  }
  bool fresh = launch.resumeId.empty();
  // Only a fresh start gets the first prompt and images; a resumed conversation goes on from its
  // transcript instead.
  if (fresh) {
    launch.prompt = s->prompt;
    launch.images = s->images;
  }
  if (auto r = launcher_.run(core_, s, *program, cols, rows, launch); !r) {
    // The old launch has already ended and the new one did not take over, so the provider readied
    // above has to be given back here.
    if (held->prepared && o_.providers) o_.providers->Release(held->p);
    s->term.reset();
    s->pub.TermID.clear();
    s->pub.PID = 0;
    core_.setState(*s, st::Unknown);
    core_.changed(*s);
    s->busy = false;
    return Fail(r.error());
  }
  // Told only if something had been said that is now lost. Clearing `said` keeps the next fresh
  // start silent.
  if (fresh && s->said) {
    s->pub.Notice = std::string(NoLongerStored);
    s->said = false;
  }
  core_.scheduleSave();
  core_.changed(*s);
  s->busy = false;
  return core_.publicCopy(*s);
}

// Builds a session record for a stored conversation without adding it to the list. The caller
// still has to set the id, the conversation and the name. `program` and `title` are written only
// on success.
Result<std::shared_ptr<Session>> Relauncher::onStored(const Ctx& ctx, const proto::SessionResumeParams& p,
                                                  std::string* program, std::string* title) {
  auto f = stored_.one(o_.projects, p.ProjectID, p.ConversationID);
  if (!f) return Fail(f.error());
  auto prog = launcher_.Program(ctx);
  if (!prog) return Fail(prog.error());
  auto choice = projectDefault(p.ProjectID);
  if (!choice) return Fail(choice.error());
  auto s = std::make_shared<Session>();
  s->pub.ProjectID = p.ProjectID;
  s->pub.Checkout = f->checkout;
  s->pub.StartedBy = "user";
  s->pub.Provider = choice->first;
  s->pub.Model = choice->second;
  s->named = true;
  *program = *prog;
  *title = f->title;
  return s;
}

// Launches a new record and lists it. Needs core_.mu held, as Resume and fork do. The session
// joins the list only after the launch succeeds, so a failure leaves no entry behind; its files
// are removed and its provider released.
Result<proto::Session> Relauncher::addLaunched(detail::Core& c, const std::shared_ptr<Session>& s,
                                               const std::string& program, int cols, int rows, Launch l) {
  // Copied because `l` is moved into run, and the failure path still needs to know what to
  // release.
  std::optional<detail::Held> held = l.held;
  if (auto r = launcher_.run(c, s, program, cols, rows, std::move(l)); !r) {
    if (held && held->prepared && o_.providers) o_.providers->Release(held->p);
    c.removeFiles(s->pub.ID);
    return Fail(r.error());
  }
  c.sessions.push_back(s);
  c.scheduleSave();
  c.changed(*s);
  return c.publicCopy(*s);
}

Result<proto::Session> Relauncher::Restart(const Ctx& ctx, const std::string& id) {
  std::shared_ptr<Session> s;
  std::shared_ptr<Terminal> old;
  {
    base::Lock l(core_.mu);
    // A claim keeps other operations off the session while restart works without the lock. It
    // fails for an id that is gone.
    auto c = core_.claim(id);
    if (!c) return Fail(c.error());
    s = *c;
    old = s->term;
  }
  return restart(ctx, s, old, 0, 0, StartAgainHint);
}

Result<proto::Session> Relauncher::MoveTo(const Ctx& ctx, const std::string& id, const std::string& providerId,
                                       bool startAnyway) {
  // An unknown provider and a lack of room are refused before the claim, so there is nothing to
  // undo.
  auto target = launcher_.findProvider(providerId);
  if (!target) return Fail(target.error());
  if (!startAnyway)
    if (auto r = launcher_.roomFor(); !r) return Fail(r.error());
  std::shared_ptr<Session> s;
  std::shared_ptr<Terminal> old;
  proto::Session before;
  {
    base::Lock l(core_.mu);
    auto c = core_.claim(id);
    if (!c) return Fail(c.error());
    s = *c;
    before = s->pub;
    proto::SessionStartParams ask;
    ask.ProjectID = s->pub.ProjectID;
    ask.Provider = target->ID;
    ask.RoleID = s->pub.RoleID;
    std::string model;
    auto chosen = launcher_.choose(ask, &model);
    // restart is not reached from here, so the claim must be ended by hand.
    if (!chosen) {
      s->busy = false;
      return Fail(chosen.error());
    }
    bool limited = s->pub.State == st::Limited || (o_.limits && o_.limits->State().Limited);
    // MovedFrom remembers a move away from anthropic made because of a limit. Moving to an
    // anthropic provider clears it, and moving between two others leaves it as it was. An empty
    // Provider counts as anthropic.
    if (chosen->Kind == "anthropic") s->pub.MovedFrom.clear();
    else if ((s->pub.Provider.empty() || s->pub.Provider == "anthropic") && limited) s->pub.MovedFrom = "anthropic";
    // Written before restart, which takes the provider and model from the record.
    s->pub.Provider = chosen->ID;
    s->pub.Model = model;
    s->pub.Limit.reset();
    old = s->term;
  }
  auto r = restart(ctx, s, old, 0, 0, MoveAgainHint);
  if (!r) {
    // Only the choice and the limit go back. State and terminal stay as restart left them, since
    // the old launch may have ended by then.
    base::Lock l(core_.mu);
    s->pub.Provider = before.Provider;
    s->pub.Model = before.Model;
    s->pub.MovedFrom = before.MovedFrom;
    s->pub.Limit = before.Limit;
    core_.changed(*s);
  }
  return r;
}

// Takes one of four ways: a fork, the running session returned as it is, an ended session
// restarted, or a new session made on the stored conversation.
Result<proto::Session> Relauncher::Resume(const Ctx& ctx, const proto::SessionResumeParams& p) {
  if (!id::Valid(p.ConversationID)) return Fail(api::Errorf(api::CodeInvalid, "that is not a conversation"));
  if (p.Fork) return fork(ctx, p);
  std::shared_ptr<Session> existing;
  {
    base::Lock l(core_.mu);
    existing = holding(core_.sessions, p.ProjectID, p.ConversationID);
    // A session that is still running is returned before the check for room, since nothing is
    // launched.
    if (existing && existing->term && existing->pub.State != st::Exited) return core_.publicCopy(*existing);
  }
  if (!p.StartAnyway)
    if (auto r = launcher_.roomFor(); !r) return Fail(r.error());
  if (existing) {
    std::shared_ptr<Terminal> old;
    {
      base::Lock l(core_.mu);
      auto c = core_.claim(existing->pub.ID);
      if (!c) return Fail(c.error());
      old = existing->term;
    }
    return restart(ctx, existing, old, int(p.Cols), int(p.Rows), StartAgainHint);
  }

  std::string program, title;
  auto made = onStored(ctx, p, &program, &title);
  if (!made) return Fail(made.error());
  auto s = *made;
  s->pub.ID = p.ConversationID;
  s->pub.ConversationID = p.ConversationID;
  s->pub.Name = shorten(title);
  if (s->pub.Name.empty()) s->pub.Name = "Claude";
  // The stored conversation already has words in it, so a later restart that finds it gone tells
  // the user.
  s->said = true;
  auto held = launcher_.readyProvider(ctx, s->pub.Provider, s->pub.Model, StartAgainHint);
  if (!held) return Fail(held.error());

  base::Lock l(core_.mu);
  // The lock was not held while the provider was readied, so another call may have opened the
  // conversation meanwhile. The provider readied for this one is then given back.
  if (holding(core_.sessions, p.ProjectID, p.ConversationID)) {
    if (held->prepared && o_.providers) o_.providers->Release(held->p);
    return Fail(api::Errorf(api::CodeConflict, "that conversation is already open in a session. Switch to it in Sessions."));
  }
  // holding looks within one project but ids are shared by all, so a session of another project
  // may already have this id. Only the session id changes; the launch still resumes the
  // conversation asked for.
  if (core_.find(s->pub.ID)) s->pub.ID = newID();
  Launch launch;
  launch.id = s->pub.ID;
  launch.resumeId = p.ConversationID;
  launch.model = s->pub.Model;
  launch.held = *held;
  return addLaunched(core_, s, program, int(p.Cols), int(p.Rows), std::move(launch));
}

Result<proto::Session> Relauncher::fork(const Ctx& ctx, const proto::SessionResumeParams& p) {
  if (!p.StartAnyway)
    if (auto r = launcher_.roomFor(); !r) return Fail(r.error());
  std::string program, title;
  auto made = onStored(ctx, p, &program, &title);
  if (!made) return Fail(made.error());
  auto s = *made;
  s->pub.ID = newID();
  // Conversation equal to the session's own id, together with ForkOf, is how restart recognises a
  // fork that has no transcript of its own yet.
  s->pub.ConversationID = s->pub.ID;
  s->pub.ForkOf = p.ConversationID;
  s->pub.Name = title.empty() ? std::string("Fork") : shorten("Fork of " + title);
  {
    // A fork goes on as the session that holds the conversation would.
    base::Lock l(core_.mu);
    // Without a session that holds the conversation, the project's default provider and model from
    // onStored stay. The copy must come before readyProvider, which readies whatever is chosen
    // here.
    if (auto o = holding(core_.sessions, p.ProjectID, p.ConversationID)) {
      s->pub.Model = o->pub.Model;
      s->pub.Provider = o->pub.Provider;
      s->pub.PermissionMode = o->pub.Mode.empty() ? o->pub.PermissionMode : o->pub.Mode;
      s->pub.Effort = o->pub.Effort;
    }
  }
  auto held = launcher_.readyProvider(ctx, s->pub.Provider, s->pub.Model, StartAgainHint);
  if (!held) return Fail(held.error());

  base::Lock l(core_.mu);
  Launch launch;
  launch.id = s->pub.ID;
  launch.resumeId = p.ConversationID;
  launch.asFork = true;
  launch.model = s->pub.Model;
  launch.permissionMode = s->pub.PermissionMode;
  launch.effort = s->pub.Effort;
  launch.held = *held;
  return addLaunched(core_, s, program, int(p.Cols), int(p.Rows), std::move(launch));
}

}  // namespace qm::claude
