// Pruning: versions older than the age limit go once a prune has seen them so
// for 12 hours (the first-found times survive restarts in "past-age.json");
// then, while the kept contents and their records exceed the byte budget, the
// oldest versions go, each file's two newest only when nothing else is left.
#include <unordered_map>
#include <unordered_set>

#include "host/history/book.hpp"
#include "lib/diskroom/diskroom.hpp"

namespace qm::history {

namespace {

int64_t overhead(const Entry& e) { return 200 + int64_t(e.Dir.size()) + int64_t(e.Path.size()); }

// The limits when the book is given none.
Limits defaultLimits() { return LimitsOf({30, 256}); }

}  // namespace

Limits LimitsOf(const proto::HistorySettings& s) {
  return {std::chrono::hours(24) * s.KeepDays, s.MaxMB * int64_t(1 << 20)};
}

int64_t historySize(const std::vector<Entry>& entries) {
  int64_t size = 0;
  std::unordered_set<std::string_view> hashes;
  for (const auto& e : entries) {
    size += overhead(e);
    if (hashes.insert(e.Hash).second) size += e.Size;
  }
  return size;
}

namespace {

// Unmarks, among the entries marked kept, what the size budget does not allow
// (see fitSize); how many it unmarked. Nothing is copied.
size_t dropForSize(const std::vector<Entry>& entries, std::vector<char>& keep, int64_t budget) {
  struct content {
    int named = 0;
    int64_t size = 0;
  };
  std::unordered_map<std::string_view, content> named;
  named.reserve(entries.size());
  int64_t size = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!keep[i]) continue;
    const Entry& e = entries[i];
    size += overhead(e);
    if (content& c = named[e.Hash]; c.named++ == 0) {
      size += e.Size;
      c.size = e.Size;
    }
  }
  if (size <= budget) return 0;

  std::vector<bool> guarded(entries.size(), false);
  {
    std::unordered_map<std::string, int> newest;
    for (size_t i = entries.size(); i-- > 0;) {
      if (!keep[i]) continue;
      std::string k = entries[i].Dir + '\0' + entries[i].Path;
      if (newest[k]++ < 2) guarded[i] = true;
    }
  }
  size_t dropped = 0;
  auto drop = [&](size_t i) {
    keep[i] = 0;
    ++dropped;
    size -= overhead(entries[i]);
    if (content& c = named[entries[i].Hash]; --c.named == 0) size -= c.size;
  };
  for (size_t i = 0; i < entries.size() && size > budget; ++i)
    if (keep[i] && !guarded[i]) drop(i);
  for (size_t i = 0; i < entries.size() && size > budget; ++i)
    if (keep[i]) drop(i);
  return dropped;
}

}  // namespace

std::vector<Entry> fitSize(const std::vector<Entry>& entries, int64_t budget) {
  std::vector<char> keep(entries.size(), 1);
  if (dropForSize(entries, keep, budget) == 0) return entries;
  std::vector<Entry> out;
  for (size_t i = 0; i < entries.size(); ++i)
    if (keep[i]) out.push_back(entries[i]);
  return out;
}

Status Book::pruneLocked() {
  added_ = 0;
  Limits lim = o_.limits ? o_.limits() : defaultLimits();
  pruneCommitsLocked(lim.Age);
  const base::SysTime at = now();
  const base::SysTime cutoff = at - lim.Age;

  // A prune runs every 50 additions over a history of many thousands: what
  // goes is only marked, and the entries are copied only when some go.
  expiry::Check check(at, seen_);
  std::vector<char> keep(entries_.size(), 1);
  size_t dropped = 0;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].At < cutoff && check.Expired(entries_[i].ID)) {
      keep[i] = 0;
      ++dropped;
    }
  dropped += dropForSize(entries_, keep, lim.Bytes);

  Error err;
  Status left;  // a blob the rewritten log no longer names, left behind
  if (dropped > 0 && !off_) {
    std::vector<Entry> survivors;
    survivors.reserve(entries_.size() - dropped);
    for (size_t i = 0; i < entries_.size(); ++i)
      if (keep[i]) survivors.push_back(entries_[i]);
    if (auto kept = o_.store->Keep(survivors, next_); !kept) {
      err = kept.error();
    } else {
      // The rewritten log is what the history holds now, even when a blob it
      // no longer names could not be deleted.
      diskroom::Wrote(o_.disk);
      entries_ = std::move(survivors);
      reindexLocked();
      left = *kept;
    }
  }

  // First-found times are kept for the versions that are still there, so a
  // failed rewrite does not start their 12 hours again.
  std::vector<std::string> gone;
  if (expiry::Found found = check.Found({}); !found.empty()) {
    std::unordered_set<std::string_view> alive;
    for (const auto& e : entries_) alive.insert(e.ID);
    for (const auto& [id, _] : found)
      if (!alive.count(id)) gone.push_back(id);
  }
  expiry::Found fresh = check.Found(gone);
  if (fresh != seen_) {
    seen_ = fresh;
    if (!o_.seen.empty())
      if (auto st = expiry::Save(o_.seen, seen_); !st) failed("keeping which versions are past the age limit", st.error());
  }
  if (!left) failed("pruning", left.error());
  if (err) return Fail(err);
  return {};
}

}  // namespace qm::history
