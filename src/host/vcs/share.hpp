// Work beside the caller and shared reads.
//
// meanwhile starts a function on a task of its own and gives back a handle
// whose Wait returns once the function has returned, raising again in the
// waiter an exception the function let out. The task runs on the pool of the
// caller's connection (api::PoolOf); outside any, on a thread the handle owns.
//
// share<T> lets the callers of one expensive read with the same key share
// runs: at most one run per key is in flight; callers that arrive during a run
// share one follow-up run, made from the first of them, which starts when the
// run ends; a caller whose context ends gets that context's error at once while
// the run goes on. So no caller receives the result of a run that began before
// it asked. Runs execute under the guard ("a shared read") on the pool of the
// connection of the caller that made them; a run made outside any connection
// runs on that caller's thread, which then cannot leave early. An exception
// becomes the run's error for every caller.
//
// Threads: any. A share's lock is held only while its map and follow-up links
// change, never while a run executes or a caller waits.
#pragma once

#include <exception>
#include <functional>
#include <thread>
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
  friend Meanwhile meanwhile(const Ctx& ctx, std::function<void()> fn);
  struct State {
    Event done;
    std::exception_ptr panic;
    std::thread own;  // without a pool; joined where the state goes, never on itself
    ~State() {
      if (own.joinable()) own.join();
    }
  };
  std::shared_ptr<State> s_;
  bool raised_ = false;
};
Meanwhile meanwhile(const Ctx& ctx, std::function<void()> fn);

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
    std::shared_ptr<shareRun> joined, here;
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
        if (!start(c_, key, joined)) here = joined;
      }
    }
    if (here) runFrom(c_, key, std::move(here));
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

  // Called with the lock held: starts the run on its maker's pool; false when
  // it has none, and the caller runs it (runFrom) once the lock is let go.
  static bool start(const std::shared_ptr<core>& c, const std::string& key, const std::shared_ptr<shareRun>& r) {
    api::BlockingPool* pool = api::PoolOf(r->ctx);
    if (!pool) return false;
    pool->Submit([c, key, r] { runFrom(c, key, r); });
    return true;
  }

  // Runs r, then starts the follow-up queued behind it; one that cannot be
  // started elsewhere runs here next.
  static void runFrom(const std::shared_ptr<core>& c, const std::string& key, std::shared_ptr<shareRun> r) {
    while (r) {
      Answer<T> a;
      Error panic = guard::Do("a shared read", [&] { a = r->run(r->ctx); });
      if (panic) a = {T{}, panic};
      r->res = std::move(a.res);
      r->err = std::move(a.err);
      r->run = nullptr;
      std::shared_ptr<shareRun> here;
      {
        base::Lock l(c->mu);
        if (auto next = std::move(r->next)) {
          c->runs[key] = next;
          if (!start(c, key, next)) here = std::move(next);
        } else {
          c->runs.erase(key);
        }
      }
      r->done.Set();
      r = std::move(here);
    }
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
