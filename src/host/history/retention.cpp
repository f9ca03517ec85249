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

std::vector<Entry> fitSize(const std::vector<Entry>& entries, int64_t budget) {
  std::unordered_map<std::string_view, int> named;
  std::unordered_map<std::string_view, int64_t> sizeOf;
  int64_t size = 0;
  for (const auto& e : entries) {
    size += overhead(e);
    if (named[e.Hash]++ == 0) {
      size += e.Size;
      sizeOf[e.Hash] = e.Size;
    }
  }
  if (size <= budget) return entries;

  std::vector<bool> keep(entries.size(), true), guarded(entries.size(), false);
  {
    std::unordered_map<std::string, int> newest;
    for (size_t i = entries.size(); i-- > 0;) {
      std::string k = entries[i].Dir + '\0' + entries[i].Path;
      if (newest[k]++ < 2) guarded[i] = true;
    }
  }
  auto drop = [&](size_t i) {
    keep[i] = false;
    size -= overhead(entries[i]);
    if (--named[entries[i].Hash] == 0) size -= sizeOf[entries[i].Hash];
  };
  for (size_t i = 0; i < entries.size() && size > budget; ++i)
    if (keep[i] && !guarded[i]) drop(i);
  for (size_t i = 0; i < entries.size() && size > budget; ++i)
    if (keep[i]) drop(i);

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

  expiry::Check check(at, seen_);
  std::vector<Entry> young;
  young.reserve(entries_.size());
  for (const auto& e : entries_)
    if (!(e.At < cutoff) || !check.Expired(e.ID)) young.push_back(e);
  std::vector<Entry> survivors = fitSize(young, lim.Bytes);

  Error err;
  Status left;  // a blob the rewritten log no longer names, left behind
  if (survivors.size() < entries_.size() && !off_) {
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
  std::unordered_set<std::string_view> alive;
  for (const auto& e : entries_) alive.insert(e.ID);
  std::vector<std::string> gone;
  for (const auto& [id, _] : check.Found({}))
    if (!alive.count(id)) gone.push_back(id);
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
