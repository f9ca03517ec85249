/*
 * Keeps an in-memory list of file versions in step with a store, and decides when a content
 * becomes a new version. A recording drops paths that cannot be kept, skips reading files whose
 * stamp is unchanged, and compares the hash of the rest with the file's newest entry under mu_.
 * The store is written first, and entries_ and byFile_ follow once it succeeds. A loader thread
 * fills that state once and sets loaded_; a writer thread runs the store writes queued under wmu_.
 * Waits for either thread come before taking mu_, because both threads need that lock to finish.
 */
#include "host/history/book.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "lib/base/closer.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/guard/guard.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

namespace {

// The zero byte keeps the two parts apart: without it, folder "ab" with path "c" and folder "a"
// with path "bc" would share the key "abc".
std::string fileKey(std::string_view folder, std::string_view path) {
  std::string k;
  k.reserve(folder.size() + path.size() + 1);
  k.append(folder);
  k += '\0';
  k.append(path);
  return k;
}

std::vector<std::string> keptOnly(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (keptPath(p)) out.push_back(p);
  return out;
}

}  // namespace

const Error& ErrChanged() {
  static const Error e = base::New("the file changed since that version");
  return e;
}

const Error& ErrOff() {
  static const Error e = base::New("local history could not be read when Quillmere started");
  return e;
}

// Checks the path one element at a time. For "src/.GIT. /config" the second element loses its
// trailing space and dot, becomes ".GIT" and refuses the whole path, while ".gitignore" passes
// because it is longer than four characters.
bool keptPath(std::string_view path) {
  if (path.empty() || path == ".") return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == path.npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case one, so "G" (0x47)
    // compares as "g" (0x67).
    if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
        (part[3] | 0x20) == 't')
      return false;
    start = end + 1;
  }
  return true;
}

bool keptContent(std::string_view content) {
  if (content.size() > MaxContent) return false;
  // The window is cut to the content's length, so short and empty contents pass through the same
  // test; a zero byte at position 8,000 or later is not noticed.
  return content.substr(0, 8000).find('\0') == std::string_view::npos;
}

// Both threads start after the constructor has finished, so they see a complete book. They hold a
// plain pointer, which stays valid when the unique_ptr is moved, and the destructor joins them
// before any member goes.
std::unique_ptr<Book> Book::Open(Options o) {
  auto b = std::make_unique<Book>(Private{}, std::move(o));
  b->loader_ = std::thread([p = b.get()] { p->load(); });
  b->writer_ = std::thread([p = b.get()] { p->writeLoop(); });
  return b;
}

// The clock is read from o_, since o has been moved from by then; this relies on o_ being declared
// before clock_.
Book::Book(Private, Options o) : o_(std::move(o)), clock_(o_.clock ? o_.clock : &base::SystemClock()) {}

