// Host control: the methods that act on the host process itself.
#pragma once

#include <functional>

#include "host/api/server.hpp"

namespace qm::hostctl {

// The caller a request is attributed to; requests over the loopback endpoint are
// the local shell's.
struct CallerKey {
  using type = std::string;
};
inline constexpr const char* kShell = "shell";
// True when the context's caller is the local shell.
inline bool IsLocal(const Ctx& ctx) {
  const std::string* c = ctx.Value<CallerKey>();
  return c && *c == kShell;
}

// Whether the request's caller sits at this machine.
using LocalFunc = std::function<bool(const Ctx&, api::Conn&)>;

// Registers "host.quit": refused ("forbidden") unless the caller is local; the quit
// request runs 300 ms later, so that the answer reaches the client first.
void RegisterQuit(api::Server& srv, LocalFunc local, std::function<void()> quit);

}  // namespace qm::hostctl
