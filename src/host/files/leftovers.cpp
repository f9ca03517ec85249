/*
 * Finds and deletes abandoned save files in checkout folders. Folders come in through Ask,
 * directly or from AskKnown's pass over the projects, and are cleaned, checked against earlier
 * requests and queued. Run takes them one at a time and gives each to sweepLeftovers, which walks
 * the tree through a confined root. One mutex guards the queue, the set of folders asked for and
 * the pending count.
 */
#include "host/files/leftovers.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "host/files/access.hpp"
#include "host/files/checkout.hpp"
#include "host/files/confine.hpp"
#include "host/files/projects.hpp"
#include "host/files/state.hpp"
#include "host/files/walk.hpp"
#include "lib/base/closer.hpp"
#include "lib/base/path.hpp"
#include "lib/confine/root.hpp"

namespace qm::files {

namespace {

constexpr size_t SaveDigits = 12;

base::SysTime modified(const struct stat& st) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

bool saveFileName(std::string_view name) {
  if (!name.starts_with(SavePrefix) || name.size() != SavePrefix.size() + SaveDigits) return false;
  for (char c : name.substr(SavePrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

size_t sweepLeftovers(const Ctx& ctx, const std::string& folder, base::SysTime now, uid_t owner) {
  auto root = confine::Root::Open(folder);
  if (!root) return 0;
  const base::SysTime before = now - LeftoverAge;
  // An entry exactly LeftoverAge old passes: with now at 12:00, one modified at 11:50 may go and
  // one modified at 11:51 stays.
  auto old = [&](const struct stat& st) { return st.st_uid == owner && modified(st) <= before; };
  shield sh(folder);
  size_t seen = 0, removed = 0;
  (void)walkTree(
      *root, ".",
      [&](const std::string& rel, const struct stat& st) {
        // Folders and ordinary files count towards the cap too; stopping here keeps the removals
        // already made.
        if (ctx.Done() || ++seen > MaxSweptEntries) return Step::Stop;
        if (rel.empty()) return Step::Go;
        if (S_ISDIR(st.st_mode)) return sh.hides(rel) ? Step::Skip : Step::Go;
        if (S_ISREG(st.st_mode) && saveFileName(base::Base(rel)) && old(st)) {
          // Looked at again at the removal: it may have been renamed over its file meanwhile.
          if (auto r = root->RemoveFileIf(rel, old); r && *r) ++removed;
        }
        return Step::Go;
      },
      {.lenient = true});
  return removed;
}

Leftovers::Leftovers(const base::Clock& clock, uid_t owner) : clock_(clock), owner_(owner) {}

void Leftovers::Ask(const std::string& folder) {
  std::string f = base::Clean(folder);
  base::Lock l(mu_);
  if (asked_.count(f)) return;
  // The test works one way: /a then /a/inner queues one sweep, while /a/inner then /a queues two.
  for (const auto& a : asked_)
    if (InDir(a, f)) return;
  asked_.insert(f);
  queue_.push_back(std::move(f));
  ++pending_;
  cv_.notify_all();
}

void Leftovers::AskKnown(const Ctx& ctx, const Projects& projects) {
  for (const auto& p : projects.List()) {
    if (ctx.Done()) return;
    Ask(p.Root);
    for (const auto& r : ReposUntil(ctx, p.Root)) {
      auto wts = worktreeList(base::Join({p.Root, r.Path}));
      if (!wts) continue;
      for (const auto& w : *wts)
        if (!InDir(p.Root, w)) Ask(w);
    }
    std::error_code ec;
    if (std::string scratch = projects.ScratchDir(p.ID); std::filesystem::is_directory(scratch, ec)) Ask(scratch);
  }
}

void Leftovers::Run(const Ctx& ctx) {
  // Taking the lock before notifying keeps the wake-up from falling between Run's test of ctx and
  // its wait, where it would be lost.
  auto wake = ctx.OnDone([this] {
    base::Lock l(mu_);
    cv_.notify_all();
  });
  for (;;) {
    std::string folder;
    {
      base::UniqueLock l(mu_);
      cv_.wait(l.native(), [&]() QM_REQUIRES(mu_) { return !queue_.empty() || ctx.Done(); });
      // The end of ctx goes before waiting work: folders still queued stay there and stay counted.
      if (ctx.Done()) return;
      folder = std::move(queue_.front());
      queue_.pop_front();
    }
    // The folder has left the queue but counts as pending until its sweep ends, whichever way the
    // loop body is left.
    base::Defer done([this] {
      base::Lock l(mu_);
      --pending_;
    });
    (void)sweepLeftovers(ctx, folder, clock_.Now(), owner_);
  }
}

size_t Leftovers::Pending() const {
  base::Lock l(mu_);
  return pending_;
}

}  // namespace qm::files