Book::~Book() {
  {
    base::Lock l(wmu_);
    // Set under wmu_ so that the writer cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  wcv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (loader_.joinable()) loader_.join();
}

// Takes one job at a time and runs it without wmu_, so more writes can be queued meanwhile.
void Book::writeLoop() {
  for (;;) {
    std::function<void()> job;
    {
      base::UniqueLock l(wmu_);
      wcv_.wait(l.native(), [&]() QM_REQUIRES(wmu_) { return stopping_ || !writes_.empty(); });
      // Every write handed on runs, also when the book goes.
      if (writes_.empty()) return;
      job = std::move(writes_.front());
      writes_.pop_front();
    }
    job();
    {
      base::Lock l(wmu_);
      // Lowered after the job has run, not when it is taken off the queue; otherwise waitWritten
      // would return while the store write is still going on.
      --writing_;
    }
    wcv_.notify_all();
  }
}

// Must not be called with mu_ held, since the queued jobs take it, nor from a job itself, which
// would wait for its own count to fall.
void Book::waitWritten() {
  base::UniqueLock l(wmu_);
  wcv_.wait(l.native(), [&]() QM_REQUIRES(wmu_) { return writing_ == 0; });
}

Error Book::WaitLoadedForTest() {
  waitLoaded();
  base::Lock l(mu_);
  return off_;
}

void Book::failed(std::string_view phrase, const Error& err) {
  if (!err) return;
  // A failure that the disk-room watch takes on is not logged as well.
  if (diskroom::Refused(o_.disk, "local history", err)) return;
  if (o_.log) o_.log->Printf("history: %s: %v", phrase, err.Text());
}

// Reads the log, the first-found times and the commit notes with mu_ held, then settles the next
// id, builds the index and prunes. An error at any of these steps, including the prune, leaves the
// book off and empty.
void Book::load() {
  Error err;
  try {
    base::Lock l(mu_);
    auto log = o_.store->Entries();
    if (!log) {
      err = log.error();
    } else {
      entries_ = std::move(log->Entries);
      if (!o_.seen.empty()) seen_ = expiry::Load(o_.seen);
      if (o_.commits) {
        if (auto notes = o_.commits->Load())
          made_ = std::move(*notes);
        else
          err = notes.error();
      }
    }
    if (!err) {
      // The next id lies above both the log's own counter and every id that is wholly a number.
      // With a counter of 5 and ids "3", "9" and "12x", next becomes 10: "12x" is not counted
      // because parsing stops before its end.
      uint64_t next = log->Next;
      for (const auto& e : entries_) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(e.ID.data(), e.ID.data() + e.ID.size(), v);
        if (ec == std::errc() && p == e.ID.data() + e.ID.size() && !e.ID.empty()) next = std::max(next, v + 1);
      }
      next_ = next;
      reindexLocked();
      if (auto st = pruneLocked(); !st) err = st.error();
    }
    if (err) {
      off_ = err;
      // With no entries, listings come out empty and recordings take the new-version branch, where
      // off_ makes them fail.
      entries_.clear();
      reindexLocked();
    }
  } catch (...) {
    err = guard::Recovered("reading local history", std::current_exception());
    // Unwinding has already released the lock taken inside the try block, so taking it again does
    // not deadlock.
    base::Lock l(mu_);
    off_ = err;
    entries_.clear();
    reindexLocked();
  }
  failed("it could not be read, so no version is kept until Quillmere starts again", err);
  // Set after a failed load too, or every operation would wait forever.
  loaded_.Set();
}

// Must run after anything that removes or moves entries, as byFile_ holds positions. Walking
// forward keeps each file's positions ascending, which is why back() is its newest version.
void Book::reindexLocked() {
  byFile_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) byFile_[fileKey(entries_[i].Dir, entries_[i].Path)].push_back(i);
}

void Book::appendLocked(Entry e) {
  // The size before the push is the position the entry is about to get, and the key is built
  // before e is moved away.
  byFile_[fileKey(e.Dir, e.Path)].push_back(entries_.size());
  entries_.push_back(std::move(e));
}

// Null means the file has no versions. The pointer is good only while mu_ is held and until the
// next reindex.
const std::vector<size_t>* Book::fileLocked(const std::string& folder, const std::string& path) const {
  auto it = byFile_.find(fileKey(folder, path));
  return it == byFile_.end() ? nullptr : &it->second;
}

