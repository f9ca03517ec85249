#include "host/launcher/window.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "host/launcher/launcher.hpp"
#include "host/update/update.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/base/version.hpp"
#include "lib/desk/desk.hpp"
#include "lib/state/state.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

namespace qm::launcher {

namespace {

constexpr auto Day = std::chrono::hours(24);

// The error a fetch gives until downloads are part of this build.
Error unavailable() { return base::New("fetching the window program is not in this version"); }

}  // namespace

std::string windowFolder(const std::string& dataDir) { return dataDir + "/app-window"; }

bool windowDue(const std::string& folder, const base::Clock& clock) {
  if (const char* u = std::getenv("QUILLMERE_UPDATE"); u && base::EqualFoldASCII(u, "off")) return false;
  auto bytes = statefile::ReadFile(folder + "/last-try", 64 * 1024);
  if (!bytes) return false;
  if (!*bytes) return true;
  std::string_view text = **bytes;
  std::string_view first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  auto when = base::ParseRFC3339(first);
  if (!when) return true;
  auto now = clock.Now();
  return now - *when >= Day || *when - now > Day;
}

void startFetchingApp(const std::string& dataDir, const std::string& self) {
  if (!update::version(base::Version()).release) return;
  if (!windowDue(windowFolder(dataDir))) return;
  (void)desk::Start(self, {"fetch-app"});
}

int fetchApp(const Ctx&) {
  auto dir = state::Dir();
  if (!dir) return 1;
  auto self = selfPath();
  if (!self) return 1;
  std::string program = *self;
  if (char* r = ::realpath(program.c_str(), nullptr)) {
    program = r;
    std::free(r);
  }
  if (!update::version(base::Version()).release) return 0;
  std::string beside = program.substr(0, program.rfind('/') + 1) + std::string(AppName);
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) return 0;
  if (errno != ENOENT && errno != ENOTDIR) return 1;
  std::string folder = windowFolder(*dir);
  if (!windowDue(folder)) return 0;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 1;
  (void)::chmod(folder.c_str(), 0700);
  std::string stamp = base::FormatRFC3339UTC(base::SystemClock().Now());
  if (!store::writeAtomic(folder + "/last-try", stamp)) return 1;
  (void)store::writeAtomic(folder + "/last-try", stamp + "\n" + unavailable().Text());
  return 1;
}

}  // namespace qm::launcher
