// The usage-limit tracker: one account-wide answer to whether the account is
// limited, why and until when. Sessions report limits they hit and clear them
// when a turn ends normally; the saved sessions restore one at start-up; the
// usage meter hands over its windows, and a full window limits the account
// until it resets. Each change is announced through Changed ("limits.changed");
// while a known end lies ahead the tracker checks itself again at that end, and
// at least once a minute, so a clock that jumped forward (after sleep) ends the
// limit within a minute. Nothing is stored.
//
// Threads: one lock guards every field; changed is called with it held, so it
// must not call back into the tracker. The session manager and the usage
// meter call in with their own locks held: this lock comes after both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/api/timers.hpp"
#include "lib/base/clock.hpp"
#include "proto/session_records.hpp"
#include "lib/base/sync.hpp"

namespace qm::limit {

// The longest wait between two checks while the account is limited until a
// known time.
inline constexpr std::chrono::seconds MaxWait{60};

struct Options {
  api::Notifier<"limits.changed"> changed{};  // none: no announcement
  const base::Clock* clock = nullptr;                  // none: the system clock
  // None: timers of the tracker's own on clock. Timers given here must not fire
  // once the tracker is gone.
  api::AfterFunc afterFunc{};
};

class Tracker {
 public:
  explicit Tracker(Options o = {});
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // A session ran into a limit for this reason; its end is the latest full
  // window's reset, when one is full.
  void Hit(std::string reason);
  // The limit saved with the sessions; resetsAt in Unix seconds, 0: not known.
  void Restore(std::string reason, int64_t resetsAt);
  // A session finished a turn normally: no limit stands.
  void Clear();
  // The windows of the usage meter's latest record.
  void Windows(const std::vector<proto::UsageWindow>& windows);
  // The state now.
  proto::Limits State() const;

 private:
  proto::Limits view() const QM_REQUIRES(mu_);
  void publish() QM_REQUIRES(mu_);
  void recheck();

  Options o_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  int64_t windows_ QM_GUARDED_BY(mu_) = 0;  // latest reset of the full windows, Unix seconds; 0: none
  std::string hit_ QM_GUARDED_BY(mu_);      // reason of a limit a session hit
  int64_t resets_ QM_GUARDED_BY(mu_) = 0;   // when that limit ends; 0: not known
  std::function<void()> stopTimer_ QM_GUARDED_BY(mu_);
  proto::Limits last_ QM_GUARDED_BY(mu_);
  std::unique_ptr<api::Timers> timers_;  // last: stopped first, while the rest still stands
};

// The tracker as a module of the host: answers "limits.get".
class Service final : public api::Module {
 public:
  static std::unique_ptr<Service> New(Options o) {
    return std::unique_ptr<Service>(new Service(std::make_shared<Tracker>(std::move(o))));
  }
  void Register(api::Server& srv) override;
  Tracker& tracker() const { return *tracker_; }

 private:
  explicit Service(std::shared_ptr<Tracker> t) : tracker_(std::move(t)) {}
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace qm::limit
