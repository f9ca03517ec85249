// Putting a staged release in the place of the installed programs while they
// run, and cleaning up at the next start. Every replacement writes the new copy
// as ".new" beside the old, keeps the old under ".old" (or ".old-<ns>") until the
// next Sweep, and a swap that stopped halfway is finished by Finish.
//
// Threads: nothing here locks; Apply runs only where nothing else updates the
// same installation (the host's restart path, or `quillmere update` holding the
// host's lock), and Sweep once early at start.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/selfupdate/stage.hpp"

namespace qm::selfupdate {

// Installs the release staged in dir in place of program and forgets it.
Error Apply(const std::string& dir, const std::string& program);
// Whether the staged release can replace this installation.
Error Fits(const Pending& p, const std::string& program);
// The folder a swap creates its ".new" and ".old" names in.
Result<std::string> WritesIn(const std::string& program);
// Finishes or clears what earlier swaps left beside program; failures are ignored.
void Sweep(const std::string& program);
// When path is missing but path.new or path.old is there, moves it to path.
Error Finish(const std::string& path);

// The parts of a swap, each usable alone.
using Undo = std::function<Error()>;
struct Replaced {
  Error err;
  Undo undo;  // set when the new version is in place
};
Replaced replace(const std::string& source, const std::string& destination);
// useExchange off takes the two-rename path, as on a system without the exchange.
Error swapContents(const std::string& staged, const std::string& contents, bool useExchange = true);
Error copyFileMode(const std::string& from, const std::string& to, unsigned mode);
Error copyTree(const std::string& from, const std::string& to);
void sweepAside(const std::string& p);
// The path with links followed; the path itself when that fails but it exists.
Result<std::string> resolve(const std::string& path);
// The bundle's "Contents" when program is X.app/Contents/MacOS/<name>.
std::optional<std::string> bundleContents(const std::string& program);
// Swaps two paths in one step; EINVAL (and ENOSYS) when the system cannot.
Error exchange(const std::string& a, const std::string& b);

}  // namespace qm::selfupdate
