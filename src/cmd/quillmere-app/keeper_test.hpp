// What the keeper's tests over real hosts share: a home whose "quillmere"
// beside it starts the built host in that home (or is a script of the test's),
// a window that records its addresses, and xdotool on the tests' display.
#pragma once

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quillmere-app/keeper.hpp"
#include "cmd/quillmere-app/keeperconfirm.hpp"
#include "cmd/quillmere-app/keeperhung.hpp"
#include "e2e/host.hpp"

namespace qm::app::testing {

struct KeptHome {
  e2e::Home home;
  std::string& root = home.root;
  std::string& data = home.data;
  std::string program = home.root + "/bin/quillmere";

  // With no script, the program runs the built host with this home.
  explicit KeptHome(std::string script = {}) {
    std::filesystem::create_directories(home.root + "/bin");
    std::filesystem::create_directories(home.data);
    if (script.empty())
      script = "#!/bin/sh\nexport XDG_CONFIG_HOME='" + home.root + "' HOME='" + home.root +
               "' QUILLMERE_NO_OPEN=1 PATH=/usr/bin:/bin\nexec '" QM_BINARY_DIR "/src/cmd/quillmere/quillmere' \"$@\"\n";
    std::ofstream(program) << script;
    ::chmod(program.c_str(), 0755);
  }
  // Hosts the keeper started run detached: whatever still holds the lock goes.
  ~KeptHome() {
    for (int i = 0; i < 100; ++i) {
      auto holder = LockHolder(home.data);
      if (!holder || *holder == ::getpid()) break;
      ::kill(-*holder, SIGKILL);
      ::kill(*holder, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

struct Window : KeptWindow {
  bool open = false;
  std::vector<std::string> urls;
  bool IsOpen() override { return open; }
  void SetURL(const std::string& url) override { urls.push_back(url); }
  std::string last() const { return urls.empty() ? std::string() : urls.back(); }
};

// xdotool with these arguments: its exit code.
inline int Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return e2e::RunProgram(args, std::chrono::seconds(20));
}
// A key pressed in the keeper's dialog, once it is shown and has the focus.
// The key goes through the X server's test extension to whatever has the focus,
// so a key that closes the dialog leaves xdotool nothing to fail on.
inline int XdoOnDialog(const std::string& key) {
  // The dialog gives its default button the focus a moment after it shows: a key
  // sent before that lands elsewhere.
  int found = Xdo({"search", "--sync", "--onlyvisible", "--name", "^Restart Quillmere\\?$", "windowfocus", "--sync", "%1",
                   "sleep", "0.5"});
  return found != 0 ? found : Xdo({"key", "--clearmodifiers", key});
}

}  // namespace qm::app::testing
