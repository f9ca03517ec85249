// The launcher, start at sign-in and fetching the window program.
#include <ostream>

#include "cmd/quillmere/commands.hpp"
#include "host/autostart/autostart.hpp"
#include "host/launcher/launcher.hpp"
#include "host/launcher/window.hpp"

namespace qm::quillmere {

int launch(const Ctx& ctx, bool background, std::ostream& err) { return launcher::launch(ctx, background, err); }
int autostart(const Args& args, std::ostream& out, std::ostream& err) { return autostart::autostart(args, out, err); }
int fetchApp(const Ctx& ctx) { return launcher::fetchApp(ctx); }

}  // namespace qm::quillmere
