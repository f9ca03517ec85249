#include "host/debug/register.hpp"

#include "host/api/errors.hpp"
#include "host/api/server.hpp"

namespace qm::debug {

void Register(api::Server& srv, Debugger& d) {
  srv.Handle<"debug.start">([&d](const Ctx& ctx, api::Conn&, const proto::DebugStartParams& p) {
    return d.Start(ctx, p);
  });
  srv.Handle<"debug.startTest">([&d](const Ctx& ctx, api::Conn&, const proto::DebugStartTestParams& p) {
    return d.StartTest(ctx, p);
  });
  srv.Handle<"debug.adapters">([&d](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::DebugAdapters> {
    return d.Adapters();
  });
  srv.Handle<"debug.stop">([&d](const Ctx& ctx, api::Conn&, const proto::DebugSessionParams& p) -> Result<proto::Empty> {
    d.Stop(ctx, p.Session);
    return proto::Empty{};
  });
  srv.Handle<"debug.status">([&d](const Ctx&, api::Conn&, const proto::ProjectParams& p) -> Result<proto::DebugState> {
    if (auto s = d.CheckProject(p.ProjectID); !s) return Fail(s.error());
    auto st = d.Status(p.ProjectID);
    return st;
  });
  srv.Handle<"debug.breakpoints">([&d](const Ctx&, api::Conn&,
                                       const proto::ProjectParams& p) -> Result<proto::DebugBreakpoints> {
    if (auto s = d.CheckProject(p.ProjectID); !s) return Fail(s.error());
    return d.BreakpointsOf(p.ProjectID);
  });
  srv.Handle<"debug.setBreakpoints">([&d](const Ctx& ctx, api::Conn&, const proto::DebugSetBreakpointsParams& p)
                                         -> Result<proto::DebugBreakpoints> {
    auto got = d.SetBreakpoints(ctx, p.ProjectID, p.Path, p.Breakpoints);
    if (got) d.Record(ctx, "debug breakpoints", p.Path);
    return got;
  });
}

}  // namespace qm::debug
