// The audit log: who did what through remote access and through the methods
// that change the machine, one JSON line an event in "audit.jsonl" (0600) with
// one older generation in "audit.jsonl.1". The file passes 10 MiB only by one
// line: the line that would take it past moves it to the older generation
// first. Repeats of an event are folded: the first is written at once, the rest
// of its minute become one line with their count.
//
// Threads: one lock over the windows and the file, so lines never interleave and
// rotation falls between two lines. The windows' timers run on the log's own
// timer thread, stopped by Close. Nothing here fails its callers: a line that
// cannot be written is logged (or told to the disk-full watch) and lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "host/api/timers.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/json/record.hpp"

namespace qm::trust {

inline constexpr const char* AuditFile = "audit.jsonl";
inline constexpr uint64_t AuditMaxBytes = 10u << 20;
inline constexpr std::chrono::seconds FoldWindow{60};
inline constexpr size_t FoldKeys = 256;
inline constexpr size_t AuditLineBytes = 64u << 10;
inline constexpr int AuditListDefault = 500;
inline constexpr int AuditListMost = 5000;

// One line of the log.
struct Entry {
  std::string Time{};      // RFC 3339 in UTC to the second; set when written
  std::string DeviceID{};  // a device id, "shell", "email", or none
  std::string Action{};
  std::string Target{};  // redacted when written
  std::string Outcome{};
  int64_t Count = 0;  // on a folded line: the repeats of its window
  bool operator==(const Entry&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("time", &Entry::Time), json::Field("deviceId", &Entry::DeviceID, json::OmitEmpty),
                      json::Field("action", &Entry::Action), json::Field("target", &Entry::Target, json::OmitEmpty),
                      json::Field("outcome", &Entry::Outcome), json::Field("count", &Entry::Count, json::OmitEmpty)};
  }
};

// What List found: entries newest first, and the read error that ended it early.
struct Listing {
  std::vector<Entry> entries;
  Error err;
};

class Audit {
 public:
  // Nothing is read or created until the first line.
  static std::unique_ptr<Audit> Open(const std::string& dir, Logger& log, diskroom::Watch* disk,
                                     const base::Clock& clock = base::SystemClock());
  ~Audit();
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  const std::string& Path() const { return path_; }
  // Writes the entry at once.
  void Write(Entry e);
  // Writes the entry, or counts it when its like was written within the minute.
  void Repeated(Entry e);
  // Writes the pending counts; afterwards Repeated writes every entry at once.
  void Close();
  // The newest entries with exactly this action and device id (either empty:
  // any); a limit of 0 or less, or above 5000, is 500.
  Listing List(const std::string& action, const std::string& deviceId, int limit) const;
  // The older generation's bytes, then the current file's.
  Result<std::string> Download() const;

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string>;  // device, action, target, outcome
  struct Window {
    uint64_t gen = 0;
    int64_t more = 0;
    uint64_t timer = 0;
  };
  Audit(std::string dir, Logger& log, diskroom::Watch* disk, const base::Clock& clock);
  void writeLocked(Entry e) QM_REQUIRES(mu_);
  void openLocked(const Key& k) QM_REQUIRES(mu_);
  void settleLocked(const Key& k, const Window& w) QM_REQUIRES(mu_);
  void fire(const Key& k, uint64_t gen);
  Result<std::string> downloadLocked() const QM_REQUIRES(mu_);

  const std::string path_;
  Logger& log_;
  diskroom::Watch* const disk_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  std::map<Key, Window> windows_ QM_GUARDED_BY(mu_);
  uint64_t gen_ QM_GUARDED_BY(mu_) = 0;
  bool closed_ QM_GUARDED_BY(mu_) = false;
  // Dropped by Close (outside the lock, as its timers take it) or last of all.
  std::unique_ptr<api::Timers> timers_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::trust
