/*
 * Starts test commands, turns their output into a tree of tests line by line, and keeps the latest
 * run of each project. Start and StartOne check a request and build a launch; start ends the
 * project's previous run, spawns the process and leaves it to a background task, where follow
 * reads, waits, collects coverage and settles the run. The lock starting_ serialises starts,
 * Forget and Close and is taken before the others. mu_ guards the map of runs and the history, and
 * each run's own mu guards its tree, summary and coverage.
 */
#include "host/testrun/runner.hpp"

#include <filesystem>
#include <set>

#include "host/api/errors.hpp"
#include "lib/gocmd/gocmd.hpp"
#include "lib/guard/guard.hpp"
#include "lib/id/id.hpp"

namespace qm::testrun {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MsgGone = "that test run is gone";
constexpr std::string_view MsgPick = "pick a package and a test of this run";
constexpr std::string_view Phrase = "following a test run";

Error gone() { return api::Errorf(api::CodeNotFound, MsgGone); }

// Sets the event on every way out, so no one waiting in end waits for ever.
struct SetOnExit {
  base::Event& e;
  ~SetOnExit() { e.Set(); }
};

}  // namespace

bool nameOK(const std::vector<std::string>& parts) {
  if (parts.empty() || parts.size() > MaxNameParts) return false;
  for (const auto& p : parts)
    if (p.empty() || p.size() > MaxNamePart) return false;
  return true;
}

// May be called twice for one run, by follow and again after a fault: removing a folder that is
// already gone is no error, and other errors are dropped.
void removeCoverDir(const std::optional<CoveragePlan>& c) {
  if (!c || c->dir.empty()) return;
  std::error_code ec;
  fs::remove_all(c->dir, ec);
}

