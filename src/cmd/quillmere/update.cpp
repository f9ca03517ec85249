// "quillmere update": replaces this program with a release while no host runs,
// holding the host's lock so none can start meanwhile; "--check" only asks.
#include <ostream>

#include "cmd/quillmere/commands.hpp"
#include "cmd/quillmere/services.hpp"
#include "host/update/update.hpp"
#include "host/update/updater.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/version.hpp"
#include "lib/cli/cli.hpp"
#include "lib/state/state.hpp"

namespace qm::quillmere {

const char* const UpdateUsage = R"(usage: quillmere update [--check] [--version <tag>]

Installs the latest release of Quillmere in place of this one. While
Quillmere is running, update it in Settings instead: it waits for your
sessions.
)";

// The cheap refusals come first: flags, stray arguments, a build that is not a release, then the
// data directory and the program's path. The host's lock is taken last, so a refused command never
// holds it.
int updateCommand(const Ctx& ctx, const Args& args, std::ostream& out, std::ostream& err) {
  auto fs = cli::flags("update", UpdateUsage, err);
  auto& check = fs->Bool("check", false, "say whether there is a later release, and install nothing");
  auto& version =
      fs->String("version", "", "install the release with this `tag`, such as v1.0.14, instead of the latest");
  if (cli::help(args, out, fs.get(), UpdateUsage)) return cli::Done;
  if (!fs->Parse(args)) return cli::NotUnderstood;
  if (!fs->Args().empty())
    return cli::sayUsage(
        err, base::Sprintf("update takes no argument %q; to pick a release, use --version <tag>", fs->Args()[0]), "update");
  std::string current(base::Version());
  // This stands before any use of check, so a build that is not a release refuses "--check" as
  // well.
  if (!update::version(current).release)
    return cli::sayError(err, base::New("this build is not from a release, so it does not update itself"));
  auto dir = state::Dir();
  if (!dir) return cli::sayError(err, dir.error());
  auto self = HostProgram();
  if (!self) return cli::sayError(err, base::New("cannot find executable path"));
  update::Options o;
  // A check runs without the lock, so it works in a directory apart from the one an install uses
  // under the lock.
  o.Dir = *dir + (check ? "/update-check" : "/update");
  o.Current = current;
  o.Exe = *self;
  // Declared outside the block below so that the lock lives until the function returns, and so
  // covers the whole of update::Command.
  std::optional<state::HostLock> lock;
  if (!check) {
    auto l = state::LockHost(*dir);
    // A running host gets advice on what to do instead; any other lock failure is shown in its own
    // words.
    if (!l && base::Is(l.error(), state::ErrAlreadyRunning()))
      return cli::sayError(err, base::New("Quillmere is running, so it cannot be replaced from here. Update it in "
                                          "Settings, or quit it and run this again"));
    if (!l) return cli::sayError(err, l.error());
    lock.emplace(std::move(*l));
  }
  if (auto e = update::Command(ctx, check, version, out, o)) return cli::sayError(err, e);
  return cli::Done;
}

}  // namespace qm::quillmere
