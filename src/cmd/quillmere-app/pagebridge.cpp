/*
 * Moves the page's messages from the caller's thread to a single worker. onMessage drops what it
 * can't accept and queues the rest, run takes one job at a time, and carryOut picks the action by
 * the message's kind. mu_ guards the queue and both flags, while cv_ serves the worker and
 * DrainForTest alike, hence notify_all.
 */
#include "cmd/quillmere-app/pagebridge.hpp"

#include "cmd/quillmere-app/folder.hpp"
#include "lib/proctree/proctree.hpp"

namespace qm::app {

void openURL(const std::string& program, const std::string& address, Logger& log) {
  auto t = proctree::Start(proctree::Cmd(program, {address}));
  if (!t) return log.Printf("open a link: %v", t.error());
  proctree::Reap(std::move(*t));
}

pageBridge::pageBridge(Deps d) : d_(std::move(d)) {
  if (!d_.log) d_.log = &base::Discard();
  // Started last, since the worker uses d_ and relies on a non-null log.
  worker_ = std::thread([this] { run(); });
}

pageBridge::~pageBridge() {
  {
    base::Lock l(mu_);
    // This stops new messages only: run returns once the queue is empty, so jobs already queued
    // are still carried out before the join.
    open_ = false;
  }
  cv_.notify_all();
  worker_.join();
}

void pageBridge::onMessage(Sender s, std::string text, std::optional<std::string> origin) {
  if (!origin || !fromPage(*origin, d_.window->page())) return;
  auto m = readMessage(text);
  if (!m) return;
  {
    base::Lock l(mu_);
    if (!open_) return;
    jobs_.push_back(Job{s, std::move(*m)});
  }
  cv_.notify_all();
}

void pageBridge::DrainForTest() {
  base::UniqueLock l(mu_);
  // An empty queue is not enough, because run removes a job before carrying it out; busy_ covers
  // that gap.
  cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return jobs_.empty() && !busy_; });
}

void pageBridge::run() {
  for (;;) {
    Job j;
    {
      base::UniqueLock l(mu_);
      cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return !jobs_.empty() || !open_; });
      if (jobs_.empty()) return;
      j = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    // Runs without the lock, so onMessage can queue more meanwhile.
    carryOut(j);
    {
      base::Lock l(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

void pageBridge::carryOut(const Job& j) {
  const auto& m = j.m;
  if (m.kind == MsgMenu) {
    if (d_.menu) d_.menu(m.menu);
  } else if (m.kind == MsgOpen) {
    openURL(d_.opener, m.url, *d_.log);
  } else if (m.kind == MsgReady) {
    d_.window->Ready(j.s);
  } else if (m.kind == MsgNotify) {
    if (d_.desk) d_.desk->SetPrefs(m.prefs);
    if (auto s = d_.prefs.save(m.prefs); !s) d_.log->Printf("notification settings: %v", s.error());
  } else if (m.kind == MsgNotifyTest) {
    if (d_.notifier && d_.notifying && d_.notifying())
      d_.notifier->Notify({"", "Quillmere", "Something needs you"});
  } else if (m.kind == MsgChooseFolder) {
    chooseFolderFor(*d_.window, j.s);
  }
}

}  // namespace qm::app