namespace {
// For Start's early failures, when no launch carries the coverage folder yet.
void removeFolder(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
}  // namespace

std::unique_ptr<Runner> Runner::New(Deps d) { return std::make_unique<Runner>(std::move(d)); }

// clock_ is set from d_, so d_ must stay declared before it. A missing clock or log gets a
// default, so later code need not check for null.
Runner::Runner(Deps d) : d_(std::move(d)), clock_(d_.clock ? d_.clock : &base::SystemClock()) {
  if (!d_.log) d_.log = &base::Discard();
}

Runner::~Runner() { Close(); }

base::Status Runner::CheckProject(const std::string& project) const {
  if (auto r = d_.resolve(proto::CheckoutParams{project, "", ""}); !r) return Fail(r.error());
  return {};
}

// The result runs parallel to picks: names[i] belongs to picks[i]. A pick with name parts is
// checked and copied; one without is looked up in the latest run. If its package is there but its
// test is not, names[i] stays empty.
Result<std::vector<std::vector<std::string>>> Runner::picksOfLatest(const std::string& project,
                                                                    const std::vector<TestPick>& picks) {
  std::vector<std::vector<std::string>> names(picks.size());
  if (picks.empty()) return names;
  bool unnamed = false;
  for (size_t i = 0; i < picks.size(); ++i) {
    if (picks[i].Name.empty()) {
      unnamed = true;
      continue;
    }
    if (!nameOK(picks[i].Name))
      return Fail(api::Errorf(api::CodeInvalid, "a test's name is 1 to %d parts, none of them empty", int(MaxNameParts)));
    names[i] = picks[i].Name;
  }
  if (!unnamed) return names;
  auto r = current(project);
  if (!r) return Fail(api::Errorf(api::CodeInvalid, MsgPick));
  base::Lock l(r->mu);
  std::set<std::string, std::less<>> packages;
  for (const auto& n : r->tree.listed()) packages.insert(n.Package);
  for (size_t i = 0; i < picks.size(); ++i) {
    const TestPick& p = picks[i];
    if (!p.Name.empty()) continue;
    if (!packages.contains(p.Package)) return Fail(api::Errorf(api::CodeInvalid, MsgPick));
    if (Node* n = r->tree.lookup(p.Package, p.Test)) names[i] = n->parts;
  }
  return names;
}

Result<std::string> Runner::Start(const Ctx& ctx, const TestStartParams& p) {
  if (!d_.runs) return Fail(api::Errorf(api::CodeUnavailable, "run configurations are not in this version"));
  auto cfg = d_.runs->Get(p.ProjectID, p.ID);
  if (!cfg) return Fail(cfg.error());
  // Only the command the user saw may run; if the configuration was edited in between, the client
  // has to show it again.
  if (cfg->Command != p.Command)
    return Fail(api::Errorf(api::CodeConflict, "%s has changed since it was shown; check the command and run it again",
                            cfg->Name));
  // Has to happen before start, which replaces the very run these names are looked up in.
  auto names = picksOfLatest(p.ProjectID, p.Only);
  if (!names) return Fail(names.error());
  auto dir = d_.resolve(p.Target());
  if (!dir) return Fail(dir.error());
  auto runDir = d_.folder(*dir, cfg->Folder);
  if (!runDir) return Fail(runDir.error());
  // Until start takes the launch, this function owns the folder, so each failure after its
  // creation must remove it.
  std::string coverDir;
  if (p.Coverage) {
    auto made = newCoverDir();
    if (!made)
      return Fail(api::Errorf(api::CodeUnavailable, "could not make a folder for the coverage report: %s",
                              made.error()));
    coverDir = *made;
  }
  auto l = launchOf(cfg->Command, *dir, *runDir, p.Only, *names, coverDir);
  if (!l) {
    removeFolder(coverDir);
    return Fail(l.error());
  }
  auto env = d_.runs->Environ(*dir, *cfg);
  if (!env) {
    removeFolder(coverDir);
    return Fail(env.error());
  }
  l->env = std::move(*env);
  std::string title = cfg->Name;
  if (p.Only.size() == 1 && !p.Only[0].Test.empty()) title = p.Only[0].Test;
  else if (!p.Only.empty()) title += ": failed tests";
  auto id = start({.project = p.ProjectID, .checkout = p.Checkout, .title = title, .config = cfg->ID, .oneDir = "",
                   .folder = cfg->Folder, .dir = *dir, .runDir = *runDir},
                  std::move(*l));
  if (!id) return id;
  if (d_.record) d_.record(ctx, p.Coverage ? "tests start with coverage" : "tests start", title + ": " + cfg->Command);
  return id;
}

Result<std::string> Runner::StartOne(const Ctx& ctx, const TestStartOneParams& p) {
  // Only the part before the first slash must be a test function: for "TestParse/empty_input" the
  // slash is at 9, which leaves "TestParse". Without a slash the whole name is checked.
  if (p.Test.size() > MaxGoTestName || !gocmd::TestFunc(std::string_view(p.Test).substr(0, p.Test.find('/'))))
    return Fail(api::Errorf(api::CodeInvalid, "name a test function, such as TestParse"));
  auto dir = d_.resolve(p.Target());
  if (!dir) return Fail(dir.error());
  auto runDir = d_.folder(*dir, p.Dir);
  if (!runDir) return Fail(runDir.error());
  auto id = start({.project = p.ProjectID, .checkout = p.Checkout, .title = p.Test, .config = "", .oneDir = p.Dir,
                   .folder = p.Dir, .dir = *dir, .runDir = *runDir},
                  goLaunch({"test", "-json", ".", "-run", runPattern({p.Test})}));
  if (!id) return id;
  if (d_.record) d_.record(ctx, "tests start", p.Test + " in " + p.Dir);
  return id;
}

Result<std::string> Runner::start(const Started& s, Launch l) {
  // Held while the old run is ended and the new one stored, so two starts at once cannot leave two
  // processes for one project. The old run ends even if the new program then fails to start.
  base::Lock starting(starting_);
  stopProject(s.project);
  auto proc = d_.programs->Start(s.runDir, l.program, l.args, l.env);
  if (!proc) {
    removeCoverDir(l.cover);
    return Fail(api::Errorf(api::CodeUnavailable, "could not run %s: %s", l.program, proc.error()));
  }
  auto r = std::make_shared<Run>(l.sep);
  r->dir = s.dir;
  r->config = s.config;
  r->oneDir = s.oneDir;
  r->folder = s.folder;
  r->proc = std::move(*proc);
  r->started = now();
  r->reader = std::move(l.reader);
  r->cover = std::move(l.cover);
  r->modules = modules(s.dir, s.runDir);
  std::string id = id::New(8);
  {
    base::Lock rl(r->mu);
    r->summary.ProjectID = s.project;
    r->summary.Run = id;
    r->summary.State = "running";
    r->summary.Title = s.title;
    r->summary.Checkout = s.checkout;
    r->summary.Kind = l.kind;
  }
  {
    base::Lock ml(mu_);
    runs_[s.project] = r;
  }
  tell(*r, true);
  // The task holds its own share of the run, which therefore lives on when a later start replaces
  // it in the map.
  if (!tasks_.Go(std::string(Phrase), [this, r] { follow(r); })) {
    // Closing: the run is ended here rather than left running unfollowed.
    r->proc->Stop();
    follow(r);
  }
  return id;
}

void Runner::follow(const std::shared_ptr<Run>& r) {
  // Declared outside the try so that it fires last: whoever waits in end wakes only after the run
  // has been settled.
  SetOnExit doneOnExit{r->done};
  try {
    readLines(*r);
    int code = r->proc->Wait();
    std::optional<testrun::Coverage> cov;
    if (r->cover) {
      // A launch without a read function stores an empty result, so a settled coverage run has a
      // value either way. The report is read before its folder is removed.
      cov = r->cover->read ? r->cover->read(r->cover->report, CoverRun{r->dir, r->modules}) : testrun::Coverage{};
      removeCoverDir(r->cover);
    }
    settle(*r, code, std::move(cov));
  } catch (...) {
    guard::Recover(Phrase);
    try {
      settleAfterFault(*r);
    } catch (...) {
      guard::Recover(Phrase);
    }
  }
}

void Runner::readLines(Run& r) {
  std::string line;
  bool tooLong = false;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = r.proc->Read(buf.data(), buf.size());
    // A read error counts as the end of the output, like zero bytes.
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // A line may arrive over several chunks and is gathered in line. MaxLine bytes of text plus
      // a carriage return still fit; one byte more drops the text, and the rest is skipped up to
      // the newline, where a single note takes its place.
      if (!tooLong && line.size() + piece.size() > MaxLine + 1) {  // room for a final carriage return
        tooLong = true;
        line.clear();
      }
      if (!tooLong) line.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (tooLong) feed(r, LongLineNote);
      else feed(r, line);
      line.clear();
      tooLong = false;
    }
  }
  // The last line may end without a newline.
  if (tooLong) feed(r, LongLineNote);
  else if (!line.empty()) feed(r, line);
}