Result<std::string> Book::add(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by,
                              std::string_view content, bool restored) {
  // Hashed before any lock is taken, so a large content does not hold up other callers.
  std::string hash = o_.source->Version(content);
  waitWritten();
  // Taken after the queued writes have run, so a baseline handed on earlier does not get a later
  // time than this version.
  base::SysTime at = now();
  waitLoaded();
  base::Lock l(mu_);
  const Entry* newest = nullptr;
  if (auto* idx = fileLocked(folder, path); idx && !idx->empty()) newest = &entries_[idx->back()];
  // While a restore is writing this very content, another recording of it gets the newest id and
  // adds nothing; the restore's own call comes with restored set and passes by.
  if (!restored && newest)
    if (auto it = restoring_.find(fileKey(folder, path)); it != restoring_.end() && it->second == hash) return newest->ID;
  // A restored content makes a version even when it equals the newest one, so the restore shows in
  // the list.
  if (!newest || newest->Hash != hash || restored) {
    if (off_) return Fail(ErrOff());
    Entry e{std::to_string(next_), folder, path, at, by, hash, int64_t(content.size()), restored};
    // Nothing in memory has changed yet, so after a failure the same id is used for the next
    // attempt.
    if (auto st = o_.store->Add(e, content); !st) return Fail(st.error());
    diskroom::Wrote(o_.disk);
    ++next_;
    std::string id = e.ID;
    appendLocked(std::move(e));
    // The version is already stored here, so a failing prune is reported and the id is still
    // returned.
    if (++added_ >= PruneEvery)
      if (auto st = pruneLocked(); !st) failed("pruning", st.error());
    return id;
  }
  // The same content as the newest version: a baseline without author takes the
  // author of a change recorded right after it.
  std::string id = newest->ID;
  auto age = at - newest->At;
  // A baseline from 10:00:00 takes the author of the same content recorded at 10:00:04, but not at
  // 10:00:10. A negative age, as after the clock was set back, does not count either.
  if (newest->By.Kind.empty() && !by.Kind.empty() && age >= std::chrono::nanoseconds(0) && age < AdoptWithin) {
    // Works on a copy, so the entry in memory keeps its old author unless the store takes the
    // update.
    Entry e = *newest;
    e.By = by;
    if (o_.store->Update(e)) {
      diskroom::Wrote(o_.disk);
      entries_[fileLocked(folder, path)->back()] = std::move(e);
    }
  }
  return id;
}

// Plans first and writes afterwards: the loop sorts the items into new versions, author updates
// and paths to read again, all under one hold of mu_, so no other recording can change the newest
// versions between the comparison and the store write.
Book::Paths Book::addAll(const std::string& folder, const std::vector<keep>& items, std::string_view phrase,
                         bool handedOn) {
  Paths reread;
  if (items.empty()) return reread;
  // A job of the writer must skip this wait, as it is itself one of the writes being waited for.
  if (!handedOn) waitWritten();
  std::vector<std::string> hashes;
  hashes.reserve(items.size());
  for (const auto& it : items) hashes.push_back(it.known ? it.hash : o_.source->Version(it.content));
  base::SysTime at = now();
  waitLoaded();
  Error err;
  {
    base::Lock l(mu_);
    // The contents here and the path keys below are views into items, which has to stay unchanged
    // until the end of the call.
    std::vector<std::pair<Entry, std::string_view>> batch;
    std::vector<size_t> batchItem;                         // the item of each new version
    std::unordered_map<std::string_view, size_t> pending;  // path -> its new version in batch
    std::vector<Entry> updates;                            // authors taken by newest versions
    std::unordered_set<std::string_view> taken;
    // Ids are handed out from a copy; next_ moves on only if the store takes the whole batch.
    uint64_t next = next_;
    // The stamp each content was read with: noted once its version is kept.
    std::vector<std::pair<size_t, const std::string*>> read;
    for (size_t i = 0; i < items.size(); ++i) {
      const keep& it = items[i];
      const std::string& hash = hashes[i];
      const Entry* newest = nullptr;
      // An earlier item of this call may already have made a version that entries_ does not hold
      // yet. If a path is listed with content A and then B, B is compared with the A waiting in
      // batch.
      auto p = pending.find(it.path);
      if (p != pending.end())
        newest = &batch[p->second].first;
      else if (auto* idx = fileLocked(folder, it.path); idx && !idx->empty())
        newest = &entries_[idx->back()];
      if (newest)
        if (auto r = restoring_.find(fileKey(folder, it.path)); r != restoring_.end() && r->second == hash) continue;
      if (!newest || newest->Hash != hash) {
        if (it.known) {
          // Another recording came in between: the file is read after all.
          reread.push_back(it.path);
          continue;
        }
        // The loop goes on after this, so known paths are still collected for the caller, and the
        // error is reported once at the end.
        if (off_) {
          err = ErrOff();
          continue;
        }
        pending[it.path] = batch.size();
        batchItem.push_back(i);
        batch.emplace_back(Entry{std::to_string(next++), folder, it.path, at, it.by, hash, int64_t(it.content.size()), false},
                           it.content);
        continue;
      }
      // An unchanged content is noted as well, so that the file need not be read next time while
      // its stamp stays the same. One that matches a version still in batch is left out, as that
      // version is not stored yet.
      if (it.stamp && !it.known && p == pending.end()) read.emplace_back(i, &hash);
      // The same content as the newest version: a baseline without author
      // takes the author of a change recorded right after it.
      auto age = at - newest->At;
      if (!(newest->By.Kind.empty() && !it.by.Kind.empty() && age >= std::chrono::nanoseconds(0) && age < AdoptWithin))
        continue;
      // The version has not been written, so its author is simply changed in the batch and no
      // separate update is needed.
      if (p != pending.end()) {
        batch[p->second].first.By = it.by;
        continue;
      }
      // A path listed twice takes the first author only, as a version takes
      // an author once.
      if (!taken.insert(it.path).second) continue;
      Entry e = *newest;
      e.By = it.by;
      updates.push_back(std::move(e));
    }
    // Updates must be applied before the batch is appended. A path may have both, and after the
    // append back() would be its new version, which the older entry would then overwrite.
    if (!updates.empty() && o_.store->UpdateAll(updates)) {
      diskroom::Wrote(o_.disk);
      for (auto& e : updates) entries_[fileLocked(folder, e.Path)->back()] = std::move(e);
    }
    if (!batch.empty()) {
      if (auto st = o_.store->AddAll(batch); !st) {
        err = st.error();
      } else {
        diskroom::Wrote(o_.disk);
        next_ = next;
        added_ += int(batch.size());
        // Stamps of new versions are added only after the store took them; after a failure those
        // files are read again.
        for (size_t b = 0; b < batch.size(); ++b)
          if (items[batchItem[b]].stamp) read.emplace_back(batchItem[b], &hashes[batchItem[b]]);
        for (auto& [e, content] : batch) appendLocked(std::move(e));
        if (added_ >= PruneEvery)
          if (auto st = pruneLocked(); !st) failed("pruning", st.error());
      }
    }
    // New versions come after unchanged contents in this list, so for a path that had both, the
    // new version's hash is the one that remains.
    for (auto [i, hash] : read) stamps_[fileKey(folder, items[i].path)] = noted{*items[i].stamp, *hash};
  }
  failed(phrase, err);
  return reread;
}

