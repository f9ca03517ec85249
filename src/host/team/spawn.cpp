/*
 * Starts a helper for a running session and, unless the project allows it unasked, puts the
 * request to the user first. A start checks the caller's role and the request, fills in what was
 * left out, takes a place under the limits, waits for the answer, reads the commits checked out
 * and only then starts the session. The place is held in starting_ until the helper stands in
 * children_. The answer comes in on another thread, is stored in the shared question and wakes the
 * waiting start. mu_ guards this shared state and is not held while waiting for the user or
 * starting the session.
 */
#include <algorithm>
#include <set>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "host/files/checkout.hpp"
#include "host/team/team.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"

namespace qm::team {

namespace {

constexpr std::string_view Ended = "the session that asked for this helper has ended, so it was not started";
constexpr std::string_view Refused = "the user refused to start this helper";

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// A path a session touched that names a place inside its folder.
bool localRel(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.find('\\') != std::string::npos || base::HoldsNUL(p)) return false;
  // Compares whole segments, so "a/../b" is refused while "a..b/c" passes.
  for (std::string_view rest = p; !rest.empty();) {
    size_t at = rest.find('/');
    if (rest.substr(0, at) == "..") return false;
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 1);
  }
  return true;
}

Error headUnread(const Error& e) {
  return base::Errorf(
      "the helper was not started: git did not say what the folder has checked out, so its changes could not be told "
      "apart (%w); try again",
      e);
}

}  // namespace

// With lines set, line breaks and tabs are let through, as a task may have them; branch and
// repository names get no such exception.
bool invisibleIn(std::string_view text, bool lines) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = api::DecodeRune(text, i, n);
    // Moves on by at least one byte, so the loop ends even if the decoder reports a length of
    // zero.
    i += n ? n : 1;
    if (lines && (r == '\n' || r == '\r' || r == '\t')) continue;
    if (api::HiddenRune(r)) return true;
  }
  return false;
}

Result<provider::Provider> Team::provider(const std::string& idOrName) const {
  // The built-in provider needs no lookup, so it also resolves while the lookup has nothing to
  // search.
  if (idOrName.empty() || idOrName == provider::BuiltinID) return provider::Builtin();
  if (!d_.providers) return Fail(base::Errorf("there is no provider %q", idOrName));
  return d_.providers(idOrName);
}

