// The dock badge on Linux: the launcher's count, told over the session bus as
// com.canonical.Unity.LauncherEntry.Update for the program's desktop file.
//
// Threads: every method may be called from any thread; updates are serialised.
#pragma once

#include <gio/gio.h>

#include <string>

#include "cmd/quillmere-app/attention/attention.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"

namespace qm::app {

inline constexpr char LauncherApp[] = "application://quillmere-app.desktop";

class dockBadge : public attention::Badge {
 public:
  // bus may be null (no session bus): the badge is then never drawn. Failures
  // go to log as "badge: ..." lines.
  dockBadge(GDBusConnection* bus, Logger& log);
  ~dockBadge() override;
  dockBadge(const dockBadge&) = delete;
  dockBadge& operator=(const dockBadge&) = delete;

  void SetCount(int n) override QM_EXCLUDES(mu_);
  // The application has started: the badge may be drawn from now on.
  void start() QM_EXCLUDES(mu_);
  // Draws the remembered count again (a new window may have cleared it).
  void again() QM_EXCLUDES(mu_);

 private:
  void apply(int n) QM_REQUIRES(mu_);

  GDBusConnection* bus_;
  Logger& log_;
  base::Mutex mu_;
  int n_ QM_GUARDED_BY(mu_) = 0;
  bool live_ QM_GUARDED_BY(mu_) = false;
};

}  // namespace qm::app
