#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

#include <unistd.h>

#include <list>
#include <map>
#include <thread>
#include <vector>

namespace qm::base {

namespace detail {

struct CtxNode : std::enable_shared_from_this<CtxNode> {
  std::shared_ptr<CtxNode> parent;  // keeps values reachable; cancellation links are weak
  bool cancellable = true;
  base::Mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err QM_GUARDED_BY(mu);
  std::optional<SteadyTime> deadline;  // set before the context is handed out
  std::list<std::weak_ptr<CtxNode>> children QM_GUARDED_BY(mu);
  // Set once, under the parent's lock, before the context is handed out.
  std::weak_ptr<CtxNode> linkedTo;  // the node whose children list holds us
  std::list<std::weak_ptr<CtxNode>>::iterator link;
  bool linked = false;
  std::map<uint64_t, std::function<void()>> callbacks QM_GUARDED_BY(mu);
  uint64_t nextID QM_GUARDED_BY(mu) = 1;
  // The callback cancel is running now, and on which thread: a Registration
  // stopped elsewhere meanwhile waits for it, so its owner may free what the
  // callback touches as soon as Stop returns.
  uint64_t running QM_GUARDED_BY(mu) = 0;
  std::thread::id runningOn QM_GUARDED_BY(mu);
  std::condition_variable ran;
  // typed value (one per node; lookups walk up)
  bool hasValue = false;
  std::type_index key{typeid(void)};
  std::any val;

  ~CtxNode() {
    if (linked)
      if (auto p = linkedTo.lock()) {
        base::Lock l(p->mu);
        // A cancelled parent has moved its children list out (under this lock)
        // and walks it itself; our link is no longer its to erase.
        if (!p->done.load()) p->children.erase(link);
      }
  }