void Runner::feed(Run& r, std::string_view line) {
  while (line.ends_with('\r') || line.ends_with('\n')) line.remove_suffix(1);
  // Checked again because readLines lets MaxLine + 1 bytes through, and the extra one need not
  // have been a carriage return.
  if (line.size() > MaxLine) line = LongLineNote;
  {
    base::Lock l(r.mu);
    r.reader->feed(r.tree, line);
  }
  // After the lock is released, because tell takes it itself.
  tell(r, false);
}

void Runner::settle(Run& r, int code, std::optional<testrun::Coverage> cov) {
  TestHistoryEntry e;
  std::string project;
  {
    // Coverage, tree, state and exit code change under one lock, so no reader sees a finished run
    // with parts still to come.
    base::Lock l(r.mu);
    if (cov) r.coverage = std::move(cov);
    r.reader->end(r.tree);
    r.tree.end();
    r.summary.State = r.stopped ? "stopped" : "done";
    r.summary.ExitCode = code;
    project = r.summary.ProjectID;
    e = entryOf(r.summary, r.config, r.started, r.tree, now());
  }
  // Before tell, so a client that reacts to the final event already finds the run in the history.
  remember(project, std::move(e));
  tell(r, true);
}

// A fault while following must not leave the run "running" for ever: the
// process tree is ended and waited for and the run settled as stopped.
void Runner::settleAfterFault(Run& r) {
  r.proc->Stop();
  (void)r.proc->Wait();
  removeCoverDir(r.cover);
  TestHistoryEntry e;
  std::string project;
  {
    base::Lock l(r.mu);
    // The fault may have come after settle had set the state, for instance in the changed
    // callback; the run is then left as it is and gets no second history entry.
    if (r.summary.State != "running") return;
    r.tree.end();
    if (r.cover && !r.coverage) {
      r.coverage.emplace();
      r.coverage->Unread = "the test run ended before its coverage was read";
    }
    r.summary.State = "stopped";
    r.summary.ExitCode = -1;
    project = r.summary.ProjectID;
    e = entryOf(r.summary, r.config, r.started, r.tree, now());
  }
  remember(project, std::move(e));
  tell(r, true);
}

// Unforced updates are sent at most once per every_; a skipped one is not queued, as a later one
// carries the newer counts. Start and end force theirs. The callback runs without the lock, so it
// may read the run.
void Runner::tell(Run& r, bool forced) {
  TestSummary copy;
  {
    base::Lock l(r.mu);
    auto t = clock_->Steady();
    if (!forced && r.lastSent && t - *r.lastSent < every_) return;
    r.lastSent = t;
    copy = r.summary;
    copy.Counts = r.tree.counts();
  }
  if (d_.changed) d_.changed(copy);
}

