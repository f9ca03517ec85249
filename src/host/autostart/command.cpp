/*
 * Runs the autostart subcommand: it checks the arguments, opens the setting for the data folder
 * and this program's own path, changes it for on or off, then reads it back. The sentence printed
 * comes from that read, so it tells what is in force and not just what was asked. A failure on the
 * way ends the command with its error on err.
 */
#include <ostream>

#include "host/autostart/autostart.hpp"
#include "host/launcher/launcher.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/cli/cli.hpp"
#include "lib/state/state.hpp"

namespace qm::autostart {

namespace {

constexpr std::string_view Usage =
    "usage: quillmere autostart on|off|status\n"
    "\n"
    "  on       start Quillmere in the background when you sign in\n"
    "  off      do not start it at sign-in\n"
    "  status   say whether it starts at sign-in\n";

bool asksHelp(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "help") return true;
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

}  // namespace

int autostart(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help is looked for first, so "on --help" prints the usage and changes nothing.
  if (asksHelp(args)) {
    out << Usage;
    return cli::Done;
  }
  if (args.size() != 1 || (args[0] != "on" && args[0] != "off" && args[0] != "status")) {
    return cli::sayUsage(err, "autostart takes one of on, off or status", "autostart");
  }
  auto dir = state::Dir();
  if (!dir) return cli::sayError(err, dir.error());
  auto self = launcher::selfPath();
  if (!self) return cli::sayError(err, self.error());
  auto a = openAutostart(*dir, *self);
  if (!a) return cli::sayError(err, a.error());
  if (args[0] != "status")
    if (auto st = a->Set(args[0] == "on"); !st) return cli::sayError(err, st.error());
  auto on = a->On();
  if (!on) return cli::sayError(err, on.error());
  out << (*on ? "Quillmere starts in the background when you sign in.\n" : "Quillmere does not start when you sign in.\n");
  return cli::Done;
}

}  // namespace qm::autostart