// Stamps are asked for without the lock, then compared with those noted. A path without a stamp,
// or whose stamp differs, is left unknown and will be read.
Book::looked Book::look(const std::string& folder, const Paths& paths) {
  looked out{o_.source->Stamps(folder, paths), std::vector<std::optional<std::string>>(paths.size())};
  // An answer of the wrong length cannot be matched to the paths, so all of them count as having
  // no stamp.
  if (out.stamps.size() != paths.size()) out.stamps.assign(paths.size(), std::nullopt);
  waitLoaded();
  base::Lock l(mu_);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!out.stamps[i]) continue;
    auto key = fileKey(folder, paths[i]);
    auto it = stamps_.find(key);
    if (it == stamps_.end()) continue;
    if (it->second.stamp != *out.stamps[i]) {
      stamps_.erase(it);
      continue;
    }
    auto* idx = fileLocked(folder, paths[i]);
    // The stamp proves only what the file holds; the hash must also still be that of the newest
    // version, which may have been replaced or pruned since.
    if (idx && !idx->empty() && entries_[idx->back()].Hash == it->second.hash) out.known[i] = it->second.hash;
  }
  return out;
}

// Repeats the conditions by which addAll leaves a known content alone, and has to stay in step
// with it: a wrong true would lose a version or an author.
bool Book::idleLocked(const std::string& folder, const std::string& path, const std::string& hash,
                      const proto::HistoryAuthor& by) const {
  auto* idx = fileLocked(folder, path);
  if (!idx || idx->empty()) return false;
  const Entry& newest = entries_[idx->back()];
  if (newest.Hash != hash) return false;
  auto age = now() - newest.At;
  return !(newest.By.Kind.empty() && !by.Kind.empty() && age >= std::chrono::nanoseconds(0) && age < AdoptWithin);
}