void Runner::end(Run& r) {
  {
    base::Lock l(r.mu);
    // Set before the process is stopped, so that settle sees it and writes "stopped" rather than
    // "done".
    r.stopped = true;
  }
  r.proc->Stop();
  // The caller must not hold the run's mu, which follow needs to settle. For a run that has
  // already ended this returns at once.
  r.done.Wait(Ctx::Background());
}

void Runner::stopProject(const std::string& project) {
  if (auto r = current(project)) end(*r);
}

std::shared_ptr<Run> Runner::current(const std::string& project) const {
  base::Lock l(mu_);
  auto it = runs_.find(project);
  return it == runs_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Run>> Runner::run(const std::string& project, const std::string& id) const {
  auto r = current(project);
  if (!r) return Fail(gone());
  base::Lock l(r->mu);
  // Only the latest run is kept, so the id of an earlier one is answered as gone.
  if (r->summary.Run != id) return Fail(gone());
  return r;
}

base::Status Runner::Stop(const std::string& project, const std::string& id) {
  auto r = run(project, id);
  if (!r) return Fail(r.error());
  end(**r);
  return {};
}

TestTree Runner::Status(const std::string& project) {
  TestTree t;
  auto r = current(project);
  if (!r) {
    t.Summary.ProjectID = project;
    return t;
  }
  base::Lock l(r->mu);
  t.Summary = r->summary;
  t.Summary.Counts = r->tree.counts();
  t.Config = r->config;
  t.Dir = r->oneDir;
  t.Folder = r->folder;
  t.Nodes = r->tree.listed();
  t.Cut = r->tree.full();
  t.Coverage = r->cover.has_value();
  // Only package nodes, those without a test name, get a folder; a package that folderOf cannot
  // place is left out.
  for (const auto& n : t.Nodes) {
    if (!n.Test.empty()) continue;
    if (auto [folder, ok] = folderOf(r->modules, n.Package); ok) t.Dirs[n.Package] = folder;
  }
  return t;
}

Result<TestOutput> Runner::Output(const std::string& project, const std::string& id, int64_t node) {
  auto r = run(project, id);
  if (!r) return Fail(r.error());
  base::Lock l((*r)->mu);
  const Tail* tail = (*r)->tree.outputOf(node);
  if (!tail) return Fail(api::Errorf(api::CodeNotFound, "that test is not in the run"));
  return TestOutput{std::string(tail->text()), tail->cut};
}

Result<testrun::Coverage> Runner::Coverage(const std::string& project, const std::string& id) {
  auto r = run(project, id);
  if (!r) return Fail(r.error());
  base::Lock l((*r)->mu);
  if (!(*r)->cover) return Fail(api::Errorf(api::CodeNotFound, "that run did not measure coverage"));
  if (!(*r)->coverage) return Fail(api::Errorf(api::CodeUnavailable, "the coverage is ready once the run ends"));
  return *(*r)->coverage;
}

// keep is called with mu_ held, so it must not call back into methods that take that lock.
void Runner::Forget(const std::function<bool(const std::string&)>& keep) {
  base::Lock starting(starting_);
  std::vector<std::pair<std::string, std::shared_ptr<Run>>> gone;
  {
    base::Lock l(mu_);
    for (const auto& [project, r] : runs_)
      if (!keep(project)) gone.emplace_back(project, r);
  }
  // Ended without mu_, since the wait can be long and other requests need that lock to find their
  // runs.
  for (const auto& [project, r] : gone) end(*r);
  base::Lock l(mu_);
  for (const auto& [project, r] : gone)
    if (auto it = runs_.find(project); it != runs_.end() && it->second == r) runs_.erase(it);
  // Comes after the runs have ended, because a run that settles while being stopped still adds a
  // history entry.
  std::erase_if(history_, [&keep](const auto& kv) { return !keep(kv.first); });
}

void Runner::Close() {
  {
    base::Lock starting(starting_);
    std::vector<std::shared_ptr<Run>> all;
    {
      base::Lock l(mu_);
      for (const auto& [project, r] : runs_) all.push_back(r);
    }
    // The runs end first, so the tasks following them can finish before tasks_ is closed.
    for (const auto& r : all) end(*r);
  }
  tasks_.Close();
}

}  // namespace qm::testrun
