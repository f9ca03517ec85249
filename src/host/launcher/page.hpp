// One-use redirect pages. A browser started with a web address keeps it in its
// command line for its whole life, readable by every user of the machine; the
// host's page address holds the connection token. So the browser is given the
// path of a small page instead: private to the user (0600 in the 0700 data
// folder), named at random, sending the browser on to the address, and removed a
// minute later. The host's start-up sweeps away pages that outlived that.
//
// Threads: no shared state; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace qm::launcher {

// How long a page stays before it is removed.
inline constexpr std::chrono::nanoseconds PageLife = std::chrono::seconds(60);

// The page's HTML for an address: a script, a refresh and a link, each with the
// address escaped for where it stands.
std::string PageHTML(std::string_view address);

// Writes a new page for the address in the folder: "open-" and 16 random hex
// digits, ".html", created exclusively with mode 0600. Returns its path. Only
// http and https addresses are taken.
Result<std::string> WritePage(const std::string& folder, std::string_view address);

// Removes the file after the delay, from a process of its own, so that the
// removal happens even when this program has ended by then. Nothing is reported.
void RemoveLater(const std::string& path, std::chrono::nanoseconds delay);

// Removes pages in the folder older than age: only regular files of this user
// with exactly the page's name form. Returns how many went.
int SweepPages(const std::string& folder, std::chrono::nanoseconds age = PageLife);

// How openBrowser reaches the outside; the defaults are the real ones.
struct Browser {
  std::string program = "xdg-open";                    // run with the page's path
  std::function<Result<std::string>()> dir;            // none: the data folder
  std::function<void(const std::string&, std::chrono::nanoseconds)> removeLater;  // none: RemoveLater
  std::chrono::nanoseconds pageLife = PageLife;
  // How long to wait for the program; one still running then is given up (and
  // reaped when it ends), and the page counts as opened.
  std::chrono::nanoseconds limit = std::chrono::seconds(5);
};

// openBrowser with the given seams: writes the page, arranges its removal, runs
// the program on its path in a session of its own and waits for it, at most
// the limit.
Status OpenPage(const Browser& b, const std::string& address);

}  // namespace qm::launcher