// Collects known files without reading them, reads the others in groups of 64 and stores a part
// once it reaches 16 MiB. For 130 files to read, the groups are 64, 64 and 2.
void Book::recordPaths(const std::string& folder, const Paths& paths, const ignoredFn& ignoredOf,
                       const proto::HistoryAuthor& by, const looked* seen, Event* later) {
  looked mine;
  if (!seen) {
    mine = look(folder, paths);
    seen = &mine;
  }
  // Read in parts of bounded size, each kept with one store write.
  constexpr size_t partBytes = 16u << 20;
  std::vector<keep> part;
  size_t bytes = 0;
  // Files git ignores may be read, but never kept.
  auto unignored = [&] {
    // If asking git failed, this call throws, and the part in hand is not stored.
    const auto& ignored = ignoredOf();
    if (!ignored.empty()) std::erase_if(part, [&](const keep& k) { return ignored.count(k.path) > 0; });
  };
  // These items carry no stamp, so their contents are not noted. None is marked known, so addAll
  // has nothing to send back and there is no second round.
  auto readAll = [&](const Paths& again) {
    std::vector<keep> more;
    for (const auto& p : again)
      if (auto content = o_.source->Read(folder, p); content && keptContent(*content))
        more.push_back({p, by, std::move(*content), std::nullopt, false, {}});
    addAll(folder, more, "recording a version");
  };
  // Files are read some at a time: a part stays near its bound.
  constexpr size_t readTogether = 64;
  std::vector<size_t> toRead;
  auto readSome = [&] {
    Paths names;
    for (size_t i : toRead) names.push_back(paths[i]);
    auto got = o_.source->ReadAll(folder, names);
    // The source may answer with fewer contents than names; files without an answer are passed
    // over.
    for (size_t k = 0; k < toRead.size() && k < got.size(); ++k) {
      auto& content = got[k];
      if (!content || !keptContent(*content)) continue;
      bytes += content->size();
      // The stamp dates from before the read. If the file changed in between, the noted stamp is
      // the old one, so the next look sees a difference and reads the file again.
      part.push_back({paths[toRead[k]], by, std::move(*content), seen->stamps[toRead[k]], false, {}});
    }
    toRead.clear();
    // Tested after a whole group, so a part can pass the bound: just under 16 MiB plus 64 files of
    // 1 MiB stays below 80 MiB.
    if (bytes >= partBytes) {
      unignored();
      readAll(addAll(folder, part, "recording a version"));
      part.clear();
      bytes = 0;
    }
  };
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& p = paths[i];
    if (seen->known[i]) {
      // Passed on although unchanged, because the newest version may still take this author, or
      // may have been replaced by another recording.
      part.push_back({p, by, {}, seen->stamps[i], true, *seen->known[i]});
      continue;
    }
    toRead.push_back(i);
    if (toRead.size() == readTogether) readSome();
  }
  if (!toRead.empty()) readSome();
  unignored();
  if (!later) {
    readAll(addAll(folder, part, "recording a version"));
    return;
  }
  // The last part is kept while the caller goes on; what is handed on holds no
  // known content, so nothing is read there.
  Event done = *later;
  {
    base::Lock l(wmu_);
    // Raised together with queueing the job, so whoever waits after this call returns also waits
    // for this part.
    ++writing_;
    // The job owns copies of what it uses, because the caller and its event may be gone when the
    // writer gets to it.
    writes_.push_back([this, folder, by, part = std::move(part), done]() mutable {
      // A known content that is no longer its file's newest is read here: no
      // other recording has run since it was looked at.
      std::vector<keep> more;
      for (const auto& p : addAll(folder, part, "recording a version", true))
        if (auto content = o_.source->Read(folder, p); content && keptContent(*content))
          more.push_back({p, by, std::move(*content), std::nullopt, false, {}});
      addAll(folder, more, "recording a version", true);
      done.Set();
    });
  }
  wcv_.notify_all();
}

void Book::Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) {
  RecordAll(folder, {path}, by);
}

void Book::RecordAll(const std::string& folder, const std::vector<std::string>& paths,
                     const proto::HistoryAuthor& by) {
  recordAll(folder, paths, by, nullptr, false);
}

