/*
 * Runs GLib's default main context on a thread of its own and carries functions from other threads
 * onto it. Post wraps a function in an idle source, and Run is Post plus a wait. The open_ flag
 * under mu_ orders posts against the destructor: a job is either queued before the quit and
 * drained, or refused.
 */
#include "cmd/quillmere-app/uiloop.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <memory>

#include "lib/base/ctx.hpp"

namespace qm::app {

uiLoop::uiLoop(bool gtk) {
  loop_ = g_main_loop_new(g_main_context_default(), false);
  base::Event ready;
  thread_ = std::thread([this, gtk, ready]() mutable {
    g_main_context_push_thread_default(g_main_context_default());
    if (gtk) gtk_ = gtk_init_check(nullptr, nullptr);
    ready.Set();
    g_main_loop_run(loop_);
    // What was posted before the quit still runs, so no work is lost half-way.
    while (g_main_context_pending(g_main_context_default())) g_main_context_iteration(g_main_context_default(), false);
    g_main_context_pop_thread_default(g_main_context_default());
  });
  // Waits until gtk_ has been written, so Gtk() can read it without a lock.
  ready.Wait(Ctx::Background());
}

uiLoop::~uiLoop() {
  {
    base::Lock l(mu_);
    open_ = false;
  }
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
}

bool uiLoop::Post(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  {
    base::Lock l(mu_);
    if (!open_) {
      delete job;
      return false;
    }
    // An idle source never runs at once, so fn never runs under mu_.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  return true;
}

bool uiLoop::Run(const std::function<void()>& fn) {
  // Posting and then waiting on the loop's own thread would never end, since that thread has to
  // run the job.
  if (OnLoop()) {
    fn();
    return true;
  }
  base::Event done;
  if (!Post([&fn, done]() mutable {
        fn();
        done.Set();
      }))
    return false;
  done.Wait(Ctx::Background());
  return true;
}

}  // namespace qm::app
