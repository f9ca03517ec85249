/*
 * Reads the start arguments, waits out an earlier process, builds the page shown without a host,
 * and passes user requests on to the window, host link, updater and keeper. The last three are
 * held as atomic pointers that start null; a request copies its pointer once, so the test and the
 * call use the same one. Two loops, keepHost and followUpdate, drive the keeper and the updater on
 * fixed periods.
 */
#include "cmd/quillmere-app/shell.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <thread>

#include "lib/base/clock.hpp"

namespace qm::app {

appArgs readArgs(const std::vector<std::string>& args) {
  appArgs a;
  for (const auto& s : args) {
    std::string_view v = s;
    if (v == "--background") {
      a.background = true;
    } else if (v.starts_with("--after=")) {
      v.remove_prefix(8);
      // A long long holds 99999999999, which then fails the INT32_MAX test instead of being cut
      // down by the cast to pid_t. "12x" fails because end stops at the x. A bad value stores 0,
      // so it also cancels an earlier good one.
      long long n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Anything but a whole number (in range) is no wait at all.
      a.after = (ec == std::errc() && end == v.data() + v.size() && n > 0 && n <= INT32_MAX) ? pid_t(n) : 0;
    } else if (v.starts_with("--updated=")) {
      a.updated = std::string(v.substr(10));
    }
  }
  return a;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has exited but is
// not yet reaped still exists in that sense, so the wait goes on until someone reaps it.
void waitExit(pid_t pid, base::Duration limit) {
  if (pid <= 0) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  // EPERM still means the process is there.
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// One pass over the input, so the ampersand of an entity just written is not escaped a second
// time.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string noHostPage(const std::string& err, bool keepsTrying) {
  std::string h =
      "<!doctype html><title>Quillmere</title>"
      "<body style=\"margin:0;padding:32px;background:#17181b;color:#e6e6e6;font:14px/1.5 system-ui,sans-serif\">"
      "<h1 style=\"font-size:18px;font-weight:600;margin:0 0 12px\">Quillmere did not start</h1>"
      "<p style=\"margin:0 0 12px\">";
  h += escapeHTML(err);
  h += "</p><p style=\"margin:0;color:#a0a0a8\">";
  h += keepsTrying ? "Quillmere keeps trying to start it, and this window shows Quillmere as soon as it does."
                   : "Start Quillmere again once that is put right.";
  h += "</p></body>";
  return h;
}

Status optionalService::ServiceStartup() {
  if (Status s = start_(); !s) {
    log_.Printf("%s: %v; carrying on without them", name_, s.error());
    return {};
  }
  up_ = true;
  return {};
}

void optionalService::ServiceShutdown() {
  // The exchange lets one call through per successful start: a repeated shutdown, or one after a
  // failed start, does not run stop_.
  if (up_.exchange(false) && stop_) stop_();
}

void appShell::Open() { win_.Open(); }

void appShell::OpenSession(const std::string& id) { win_.Do("session", id); }

void appShell::Pair() { win_.Do("pair"); }

void appShell::SetStartAtSignIn(bool on) {
  if (hostLink* l = link_) l->setAutostart(on);
}

void appShell::RestartToUpdate() {
  if (relaunch::Updater* u = updater_) u->RestartNow();
}

void appShell::RestartHost() {
  // Runs as a task, so the caller does not wait for the restart; the keeper must live until Close
  // has joined it.
  if (hostKeeper* k = keeper_) Go("restarting Quillmere", [k] { k->restart(); });
}

void appShell::Quit() {
  hostLink* l = link_;
  if (l && l->client()) return win_.Do("quit");
  quit();
}

void appShell::quit() {
  // Set before quitApp_, so that whatever the ending application triggers already sees quitting()
  // as true.
  quitting_ = true;
  quitApp_();
}

void appShell::keepHost(const Ctx& ctx) {
  hostKeeper* k = keeper_;
  if (!k) return;
  const auto& clock = base::SystemClock();
  // next starts at the present time, so the first round comes at once, while followUpdate first
  // lets a full period pass. Adding to next, not to the finish time, keeps a slow step from
  // shifting later rounds.
  for (auto next = clock.Steady(); clock.SleepUntil(ctx, next); next += KeepEvery)
    if (k->step(clock.Steady())) return;
}

void appShell::followUpdate(const Ctx& ctx) {
  relaunch::Updater* u = updater_;
  if (!u) return;
  const auto& clock = base::SystemClock();
  for (auto next = clock.Steady() + relaunch::TickEvery; clock.SleepUntil(ctx, next); next += relaunch::TickEvery)
    u->Tick(clock.Steady());
}

std::string gtkAccel(const std::string& accel) {
  static const std::map<std::string, std::string> mods = {
      {"CmdOrCtrl", "<Primary>"}, {"Ctrl", "<Control>"}, {"OptionOrAlt", "<Alt>"}, {"Shift", "<Shift>"}};
  static const std::map<std::string, std::string> keys = {{"\\", "backslash"}, {"-", "minus"},
                                                          {"=", "equal"},      {"[", "bracketleft"},
                                                          {"]", "bracketright"}, {",", "comma"}};
  std::string out;
  std::string_view rest = accel;
  for (;;) {
    // The key itself may be "+"-free punctuation; a "+" ends a modifier.
    size_t plus = rest.find('+');
    // A leading "+" leaves the loop as the key itself and is refused below, as is the empty key
    // left by "CmdOrCtrl+".
    if (plus == std::string_view::npos || plus == 0) break;
    auto m = mods.find(std::string(rest.substr(0, plus)));
    if (m == mods.end()) return "";
    out += m->second;
    rest.remove_prefix(plus + 1);
  }
  std::string key(rest);
  if (auto k = keys.find(key); k != keys.end()) return out + k->second;
  if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'))) return out + key;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
    // The test on key[1] refuses "F01", which would otherwise parse as 1 and pass the range.
    if (ec == std::errc() && end == key.data() + key.size() && n >= 1 && n <= 12 && key[1] != '0') return out + key;
  }
  return "";
}

}  // namespace qm::app
