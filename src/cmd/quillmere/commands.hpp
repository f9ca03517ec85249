// The commands the dispatcher hands over to. Each returns an exit code.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "lib/base/ctx.hpp"
#include "cmd/quillmere/run.hpp"

namespace qm::quillmere {

using Args = std::vector<std::string>;

// What "serve" hands back: an exit code and, after an update asked for one, the restart.
struct ServeOutcome {
  int code = 0;
  std::function<Status()> restart;  // replaces the process on success
};

ServeOutcome serve(const Ctx& ctx, const Args& args, std::ostream& out, std::ostream& err);
int launch(const Ctx& ctx, bool background, std::ostream& err);
int autostart(const Args& args, std::ostream& out, std::ostream& err);
int doctor(const Ctx& ctx, const Args& args, std::ostream& out, std::ostream& err);
int updateCommand(const Ctx& ctx, const Args& args, std::ostream& out, std::ostream& err);
int fetchApp(const Ctx& ctx);
int remote(const Ctx& ctx, const Args& args, Streams s);
void hook(const Ctx& ctx, const Args& args, std::istream& in, std::ostream& out);
int statusline(const Ctx& ctx, const Args& args, Streams s);
int mcp(const Ctx& ctx, const Args& args, Streams s);

}  // namespace qm::quillmere
