/*
 * Appends events to a log of JSON lines and reads them back. Write and Repeated both end in
 * writeLocked, which stamps, redacts, rotates and appends under one mutex. Repeated also opens a
 * timed window for the event; equal events after it only raise a counter until fire, or Close,
 * writes the sum. List and Download read both generations under the same mutex, so no rotation
 * falls between the two reads.
 */
#include "host/trust/audit.hpp"

#include <sys/stat.h>

#include <cstring>

#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/redact/redact.hpp"
#include "lib/store/store.hpp"

namespace qm::trust {

namespace {

// Either file may pass its limit by one line; a file much larger is not ours.
constexpr size_t ReadCap = 4 * AuditMaxBytes;

Entry fromKey(const std::tuple<std::string, std::string, std::string, std::string>& k) {
  return Entry{.DeviceID = std::get<0>(k), .Action = std::get<1>(k), .Target = std::get<2>(k),
               .Outcome = std::get<3>(k)};
}

}  // namespace

Audit::Audit(std::string dir, Logger& log, diskroom::Watch* disk, const base::Clock& clock)
    : path_(base::Join({dir, AuditFile})), log_(log), disk_(disk), clock_(clock),
      timers_(std::make_unique<api::Timers>(clock)) {}

std::unique_ptr<Audit> Audit::Open(const std::string& dir, Logger& log, diskroom::Watch* disk,
                                   const base::Clock& clock) {
  return std::unique_ptr<Audit>(new Audit(dir, log, disk, clock));
}

Audit::~Audit() { Close(); }

// The time is taken here, so a counted line bears the moment it is written, not that of a repeat.
// Redacting here covers every line, while windows stay keyed by the raw target.
void Audit::writeLocked(Entry e) {
  e.Time = base::FormatRFC3339UTC(clock_.Now());
  e.Target = redact::Text(e.Target);
  const std::string line = json::Encode(e);
  struct stat st {};
  // The 1 is the newline: 10485661 bytes plus a 99-byte line make 10485761 and rotate, one byte
  // less stays.
  if (::stat(path_.c_str(), &st) == 0 && uint64_t(st.st_size) + line.size() + 1 > AuditMaxBytes) {
    // A failed rename is only logged; the line still goes to the current file, which then grows
    // past the limit.
    if (Status moved = store::RenameWithRetry(path_, path_ + ".1"); !moved) log_.Printf("trust: audit: %v", moved.error());
  }
  if (Status s = store::AppendLine(path_, line); !s) {
    if (!diskroom::Refused(disk_, "the audit log", s.error())) log_.Printf("trust: audit: %v", s.error());
    return;
  }
  diskroom::Wrote(disk_);
}

void Audit::Write(Entry e) {
  base::Lock l(mu_);
  writeLocked(std::move(e));
}

void Audit::openLocked(const Key& k) {
  // The number lets fire tell this window from another under the same key.
  uint64_t gen = ++gen_;
  uint64_t timer = timers_->After(FoldWindow, [this, k, gen] { fire(k, gen); });
  windows_[k] = Window{.gen = gen, .more = 0, .timer = timer};
}

void Audit::Repeated(Entry e) {
  base::Lock l(mu_);
  Key k{e.DeviceID, e.Action, e.Target, e.Outcome};
  if (auto it = windows_.find(k); it != windows_.end()) {
    ++it->second.more;
    return;
  }
  // At 256 windows a new kind of event gets none of its own. Coarse windows are still added, so
  // the map can pass 256.
  if (!closed_ && windows_.size() >= FoldKeys) {
    // A flood of distinct events folds by action and outcome alone.
    Key coarse{"", e.Action, "", e.Outcome};
    if (auto it = windows_.find(coarse); it != windows_.end()) {
      ++it->second.more;
      return;
    }
    writeLocked(fromKey(coarse));
    openLocked(coarse);
    return;
  }
  e.Count = 0;
  writeLocked(std::move(e));
  if (!closed_) openLocked(k);
}

// The first event was written when the window opened, so the count leaves it out: eleven equal
// events give one plain line and one with count 10.
void Audit::settleLocked(const Key& k, const Window& w) {
  if (w.more == 0) return;
  Entry e = fromKey(k);
  e.Count = w.more;
  writeLocked(std::move(e));
}

void Audit::fire(const Key& k, uint64_t gen) {
  base::Lock l(mu_);
  auto it = windows_.find(k);
  if (it == windows_.end() || it->second.gen != gen) return;
  // Copied because the erase destroys the original; k is the timer's own copy and outlives it.
  Window w = it->second;
  windows_.erase(it);
  settleLocked(k, w);
}

void Audit::Close() {
  std::unique_ptr<api::Timers> timers;
  {
    base::Lock l(mu_);
    // On a second call, as from the destructor, the map is empty, so the null timers_ is not
    // touched.
    for (const auto& [k, w] : windows_) {
      timers_->Stop(w.timer);
      settleLocked(k, w);
    }
    windows_.clear();
    closed_ = true;
    timers = std::move(timers_);
  }
  // Joined outside the lock: a timer that fired meanwhile waits for it and
  // then finds its window gone.
  timers.reset();
}

Result<std::string> Audit::downloadLocked() const {
  std::string out;
  for (const std::string& p : {path_ + ".1", path_}) {
    auto got = store::ReadCapped(p, ReadCap);
    if (!got) return Fail(got.error());
    if (*got) out += **got;
  }
  return out;
}

Result<std::string> Audit::Download() const {
  base::Lock l(mu_);
  return downloadLocked();
}

Listing Audit::List(const std::string& action, const std::string& deviceId, int limit) const {
  if (limit <= 0 || limit > AuditListMost) limit = AuditListDefault;
  Listing out;
  // The lock covers only the file reads; splitting and decoding work on the copy and hold up no
  // writer.
  Result<std::string> bytes = [&] {
    base::Lock l(mu_);
    return downloadLocked();
  }();
  if (!bytes) {
    out.err = bytes.error();
    return out;
  }
  std::string_view all = *bytes;
  // Reading stops at the first line past the cap, so only the lines before it
  // count; of those the newest are decoded, walking back from the end.
  struct Span {
    size_t at, len;
  };
  std::vector<Span> lines;
  for (size_t at = 0; at < all.size();) {
    const void* nl = std::memchr(all.data() + at, '\n', all.size() - at);
    size_t end = nl ? size_t(static_cast<const char*>(nl) - all.data()) : all.size();
    if (end - at > AuditLineBytes) {
      out.err = base::New(base::Sprintf("reading the audit log: a line is longer than %d KiB", int(AuditLineBytes >> 10)));
      break;
    }
    lines.push_back({at, end - at});
    at = end + 1;
  }
  // The limit counts matches, not lines read, so a rare action is searched for back to the oldest
  // line.
  for (auto it = lines.rbegin(); it != lines.rend() && out.entries.size() < size_t(limit); ++it) {
    Entry e;
    std::string_view line = all.substr(it->at, it->len);
    if (base::TrimSpace(line).empty() || json::DecodeInto(line, e)) continue;
    if (!action.empty() && e.Action != action) continue;
    if (!deviceId.empty() && e.DeviceID != deviceId) continue;
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace qm::trust
