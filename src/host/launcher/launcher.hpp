// The launcher: what `quillmere` does with no command (open the desktop window
// program when it is installed, else make sure the host runs and open the
// browser on its page), with "start" (the host in the background, nothing
// opened) and with "fetch-app". Every outside effect goes through the record
// `launcher`, so tests replace any of them; `realLauncher` fills it for real use
// and honours QUILLMERE_NO_OPEN.
//
// The page address carries the connection token in its fragment. It never
// stands in a command line, where every user of the machine could read it: the
// browser is sent to a private one-use page in the data folder (see page.hpp).
//
// Threads: nothing here keeps shared state; every function may run on any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"

namespace qm::launcher {

using Duration = std::chrono::nanoseconds;

// The desktop window program's file name.
inline constexpr std::string_view AppName = "quillmere-app";
// Set to anything non-empty, nothing is ever opened on this machine.
inline constexpr const char* NoOpenVar = "QUILLMERE_NO_OPEN";

// How long to wait for the host to answer, and for the browser opener.
inline constexpr Duration HostTimeout = std::chrono::seconds(20);
inline constexpr Duration DefaultOpenTimeout = std::chrono::seconds(5);

struct launcher {
  std::function<Result<std::string>()> dir;                   // the data folder
  std::function<Result<std::string>()> exe;                   // this program's path
  std::function<Result<std::string>(const std::string& name)> lookPath;
  std::function<Status(const std::string& app)> openApp;      // starts the window program
  std::function<Status(const std::string& self)> startHost;   // starts "quillmere serve" beside self
  // Opens the page address, waiting at most the limit for the opener.
  std::function<Status(const std::string& address, Duration limit)> open;
  // Fetches a missing window program in the background; none: never.
  std::function<void(const std::string& dir, const std::string& self)> fetch;
  Duration timeout = HostTimeout;
  bool noOpen = false;
  std::function<bool()> hasDisplay;  // none counts as a display
  Duration openTimeout{0};           // 0 means DefaultOpenTimeout

  // The no-command path; messages go to err. Returns the exit code.
  int launch(const Ctx& ctx, std::ostream& err) const;
  // "start": make sure the host answers, open nothing.
  int background(const Ctx& ctx, std::ostream& err) const;
  // The page address of the host, starting it with startHost when none answers.
  Result<std::string> host(const Ctx& ctx, const std::string& dir, const std::string& self) const;
  // The window program beside this one, else on PATH.
  std::optional<std::string> findApp(const std::string& self) const;
};

launcher realLauncher();

// What the command line calls: "start" when background is set, else the
// no-command path, both with realLauncher.
int launch(const Ctx& ctx, bool background, std::ostream& err);

// The window program: "quillmere-app" beside the program, then beside the
// target of its links when that lies in another folder, then the further
// candidates in order. Only a regular file (links followed) counts.
std::optional<std::string> installedApp(const std::string& program, const std::vector<std::string>& further);

// Where a package puts the window program on this system: ~/.local/bin (when
// the home folder is known and absolute), /usr/local/bin, /usr/bin.
std::vector<std::string> standardApps();

// Whether a graphical session is reachable: DISPLAY or WAYLAND_DISPLAY is set.
bool hasDisplay();

// This program's path, from /proc/self/exe (a file replaced by an update still
// reads as its own place).
Result<std::string> selfPath();

// Opens the address in the user's browser through a private redirect page,
// waiting at most limit for the opener program: a program that cannot run or
// fails in time is an error; one still running then is given up, and no error.
Status openBrowser(const std::string& address, Duration limit = DefaultOpenTimeout);

// The opener for pages other services show (the relay's verification page):
// refuses while QUILLMERE_NO_OPEN is set, else openBrowser.
std::function<Status(const std::string&)> pageOpener();

}  // namespace qm::launcher
