// Launching a session's Claude Code again: in place (restart), on another
// provider (move), on a stored conversation (resume) or as a fork of one; the
// sessions that ran when the host last stopped, at host start; and one whose
// Claude Code ended with a failure (revive). Inside the package only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"
#include "proto/session_records.hpp"

namespace qm::claude {

class Launcher;
class Requests;
class Stored;

class Relauncher {
 public:
  // Runs a task on a thread the manager owns (none once it is going).
  using Spawn = std::function<void(std::function<void()>)>;
  // life: the manager's, done once it is going.
  Relauncher(detail::Core& core, const Options& o, Logger& log, const base::Clock& clock, Launcher& launcher,
             claude::Requests& requests, Stored& stored, const Ctx& life, Spawn spawn)
      : core_(core),
        o_(o),
        log_(log),
        clock_(clock),
        launcher_(launcher),
        requests_(requests),
        stored_(stored),
        life_(life),
        spawn_(std::move(spawn)) {}

  Result<proto::Session> Restart(const Ctx& ctx, const std::string& id) QM_EXCLUDES(core_.mu);
  Result<proto::Session> MoveTo(const Ctx& ctx, const std::string& id, const std::string& provider, bool startAnyway)
      QM_EXCLUDES(core_.mu);
  Result<proto::Session> Resume(const Ctx& ctx, const proto::SessionResumeParams& p) QM_EXCLUDES(core_.mu);
  void StartAgain(const Ctx& ctx) QM_EXCLUDES(core_.mu);
  // The session's Claude Code ended with the code: it may be started again.
  void revive(detail::Core& c, const std::shared_ptr<detail::Session>& s, const std::shared_ptr<Terminal>& term,
              int64_t code) QM_REQUIRES(c.mu);

 private:
  // restart ends the claim on every way out.
  Result<proto::Session> restart(const Ctx& ctx, const std::shared_ptr<detail::Session>& s,
                                 const std::shared_ptr<Terminal>& old, int cols, int rows, std::string_view hint)
      QM_EXCLUDES(core_.mu);
  Result<proto::Session> fork(const Ctx& ctx, const proto::SessionResumeParams& p) QM_EXCLUDES(core_.mu);
  // A new record on the stored conversation, with the project's provider and
  // model; the program found and the conversation's title.
  Result<std::shared_ptr<detail::Session>> onStored(const Ctx& ctx, const proto::SessionResumeParams& p,
                                                    std::string* program, std::string* title);
  // Launches a new session and adds it; a failure gives its provider back.
  Result<proto::Session> addLaunched(detail::Core& c, const std::shared_ptr<detail::Session>& s,
                                     const std::string& program, int cols, int rows, detail::Launch l)
      QM_REQUIRES(c.mu);
  void endLaunch(detail::Session& s, const std::shared_ptr<Terminal>& term) QM_EXCLUDES(core_.mu);
  Result<std::pair<std::string, std::string>> projectDefault(const std::string& projectId) const;

  struct Attempt {
    bool started = false;
    Event begun, ended;
  };
  void startOneAgain(const Ctx& ctx, const std::function<Attempt()>& attempt) QM_EXCLUDES(core_.mu, startingAgain_);
  Attempt startAgain(const Ctx& ctx, const std::string& id) QM_EXCLUDES(core_.mu);
  Attempt startAfterEnd(const std::shared_ptr<detail::Session>& s, const std::shared_ptr<Terminal>& term, int64_t code)
      QM_EXCLUDES(core_.mu);
  Attempt begunOf(const std::shared_ptr<detail::Session>& s) QM_EXCLUDES(core_.mu);
  void keepStopped(detail::Session& s, bool endClaim, const std::string& notice) QM_EXCLUDES(core_.mu);
  void noteNotStarted(const std::vector<std::string>& ids, const std::string& notice) QM_EXCLUDES(core_.mu);

  detail::Core& core_;
  const Options& o_;
  Logger& log_;
  const base::Clock& clock_;
  Launcher& launcher_;
  claude::Requests& requests_;
  Stored& stored_;
  const Ctx& life_;
  const Spawn spawn_;
  base::Mutex startingAgain_;  // one start again at a time; before the core's lock
};

}  // namespace qm::claude
