// Tasks: the background tasks one service owns. Each runs on a thread of its own
// under a phrase that names it, a fault stopped at its edge and logged (Recover);
// once Close has begun no new task starts, and Close joins every thread, so no
// task outlives the service that started it and none is detached.
//
// Threads: Go and Close may be called from any thread, but never Close from one
// of the group's own tasks (it would wait for itself). Threads of finished tasks
// are joined by the next Go and by Close.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "lib/base/sync.hpp"

namespace qm::guard {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Close(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Starts fn on a new thread; false, with fn not run, once Close has begun.
  bool Go(std::string phrase, std::function<void()> fn);
  // No new task starts; returns once every task has ended and its thread is
  // joined. A second call waits as the first does.
  void Close();
  // Tasks not yet ended.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  base::Mutex closing_;  // one Close at a time, so each returns only when all are joined
  mutable base::Mutex mu_;
  bool open_ QM_GUARDED_BY(mu_) = true;
  std::list<Task> tasks_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::guard
