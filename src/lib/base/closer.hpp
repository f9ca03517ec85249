// Closer: a stack of close actions, run in the reverse order of pushing, once, on
// every way out. The host's start-up pushes the close of each step as the step
// succeeds, so a start-up that fails half-way undoes exactly what it did, and a
// shutdown undoes everything in the order the host was built, backwards.
//
// Defer: one action at the end of a scope (Go's defer), unless dismissed.
//
// Threads: a Closer belongs to the thread that builds and closes it; its actions
// run on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::base {

class Closer {
 public:
  Closer() = default;
  ~Closer() { Close(); }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Adds the close action of one step; what names it while it runs (the
  // shutdown watchdog says which step has not closed).
  void Push(std::string what, std::function<void()> close) { stack_.push_back({std::move(what), std::move(close)}); }
  // Keeps an object until its turn comes, then destroys it.
  template <class T>
  T& Own(std::string what, std::unique_ptr<T> p) {
    T& ref = *p;
    auto held = std::shared_ptr<T>(std::move(p));
    Push(std::move(what), [held]() mutable { held.reset(); });
    return ref;
  }

  // Told the name of each action just before it runs.
  void OnStep(std::function<void(std::string_view)> f) { step_ = std::move(f); }

  // Runs every action pushed so far, last first; each runs once, and an action
  // pushed while closing runs too.
  void Close() {
    while (!stack_.empty()) {
      Entry e = std::move(stack_.back());
      stack_.pop_back();
      if (step_) step_(e.what);
      if (e.close) e.close();
    }
  }

  bool Empty() const { return stack_.empty(); }

 private:
  struct Entry {
    std::string what;
    std::function<void()> close;
  };
  std::vector<Entry> stack_;
  std::function<void(std::string_view)> step_;
};

template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() {
    if (armed_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  // The action will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace qm::base
