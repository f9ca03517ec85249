// Work beside the caller and shared reads.
//
// meanwhile starts a function on a task of its own and gives back a handle
// whose Wait returns once the function has returned, raising again in the
// waiter an exception the function let out.
//
// share<T> lets the callers of one expensive read with the same key share
// runs: at most one run per key is in flight; callers that arrive during a run
// share one follow-up run, made from the first of them, which starts when the
// run ends; a caller whose context ends gets that context's error at once while
// the run goes on. So no caller receives the result of a run that began before
// it asked. Runs execute on the host's blocking pool under the guard ("a shared
// read"): an exception becomes the run's error for every caller.
//
// Threads: any. A share's lock is held only while its map and follow-up links
// change, never while a run executes or a caller waits.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/api/pool.hpp"
#include "host/vcs/records.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/guard/guard.hpp"
#include "lib/base/sync.hpp"

namespace qm::vcs {

// A function running beside the caller. Wait (and the destructor, which never
// raises) blocks until it has returned; Wait raises its exception once.
class Meanwhile {
 public:
  Meanwhile() = default;
  Meanwhile(Meanwhile&&) noexcept = default;
  Meanwhile& operator=(Meanwhile&&) noexcept = default;
  ~Meanwhile();
  void Wait();

 private:
  friend Meanwhile meanwhile(std::function<void()> fn);
  struct State {
    Event done;
    std::exception_ptr panic;
  };
  std::shared_ptr<State> s_;
  bool raised_ = false;
};
Meanwhile meanwhile(std::function<void()> fn);

// A result with the error beside it: a shared read may answer both.
template <class T>
struct Answer {
  T res{};
  Error err;
};

template <class T>
class share {
 public:
  using RunFn = std::function<Answer<T>(const Ctx&)>;

  // The answer of a run that begins after this call, or (T{}, ctx's error)
  // when ctx ends first.
  Answer<T> get(const Ctx& ctx, const std::string& key, RunFn run) {
    std::shared_ptr<shareRun> joined;
    {
      base::Lock l(c_->mu);
      auto it = c_->runs.find(key);
      if (it != c_->runs.end()) {
        if (!it->second->next) it->second->next = std::make_shared<shareRun>(ctx, std::move(run));
        joined = it->second->next;
        ++joined->callers;
      } else {
        joined = std::make_shared<shareRun>(ctx, std::move(run));
        c_->runs[key] = joined;
        start(c_, key, joined);
      }
    }
    if (!joined->done.Wait(ctx)) return {T{}, ctx.Err()};
    return {joined->res, joined->err};
  }

  // Keys with a run in flight or queued (for tests).
  size_t size() const {
    base::Lock l(c_->mu);
    return c_->runs.size();
  }

  // Callers that have joined the follow-up queued behind key's run (for tests).
  int queued(const std::string& key) const {
    base::Lock l(c_->mu);
    auto it = c_->runs.find(key);
    return it == c_->runs.end() || !it->second->next ? 0 : it->second->next->callers;
  }

 private:
  struct shareRun {
    shareRun(const Ctx& c, RunFn f) : ctx(base::WithoutCancel(c)), run(std::move(f)) {}
    Ctx ctx;
    RunFn run;
    Event done;
    T res{};
    Error err;
    std::shared_ptr<shareRun> next;  // guarded by the share's lock
    int callers = 0;                 // joined as a follow-up; guarded by the share's lock
  };
  // Runs keep what they need alive, so a share may go while one is in flight.
  struct core {
    base::Mutex mu;
    std::unordered_map<std::string, std::shared_ptr<shareRun>> runs QM_GUARDED_BY(mu);
  };

  // Called with the lock held; the run itself starts on the pool.
  static void start(std::shared_ptr<core> c, const std::string& key, std::shared_ptr<shareRun> r) {
    api::BlockingPool::Shared().Submit([c, key, r] {
      Answer<T> a;
      Error panic = guard::Do("a shared read", [&] { a = r->run(r->ctx); });
      if (panic) a = {T{}, panic};
      r->res = std::move(a.res);
      r->err = std::move(a.err);
      r->run = nullptr;
      {
        base::Lock l(c->mu);
        if (auto next = std::move(r->next)) {
          c->runs[key] = next;
          start(c, key, std::move(next));
        } else {
          c->runs.erase(key);
        }
      }
      r->done.Set();
    });
  }

  std::shared_ptr<core> c_ = std::make_shared<core>();
};

// The status share: keyed by the cleaned checkout folder; each caller gets the
// shared result with its own project id and its own copy of the changes.
class statusShare {
 public:
  using RunFn = share<StatusResult>::RunFn;
  Answer<StatusResult> get(const Ctx& ctx, const std::string& projectId, const std::string& folder, RunFn run);
  share<StatusResult>& inner() { return share_; }

 private:
  share<StatusResult> share_;
};

// The process's one status share.
statusShare& statuses();

}  // namespace qm::vcs
