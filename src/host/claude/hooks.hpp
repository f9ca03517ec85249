// What Claude Code reports back: the hook events posted to "/hook" move each
// session's state, and the status-line reports posted to "/statusline" reach the
// usage meter; only events of a session's current launch count. Inside the
// package only.
#pragma once

#include <memory>
#include <string>

#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "lib/base/sync.hpp"
#include "lib/http/message.hpp"

namespace qm::claude {

class Requests;

class Hooks {
 public:
  // token: the bearer every call must carry.
  Hooks(detail::Core& core, const Options& o, const std::string& token, claude::Requests& requests)
      : core_(core), o_(o), token_(token), requests_(requests) {}

  http::Response Hook(http::Request& req) QM_EXCLUDES(core_.mu);
  http::Response StatusLine(http::Request& req) QM_EXCLUDES(core_.mu);

  // Reads one event of a launch: the session it moved, or none when the event
  // is not of the session's current launch.
  std::shared_ptr<detail::Session> apply(detail::Core& c, const std::string& id, const std::string& launchId,
                                         const HookEvent& e) QM_REQUIRES(c.mu);

 private:
  // apply, then the local history is told of the edits and shell commands.
  std::shared_ptr<detail::Session> applyAndKeep(const std::string& id, const std::string& launchId, const HookEvent& e)
      QM_EXCLUDES(core_.mu);
  bool follow(detail::Core& c, detail::Session& s, const HookEvent& e) QM_REQUIRES(c.mu);
  // A stop that failed on a limit, or one that did not, tells the limit tracker.
  void noteLimit(detail::Session& s, const HookEvent& e) const;

  detail::Core& core_;
  const Options& o_;
  const std::string& token_;
  claude::Requests& requests_;
};

}  // namespace qm::claude
