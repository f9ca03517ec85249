#include "host/hostctl/hostctl.hpp"

#include "host/api/pool.hpp"
#include "host/api/timers.hpp"
#include "proto/records.hpp"

namespace qm::hostctl {

void RegisterQuit(api::Server& srv, LocalFunc local, std::function<void()> quit) {
  srv.Handle<"host.quit">([&srv, local = std::move(local), quit = std::move(quit)](
                              const Ctx& ctx, api::Conn& c, const proto::Empty&) -> Result<proto::Empty> {
    if (!local(ctx, c)) return Fail(api::Errorf(api::CodeForbidden, "only a client on this machine can quit the host"));
    // Later, so that the answer reaches the client first; on the pool, since
    // the quit request writes a file.
    srv.timers().After(std::chrono::milliseconds(300), [&srv, quit] { srv.pool().Submit(quit); });
    return proto::Empty{};
  });
}

}  // namespace qm::hostctl