Result<std::string> Team::Spawn(const Ctx& ctx, const proto::Session& caller, SpawnArgs a) {
  auto callerRole = d_.roles ? d_.roles->Get(caller.RoleID) : std::nullopt;
  // A role deleted since the session started counts as one that may not spawn. Past this line
  // d_.roles is known to be set, which the Find below relies on.
  if (!callerRole || !callerRole->MaySpawn) return Fail(base::New("this session's role may not start helpers"));

  std::string asked = a.Role.empty() ? "worker" : a.Role;
  auto role = d_.roles->Find(asked);
  if (!role) return Fail(base::Errorf("there is no role %q", asked));

  a.Task = std::string(base::TrimSpace(a.Task));
  if (a.Task.empty() || a.Task.size() > MaxTask)
    return Fail(base::Errorf("a task is 1 to %d KB of text", int(MaxTask / 1024)));

  // The request wins over the role, and the role over the caller's own provider.
  std::string want = !a.Provider.empty() ? a.Provider : !role->Provider.empty() ? role->Provider : caller.Provider;
  auto prov = provider(want);
  if (!prov) return Fail(prov.error());
  // From here on the id stands in for whatever name was given, so it can be compared with other
  // ids.
  a.Provider = prov->ID;

  // A session without a provider runs on the built-in one; spelling that out lets the comparison
  // below match.
  const std::string callerProvider = caller.Provider.empty() ? std::string(provider::BuiltinID) : caller.Provider;
  // The caller's model carries over only within the same provider. The role's model is set second
  // and so wins, but only for a provider of the Anthropic kind. A caller on the built-in provider
  // with model A and a role with model B give B; on an unrelated provider of another kind the
  // model stays empty.
  if (a.Model.empty()) {
    if (prov->ID == callerProvider) a.Model = caller.Model;
    if (prov->Kind == proto::KindAnthropic && !role->Model.empty()) a.Model = role->Model;
  }

  // The question shows these texts to the user, so a hidden character would make it read
  // differently from what is started.
  bool hidden = invisibleIn(a.Task, true) || invisibleIn(a.Worktree, false) || a.Worktree.size() > MaxBranch;
  for (const auto& r : a.Repos) hidden = hidden || invisibleIn(r, false) || r.size() > MaxRepoName;
  if (hidden) return Fail(base::New("the task, branch or repository name contains invisible characters"));

  if (!provider::ValidModel(a.Model)) return Fail(base::New("that is not a model name"));

  if (!d_.project) return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
  auto project = d_.project(caller.ProjectID);
  if (!project) return Fail(project.error());

  // Without a new worktree the helper works in the caller's checkout, so named repositories have
  // no meaning.
  if (a.Worktree.empty()) {
    a.Repos.clear();
  } else {
    auto repos = helperRepos(ctx, a.Repos, *project, caller);
    if (!repos) return Fail(repos.error());
    a.Repos = std::move(*repos);
  }

  Sessions* sessions = sessions_.load();
  if (!sessions) return Fail(api::Errorf(api::CodeUnavailable, "the session manager is not ready yet"));

  // The place is taken before the user is asked, so requests still waiting for an answer count
  // against the limits. The deferred call gives it back on each early return below.
  if (auto r = reserve(caller.ID); !r) return Fail(r.error());
  base::Defer giveBack([&] { unreserve(caller.ID); });

  if (!project->SpawnUnasked) {
    if (auto r = approve(ctx, caller, a, asked, *prov); !r) return Fail(r.error());
    // The answer can take a while, and the caller may have ended since it was given, so this is
    // checked again here.
    auto ids = running();
    if (std::find(ids.begin(), ids.end(), caller.ID) == ids.end()) return Fail(base::New(std::string(Ended)));
  }

  proto::SessionStartParams p;
  p.ProjectID = caller.ProjectID;
  std::string base;
  std::map<std::string, std::string> bases;
  auto head = [&](const std::string& folder) -> Result<std::string> {
    auto h = d_.checkout->Head(ctx, folder);
    if (!h) return Fail(headUnread(h.error()));
    return h;
  };
  // With no repository or one, base holds the single starting commit. With several, bases holds
  // one commit for each and base stays empty.
  if (a.Repos.empty()) {
    p.Checkout = caller.Checkout;
    auto h = head(caller.Checkout);
    if (!h) return Fail(h.error());
    base = *h;
  } else if (a.Repos.size() == 1) {
    p.Repo = a.Repos.front();
    auto h = head(base::Join({project->Root, a.Repos.front()}));
    if (!h) return Fail(h.error());
    base = *h;
  } else {
    p.Repos = a.Repos;
    for (const auto& r : a.Repos) {
      auto h = head(base::Join({project->Root, r}));
      if (!h) return Fail(h.error());
      bases[r] = *h;
    }
  }
  // Has to be taken before the start: later the helper's own edits would be mixed with changes
  // already in the shared folder.
  std::map<std::string, std::string> dirty;
  if (a.Worktree.empty()) dirty = dirtyAt(ctx, caller.Checkout, base);

  p.Prompt = a.Task;
  p.Model = a.Model;
  p.Provider = a.Provider;
  p.PermissionMode = !caller.Mode.empty() ? caller.Mode : caller.PermissionMode;
  p.Effort = caller.Effort;
  p.NewBranch = a.Worktree;
  // role is a copy made before the wait, so an edit of the role meanwhile does not affect this
  // start.
  p.RoleID = role->ID;
  p.Cols = 120;
  p.Rows = 32;
  // A start once begun is not cut off when the tool call is given up.
  auto started = sessions->StartHelper(base::WithoutCancel(ctx), p, caller.ID);
  if (!started) return Fail(started.error());

  base::Lock l(mu_);
  // The place passes from the reservation to the child in one step: a spawn
  // that counted both would refuse under the limit.
  giveBack.Dismiss();
  // mu_ is already held, so this is the variant that does not lock.
  unreserveLocked(caller.ID);
  child c;
  c.rec.SessionID = started->ID;
  c.rec.ParentID = caller.ID;
  c.rec.Name = started->Name;
  c.rec.Checkout = started->Checkout;
  c.rec.Base = base;
  c.rec.Bases = std::move(bases);
  c.rec.Own = !a.Worktree.empty();
  c.rec.Dirty = std::move(dirty);
  c.state = started->State;
  c.lastEvent = clock_.Now();
  // The rising number lets reserve tell whether a helper is newer than its list of running
  // sessions.
  c.seq = ++made_;
  auto& kept = children_[started->ID];
  kept = std::move(c);
  save(kept.rec);
  changed();
  return started->ID;
}

