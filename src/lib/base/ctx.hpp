// Ctx: a cancellation context with deadlines and typed values, in the manner of
// Go's context package. A Ctx is a cheap shared handle; copies see the same node.
// Cancelling a node cancels its children. Callbacks registered with OnDone run on
// the cancelling thread, outside every lock, exactly once.
//
// Deadlines are fired by one thread for the whole process, started by the first
// WithTimeout or WithDeadline and left running until the process ends: it is
// the one thread no service owns, by design, since a context may outlive any
// service and is made below all of them. It holds nothing but the deadlines.
//
// Event, WaitGroup: a signal closed once, and a counter to wait on.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::base {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct CtxNode;
}

// Stops a callback registered with OnDone when destroyed (or on Stop()).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CtxNode> n, uint64_t id) : n_(std::move(n)), id_(id) {}
  Registration(Registration&& o) noexcept : n_(std::move(o.n_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Stop();
      n_ = std::move(o.n_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~Registration() { Stop(); }
  // Returns true when the callback had not run and now never will.
  bool Stop();

 private:
  std::weak_ptr<detail::CtxNode> n_;
  uint64_t id_ = 0;
};

class Ctx {
 public:
  // A context that never ends.
  static Ctx Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Runs fn once the context is done (at once, on this thread, if it already is).
  Registration OnDone(std::function<void()> fn) const;

  // Blocks until the context is done.
  void Wait() const;
  // Sleeps for d unless the context ends first; true when the whole time passed.
  bool Sleep(std::chrono::nanoseconds d) const;

  // Typed values: a Key is a type with a nested `type`.
  template <class Key>
  Ctx WithValue(typename Key::type v) const {
    return withValue(std::type_index(typeid(Key)), std::any(std::move(v)));
  }
  template <class Key>
  const typename Key::type* Value() const {
    const std::any* a = value(std::type_index(typeid(Key)));
    return a ? std::any_cast<typename Key::type>(a) : nullptr;
  }

  const std::shared_ptr<detail::CtxNode>& node() const { return n_; }
  explicit Ctx(std::shared_ptr<detail::CtxNode> n) : n_(std::move(n)) {}

 private:
  Ctx withValue(std::type_index k, std::any v) const;
  const std::any* value(std::type_index k) const;
  std::shared_ptr<detail::CtxNode> n_;
};

// Cancels the context it came with; safe to call many times, from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::weak_ptr<detail::CtxNode> n) : n_(std::move(n)) {}
  void operator()() const;

 private:
  std::weak_ptr<detail::CtxNode> n_;
};

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, SteadyTime t);
// A context that keeps the parent's values but not its cancellation.
Ctx WithoutCancel(const Ctx& parent);

// A signal that is set once and stays set.
class Event {
 public:
  Event();
  void Set();
  bool IsSet() const;
  // Waits until set (true) or the context ends (false).
  bool Wait(const Ctx& ctx) const;
  // Waits until set (true) or d passes (false).
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Runs fn once set (at once if already set). For bridging to event loops.
  void OnSet(std::function<void()> fn) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  bool WaitFor(std::chrono::nanoseconds d);
  int Count() const;

 private:
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  int n_ QM_GUARDED_BY(mu_) = 0;
};

}  // namespace qm::base

namespace qm {
using base::CancelFunc;
using base::Ctx;
using base::Event;
using base::WaitGroup;
}  // namespace qm
