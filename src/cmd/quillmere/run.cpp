/*
 * Picks the command from the first argument, hands the remaining arguments to its function and
 * returns the process's exit code. Signal watching is switched on before the dispatch, except for
 * commands that finish quickly. Without arguments it launches the app, and an unknown command is
 * reported on the error stream.
 */
#include "cmd/quillmere/run.hpp"

#include <ostream>

#include "cmd/quillmere/commands.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/signals.hpp"
#include "lib/base/version.hpp"
#include "lib/cli/cli.hpp"

namespace qm::quillmere {

// Printed as it stands by the help command. Nothing ties this text to the dispatch in run, so a
// command added or renamed there must be changed here by hand, and so must the exit codes.
const char* const Usage = R"(usage: quillmere [<command>]

Open and run:
  (no command)               open Quillmere: the desktop app, or the browser
                             without it, starting it if needed
  start                      start Quillmere in the background, and open nothing
  serve [--addr <address>]   run Quillmere in this shell; it prints the address
                             to open
  autostart on|off|status    start Quillmere in the background when you sign in

Check and update:
  doctor [--json]            check this machine and say what to fix
  update [--check] [--version <tag>]
                             install the latest release, or say if there is one
  version                    print the version

Remote access:
  remote <command>           turn remote access on and off, and pair, verify
                             and revoke devices; quillmere remote -h lists them

Used by Claude Code:
  hook                       receive a Claude Code hook event
  mcp                        give a Claude session the tools to start helpers

Run quillmere <command> -h for a command's flags.

Exit codes: 0 done, 1 failed, 2 the command was not understood.
doctor exits 1 when a check fails. serve exits 3 when a host is already
running for this user.
)";

namespace {

// Commands that answer at once take no context; hook and statusline watch for
// signals themselves, since their posts are short and bounded.
bool watchesSignals(const std::string& cmd) {
  // Must list each spelling run accepts for version and help, since the comparison is exact.
  for (std::string_view quick : {"version", "-version", "--version", "help", "-h", "-help", "--help", "hook", "statusline"})
    if (cmd == quick) return false;
  // Anything not listed watches signals, so a new long-running command is covered without a change
  // here.
  return true;
}

}  // namespace

int run(const Ctx& ctx, const std::vector<std::string>& args, Streams s) {
  // The empty check comes first because args[0] does not exist without arguments.
  if (args.empty() || watchesSignals(args[0])) base::WatchSignals();
  if (args.empty()) return launch(ctx, false, s.err);
  const std::string& cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (cmd == "start") return launch(ctx, true, s.err);
  if (cmd == "serve") {
    ServeOutcome o = serve(ctx, rest, s.out, s.err);
    // No restart function means serve ended for good, and its own code becomes the exit code.
    if (!o.restart) return o.code;
    // A successful restart does not come back, so reaching the next line is a failure whatever st
    // holds; its error text is read only when there is one.
    auto st = o.restart();  // returns only on failure
    s.err << "quillmere: could not start again: " << (st ? std::string("the restart returned") : st.error().Text())
          << "\n";
    return cli::Failed;
  }
  if (cmd == "autostart") return autostart(rest, s.out, s.err);
  if (cmd == "doctor") return doctor(ctx, rest, s.out, s.err);
  if (cmd == "update") return updateCommand(ctx, rest, s.out, s.err);
  if (cmd == "fetch-app") return fetchApp(ctx);
  if (cmd == "remote") return remote(ctx, rest, s);
  if (cmd == "hook") {
    // The exit code is Done whatever happens in the hook, as no result is looked at.
    hook(ctx, rest, s.in, s.out);
    return cli::Done;
  }
  if (cmd == "statusline") return statusline(ctx, rest, s);
  if (cmd == "mcp") return mcp(ctx, rest, s);
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    s.out << qm::base::Version() << "\n";
    return cli::Done;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
    s.out << Usage;
    return cli::Done;
  }
  // The %q puts the name in quotes, so an empty argument still shows up, as "". The message goes
  // to the error stream, leaving standard output empty for scripts.
  s.err << qm::base::Sprintf("quillmere: there is no command %q. Run quillmere -h for the list.", cmd) << "\n";
  return cli::NotUnderstood;
}

}  // namespace qm::quillmere