// Takes one place for a start by parent, or tells why there is none. Running helpers and
// reservations count alike. Each success needs exactly one unreserve.
Status Team::reserve(const std::string& parent) {
  // A helper made after the list was read counts as running too: it may be
  // missing from the list while its reservation is already given back.
  uint64_t listedAt = 0;
  {
    base::Lock l(mu_);
    listedAt = made_;
  }
  auto ids = running();
  std::set<std::string> live(ids.begin(), ids.end());
  base::Lock l(mu_);
  int mine = 0, total = 0;
  if (auto it = starting_.find(parent); it != starting_.end()) mine = it->second;
  for (const auto& [id, n] : starting_) total += n;
  std::vector<std::string> done;
  for (const auto& [id, c] : children_) {
    // With listedAt 5, a helper with seq 5 that is not in the list has ended and is skipped; one
    // with seq 6 was made after the reading and counts.
    if (!live.count(id) && c.seq <= listedAt) continue;
    ++total;
    if (c.rec.ParentID != parent) continue;
    ++mine;
    // A finished helper whose session still runs keeps its place, so its name goes into the advice
    // on how to free one.
    if (!c.rec.FinishedAt.empty()) done.push_back(c.rec.Name);
  }
  std::sort(done.begin(), done.end());

  // Counts the helpers from parent upwards. A session that is not a helper is not in children_ and
  // gives 0, its helper gives 1. The bound also ends the walk.
  int depth = 0;
  for (auto it = children_.find(parent); it != children_.end() && depth < MaxNesting; ++depth)
    it = children_.find(it->second.rec.ParentID);
  if (depth >= MaxNesting) return Fail(base::Errorf("helpers can only be nested %d deep", MaxNesting));
  if (mine >= PerSession) {
    if (!done.empty())
      return Fail(base::Errorf(
          "%d helpers of this session are running, which is the limit. %s finished and still running: ask the user to "
          "end %s in Team to free a place",
          PerSession, joined(done), done.size() == 1 ? "it" : "one"));
    return Fail(base::Errorf(
        "%d helpers of this session are running, which is the limit, and none has finished: wait for one with the wait "
        "tool, or ask the user to end one in Team",
        PerSession));
  }
  if (total >= OnComputer) return Fail(base::Errorf("%d helpers are running on this machine, which is the limit", OnComputer));
  // Done under the same lock as the counting, so two starts at once cannot both take the last
  // place.
  ++starting_[parent];
  return {};
}

void Team::unreserve(const std::string& parent) {
  base::Lock l(mu_);
  unreserveLocked(parent);
}

void Team::unreserveLocked(const std::string& parent) {
  auto it = starting_.find(parent);
  // The entry goes when its count reaches zero, so the map holds only parents with a start under
  // way.
  if (it != starting_.end() && --it->second <= 0) starting_.erase(it);
}

// Blocks until the user answers, the time runs out or the call is given up. Success means the user
// allowed it.
Status Team::approve(const Ctx& ctx, const proto::Session& caller, const SpawnArgs& a, const std::string& role,
                     const provider::Provider& p) {
  const bool builtin = p.ID == provider::BuiltinID;
  const std::string callerProvider = caller.Provider.empty() ? std::string(provider::BuiltinID) : caller.Provider;
  auto q = std::make_shared<ask>();
  proto::SpawnRequest& r = q->req;
  r.ID = id::New(8);
  r.ParentID = caller.ID;
  r.Parent = caller.Name;
  r.ProjectID = caller.ProjectID;
  r.Task = a.Task;
  r.Worktree = a.Worktree;
  r.Repos = a.Repos;
  // For another provider with no model chosen, the question shows that provider's own model; for
  // the built-in one it stays empty.
  r.Model = !builtin && a.Model.empty() ? p.Model : a.Model;
  // The provider is named as soon as the helper or its caller is not on the built-in one, so a
  // switch back to it shows too.
  if (!builtin || callerProvider != provider::BuiltinID) r.Provider = p.Name;
  r.Role = role;
  r.Mode = !caller.Mode.empty() ? caller.Mode : caller.PermissionMode;
  // The derived context ends when the call is given up or when Approve calls wake, so one sleep
  // covers both.
  auto [wait, wake] = base::WithCancel(ctx);
  q->wake = wake;
  {
    base::Lock l(mu_);
    asks_.push_back(q);
    changed();
  }
  Sessions* sessions = sessions_.load();
  if (sessions) sessions->Asking(caller.ID, true);

  Status out;
  bool timedOut = clock_.Sleep(wait, d_.askFor);
  // An answer cancels only the derived context; if ctx itself is done, the call was given up.
  if (!timedOut && ctx.Done()) {
    (void)close(*q);  // an answer sent meanwhile is dropped
    out = Fail(ctx.Err());
  } else {
    // The timeout comes through here as well, so an answer stored just before the question closes
    // still counts.
    auto got = close(*q);
    if (!got) out = Fail(base::New("nobody answered, so the helper was refused"));
    else if (!*got) out = Fail(base::New(std::string(Refused)));
  }
  wake();
  {
    base::Lock l(mu_);
    asks_.erase(std::remove(asks_.begin(), asks_.end(), q), asks_.end());
    changed();
  }
  if (sessions) sessions->Asking(caller.ID, false);
  return out;
}

