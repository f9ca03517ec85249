/*
 * Shows a notice when the window closes and saves a flag that stops it from being shown again.
 */
#include "cmd/quillmere-app/closed.hpp"

#include <memory>

namespace qm::app {

void stillRunning::closed(bool told) {
  // Held from the check to the save, so that two closings at once cannot both find the flag unset
  // and show the notice twice.
  base::Lock l(once_);
  if (told || !notifying_() || told_.load()) return;
  notifier_.Notify({"", "Quillmere is still running",
                    "It stays in " + where_ + " to tell you when a session needs you. Quit it from there."});
  if (auto s = told_.save(true); !s) log_.Printf("still running: %v", s.error());
}

std::unique_ptr<stillRunning> newStillRunning(const std::string& dir, std::string where,
                                              attention::Notifier& notifier, std::function<bool()> notifying,
                                              Logger& log) {
  return std::make_unique<stillRunning>(keptFile<bool>{keptPath(dir, ToldFile), false}, std::move(where), notifier,
                                        std::move(notifying), log);
}

}  // namespace qm::app
