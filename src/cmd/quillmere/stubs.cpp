// Commands whose subsystems are not part of this build yet. They say so plainly and
// fail, rather than pretending to work.
#include <istream>
#include <ostream>

#include "cmd/quillmere/commands.hpp"
#include "lib/base/error.hpp"
#include "lib/cli/cli.hpp"

namespace qm::quillmere {

namespace {
int notHere(std::ostream& err, const char* what) {
  return cli::sayError(err, qm::base::New(std::string(what) + " is not in this version"));
}
}  // namespace

int remote(const Ctx&, const Args&, Streams s) { return notHere(s.err, "remote access"); }

}  // namespace qm::quillmere