void Book::recordAll(const std::string& folder, const Paths& paths, const proto::HistoryAuthor& by, Event* later,
                     bool readNow) {
  auto kept = keptOnly(paths);
  looked seen = look(folder, kept);
  // A file known unchanged whose newest version needs nothing is passed over,
  // not asked of git.
  {
    base::Lock l(mu_);
    size_t to = 0;
    // Closes the gaps in three parallel lists at once: if the second of a, b and c is idle, c and
    // its stamp and hash move to position 1. The lists must keep the same indexes, since
    // recordPaths reads them side by side.
    for (size_t i = 0; i < kept.size(); ++i) {
      if (seen.known[i] && idleLocked(folder, kept[i], *seen.known[i], by)) continue;
      // Moving a string onto itself could empty it.
      if (to != i) {
        kept[to] = std::move(kept[i]);
        seen.stamps[to] = std::move(seen.stamps[i]);
        seen.known[to] = std::move(seen.known[i]);
      }
      ++to;
    }
    kept.resize(to);
    seen.stamps.resize(to);
    seen.known.resize(to);
  }
  if (kept.empty()) {
    // With nothing to store no job will set the event, and the end of a git run would wait for it
    // forever.
    if (later) later->Set();
    return;
  }
  // A baseline handed on must be read now: its content is not taken as known.
  if (readNow)
    for (size_t i = 0; i < kept.size(); ++i) seen.known[i].reset();
  // What git ignores is asked while the files are read.
  std::set<std::string> ignored;
  std::exception_ptr failed;
  // Declared after the set and the exception it writes to, so it is destroyed first, and its
  // destructor joins the thread while both still exist, also when recordPaths throws.
  std::optional<std::jthread> asking;
  auto ask = [&] {
    try {
      ignored = o_.source->Ignored(folder, kept);
    } catch (...) {
      // An exception leaving the thread would end the program, so it is carried over and thrown
      // again in the caller.
      failed = std::current_exception();
    }
  };
  try {
    asking.emplace(ask);
  } catch (const std::system_error&) {
    ask();  // no thread to spare: asked first
  }
  recordPaths(
      folder, kept,
      [&]() -> const std::set<std::string>& {
        // The join makes the thread's result visible here; later calls find nothing to join and
        // return the same set.
        if (asking && asking->joinable()) asking->join();
        if (failed) std::rethrow_exception(std::exchange(failed, nullptr));
        return ignored;
      },
      by, &seen, later);
}

// Git is asked once, here, and the keeper works from the resulting set. The keeper holds a plain
// pointer to the book and must not outlive it.
Keeper Book::Keeping(const std::string& folder, const std::vector<std::string>& paths) {
  auto kept = keptOnly(paths);
  std::set<std::string> ignored;
  if (!kept.empty()) ignored = o_.source->Ignored(folder, kept);
  std::unordered_set<std::string> allowed;
  for (auto& p : kept)
    if (!ignored.count(p)) allowed.insert(p);
  return [this, folder, allowed = std::move(allowed)](const std::string& path, std::string_view content,
                                                      const proto::HistoryAuthor& by) -> std::string {
    if (!allowed.count(path) || !keptContent(content)) return {};
    auto r = add(folder, path, by, content, false);
    if (!r) {
      failed("recording a version", r.error());
      return {};
    }
    return *r;
  };
}

// After a run that ended at 12:00:00 the folder stays busy until just before 12:00:03, even with
// no run counted.
bool Book::gitBusyLocked(const std::string& folder) const {
  if (auto it = gitNow_.find(folder); it != gitNow_.end() && it->second > 0) return true;
  auto it = gitTill_.find(folder);
  return it != gitTill_.end() && now() < it->second;
}

bool Book::GitBusy(const std::string& folder) {
  waitLoaded();
  base::Lock l(mu_);
  return gitBusyLocked(folder);
}