// Closes the question and takes its answer under one lock: an earlier answer is returned, and a
// later one is told that the question is no longer open.
std::optional<bool> Team::close(ask& a) {
  base::Lock l(mu_);
  a.closed = true;
  return std::exchange(a.answer, std::nullopt);
}

Status Team::Approve(const std::string& id, bool allow) {
  // Read before mu_ is taken, as in reserve.
  auto ids = running();
  std::optional<CancelFunc> wake;
  {
    base::Lock l(mu_);
    for (const auto& a : asks_) {
      if (a->req.ID != id || a->closed) continue;
      // Allowing a helper for an ended session stores nothing and leaves the question open;
      // refusing it still works.
      if (allow && std::find(ids.begin(), ids.end(), a->req.ParentID) == ids.end())
        return Fail(api::Errorf(api::CodeConflict, Ended));
      // The first answer stands. A second one leaves wake empty and ends as a conflict below.
      if (!a->answer) {
        a->answer = allow;
        wake = a->wake;
      }
      break;
    }
  }
  // Covers an unknown id, a closed question and one already answered. The wake call comes after
  // the lock is released, since the woken start takes mu_ itself.
  if (!wake) return Fail(api::Errorf(api::CodeConflict, "that question is no longer open"));
  (*wake)();
  return {};
}

Result<std::vector<std::string>> Team::helperRepos(const Ctx& ctx, const std::vector<std::string>& repos,
                                                   const files::Project& project, const proto::Session& caller) const {
  if (repos.empty()) return touchedRepo(ctx, project, caller);
  if (repos.size() > MaxRepos) return Fail(base::Errorf("a worktree is made in at most %d repositories", int(MaxRepos)));
  std::vector<std::string> out;
  for (const auto& name : repos) {
    auto found = files::findRepo(project.Root, name);
    if (!found) return Fail(base::Errorf("%q is not a repository of this project folder", name));
    // Two names that lead to the same repository give one entry, in the order of first mention.
    if (std::find(out.begin(), out.end(), found->rel) == out.end()) out.push_back(found->rel);
  }
  return out;
}

// Picks a repository when the request names none. An empty list is no error: Spawn then takes the
// caller's checkout as the starting point.
Result<std::vector<std::string>> Team::touchedRepo(const Ctx& ctx, const files::Project& project,
                                                   const proto::Session& caller) const {
  if (!files::SameDir(caller.Checkout, project.Root)) return std::vector<std::string>{};
  auto repos = files::ReposUntil(ctx, project.Root);
  if (repos.empty() || repos.front().Path.empty()) return std::vector<std::string>{};
  std::vector<std::string> touched;
  // Walks from the end of the list and drops paths that do not name a place inside the folder.
  for (auto it = caller.FilesTouched.rbegin(); it != caller.FilesTouched.rend(); ++it)
    if (localRel(*it)) touched.push_back(*it);
  // The first group that belongs to one of the found repositories decides; files outside a
  // repository are passed over.
  for (const auto& g : files::SplitByRepo(project.Root, touched))
    for (const auto& r : repos)
      if (!g.Repo.empty() && r.Path == g.Repo) return std::vector<std::string>{g.Repo};
  // Nothing touched points to a repository, so the error lists them all for the caller to name in
  // a new request.
  std::vector<std::string> paths;
  for (const auto& r : repos) paths.push_back(r.Path);
  return Fail(base::Errorf(
      "this project folder holds several repositories: name the ones for the worktree with repos, from %s",
      joined(paths)));
}

}  // namespace qm::team
