/*
 * Starts this program again as a detached "fetch-app" process and, in that process, runs the
 * updater's window fetch under a time limit; both sides derive the same folder from the data
 * folder.
 */
#include "host/launcher/window.hpp"

#include <chrono>

#include "host/launcher/launcher.hpp"
#include "host/update/update.hpp"
#include "host/update/updater.hpp"
#include "lib/base/version.hpp"
#include "lib/desk/desk.hpp"
#include "lib/selfupdate/swap.hpp"
#include "lib/state/state.hpp"

namespace qm::launcher {

namespace {
constexpr auto FetchLimit = std::chrono::minutes(15);
}  // namespace

std::string windowFolder(const std::string& dataDir) { return dataDir + "/app-window"; }

void startFetchingApp(const std::string& dataDir, const std::string& self) {
  if (!update::version(base::Version()).release) return;
  if (!update::WindowDue(windowFolder(dataDir))) return;
  (void)desk::Start(self, {"fetch-app"});
}

int fetchApp(const Ctx& ctx) {
  auto dir = state::Dir();
  if (!dir) return 1;
  auto self = selfPath();
  if (!self) return 1;
  update::Options o;
  o.Dir = windowFolder(*dir);
  o.Current = std::string(base::Version());
  // The updater is given the resolved path as its own program; when resolving fails the path as
  // found stands in, so the fetch still goes ahead.
  auto program = selfupdate::resolve(*self);
  o.Exe = program ? *program : *self;
  auto [bounded, cancel] = base::WithTimeout(ctx, FetchLimit);
  Error e = update::Updater(o).FetchWindow(bounded);
  cancel();
  return e ? 1 : 0;
}

}  // namespace qm::launcher