void Book::Changed(const std::string& folder, const std::vector<std::string>& paths) {
  auto kept = keptOnly(paths);
  if (kept.empty()) return;
  waitLoaded();
  bool busy;
  Paths fresh;
  std::vector<shellRun> runs;
  {
    base::Lock l(mu_);
    nudgeLocked(folder, kept);
    busy = gitBusyLocked(folder);
    // Copied, so the runs can be matched against modification times without the lock.
    if (auto it = shells_.find(folder); it != shells_.end()) runs = it->second;
    // During a git run no committed baseline is needed, as the content on disk is itself recorded
    // as git's.
    if (!busy)
      for (const auto& p : kept)
        if (!fileLocked(folder, p)) fresh.push_back(p);
  }
  auto ignored = o_.source->Ignored(folder, kept);
  std::erase_if(fresh, [&](const std::string& p) { return ignored.count(p) > 0; });
  if (!fresh.empty()) {
    // An error does not discard what came with it: the contents that were read are still used.
    auto [committed, err] = o_.source->Committed(folder, fresh);
    failed("reading the committed versions of what changed", err);
    std::vector<keep> base;
    for (const auto& p : fresh) {
      auto it = committed.find(p);
      if (it == committed.end() || !keptContent(it->second)) continue;
      base.push_back({p, {"git", ""}, std::move(it->second), std::nullopt, false, {}});
    }
    // Must come before the files are recorded, so that the committed content is the older version.
    // If the file still holds the same content, no second version follows.
    addAll(folder, base, "recording a committed version");
  }
  if (busy || runs.empty()) {
    recordPaths(folder, kept, [&]() -> const std::set<std::string>& { return ignored; },
                busy ? proto::HistoryAuthor{"git", ""} : proto::HistoryAuthor{});
    return;
  }
  // A change made while one session's shell command ran is that session's.
  for (const auto& p : kept) {
    if (ignored.count(p)) continue;
    proto::HistoryAuthor by;
    if (auto t = o_.source->ModTime(folder, p))
      if (auto run = shellRunAt(runs, *t)) by = run->by;
    recordPaths(folder, {p}, [&]() -> const std::set<std::string>& { return ignored; }, by);
  }
}

std::function<void()> Book::Git(const std::string& folder, const std::vector<std::string>& paths) {
  // The baselines are read now and stored while git runs; the end waits for them.
  Event stored;
  recordAll(folder, paths, {}, &stored, true);
  waitLoaded();
  {
    base::Lock l(mu_);
    // A count, not a flag: when two runs overlap, the end of the first must not end the second.
    ++gitNow_[folder];
  }
  // Shared by all copies of the returned function, so calling several copies still ends the run
  // once.
  auto once = std::make_shared<std::once_flag>();
  return [this, folder, once, stored] {
    std::call_once(*once, [&] {
      // The baselines have to be stored first, or they could land after the versions git left
      // behind.
      stored.Wait(Ctx::Background());
      gitEnded(folder);
    });
  };
}

// Looks at every file with history in the folder, not just the paths given to Git, since a run may
// change others.
void Book::gitEnded(const std::string& folder) {
  Paths paths;
  {
    base::Lock l(mu_);
    if (auto it = gitNow_.find(folder); it != gitNow_.end() && --it->second <= 0) gitNow_.erase(it);
    gitTill_[folder] = now() + GitQuiet;
    // Holds views into entries_, which cannot change while the lock is held.
    std::unordered_set<std::string_view> seen;
    for (const auto& e : entries_)
      if (e.Dir == folder && seen.insert(e.Path).second) paths.push_back(e.Path);
  }
  // Read now, stored after the run's answer: every later recording, listing,
  // read and restore waits for the store write.
  Event stored;
  recordAll(folder, paths, {"git", ""}, &stored, false);
}

std::vector<Entry> Book::File(const std::string& folder, const std::string& path) {
  waitWritten();
  waitLoaded();
  base::Lock l(mu_);
  std::vector<Entry> out;
  if (auto* idx = fileLocked(folder, path))
    for (auto it = idx->rbegin(); it != idx->rend(); ++it) out.push_back(entries_[*it]);
  return out;
}

