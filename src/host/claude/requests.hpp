// Permission and question requests as cards: a held "PermissionRequest" hook
// waits for an answer given in a client, and later hook events tell what became
// of the answer. The cards live in the core, under its lock. Inside the package
// only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/claude/claude.hpp"
#include "host/claude/session.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/sync.hpp"
#include "lib/http/message.hpp"
#include "proto/session_records.hpp"

namespace qm::claude {

class Requests {
 public:
  // The manager's reading of a hook event, with the core's lock held: the
  // session of the event's launch, or none.
  using Apply = std::function<std::shared_ptr<detail::Session>(const std::string& id, const std::string& launchId,
                                                               const HookEvent& e)>;
  Requests(detail::Core& core, const Options& o, const base::Clock& clock, const VersionCache& version, Apply apply)
      : core_(core), o_(o), clock_(clock), version_(version), apply_(std::move(apply)) {}

  // Whether launches here answer permission requests through the host.
  bool offersCards() const;
  // Every card, open and settled, in opening order.
  std::vector<proto::PendingRequest> All() const QM_EXCLUDES(core_.mu);
  Result<proto::PendingRequest> Answer(const proto::RequestAnswerParams& a) QM_EXCLUDES(core_.mu);
  // A "PermissionRequest" hook held until it is answered, it times out or the
  // request ends.
  http::Response serveHeld(http::Request& req, const std::string& id, const std::string& launchId, const HookEvent& e)
      QM_EXCLUDES(core_.mu);

  // What needs the core's lock takes the core, so that the lock analysis sees
  // which lock that is.
  std::shared_ptr<detail::Request> openRequest(const detail::Core& c, const detail::Session& s) const
      QM_REQUIRES(c.mu);
  void closeRequests(detail::Core& c, const std::string& sessionId, std::string_view outcome) QM_REQUIRES(c.mu);
  // A hook event of the session settles what became of its cards.
  void settle(detail::Core& c, const detail::Session& s, const HookEvent& e) QM_REQUIRES(c.mu);

 private:
  void requestChanged(detail::Core& c, detail::Request& r) QM_REQUIRES(c.mu);
  void closeRequest(detail::Core& c, detail::Request& r, std::string_view outcome) QM_REQUIRES(c.mu);
  std::shared_ptr<detail::Request> open(detail::Core& c, const std::string& id, const std::string& launchId,
                                        const HookEvent& e) QM_REQUIRES(c.mu);
  void lost(detail::Core& c, detail::Request& r) QM_REQUIRES(c.mu);
  void ran(detail::Core& c, const detail::Session& s, const HookEvent& e) QM_REQUIRES(c.mu);
  Result<std::string> decision(const detail::Request& r, const proto::RequestAnswerParams& a) const;

  detail::Core& core_;
  const Options& o_;
  const base::Clock& clock_;
  const VersionCache& version_;
  const Apply apply_;
  // How long a card's hook is held.
  const std::chrono::minutes hold_{10};
};

}  // namespace qm::claude
