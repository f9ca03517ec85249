#include "lib/guard/tasks.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "lib/guard/guard.hpp"

namespace qm::guard {

bool Tasks::Go(std::string phrase, std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    base::Lock l(mu_);
    if (!open_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      finished.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    }
    auto task = tasks_.emplace(tasks_.end());
    // The new thread marks its entry under mu_, which is held until the entry
    // has its thread: the entry is never erased before it is filled.
    task->thread = std::thread([this, task, phrase = std::move(phrase), fn = std::move(fn)]() mutable {
      try {
        auto run = std::move(fn);
        run();
      } catch (...) {
        Recover(phrase);
      }
      base::Lock done(mu_);
      task->done = true;
    });
  }
  for (auto& t : finished) t.join();
  return true;
}

void Tasks::Close() {
  base::Lock one(closing_);
  std::list<Task> all;
  {
    base::Lock l(mu_);
    open_ = false;
    // Entries keep their place in memory when moved between lists, so a task
    // still running marks the entry that Close now holds.
    all.splice(all.end(), tasks_);
  }
  for (auto& t : all) t.thread.join();
}

size_t Tasks::Running() const {
  base::Lock l(mu_);
  size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.done) ++n;
  return n;
}

}  // namespace qm::guard
