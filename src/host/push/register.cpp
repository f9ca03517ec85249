/*
 * Binds six push API methods to one Service: the handlers pass the caller's context and parameters
 * on and turn the outcome into the reply. The lambdas hold the service by reference, so it must
 * outlive any call the server can still dispatch to them.
 */
#include "host/api/server.hpp"
#include "host/push/push.hpp"

namespace qm::push {

void Register(api::Server& srv, Service& s) {
  srv.Handle<"push.status">(
      [&s](const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::PushStatus> { return s.Status(ctx); });
  srv.Handle<"push.subscribe">([&s](const Ctx& ctx, api::Conn&, const proto::PushSubscribeParams& p) -> Result<proto::Empty> {
    // A failure carries the service's own error to the caller; success has no data to report, so
    // the reply is an empty message.
    if (auto r = s.Subscribe(ctx, p); !r) return Fail(r.error());
    return proto::Empty{};
  });
  srv.Handle<"push.unsubscribe">([&s](const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::Empty> {
    if (auto r = s.Unsubscribe(ctx); !r) return Fail(r.error());
    return proto::Empty{};
  });
  srv.Handle<"push.set">([&s](const Ctx& ctx, api::Conn&, const proto::PushSetParams& p) -> Result<proto::Empty> {
    if (auto r = s.Set(ctx, p); !r) return Fail(r.error());
    return proto::Empty{};
  });
  // This handler and push.test also hand over the calling connection; the other four leave it
  // unnamed and work from the context.
  srv.Handle<"push.showing">([&s](const Ctx& ctx, api::Conn& c, const proto::PushShowingParams& p) -> Result<proto::Empty> {
    if (auto r = s.Showing(ctx, c, p); !r) return Fail(r.error());
    return proto::Empty{};
  });
  srv.Handle<"push.test">([&s](const Ctx& ctx, api::Conn& c, const proto::IDParams& p) -> Result<proto::Empty> {
    if (auto r = s.Test(ctx, c, p.ID); !r) return Fail(r.error());
    return proto::Empty{};
  });
}

}  // namespace qm::push
