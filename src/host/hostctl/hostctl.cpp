#include "host/hostctl/hostctl.hpp"

#include <thread>

#include "proto/records.hpp"

namespace qm::hostctl {

void RegisterQuit(api::Server& srv, LocalFunc local, std::function<void()> quit) {
  srv.Handle<"host.quit">([local = std::move(local), quit = std::move(quit)](
                              const Ctx& ctx, api::Conn& c, const proto::Empty&) -> Result<proto::Empty> {
    if (!local(ctx, c)) return Fail(api::Errorf(api::CodeForbidden, "only a client on this machine can quit the host"));
    std::thread([quit] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      quit();
    }).detach();
    return proto::Empty{};
  });
}

}  // namespace qm::hostctl
