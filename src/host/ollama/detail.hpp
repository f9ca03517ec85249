// The runtime's own pieces: the GPU log a server's output feeds, one started
// server process, one server, the one-slot preparation lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ollama/ollama.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/tail/tail.hpp"

namespace qm::ollama::detail {

inline constexpr size_t GPULines = 16;
inline constexpr size_t GPUPartialCap = 64u << 10;
inline constexpr size_t OutputTail = 2048;

// The "inference compute" lines a server prints at its start, which name each
// compute device, its library and its total memory.
class GPULog {
 public:
  void Write(std::string_view b);
  // The GPU memory the kept lines report, and whether it is known.
  std::pair<uint64_t, bool> Memory() const;

 private:
  mutable base::Mutex mu_;
  std::string partial_ QM_GUARDED_BY(mu_);
  std::vector<std::string> lines_ QM_GUARDED_BY(mu_);
};

// One started "ollama serve": its process tree, the signal of its exit (set once
// it has been waited for), its exit error, the end of its output and its GPU log.
struct Process {
  proctree::Tree tree;
  Event exited;
  Event drained;  // its output pipe reached its end
  tail::Writer output;
  GPULog gpus;
  // How it ended ("exit status 1", "signal: killed"); set before exited, read after.
  std::string exitState;
  std::once_flag once;

  // Ends the whole session once: hang-up, kill after half a second, a wait of 5 s.
  void Stop();
  // "Ollama stopped (exit status 1): <last line>"
  Error ExitError() const;
  std::string LastLine() const;
};

// Starts program "serve" with exactly env; its output to the tail and the GPU log,
// read and waited for by two tasks of the group. Fails once the group is closed.
Result<std::shared_ptr<Process>> StartServe(guard::Tasks& tasks, const std::string& program,
                                            const std::vector<std::string>& env);

// A lock of one slot whose wait gives up when the waiter's context ends.
class Slot {
 public:
  qm::Status Take(const Ctx& ctx);
  void Give();

 private:
  base::Mutex mu_;
  std::condition_variable cv_;
  bool held_ QM_GUARDED_BY(mu_) = false;
};

struct Server : std::enable_shared_from_this<Server> {
  Runtime* rt = nullptr;
  std::string id;
  Slot prep;

  base::Mutex mu;
  Spec spec QM_GUARDED_BY(mu);
  std::shared_ptr<Process> proc QM_GUARDED_BY(mu);
  bool loaded QM_GUARDED_BY(mu) = false;
  int refs QM_GUARDED_BY(mu) = 0;
  std::function<void()> idle QM_GUARDED_BY(mu);  // stops the pending idle timer
  uint64_t idleGen QM_GUARDED_BY(mu) = 0;
  Status status QM_GUARDED_BY(mu);
  bool pulling QM_GUARDED_BY(mu) = false;
  CancelFunc stopPull QM_GUARDED_BY(mu);
  bool hasStopPull QM_GUARDED_BY(mu) = false;
  bool cancelled QM_GUARDED_BY(mu) = false;
  std::optional<base::SysTime> restarted QM_GUARDED_BY(mu);

  std::string Base() const QM_REQUIRES(mu) { return "http://127.0.0.1:" + std::to_string(spec.Port); }
  bool Running() const QM_REQUIRES(mu) { return proc && !proc->exited.IsSet(); }

  void set(Status s) QM_EXCLUDES(mu);
  void setLocked(Status s) QM_REQUIRES(mu);
  void cancelIdle() QM_EXCLUDES(mu);
  void scheduleIdleLocked() QM_REQUIRES(mu);
  void idleIfUnused() QM_EXCLUDES(mu);
  void idleStop(uint64_t gen);
  void stop() QM_EXCLUDES(mu);

  // Under the slot.
  qm::Status bringUp(const Ctx& ctx, const Spec& s);
  qm::Status start(const Ctx& ctx, const Spec& s);
  void fail(const Error& e);
  void watch(std::shared_ptr<Process> p);
  void restart();
  std::string trayWarning(const Ctx& ctx);
  qm::Status checkMemory();
  Result<uint64_t> load(const Ctx& ctx, const std::string& base, const std::string& model);
  qm::Status weigh(int64_t total, int64_t completed, const std::string& model);
  qm::Status waitAnswering(const Ctx& ctx, const std::string& base, const std::shared_ptr<Process>& p);
};

// Whether the port is held: an Ollama server answers there, or no listener on
// 127.0.0.1 can be opened on it.
bool Taken(const Ctx& ctx, int64_t port, const Client& client);

// The nearest folder on the way up from path that exists.
std::string Existing(const std::string& path);

// Whether an error tells of a full disk.
bool NoSpace(const Error& e);

}  // namespace qm::ollama::detail
