/*
 * Finds newer releases, stages one in the update folder and restarts into it. Check, install and
 * restart claim state_.Phase through begin. A check gives the phase back through end, while an
 * install goes through stage to restartNow, whose task waits, leaves a moment for a Cancel and
 * then calls Options::Restart. Apply puts the staged release in place and takes no phase. State
 * changes are made under mu_, and Changed is called once the lock is released. FetchWindow is a
 * separate path, paced by the file last-try, and Command drives the same Updater from the command
 * line.
 */
#include "host/update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "host/update/update.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"
#include "lib/selfupdate/settings.hpp"
#include "lib/selfupdate/swap.hpp"
#include "lib/store/store.hpp"

namespace qm::update {

namespace {

constexpr std::string_view NoKeyText = "this build holds no release key, so it cannot verify a download";
constexpr std::string_view NotReleaseText = "this build is not from a release, so it does not update itself";
constexpr auto LastCall = std::chrono::milliseconds(300);
constexpr auto FetchAgain = std::chrono::hours(24);
constexpr size_t SmallFile = 64 << 10;

// Reads errno, so call it right after the failing system call, before another call can overwrite
// the value.
Error sysErr(std::string op, const std::string& path) { return base::PathErr(std::move(op), path, errno); }

// Creates and removes a file in folder, the one sure test that a swap can write there.
Error writable(const std::string& folder) {
  std::string probe = base::Join({folder, ".quillmere-update-" + id::New(8)});
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysErr("open", probe);
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return sysErr("remove", probe);
  return {};
}

// Copies under a temporary name in the target's own folder, then renames. A rename within one file
// system is atomic, so target never shows a half-written copy.
Error place(const std::string& staged, const std::string& target) {
  std::string tmp = base::Join({base::Dir(target), ".quillmere-app-" + id::New(8)});
  if (auto e = selfupdate::copyFileMode(staged, tmp, 0755)) return e;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // The error is built before unlink, which may change errno.
    Error e = sysErr("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

}  // namespace

const Error& ErrBusy() {
  static const Error e = base::New("an update or restart is already under way");
  return e;
}

// When Load fails there is nothing to use and nothing to discard. Otherwise staged-from must hold
// exactly current: with v1.2.0 in the file and v1.3.0 running, or with the file missing or
// unreadable, the answer is an empty version and true.
std::pair<std::string, bool> Staged(const std::string& dir, std::string_view current) {
  auto p = selfupdate::Load(dir);
  if (!p) return {"", false};
  auto from = store::ReadCapped(base::Join({dir, "staged-from"}), SmallFile);
  if (!from || !*from || **from != current) return {"", true};
  return {p->version, false};
}

bool Off() {
  const char* v = std::getenv("QUILLMERE_UPDATE");
  return v && base::LowerASCII(v) == "off";
}

bool WindowDue(const std::string& folder, const base::Clock& clock) {
  if (Off()) return false;
  auto bytes = store::ReadCapped(base::Join({folder, "last-try"}), SmallFile);
  if (!bytes) return false;
  if (!*bytes) return true;
  std::string_view text = **bytes;
  // The first line is the time; a failed try adds its error text below it, which this cut leaves
  // out.
  auto when = base::ParseRFC3339(text.substr(0, text.find('\n')));
  if (!when) return true;
  auto now = clock.Now();
  // A try at 10:00 on Monday is due again at 10:00 on Tuesday. A time more than 24 hours ahead
  // also counts as due, or a clock once set wrong could hold the fetch back until that date.
  return *when <= now - FetchAgain || *when > now + FetchAgain;
}

Updater::Updater(Options o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : base::SystemClock()) {
  if (!o_.Changed) o_.Changed = [] {};
  if (o_.api.empty()) o_.api = std::string(selfupdate::Built().api);
  std::tie(life_, stop_) = base::WithCancel(Ctx::Background());
  if (o_.Dir.empty()) return;
  // Updater::Apply does not read staged-from, so a release staged by another version has to be
  // discarded here first.
  auto [staged, discard] = update::Staged(o_.Dir, o_.Current);
  if (discard) selfupdate::Discard(o_.Dir);
  base::Lock l(mu_);
  state_.Staged = staged;
}

Updater::~Updater() { Close(); }

void Updater::Close() {
  // closing_ is set before the stop, so a task that wakes and goes back to idle no longer calls
  // Changed. The join comes last, because the task waits on a context that stop_ ends.
  closing_ = true;
  stop_();
  tasks_.Close();
}

update::State Updater::State() const {
  base::Lock l(mu_);
  return state_;
}

void Updater::changed() {
  if (!closing_) o_.Changed();
}

// change runs with mu_ held and must not take it again. Changed runs after the unlock, so it may
// call State.
void Updater::set(const std::function<void(update::State&)>& change) {
  {
    base::Lock l(mu_);
    change(state_);
  }
  changed();
}

Error Updater::begin(std::string_view phase) {
  {
    // The test and the claim share one lock, so two callers cannot both find the phase idle.
    base::Lock l(mu_);
    if (state_.Phase != PhaseIdle) return ErrBusy();
    state_.Phase = std::string(phase);
    state_.Error.clear();
  }
  changed();
  return {};
}

void Updater::end(const Error& err) {
  set([&](update::State& s) {
    s.Phase = std::string(PhaseIdle);
    if (err) s.Error = err.Text();
  });
}

Error Updater::CheckLatest(const Ctx& ctx) { return checkAs(ctx, false); }

Error Updater::checkAs(const Ctx& ctx, bool all) {
  if (auto e = begin(PhaseChecking)) return e;
  Error e = check(ctx, all);
  end(e);
  return e;
}

Error Updater::check(const Ctx& ctx, bool all) {
  auto site = siteLatest(ctx);
  if (!site && o_.Log) o_.Log->Print("update: the download site: " + site.error().Text() + "; using GitHub instead");
  std::optional<Result<std::vector<selfupdate::Release>>> list;
  if (all || !site) list = releases(ctx, o_.api);
  if (!site && !*list) return list->error();
  {
    base::Lock l(mu_);
    std::vector<selfupdate::Release> next;
    if (site) {
      // If the list was not fetched or failed, the releases known from before are kept. The site's
      // entry replaces the one of the same version: site v2.3.0 with list v2.3.0, v2.2.0 gives two
      // entries, not three.
      next = list && *list ? **list : releases_;
      std::erase_if(next, [&](const selfupdate::Release& r) { return r.Version == site->Version; });
      next.push_back(*site);
      newestFirst(next);
    } else {
      next = **list;
    }
    releases_ = std::move(next);
    state_.CheckedAt = clock_.Now();
    state_.Versions.clear();
    for (size_t i = 0; i < releases_.size() && i < 10; ++i) state_.Versions.push_back(releases_[i].Version);
    state_.Latest = site ? site->Version : releases_.empty() ? std::string() : releases_.front().Version;
    state_.Available = Newer(state_.Latest, o_.Current);
  }
  changed();
  return {};
}

Error Updater::Install(const Ctx& ctx, const std::string& v, bool whenIdle) {
  if (!version(o_.Current).release) return base::New(std::string(NotReleaseText));
  // Tested before begin, so a copy that cannot be replaced costs no download and leaves the phase
  // and the last error untouched.
  auto folder = selfupdate::WritesIn(o_.Exe);
  Error unwritable = folder ? writable(*folder) : folder.error();
  if (unwritable)
    return base::Wrap("this copy cannot be replaced; update it the way it was installed: " + unwritable.Text(), {unwritable});
  if (auto e = begin(PhaseInstalling)) return e;
  if (auto e = stage(ctx, v)) {
    end(e);
    return e;
  }
  // The phase goes straight from installing to waiting or restarting. Passing through idle would
  // let another operation in between.
  restartNow(whenIdle);
  return {};
}

Error Updater::stage(const Ctx& ctx, const std::string& asked) {
  if (selfupdate::TrustedKeys().empty()) return base::New(std::string(NoKeyText));
  // Calls check, not checkAs: Install already holds the phase, so begin would answer ErrBusy. The
  // full list is asked for so that versions other than the latest can be found.
  if (auto e = check(ctx, true)) return e;
  selfupdate::Release listed;
  {
    base::Lock l(mu_);
    std::string want = asked;
    if (want.empty()) {
      want = state_.Latest;
      // Applies only when no version was named. A named one is not compared with the running
      // version here.
      if (!state_.Available) return base::New("there is no release later than this one");
    }
    auto it = std::find_if(releases_.begin(), releases_.end(), [&](const auto& r) { return r.Version == want; });
    if (it == releases_.end()) return base::New("there is no release of that version");
    listed = *it;
  }
  auto fromSite = siteRelease(ctx, listed.Version);
  const selfupdate::Release& rel = fromSite ? *fromSite : listed;
  auto p = selfupdate::Stage(ctx, rel, o_.Dir);
  if (!p) return p.error();
  if (auto e = selfupdate::Fits(*p, o_.Exe)) {
    selfupdate::Discard(o_.Dir);
    return e;
  }
  std::string from = base::Join({o_.Dir, "staged-from"});
  // Written once the release is staged and fits. If this fails the release is discarded, since
  // Staged could not tell which version staged it.
  auto wrote = store::writeAtomic(from, o_.Current);
  Error e = wrote ? Error() : wrote.error();
  if (!e && ::chmod(from.c_str(), 0600) != 0) e = sysErr("chmod", from);
  if (e) {
    selfupdate::Discard(o_.Dir);
    return e;
  }
  set([&](update::State& s) { s.Staged = p->version; });
  return {};
}

void Updater::restartNow(bool whenIdle) {
  // Derived from life_, so the wait ends on Close as well as on Cancel.
  auto made = base::WithCancel(life_);
  base::Ctx ctx = made.first;
  auto cancel = made.second;
  {
    base::Lock l(mu_);
    cancel_ = cancel;
    state_.Phase = std::string(whenIdle ? PhaseWaiting : PhaseRestarting);
  }
  changed();
  auto idle = [this] { set([](update::State& s) { s.Phase = std::string(PhaseIdle); }); };
  tasks_.Go("installing an update when idle", [this, ctx, cancel, whenIdle, idle] {
    // Skipped when whenIdle is false. Otherwise the sessions are counted every tick until none is
    // working; without a Sessions function the count is zero. A Sleep cut short by the context
    // returns the phase to idle and records no error.
    while (whenIdle) {
      SessionCount n = o_.Sessions ? o_.Sessions() : SessionCount{};
      if (n.working == 0) break;
      if (!clock_.Sleep(ctx, o_.tick)) return idle();
    }
    set([](update::State& s) { s.Phase = std::string(PhaseRestarting); });
    if (!clock_.Sleep(ctx, LastCall)) return idle();
    bool cancelled = false;
    {
      // From here a Cancel changes nothing: the restart is under way.
      base::Lock l(mu_);
      cancelled = ctx.Done();
      if (!cancelled) cancel_ = CancelFunc();
    }
    if (cancelled) return idle();
    // The phase stays at restarting after this call, so begin refuses further operations.
    if (o_.Restart) o_.Restart();
    cancel();
  });
}

Error Updater::Restart(bool whenIdle) {
  if (auto e = begin(PhaseRestarting)) return e;
  restartNow(whenIdle);
  return {};
}

void Updater::Cancel() {
  CancelFunc c;
  {
    base::Lock l(mu_);
    c = cancel_;
  }
  c();
}

Error Updater::Apply() {
  if (o_.Dir.empty() || !selfupdate::Load(o_.Dir)) return {};
  return selfupdate::Apply(o_.Dir, o_.Exe);
}

Error Updater::FetchWindow(const Ctx& ctx) {
  if (!version(o_.Current).release || selfupdate::companionName.empty()) return {};
  std::string target = base::Join({base::Dir(o_.Exe), std::string(selfupdate::companionName)});
  struct stat st {};
  // lstat does not follow links, so even a dangling link at target counts as present and is left
  // alone.
  if (::lstat(target.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return sysErr("lstat", target);
  if (!WindowDue(o_.Dir, clock_)) return {};
  std::string now = base::FormatRFC3339UTC(clock_.Now());
  if (auto s = base::MkdirAll(o_.Dir, 0700); !s) return s.error();
  std::string lastTry = base::Join({o_.Dir, "last-try"});
  // The time is stored before the try, so one that is cut off midway still counts and is not
  // repeated for a day.
  if (auto s = store::writeAtomic(lastTry, now); !s) return s.error();
  Error e = fetchWindow(ctx, target);
  if (e) (void)store::writeAtomic(lastTry, now + "\n" + e.Text());
  return e;
}

Error Updater::fetchWindow(const Ctx& ctx, const std::string& target) {
  if (selfupdate::TrustedKeys().empty()) return base::New(std::string(NoKeyText));
  if (auto e = writable(base::Dir(target))) return e;
  selfupdate::Release rel;
  if (auto r = siteRelease(ctx, o_.Current)) {
    rel = *r;
  } else {
    auto list = releases(ctx, o_.api);
    if (!list) return list.error();
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& r) { return r.Version == o_.Current; });
    if (it == list->end()) return base::New("there is no release of this version");
    rel = *it;
  }
  auto p = selfupdate::Stage(ctx, rel, o_.Dir);
  if (!p) return p.error();
  // Discards the staged files on every return below. The destructor runs after place has finished,
  // so the companion file still exists while it is copied.
  struct Forget {
    const std::string& dir;
    ~Forget() { selfupdate::Discard(dir); }
  } forget{o_.Dir};
  if (p->companion.empty()) return base::New("the release has no window for this machine");
  return place(p->companion, target);
}

Error Command(const Ctx& ctx, bool check, const std::string& v, std::ostream& out, Options o) {
  Event reached;
  o.Sessions = [] { return SessionCount{}; };
  // Restart only signals here. This function then calls Apply itself, and no process is restarted.
  o.Restart = [reached]() mutable { reached.Set(); };
  Updater u(o);
  if (!version(o.Current).release) return base::New(std::string(NotReleaseText));
  // A named version without check goes straight to Install. With no version, the check here
  // decides whether there is anything to install, and stage then checks again and takes the
  // latest.
  if (check || v.empty()) {
    if (auto e = u.checkAs(ctx, true)) return e;
    auto s = u.State();
    if (!s.Available) {
      out << "Quillmere " << o.Current << " is up to date.\n";
      return {};
    }
    if (check) {
      out << "Quillmere " << s.Latest << " is available. This is " << o.Current << ".\n";
      return {};
    }
  }
  if (auto e = u.Install(ctx, v, false)) return e;
  if (!reached.Wait(ctx)) {
    u.Cancel();
    return ctx.Err() ? ctx.Err() : base::ErrCanceled();
  }
  std::string staged = u.State().Staged;
  if (auto e = u.Apply()) return e;
  out << "Updated to Quillmere " << staged << ".\n";
  return {};
}

}  // namespace qm::update