std::vector<FolderFile> Book::Folder(const std::string& folder, const std::string& path) {
  std::string under = base::Clean("/" + path);
  while (!under.empty() && under.front() == '/') under.erase(0, 1);
  while (!under.empty() && under.back() == '/') under.pop_back();
  std::vector<FolderFile> rows;
  waitWritten();
  waitLoaded();
  {
    base::Lock l(mu_);
    std::unordered_map<std::string_view, size_t> row;
    // Walks from newest to oldest, so the first entry met for a path is its latest and the rows
    // come out in order of last change. Entries a, b, a give a with count 2, then b with count 1.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->Dir != folder) continue;
      // The slash after the prefix matters: "src" takes in "src/x" but not "src2/x".
      if (!under.empty() && !(it->Path.size() > under.size() && it->Path.compare(0, under.size(), under) == 0 &&
                              it->Path[under.size()] == '/'))
        continue;
      auto [r, fresh] = row.emplace(it->Path, rows.size());
      if (fresh) rows.push_back(FolderFile{*it, 0, false});
      ++rows[r->second].Count;
    }
  }
  // Asks the checkout, so it runs after the lock is released.
  for (auto& r : rows) r.Exists = o_.source->Exists(folder, r.Latest.Path);
  return rows;
}

Result<std::pair<std::string, Entry>> Book::Content(const std::string& folder, const std::string& path,
                                                    const std::string& id) {
  Entry found;
  {
    waitWritten();
    waitLoaded();
    base::Lock l(mu_);
    auto* idx = fileLocked(folder, path);
    auto at = idx ? std::find_if(idx->begin(), idx->end(), [&](size_t i) QM_REQUIRES(mu_) { return entries_[i].ID == id; })
                  : std::vector<size_t>::const_iterator{};
    // The null test comes first because without an index the iterator is a default one and must
    // not be compared.
    if (!idx || at == idx->end()) return Fail(ErrGone());
    found = entries_[*at];
  }
  // Read without mu_, from the copied entry, so a large content does not block the book; a prune
  // may drop the version meanwhile.
  auto bytes = o_.store->Blob(found.Hash);
  if (!bytes) return Fail(bytes.error());
  // A damaged blob would restore other bytes than the version had.
  if (o_.source->Version(*bytes) != found.Hash) return Fail(ErrGone());
  return std::pair{std::move(*bytes), std::move(found)};
}

// Reads the wanted version first, so a missing or damaged one stops the restore before anything is
// recorded or written.
Status Book::Restore(const std::string& folder, const std::string& path, const std::string& id,
                     const std::string& whileID) {
  auto version = Content(folder, path, id);
  if (!version) return Fail(version.error());
  std::string believed;
  if (!whileID.empty()) {
    auto cur = Content(folder, path, whileID);
    if (!cur) return Fail(cur.error());
    believed = cur->second.Hash;
  }
  std::string expected;
  if (o_.source->Exists(folder, path)) {
    auto now = o_.source->Read(folder, path);
    if (!now) return Fail(now.error());
    std::string hash = o_.source->Version(*now);
    if (!whileID.empty() && hash != believed) return Fail(ErrChanged());
    if (!keptContent(*now)) return Fail(ErrNotKeepable());
    // Saves what is about to be overwritten; if this fails, the file is left untouched. A content
    // equal to the newest version adds nothing.
    if (auto r = add(folder, path, {}, *now, false); !r) return Fail(r.error());
    expected = std::move(hash);
  } else if (!whileID.empty()) {
    return Fail(ErrChanged());
  }
  const std::string key = fileKey(folder, path);
  {
    base::Lock l(mu_);
    // Set after the present content was saved and before the write, so the watcher cannot see the
    // new content while it is unmarked.
    restoring_[key] = version->second.Hash;
  }
  // Clears the mark on every way out, including a failed write. It runs after the final add, so
  // the mark lasts until the restored version is recorded.
  base::Defer done([&] {
    base::Lock l(mu_);
    restoring_.erase(key);
  });
  if (auto st = o_.source->Write(folder, path, expected, version->first); !st) return st;
  // The file has already been written, so a failure to record it is reported and the restore still
  // succeeds.
  if (auto r = add(folder, path, {"you", ""}, version->first, true); !r)
    failed("recording the restored version", r.error());
  return {};
}

}  // namespace qm::history
