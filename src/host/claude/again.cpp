// Starting sessions again: those that ran when the host last stopped, at host
// start, and one whose Claude Code ended with a failure, after a short pause
// and a few times at most. Every failure becomes a notice on the session.
#include <algorithm>

#include "host/api/errors.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/launcher.hpp"
#include "host/claude/relauncher.hpp"
#include "host/claude/session.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/guard/guard.hpp"

namespace qm::claude {

using detail::Session;
namespace st = proto::state;

namespace {

constexpr std::string_view ClosedProject = "its project is closed";
constexpr std::string_view CutTurn =
    "Quillmere restarted during this session's turn, so the turn stopped part way. Its conversation was resumed: "
    "tell it to carry on.";
// Counted together with MaxRevives: three restarts are allowed within the window, and the next
// failure inside it leaves the session stopped.
constexpr auto ReviveWindow = std::chrono::minutes(10);
constexpr size_t MaxRevives = 3;

// The reason a notice gives: a coded error's message, else the error in plain
// words, without a final stop.
std::string reason(const Error& e) {
  const auto* c = api::AsCoded(e);
  std::string r = c ? c->message : api::Plain(e);
  if (r.ends_with('.')) r.pop_back();
  return r;
}

std::string notStarted(std::string_view why) { return "Quillmere did not start this session again: " + std::string(why) + "."; }

}  // namespace

// Gives up on a session: with resume cleared, later attempts pass it by. endClaim is true while
// the caller still holds the busy mark, and false once restart has been called. An empty notice
// leaves the one already shown.
void Relauncher::keepStopped(Session& s, bool endClaim, const std::string& notice) {
  base::Lock l(core_.mu);
  s.resume = false;
  if (endClaim) s.busy = false;
  if (!notice.empty()) s.pub.Notice = notice;
  core_.changed(s);
  core_.scheduleSave();
}

// Looks each id up again, since sessions may have gone or lost their mark after the ids were
// gathered. resume is left set.
void Relauncher::noteNotStarted(const std::vector<std::string>& ids, const std::string& notice) {
  base::Lock l(core_.mu);
  for (const auto& id : ids)
    if (auto s = core_.find(id); s && (*s)->resume) {
      (*s)->pub.Notice = notice;
      core_.changed(**s);
    }
  core_.scheduleSave();
}

// Copies the events under the lock so that startOneAgain can wait on them without holding mu.
Relauncher::Attempt Relauncher::begunOf(const std::shared_ptr<Session>& s) {
  base::Lock l(core_.mu);
  Attempt a;
  a.started = s->term != nullptr;
  a.begun = s->begun;
  if (s->term) a.ended = s->term->Done();
  return a;
}

void Relauncher::StartAgain(const Ctx& ctx) {
  (void)guard::Do("starting sessions again", [&] {
    std::vector<std::string> ids;
    {
      base::Lock l(core_.mu);
      for (const auto& s : core_.sessions)
        if (s->resume) ids.push_back(s->pub.ID);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ctx.Done()) return;
      // Asked before each start: if it fails at the third of five ids, the last three get the
      // notice.
      if (auto p = launcher_.Program(ctx); !p) {
        if (ctx.Done()) return;
        log_.Printf("claude: not starting sessions again as the host started: %v", p.error());
        // They stay marked: the next host start tries them again.
        noteNotStarted(std::vector<std::string>(ids.begin() + ptrdiff_t(i), ids.end()), notStarted(reason(p.error())));
        return;
      }
      startOneAgain(ctx, [&, id = ids[i]] { return startAgain(ctx, id); });
    }
  });
}

void Relauncher::startOneAgain(const Ctx& ctx, const std::function<Attempt()>& attempt) {
  // Held through the wait, so starts at host start and after a failure share one queue. mu is
  // taken inside it, so this must not be called with mu held.
  base::Lock one(startingAgain_);
  Attempt a = attempt();
  if (!a.started) return;
  // The next one starts once this one began, ended or had its time.
  auto wait = base::WithTimeout(ctx, Manager::Again);
  // Copied into both callbacks, as they may fire after this function has returned.
  base::CancelFunc stop = wait.second;
  a.begun.OnSet([stop] { stop(); });
  a.ended.OnSet([stop] { stop(); });
  wait.first.Wait();
  stop();
}

