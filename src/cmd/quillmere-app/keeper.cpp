/*
 * Each round passes one probe result to the back-off, which may call for a start, and then to the
 * silence tracking, which may offer to end a hung host. A start that works counts as answering for
 * the rest of its round. A restart acts on the offer a round left behind, under the same mutex as
 * the rounds. The told and offered state outlasts a round and keeps a notice from being repeated
 * every two seconds.
 */
#include "cmd/quillmere-app/keeper.hpp"

#include <sys/stat.h>

#include "cmd/quillmere-app/desk/client.hpp"
#include "lib/base/path.hpp"
#include "lib/desk/desk.hpp"

namespace qm::app {

namespace {

constexpr char NotStarted[] = "Quillmere stopped and could not be started again";
constexpr char NotAnswering[] = "Quillmere is not answering";

// An error's text as the body of a notification: a sentence.
std::string sentence(const Error& e) { return e.Text() + "."; }

// A notification about no session.
attention::Notice notice(std::string title, std::string body) { return {"", std::move(title), std::move(body)}; }

}  // namespace

bool Quit(const std::string& dir) {
  struct stat st;
  // lstat does not follow links, so even a dangling link named "quit" counts. Any failure reads as
  // no marker.
  return ::lstat(base::Join({dir, "quit"}).c_str(), &st) == 0;
}

std::string inWords(base::Duration d) {
  using namespace std::chrono;
  // Halves away from zero, as the durations are rounded everywhere else.
  auto round = [](base::Duration v, base::Duration unit) {
    return int64_t((v + unit / 2) / unit);
  };
  // The unit is chosen before rounding: 59.6 s stays in seconds and gives "60 seconds", while 90 s
  // gives (90 + 30) / 60 = "2 minutes".
  if (d < minutes(1)) {
    int64_t s = round(d, seconds(1));
    return s == 1 ? "1 second" : base::Sprintf("%d seconds", s);
  }
  int64_t m = round(d, minutes(1));
  return m == 1 ? "a minute" : base::Sprintf("%d minutes", m);
}

std::string sessionsText(const Hung& h) {
  if (h.Live == 0) return "No session is running.";
  if (h.Live == 1) return "1 session will stop and resume.";
  return base::Sprintf("%d sessions will stop and resume.", h.Live);
}

bool Keeper::Restart(base::SteadyTime now, bool answering) {
  if (answering) {
    downSince_.reset();
    if (!upSince_) upSince_ = now;
    // A shorter spell of answering keeps the wait, so a host that keeps dying soon after its start
    // is still started ever more rarely.
    if (now - *upSince_ >= Steady) wait_ = base::Duration::zero();
    return false;
  }
  upSince_.reset();
  if (!downSince_) downSince_ = now;
  if (now - *downSince_ < Down) return false;
  if (tried_ && now - *tried_ < wait_) return false;
  // Checked before wait_ and tried_ change, so once the marker is gone a long silence leads to a
  // start at once.
  if (Quit()) return false;
  // With the default fields the waits run 15, 30, 60, 120, 240, 300 s, then stay at 300. The inner
  // max keeps the cap from falling below the first wait.
  wait_ = wait_ == base::Duration::zero() ? Every : std::min(2 * wait_, std::max(Most, Every));
  tried_ = now;
  return true;
}

Result<std::string> openHost(const std::string& dir, base::Duration limit, const std::string& program) {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), limit);
  auto page = desk::Open(ctx, dir, [&] { return desk::Start(program, {"serve"}); });
  cancel();
  return page;
}

hostKeeper::hostKeeper(Options o) : o_(std::move(o)), keep_(o_.dir) {
  const std::string dir = o_.dir;
  if (!o_.probe)
    o_.probe = [dir] {
      auto p = desk::Probe(dir);
      return Probed{p.page, p.outcome == desk::Outcome::Answering};
    };
  if (!o_.start) {
    std::string program = o_.hostProgram;
    if (program.empty()) {
      auto self = desk::Executable();
      program = desk::HostProgram(self ? *self : std::string());
    }
    o_.start = [dir, program] { return openHost(dir, StartLimit, program); };
  }
  if (!o_.hung) o_.hung = [dir] { return HungHost(dir); };
  if (!o_.end) o_.end = [dir](const Hung& h) { return EndHost(dir, h); };
}

bool hostKeeper::step(base::SteadyTime now) {
  base::Lock l(mu_);
  Probed p = o_.probe();
  if (keep_.Restart(now, p.answering)) {
    if (auto page = o_.start()) {
      p = {*page, true};
    } else if (!told_) {
      told_ = true;
      // Restart has already set the next wait, so a first failure names 15 seconds.
      o_.notify(notice(NotStarted, page.error().Text() + ". Quillmere tries again in " + inWords(keep_.Waiting()) + "."));
    }
  }
  followSilence(now, p.answering);
  if (p.answering) {
    told_ = false;
    show(p.page);
    return false;
  }
  // Reached only while the host is silent: one that answers keeps the program running even with
  // the marker present.
  if (keep_.Quit() && !o_.window->IsOpen()) {
    o_.quitApp();
    return true;
  }
  return false;
}

void hostKeeper::followSilence(base::SteadyTime now, bool answering) {
  if (answering) {
    silentSince_.reset();
    if (offered_) {
      offered_.reset();
      o_.offer(false);
    }
    return;
  }
  if (!silentSince_) silentSince_ = now;
  if (offered_ || now - *silentSince_ < SilentFor) return;
  auto h = o_.hung();
  // Without an offer the search is repeated on the next silent round.
  if (!h) return;
  offered_ = h;
  o_.offer(true);
  o_.notify(notice(NotAnswering, "It has not answered for " + inWords(SilentFor) +
                                    ". To end it and start it again, choose Restart Quillmere… in the tray. " +
                                    sessionsText(*h)));
}

void hostKeeper::restart() {
  std::optional<Hung> taken;
  {
    base::Lock l(mu_);
    // A copy, because rounds go on during the question and may withdraw or replace the offer.
    taken = offered_;
  }
  if (!taken) return;
  const std::string question = "Quillmere has not answered for " + inWords(SilentFor) +
                               ". Restarting ends it and starts it again. " + sessionsText(*taken);
  if (!o_.confirm(question)) return;

  base::Lock l(mu_);
  // The yes was given for the host named in the question, so a changed offer ends nothing.
  if (offered_ != taken) return;
  if (Status st = o_.end(*taken); !st) {
    o_.notify(notice(NotAnswering, sentence(st.error())));
    // offered_ is kept, so the user can choose the restart again.
    return;
  }
  offered_.reset();
  o_.offer(false);
  // This start bypasses keep_: the back-off neither delays it nor grows from it.
  auto page = o_.start();
  if (!page) {
    o_.notify(notice(NotStarted, sentence(page.error())));
    return;
  }
  silentSince_.reset();
  told_ = false;
  show(*page);
}

base::Duration hostKeeper::waiting() {
  base::Lock l(mu_);
  return keep_.Waiting();
}

void hostKeeper::show(const std::string& page) { o_.window->SetURL(desk::AppURL(page)); }

}  // namespace qm::app
