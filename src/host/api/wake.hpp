// StrandWake: wakes one coroutine that waits on a strand, from any thread. A
// signal that arrives while nobody waits is kept, so the next Wait returns at once.
//
// On the strand, SignalHere resumes the waiter right there, inside the call, so
// that (for the connection's writer) an answer starts on its way before the caller
// goes on, without a turn of the event loop of its own.
//
// Lifetime: while a coroutine waits, the event loop's context holds its
// continuation and destroys it when the loop is destroyed, as it does a pending
// operation's. The last reference to a StrandWake must go on its loop or before
// the loop is destroyed. Code on other threads reaches it through an owner that
// forgets it (under a lock) when the loop ends, never by holding it in a callback
// of its own.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/base/sync.hpp"

namespace qm::api {

namespace detail {
class WakeWaiters;
struct WakeRegistry;
}

class StrandWake : public std::enable_shared_from_this<StrandWake> {
 public:
  // ex must be a strand (or run on one thread).
  static std::shared_ptr<StrandWake> Make(boost::asio::any_io_executor ex) {
    return std::shared_ptr<StrandWake>(new StrandWake(std::move(ex)));
  }
  ~StrandWake();
  StrandWake(const StrandWake&) = delete;
  StrandWake& operator=(const StrandWake&) = delete;

  void Signal() {
    boost::asio::post(ex_, [self = shared_from_this()] { self->SignalHere(); });
  }

  // On the strand: the same without a post. A waiting coroutine runs inside this
  // call until it waits again; true when one did. The caller holds a reference,
  // as what the waiter does may let go of the others.
  bool SignalHere();

  // On the strand: returns once signalled (at once when a signal is pending).
  boost::asio::awaitable<void> Wait() {
    if (pending_) {
      pending_ = false;
      co_return;
    }
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto h) { park(boost::asio::any_completion_handler<void()>(std::move(h))); },
        boost::asio::use_awaitable);
  }

 private:
  friend class detail::WakeWaiters;
  explicit StrandWake(boost::asio::any_io_executor ex);
  void park(boost::asio::any_completion_handler<void()> h);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<detail::WakeRegistry> registry_;
  bool pending_ = false;                                              // strand only
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;  // strand only
};

namespace detail {

// The wakes of an event loop, so that their waiters are destroyed (never run)
// when the loop is, as the loop does its own pending operations. A wake is
// listed while it lives, so waiting and signalling take no lock.
struct WakeRegistry {
  base::Mutex mu;
  bool shut QM_GUARDED_BY(mu) = false;  // the loop is being destroyed
  std::unordered_set<StrandWake*> wakes QM_GUARDED_BY(mu);
};

class WakeWaiters : public boost::asio::execution_context::service {
 public:
  using key_type = WakeWaiters;
  static inline boost::asio::execution_context::id id;

  explicit WakeWaiters(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  const std::shared_ptr<WakeRegistry> registry = std::make_shared<WakeRegistry>();

 private:
  void shutdown() override {
    std::vector<boost::asio::any_completion_handler<void()>> left;
    {
      base::Lock l(registry->mu);
      registry->shut = true;
      for (StrandWake* w : registry->wakes) {
        if (w->waiter_) left.push_back(std::move(*w->waiter_));
        w->waiter_.reset();
      }
      registry->wakes.clear();
    }
    // Destroying a continuation may destroy wakes; the lock is free by then.
    left.clear();
  }
};

}  // namespace detail

inline StrandWake::StrandWake(boost::asio::any_io_executor ex)
    : ex_(std::move(ex)),
      registry_(boost::asio::use_service<detail::WakeWaiters>(boost::asio::query(ex_, boost::asio::execution::context))
                    .registry) {
  base::Lock l(registry_->mu);
  if (!registry_->shut) registry_->wakes.insert(this);
}

inline StrandWake::~StrandWake() {
  base::Lock l(registry_->mu);
  registry_->wakes.erase(this);
}

inline void StrandWake::park(boost::asio::any_completion_handler<void()> h) { waiter_.emplace(std::move(h)); }

inline bool StrandWake::SignalHere() {
  if (!waiter_) {
    pending_ = true;
    return false;
  }
  auto h = std::move(*waiter_);
  waiter_.reset();
  std::move(h)();
  return true;
}

}  // namespace qm::api
