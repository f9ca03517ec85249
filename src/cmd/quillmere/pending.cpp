// Commands whose code lands later in this build.
#include <ostream>

#include "cmd/quillmere/commands.hpp"
#include "lib/base/error.hpp"
#include "lib/cli/cli.hpp"

namespace qm::quillmere {

// Answers four commands that do no work here: serve, launch and autostart print an error and pass
// on the code sayError returns, while fetchApp prints nothing and returns cli::kFailed. None of
// them reads its arguments.
ServeOutcome serve(const Ctx&, const Args&, std::ostream&, std::ostream& err) {
  return {cli::sayError(err, qm::base::New("the host is not in this version")), {}};
}
int launch(const Ctx&, bool, std::ostream& err) { return cli::sayError(err, qm::base::New("the launcher is not in this version")); }
int autostart(const Args&, std::ostream&, std::ostream& err) {
  return cli::sayError(err, qm::base::New("start at sign-in is not in this version"));
}
int fetchApp(const Ctx&) { return cli::kFailed; }

}  // namespace qm::quillmere
