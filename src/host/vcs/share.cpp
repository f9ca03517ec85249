/*
 * Runs a function beside its caller, and fits the shared read to status results. The task stores
 * an exception before it sets done, so a woken waiter sees it. Status callers share runs by
 * cleaned folder, and each answer then gets its caller's project id.
 */
#include "host/vcs/share.hpp"

#include "lib/gitx/text.hpp"

namespace qm::vcs {

Meanwhile meanwhile(const Ctx& ctx, std::function<void()> fn) {
  Meanwhile m;
  m.s_ = std::make_shared<Meanwhile::State>();
  auto task = [s = m.s_.get(), fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      s->panic = std::current_exception();
    }
    s->done.Set();
  };
  // The task holds no share of the state: the handle waits for it before the
  // state goes.
  if (api::BlockingPool* pool = api::PoolOf(ctx)) pool->Submit(std::move(task));
  else m.s_->own = std::thread(std::move(task));
  return m;
}

void Meanwhile::Wait() {
  if (!s_) return;
  // Waits without the caller's context: an early return on cancel would leave fn running on data
  // the caller may free.
  s_->done.Wait(Ctx::Background());
  if (s_->own.joinable()) s_->own.join();
  if (s_->panic && !raised_) {
    raised_ = true;
    std::rethrow_exception(s_->panic);
  }
}

Meanwhile::~Meanwhile() {
  if (s_) s_->done.Wait(Ctx::Background());
}

Answer<StatusResult> statusShare::get(const Ctx& ctx, const std::string& projectId, const std::string& folder,
                                      RunFn run) {
  std::string key = base::Clean(folder);
  Answer<StatusResult> a = share_.get(ctx, key, std::move(run));
  // The share answers an ended context with an empty result, so the checkout's path and project
  // are filled in here.
  if (ctx.Done() && a.err && a.err == ctx.Err()) {
    Answer<StatusResult> fallback;
    fallback.res.Checkout.Path = key;
    fallback.res.Checkout.ProjectID = projectId;
    fallback.err = a.err;
    return fallback;
  }
  a.res.Checkout.ProjectID = projectId;
  return a;
}

statusShare& statuses() {
  // Never deleted, so a run still going at process exit does not meet a destroyed share.
  static statusShare* s = new statusShare;
  return *s;
}

}  // namespace qm::vcs
