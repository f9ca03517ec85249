// The host's one log: "host.log" in the folder "logs" of the data folder,
// rotated when it would pass 5 MiB into "host.log.1" (newest) to "host.log.4"
// (oldest), and beside it the process's standard error. Every line passes the
// redactor first. The log never fails its writers: a full disk loses log text,
// nothing else.
//
// Threads: one lock guards every file operation of a Log, so Tail, Size and All
// never see a rotation half done; Write may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/log.hpp"
#include "lib/redact/redact.hpp"
#include "lib/base/sync.hpp"

namespace qm::hostlog {

inline constexpr int64_t MaxSize = 5 * 1024 * 1024;
inline constexpr size_t TailWindow = 256 * 1024;

struct Options {
  int64_t max = MaxSize;
  const base::Clock* clock = &base::SystemClock();
};

class Log {
 public:
  Log(std::string path, Options o) : path_(std::move(path)), max_(o.max), now_(o.clock) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Redacts b and appends it, rotating first when it would pass the limit.
  // Always reports the full length and no error.
  Result<size_t> Write(std::string_view b);
  // Later writes are dropped.
  Status Close();
  // The last n lines of the current file, read from at most its last 256 KiB.
  Result<std::vector<std::string>> Tail(size_t n);
  // Bytes in the current file and the four older ones.
  int64_t Size();
  // The older files, oldest first, then the current one.
  Result<std::string> All();

  const std::string& Path() const { return path_; }

  // Opens the file for appending and takes its size (under the lock).
  Status open();

 private:
  Status openLocked() QM_REQUIRES(mu_);
  void rotateLocked() QM_REQUIRES(mu_);

  const std::string path_;
  const int64_t max_;
  const base::Clock* now_;
  base::Mutex mu_;
  base::Fd fd_ QM_GUARDED_BY(mu_);
  int64_t size_ QM_GUARDED_BY(mu_) = 0;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  base::SysTime retryAt_ QM_GUARDED_BY(mu_){};
  bool cut_ QM_GUARDED_BY(mu_) = false;
};

// Makes the folder "logs" (0700) and opens "host.log" in it. When the folder
// cannot be made there is no Log; when only the file cannot be opened, the Log
// comes with the error (and tries again at the next write).
struct Opened {
  std::shared_ptr<Log> log;
  Error err;
};
Opened Open(const std::string& dataDir, Options o = {});

// Writes to the log and then to second, ignoring both results.
class beside {
 public:
  beside(std::shared_ptr<Log> log, redact::Sink second) : log_(std::move(log)), second_(std::move(second)) {}
  Result<size_t> Write(std::string_view b);

 private:
  std::shared_ptr<Log> log_;
  redact::Sink second_;
};
redact::Sink Beside(std::shared_ptr<Log> log, redact::Sink second);

// The process's standard error.
redact::Sink Stderr();

// A line logger: "quillmere: 2006/01/02 15:04:05 message\n", local time, each
// line in one write to out.
class LineLogger : public base::Logger {
 public:
  explicit LineLogger(redact::Sink out, std::string prefix = "quillmere: ", const base::Clock& clock = base::SystemClock())
      : out_(std::move(out)), prefix_(std::move(prefix)), clock_(clock) {}
  void Print(std::string_view line) override;

 private:
  redact::Sink out_;
  std::string prefix_;
  const base::Clock& clock_;
};

}  // namespace qm::hostlog