  void cancel(const Error& e) {
    std::list<std::weak_ptr<CtxNode>> kids;
    {
      base::Lock l(mu);
      if (done.load()) return;
      err = e;
      done.store(true);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) {
        {
          base::Lock l(k->mu);
          k->linked = false;
        }
        k->cancel(e);
      }
    }
    // One at a time, each taken out under the lock, so one stopped before its
    // turn never runs.
    for (;;) {
      std::function<void()> fn;
      {
        base::Lock l(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running = it->first;
        runningOn = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        base::Lock l(mu);
        running = 0;
      }
      ran.notify_all();
    }
  }
};

namespace {
// One thread fires every deadline. It is owned by the process: started at the
// first deadline and stopped and joined when static objects are destroyed at
// exit. A deadline set after that never fires.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never freed, so that a context made while other static objects are
    // destroyed still finds the (stopped) timer.
    static DeadlineTimer* t = new DeadlineTimer();
    static Stopper stopper{t};
    return *t;
  }
  void Add(SteadyTime t, std::weak_ptr<CtxNode> n) {
    bool earliest;
    {
      base::Lock l(mu_);
      if (stopped_) return;
      // The thread waits for the earliest entry at most, so a later one need
      // not wake it (a timeout per call would otherwise wake it per call).
      earliest = q_.empty() || t < q_.begin()->first;
      q_.emplace(t, std::move(n));
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Stopper {
    DeadlineTimer* t;
    ~Stopper() { t->stop(); }
  };
  DeadlineTimer() : th_([this] { run(); }) {}
  void stop() {
    // A forked child has no such thread, and the thread itself may be the one exiting.
    if (::getpid() != pid_ || th_.get_id() == std::this_thread::get_id()) return;
    {
      base::Lock l(mu_);
      stopped_ = true;
      q_.clear();
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }
  void run() {
    base::UniqueLock l(mu_);
    for (;;) {
      if (stopped_) return;
      if (q_.empty()) {
        cv_.wait(l.native());
        continue;
      }
      auto it = q_.begin();
      if (SteadyTime when = it->first; std::chrono::steady_clock::now() < when) {
        cv_.wait_until(l.native(), when);  // a copy: the entry may go while waiting
        continue;
      }
      auto w = it->second;
      q_.erase(it);
      l.unlock();
      if (auto n = w.lock()) n->cancel(ErrDeadlineExceeded());
      l.lock();
    }
  }
  base::Mutex mu_;
  std::condition_variable cv_;
  bool stopped_ QM_GUARDED_BY(mu_) = false;
  std::multimap<SteadyTime, std::weak_ptr<CtxNode>> q_ QM_GUARDED_BY(mu_);
  pid_t pid_ = ::getpid();
  std::thread th_;  // last: starts once the rest is made
};
}  // namespace

}  // namespace detail

using detail::CtxNode;

bool Registration::Stop() {
  if (!id_) return false;
  auto n = n_.lock();
  uint64_t id = std::exchange(id_, 0);
  if (!n) return false;
  base::UniqueLock l(n->mu);
  if (n->callbacks.erase(id) > 0) return true;
  // Running on this thread means Stop is called from the callback itself.
  n->ran.wait(l.native(), [&]() QM_REQUIRES(n->mu) {
    return n->running != id || n->runningOn == std::this_thread::get_id();
  });
  return false;
}

Ctx Ctx::Background() {
  static const std::shared_ptr<CtxNode> bg = [] {
    auto n = std::make_shared<CtxNode>();
    n->cancellable = false;
    return n;
  }();
  return Ctx(bg);
}

bool Ctx::Done() const { return n_->done.load(); }

Error Ctx::Err() const {
  if (!n_->done.load()) return Error();
  base::Lock l(n_->mu);
  return n_->err;
}

std::optional<SteadyTime> Ctx::Deadline() const {
  for (auto* n = n_.get(); n; n = n->parent.get()) {
    if (n->deadline) return n->deadline;
    if (!n->cancellable) break;
  }
  return std::nullopt;
}

Registration Ctx::OnDone(std::function<void()> fn) const {
  if (!n_->cancellable && !n_->done.load()) {
    // Never ends (background or without-cancel): the callback never runs.
    return Registration();
  }
  base::UniqueLock l(n_->mu);
  if (n_->done.load()) {
    l.unlock();
    fn();
    return Registration();
  }
  uint64_t id = n_->nextID++;
  n_->callbacks.emplace(id, std::move(fn));
  return Registration(n_, id);
}

void Ctx::Wait() const {
  base::UniqueLock l(n_->mu);
  n_->cv.wait(l.native(), [&] { return n_->done.load(); });
}

bool Ctx::Sleep(std::chrono::nanoseconds d) const {
  base::UniqueLock l(n_->mu);
  return !n_->cv.wait_for(l.native(), d, [&] { return n_->done.load(); });
}

Ctx Ctx::withValue(std::type_index k, std::any v) const {
  // A value node shares its parent's cancellation: it is linked as a child and
  // cancelled with it, and cannot be cancelled on its own.
  auto [c, cancel] = WithCancel(*this);
  (void)cancel;
  c.node()->hasValue = true;
  c.node()->key = k;
  c.node()->val = std::move(v);
  if (!n_->cancellable) c.node()->cancellable = false;
  return c;
}

const std::any* Ctx::value(std::type_index k) const {
  for (auto* n = n_.get(); n; n = n->parent.get())
    if (n->hasValue && n->key == k) return &n->val;
  return nullptr;
}

void CancelFunc::operator()() const {
  if (auto n = n_.lock()) n->cancel(ErrCanceled());
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto n = std::make_shared<CtxNode>();
  n->parent = parent.node();
  auto& p = parent.node();
  bool parentDone = false;
  Error perr;
  if (p->cancellable) {
    base::Lock l(p->mu);
    if (p->done.load()) {
      parentDone = true;
      perr = p->err;
    } else {
      p->children.push_back(n);
      n->link = std::prev(p->children.end());
      n->linkedTo = p;
      n->linked = true;
    }
  }
  if (parentDone) n->cancel(perr);
  return {Ctx(n), CancelFunc(n)};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, SteadyTime t) {
  auto pd = parent.Deadline();
  if (pd && *pd <= t) return WithCancel(parent);
  auto r = WithCancel(parent);
  r.first.node()->deadline = t;
  if (std::chrono::steady_clock::now() >= t) r.first.node()->cancel(ErrDeadlineExceeded());
  else detail::DeadlineTimer::Get().Add(t, r.first.node());
  return r;
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

Ctx WithoutCancel(const Ctx& parent) {
  auto n = std::make_shared<CtxNode>();
  n->parent = parent.node();
  n->cancellable = false;
  return Ctx(n);
}

struct Event::State {
  base::Mutex mu;
  std::condition_variable cv;
  bool set QM_GUARDED_BY(mu) = false;
  std::vector<std::function<void()>> cbs QM_GUARDED_BY(mu);
};

Event::Event() : s_(std::make_shared<State>()) {}

void Event::Set() {
  std::vector<std::function<void()>> cbs;
  {
    base::Lock l(s_->mu);
    if (s_->set) return;
    s_->set = true;
    cbs.swap(s_->cbs);
  }
  s_->cv.notify_all();
  for (auto& f : cbs) f();
}

bool Event::IsSet() const {
  base::Lock l(s_->mu);
  return s_->set;
}

bool Event::Wait(const Ctx& ctx) const {
  auto s = s_;
  auto reg = ctx.OnDone([s] {
    base::Lock l(s->mu);
    s->cv.notify_all();
  });
  base::UniqueLock l(s->mu);
  s->cv.wait(l.native(), [&]() QM_REQUIRES(s->mu) { return s->set || ctx.Done(); });
  return s->set;
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  base::UniqueLock l(s_->mu);
  return s_->cv.wait_for(l.native(), d, [&]() QM_REQUIRES(s_->mu) { return s_->set; });
}

void Event::OnSet(std::function<void()> fn) const {
  {
    base::Lock l(s_->mu);
    if (!s_->set) {
      s_->cbs.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void WaitGroup::Add(int n) {
  base::Lock l(mu_);
  n_ += n;
  if (n_ <= 0) cv_.notify_all();
}
void WaitGroup::Done() { Add(-1); }
void WaitGroup::Wait() {
  base::UniqueLock l(mu_);
  cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return n_ <= 0; });
}
bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  base::UniqueLock l(mu_);
  return cv_.wait_for(l.native(), d, [&]() QM_REQUIRES(mu_) { return n_ <= 0; });
}
int WaitGroup::Count() const {
  base::Lock l(mu_);
  return n_;
}

}  // namespace qm::base