Relauncher::Attempt Relauncher::startAgain(const Ctx& ctx, const std::string& id) {
  std::shared_ptr<Session> s;
  bool launched = false;
  {
    base::Lock l(core_.mu);
    auto c = core_.claim(id);
    if (!c) return {};
    s = *c;
    launched = s->term != nullptr;
  }
  // A launch already took place, so only the claim and the mark are given back.
  if (launched) {
    keepStopped(*s, true, "");
    return {};
  }
  std::string name = s->pub.Name;
  if (!o_.projects || !o_.projects->Get(s->pub.ProjectID)) {
    log_.Printf("claude: not starting %s again as the host started: %s", name, ClosedProject);
    keepStopped(*s, true, notStarted(ClosedProject));
    return {};
  }
  {
    base::Lock l(core_.mu);
    if (s->cut) s->launchNotice = std::string(CutTurn);
  }
  auto r = restart(ctx, s, nullptr, 0, 0, StartAgainHint);
  if (r) return begunOf(s);
  bool ending;
  {
    base::Lock l(core_.mu);
    // Left in place, the text could show up on a later launch that it does not describe.
    s->launchNotice.clear();
    ending = core_.stopping || ctx.Done();
  }
  // The resume mark is not cleared here, so the next host start can try again.
  if (ending) return {};
  log_.Printf("claude: starting %s again as the host started: %v", name, r.error());
  keepStopped(*s, false, notStarted(reason(r.error())));
  return {};
}

// Changes the session record without locking, so the caller must hold mu. An exit with code 0, or
// a launch that never began, is not retried.
void Relauncher::revive(detail::Core&, const std::shared_ptr<Session>& s, const std::shared_ptr<Terminal>& term,
                        int64_t code) {
  if (code == 0 || !s->begun.IsSet()) return;
  auto now = clock_.Now();
  // With restarts at minutes 0, 2 and 4, a failure at minute 6 finds three entries and stops; at
  // minute 11 the first has been dropped and it restarts.
  std::erase_if(s->revived, [&](base::SysTime t) { return t < now - ReviveWindow; });
  if (s->revived.size() >= MaxRevives) {
    s->pub.Notice = base::Sprintf(
        "Claude Code ended unexpectedly %d times in %d minutes, with exit code %d, so Quillmere left this session "
        "stopped. Resume starts it again.",
        int(MaxRevives + 1), int(ReviveWindow.count()), code);
    return;
  }
  s->revived.push_back(now);
  // Set before the pause: startAfterEnd gives up if something clears it meanwhile.
  s->resume = true;
  std::weak_ptr<Session> weak = s;
  (void)o_.afterFunc(Manager::ReviveAfter, [this, weak, term, code] {
    // The attempt may wait up to 30 s, too long for a timer callback.
    spawn_([this, weak, term, code] {
      (void)guard::Do("starting a session again", [&] {
        if (auto s = weak.lock()) startOneAgain(life_, [&] { return startAfterEnd(s, term, code); });
      });
    });
  });
}

Relauncher::Attempt Relauncher::startAfterEnd(const std::shared_ptr<Session>& s, const std::shared_ptr<Terminal>& term,
                                        int64_t code) {
  std::string name;
  {
    base::Lock l(core_.mu);
    // During the pause the session may have been removed, restarted or claimed, or the host may be
    // stopping; in each case this attempt leaves it untouched.
    if (core_.stopping || s->term != term || s->busy || !s->resume ||
        std::find(core_.sessions.begin(), core_.sessions.end(), s) == core_.sessions.end())
      return {};
    s->busy = true;
    name = s->pub.Name;
  }
  if (auto room = launcher_.roomFor(); !room) {
    log_.Printf("claude: not starting %s again after it ended: %v", name, room.error());
    // restart was not reached, so the busy mark set above is given back here.
    keepStopped(*s, true, notStarted(reason(room.error())));
    return {};
  }
  {
    base::Lock l(core_.mu);
    s->launchNotice = base::Sprintf(
        "Claude Code ended unexpectedly, with exit code %d, so Quillmere started it again, resuming its conversation.",
        code);
  }
  auto r = restart(life_, s, nullptr, 0, 0, StartAgainHint);
  if (r) return begunOf(s);
  {
    base::Lock l(core_.mu);
    s->launchNotice.clear();
    if (core_.stopping) return {};
  }
  log_.Printf("claude: starting %s again after it ended: %v", name, r.error());
  keepStopped(*s, false, notStarted(reason(r.error())));
  return {};
}

}  // namespace qm::claude
