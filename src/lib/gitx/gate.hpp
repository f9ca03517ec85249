// The git gate: one per process, bounding how many git processes run at once
// across every subsystem. Foreground work (what a user waits for) goes first;
// background work (a context marked with Background) holds at most half of the
// slots and never overtakes a waiting foreground caller. Each queue is served
// in arrival order. Remote commands never pass the gate (see run.hpp).
//
// Threads: any thread may enter and leave; the lock is held only for a few
// steps, never while waiting or while git runs.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/sync.hpp"

namespace qm::gitx {

class gated;

// A slot held at the gate; given back once, when released or destroyed.
class gateSlot {
 public:
  gateSlot() = default;
  gateSlot(gated* g, bool background) : g_(g), background_(background) {}
  gateSlot(gateSlot&& o) noexcept : g_(std::exchange(o.g_, nullptr)), background_(o.background_) {}
  gateSlot& operator=(gateSlot&& o) noexcept;
  gateSlot(const gateSlot&) = delete;
  gateSlot& operator=(const gateSlot&) = delete;
  ~gateSlot() { release(); }
  void release();
  bool held() const { return g_ != nullptr; }

 private:
  gated* g_ = nullptr;
  bool background_ = false;
};

class gated {
 public:
  // A gate of max(slots, 4) slots, of which background work holds at most half
  // (at least 2).
  explicit gated(int slots);

  // Waits for a slot; the context's error when it ended first.
  Result<gateSlot> enter(const Ctx& ctx, bool background);
  // Gives one slot back and hands it to the next waiter.
  void leave(bool background);

  int slots() const { return slots_; }
  int maxBack() const { return maxBack_; }
  // How many slots are held now, and how many callers wait (for tests and figures).
  int held() const;
  int waiting() const;

 private:
  struct waiter {
    Event signal;
  };
  bool mayEnter(bool background) const QM_REQUIRES(mu_);
  void take(bool background) QM_REQUIRES(mu_);
  void drop(const std::shared_ptr<waiter>& w, bool background) QM_REQUIRES(mu_);

  mutable base::Mutex mu_;
  const int slots_;
  const int maxBack_;
  int free_ QM_GUARDED_BY(mu_);
  int background_ QM_GUARDED_BY(mu_) = 0;
  std::deque<std::shared_ptr<waiter>> front_ QM_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<waiter>> back_ QM_GUARDED_BY(mu_);
};

// The number of logical processors this process may run on.
int logicalProcessors();

// The gate shared by every git run of the process.
gated& theGate();

}  // namespace qm::gitx
