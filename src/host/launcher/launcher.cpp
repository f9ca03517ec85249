/*
 * Runs the launcher's two paths through one record of replaceable functions. The foreground path
 * opens the window program if it is found and may be shown; otherwise it gets the page address
 * from the host, starting one if needed, and passes it to the browser opener. The background path
 * ends once the host has an address. Failures travel up as results, and these two paths turn them
 * into a message and an exit code.
 */
#include "host/launcher/launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "host/launcher/page.hpp"
#include "host/launcher/window.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/cli/cli.hpp"
#include "lib/desk/desk.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/state/state.hpp"

namespace qm::launcher {

namespace {

constexpr std::string_view NoDisplay =
    "quillmere: there is no display here, so no window or browser can be opened.\n"
    "Run quillmere serve to start Quillmere in this shell; it prints the address to open.\n"
    "To use it from another device, see quillmere remote.\n";

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// stat follows links, so a link to a regular file counts; a failed stat reads as no file.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "quillmere" gives ".", "/quillmere" gives "/", "/opt/q/quillmere" gives "/opt/q". Without the
// root case the result would be empty, which realpath rejects.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

// The page address without its fragment, which holds the token.
std::string withoutToken(const std::string& address) { return address.substr(0, address.find('#')); }

}  // namespace

Result<std::string> launcher::host(const Ctx& ctx, const std::string& dir, const std::string& self) const {
  // One deadline is handed to desk::Open for both finding the host and starting it.
  auto [limited, cancel] = base::WithTimeout(ctx, timeout);
  auto page = desk::Open(limited, dir, [&]() -> Status { return startHost(self); });
  cancel();
  return page;
}

// A failed PATH lookup becomes nullopt, not an error, so launch can go on to the browser.
std::optional<std::string> launcher::findApp(const std::string& self) const {
  if (auto app = installedApp(self, {})) return app;
  auto found = lookPath(std::string(AppName));
  if (found) return *found;
  return std::nullopt;
}

int launcher::launch(const Ctx& ctx, std::ostream& err) const {
  auto d = dir();
  if (!d) return cli::sayError(err, d.error());
  auto self = exe();
  if (!self) return cli::sayError(err, self.error());
  // Calling an empty std::function would throw, so an unset hasDisplay is tested first.
  bool display = !hasDisplay || hasDisplay();
  auto app = findApp(*self);
  if (app && !noOpen && display) {
    if (auto st = openApp(*app); !st) {
      err << "quillmere: could not open the window: " << st.error().Text() << "\n";
      return cli::Failed;
    }
    return cli::Done;
  }
  // Checked before host(), so that no host is started for a page nobody can see.
  if (!display && !noOpen) {
    err << NoDisplay;
    return cli::Failed;
  }
  auto address = host(ctx, *d, *self);
  if (!address) return cli::sayError(err, address.error());
  auto opened = open(*address, openTimeout.count() ? openTimeout : DefaultOpenTimeout);
  if (!opened) {
    // The host stays up, so its address is shown, cut at '#' to keep the token out of the output.
    err << base::Sprintf("quillmere: could not open the browser: %v\nQuillmere is running at %s\n", opened.error(),
                         withoutToken(*address));
    return cli::Failed;
  }
  // With noOpen false, this point is reached only if there is a display and no window program was
  // found.
  if (!noOpen && fetch) fetch(*d, *self);
  return cli::Done;
}

int launcher::background(const Ctx& ctx, std::ostream& err) const {
  auto d = dir();
  if (!d) return cli::sayError(err, d.error());
  auto self = exe();
  if (!self) return cli::sayError(err, self.error());
  auto address = host(ctx, *d, *self);
  if (!address) return cli::sayError(err, address.error());
  return cli::Done;
}

launcher realLauncher() {
  launcher l;
  l.dir = [] { return state::Dir(); };
  l.exe = [] { return selfPath(); };
  l.lookPath = [](const std::string& name) { return proctree::LookPath(name); };
  l.openApp = [](const std::string& app) { return desk::Start(app, {}); };
  l.startHost = [](const std::string& self) { return desk::Start(desk::HostProgram(self), {"serve"}); };
  l.open = [](const std::string& address, Duration limit) { return openBrowser(address, limit); };
  l.fetch = [](const std::string& dir, const std::string& self) { startFetchingApp(dir, self); };
  l.hasDisplay = [] { return hasDisplay(); };
  if (set(NoOpenVar)) {
    l.openApp = [](const std::string&) -> Status { return {}; };
    l.open = [](const std::string&, Duration) -> Status { return {}; };
    l.lookPath = [](const std::string&) -> Result<std::string> { return Fail(base::New("not looked for")); };
    l.noOpen = true;
  }
  return l;
}

int launch(const Ctx& ctx, bool background, std::ostream& err) {
  launcher l = realLauncher();
  return background ? l.background(ctx, err) : l.launch(ctx, err);
}

// If /usr/bin/quillmere links to /opt/q/quillmere, /usr/bin is searched first, then /opt/q.
std::optional<std::string> installedApp(const std::string& program, const std::vector<std::string>& further) {
  std::string beside = join(folderOf(program), AppName);
  if (regularFile(beside)) return beside;
  // realpath allocates its result here, so it is copied and freed; null skips this step.
  if (char* r = ::realpath(program.c_str(), nullptr)) {
    std::string target = r;
    std::free(r);
    std::string folder = folderOf(target);
    // The program's own folder is resolved too, since a linked folder would otherwise look
    // different from the target's and be searched twice.
    char* f = ::realpath(folderOf(program).c_str(), nullptr);
    std::string own = f ? f : folderOf(program);
    std::free(f);
    if (folder != own) {
      std::string there = join(folder, AppName);
      if (regularFile(there)) return there;
    }
  }
  for (const auto& c : further)
    if (regularFile(c)) return c;
  return std::nullopt;
}

std::vector<std::string> standardApps() {
  std::vector<std::string> out;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    out.push_back(join(join(home, ".local/bin"), AppName));
  out.push_back(join("/usr/local/bin", AppName));
  out.push_back(join("/usr/bin", AppName));
  return out;
}

bool hasDisplay() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

Result<std::string> selfPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Fail(base::PathErr("readlink", "/proc/self/exe", errno));
  // readlink adds no terminating zero, so the length must come from n.
  std::string p(buf, size_t(n));
  // Linux appends this mark once the running file is unlinked; cutting it keeps the folder search
  // working after a replacement.
  constexpr std::string_view deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  return p;
}

Status openBrowser(const std::string& address, Duration limit) {
  Browser b;
  b.limit = limit;
  return OpenPage(b, address);
}

std::function<Status(const std::string&)> pageOpener() {
  return [](const std::string& address) -> Status {
    // Read at each call, unlike in realLauncher, and answered with an error so the caller knows no
    // page was shown.
    if (set(NoOpenVar)) return Fail(base::New("QUILLMERE_NO_OPEN is set, so Quillmere opens nothing on this machine"));
    return openBrowser(address);
  };
}

}  // namespace qm::launcher
