// Who made what a session's shell commands did: changes seen on disk while a
// command ran (or just after) are the session's, and so are commits whose
// branch move and commit time both lie in the session's runs. Runs live in
// memory only; the commit notes go to "commits.json".
#include <algorithm>

#include "host/history/book.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

namespace {

base::SysTime wholeSecond(base::SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

// Gives the last covering run in list order, or none once two sessions cover t. With one session's
// runs at 1000 to 1010 and 1005 to 1020, 1007 gives the second.
std::optional<shellRun> shellRunAt(const std::vector<shellRun>& runs, base::SysTime t) {
  std::optional<shellRun> found;
  for (const auto& r : runs) {
    if (!r.covers(t)) continue;
    if (found && found->session != r.session) return std::nullopt;
    found = r;
  }
  return found;
}

std::optional<proto::HistoryAuthor> commitWriter(std::vector<shellRun> runs, base::SysTime moved,
                                                 base::SysTime committed) {
  // Git commit times are whole seconds: a commit made at 100.8 in a run started at 100.7 is
  // stamped 100, and would fall before the run without this cut.
  for (auto& r : runs) r.start = wholeSecond(r.start);
  auto byMove = shellRunAt(runs, moved);
  auto byCommit = shellRunAt(runs, committed);
  if (!byMove || !byCommit || byMove->by.Kind != "session" || byMove->session != byCommit->session)
    return std::nullopt;
  return byMove->by;
}

void Book::ShellStarted(const std::string& folder, const std::string& session, const std::string& runId,
                        const proto::HistoryAuthor& by) {
  waitLoaded();
  base::Lock l(mu_);
  base::SysTime at = now();
  nudgeLocked(folder, {});
  auto& runs = shells_[folder];
  // A run outlives its cover by ShellOpenCover, so a change noticed late still finds its author.
  std::erase_if(runs, [&](const shellRun& r) { return r.until() + ShellOpenCover < at; });
  runs.push_back(shellRun{session, runId, by, at, std::nullopt});
  // New runs are appended, so the front holds the oldest.
  if (runs.size() > MaxShellRuns) runs.erase(runs.begin(), runs.end() - MaxShellRuns);
}

void Book::ShellEnded(const std::string& folder, const std::string& session, const std::string& runId) {
  waitLoaded();
  base::Lock l(mu_);
  auto it = shells_.find(folder);
  if (it == shells_.end()) return;
  base::SysTime at = now();
  for (auto& r : it->second) {
    // An empty runId ends all of the session's open runs; a run already ended keeps its first end
    // time.
    if (r.session != session || (!runId.empty() && r.id != runId) || r.end) continue;
    r.end = at;
    if (!runId.empty()) break;
  }
}

void Book::MadeBy(const std::vector<std::string>& commits, const std::string& session) {
  if (commits.empty() || session.empty()) return;
  waitLoaded();
  base::Lock l(mu_);
  base::SysTime at = now();
  for (const auto& c : commits)
    if (!c.empty()) made_[c] = CommitAuthor{session, at};
  if (made_.size() > MaxCommitNotes) {
    // Sorts by note time, then commit, and erases from the old end: 10,001 notes under a limit of
    // 10,000 lose exactly one.
    std::vector<std::pair<base::SysTime, std::string>> byAge;
    byAge.reserve(made_.size());
    for (const auto& [c, n] : made_) byAge.emplace_back(n.At, c);
    std::sort(byAge.begin(), byAge.end());
    for (size_t i = 0; i + MaxCommitNotes < byAge.size(); ++i) made_.erase(byAge[i].second);
  }
  saveCommitsLocked();
}

std::string Book::CommitSession(const std::string& commit) {
  waitLoaded();
  base::Lock l(mu_);
  auto it = made_.find(commit);
  return it == made_.end() ? std::string() : it->second.Session;
}

void Book::pruneCommitsLocked(std::chrono::nanoseconds age) {
  base::SysTime cutoff = now() - age;
  if (std::erase_if(made_, [&](const auto& kv) { return kv.second.At < cutoff; }) > 0) saveCommitsLocked();
}

void Book::saveCommitsLocked() {
  if (!o_.commits || off_) return;
  if (auto st = o_.commits->Save(made_); !st) failed("saving which session made each commit", st.error());
}

// Copies the runs and the mark under mu_, then reads the moves without it, so a slow source
// doesn't block the book. MadeBy takes mu_ itself, so the last loop runs unlocked.
void Book::sweepCommits(const std::string& folder) {
  std::vector<shellRun> runs;
  std::optional<base::SysTime> mark;
  {
    base::Lock l(mu_);
    if (auto it = shells_.find(folder); it != shells_.end()) runs = it->second;
    if (runs.empty()) return;
    if (auto it = reflogSeen_.find(folder); it != reflogSeen_.end()) mark = it->second;
  }
  // A folder's first sweep starts at its earliest run, cut to the second: a start at 0.7 s asks
  // from 0.
  if (!mark) {
    mark = runs.front().start;
    for (const auto& r : runs) mark = std::min(*mark, r.start);
    mark = wholeSecond(*mark);
  }
  auto moves = o_.source->Moves(folder, *mark);
  // On failure the mark stays put, so the next sweep asks for the same moves again.
  if (!moves) return;
  std::map<std::string, std::vector<std::string>> bySession;
  base::SysTime newest = *mark;
  for (const auto& m : *moves) {
    // Grouped by author name, which is what CommitSession later returns. A move without a writer
    // still advances the mark.
    if (auto by = commitWriter(runs, m.Moved, m.Committed)) bySession[by->Name].push_back(m.Commit);
    newest = std::max(newest, m.Moved);
  }
  {
    base::Lock l(mu_);
    reflogSeen_[folder] = newest;
  }
  for (const auto& [name, commits] : bySession) MadeBy(commits, name);
}

}  // namespace qm::history
