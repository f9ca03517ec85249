// The opened-files recorder: after each read of a file the read handler hands
// it (folder, path), and a task of its own asks the local history to keep the
// content the file had when it was opened. A reader never waits for it: a
// pair already waiting is not queued twice, and a full queue (256 pairs) drops
// the opening silently. Pairs still queued when it stops are lost.
//
// Threads: add from any thread; the lock guards only the queue and the waiting
// set, and the history is called outside it, on the recorder's own task (a
// guarded loop, "recording opened files"), which lives until the context ends
// or the recorder is destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

namespace qm::files {

class opened {
 public:
  // Keeps the file's current content with no author.
  using Recorder = std::function<void(const std::string& folder, const std::string& path)>;
  static constexpr size_t MaxQueued = 256;

  // Starts the task; it ends with ctx or with the recorder.
  opened(Recorder h, const Ctx& ctx);
  ~opened();
  opened(const opened&) = delete;
  opened& operator=(const opened&) = delete;

  // Queues the pair without waiting: true when it is queued or already waiting,
  // false when the queue is full and it was dropped.
  bool add(const std::string& folder, const std::string& path);

 private:
  using Pair = std::pair<std::string, std::string>;
  void run(const Ctx& ctx);

  Recorder h_;
  base::Mutex mu_;  // guards waiting_, queue_
  std::condition_variable cv_;
  std::set<Pair> waiting_ QM_GUARDED_BY(mu_);
  std::deque<Pair> queue_ QM_GUARDED_BY(mu_);
  Ctx ctx_ = Ctx::Background();
  CancelFunc cancel_;
  std::thread task_;
};

}  // namespace qm::files
