/*
 * Binds the names of the debug methods to the debugger. A call on a session finds it by the id in
 * the parameters, passes on the context and arguments, and wraps the result in the reply type; an
 * error from the lookup or the call goes back to the client. Starting, stopping, status, adapters
 * and breakpoints go to the Debugger directly. The handlers keep a reference to it and no state of
 * their own, so it has to outlive their use by the server.
 */
#include "host/debug/register.hpp"

#include "host/api/errors.hpp"
#include "host/api/server.hpp"

namespace qm::debug {

namespace {

// One handler for continue and the steps, by the adapter's command.
auto stepping(Debugger& d, std::string command) {
  // The command is captured by copy because the handler outlives this call, while d stays a
  // reference to the one debugger.
  return [&d, command](const Ctx& ctx, api::Conn&, const proto::DebugThreadParams& p) -> Result<proto::Empty> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    if (auto r = (*s)->Step(ctx, command, p.Thread); !r) return Fail(r.error());
    return proto::Empty{};
  };
}

}  // namespace

void Register(api::Server& srv, Debugger& d) {
  // The string is what Step receives: "debug.stepIn" for thread T becomes Step(ctx, "stepIn", T).
  srv.Handle<"debug.continue">(stepping(d, "continue"));
  srv.Handle<"debug.next">(stepping(d, "next"));
  srv.Handle<"debug.stepIn">(stepping(d, "stepIn"));
  srv.Handle<"debug.stepOut">(stepping(d, "stepOut"));
  // Kept apart from the steps because it calls Pause, which also accepts thread 0 and then chooses
  // a thread itself.
  srv.Handle<"debug.pause">([&d](const Ctx& ctx, api::Conn&, const proto::DebugThreadParams& p) -> Result<proto::Empty> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    if (auto r = (*s)->Pause(ctx, p.Thread); !r) return Fail(r.error());
    return proto::Empty{};
  });
  srv.Handle<"debug.runTo">([&d](const Ctx& ctx, api::Conn&, const proto::DebugRunToParams& p) -> Result<proto::Empty> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    if (auto r = (*s)->RunTo(ctx, p.Thread, p.Path, p.Line); !r) return Fail(r.error());
    return proto::Empty{};
  });
  srv.Handle<"debug.threads">([&d](const Ctx& ctx, api::Conn&,
                                   const proto::DebugSessionParams& p) -> Result<proto::DebugThreads> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    auto t = (*s)->Threads(ctx);
    if (!t) return Fail(t.error());
    // The list is moved out of the local Result, so a long one is not copied into the reply.
    return proto::DebugThreads{std::move(*t)};
  });
  srv.Handle<"debug.stack">([&d](const Ctx& ctx, api::Conn&,
                                 const proto::DebugThreadParams& p) -> Result<proto::DebugStack> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    auto f = (*s)->Stack(ctx, p.Thread);
    if (!f) return Fail(f.error());
    return proto::DebugStack{std::move(*f)};
  });
  srv.Handle<"debug.scopes">([&d](const Ctx& ctx, api::Conn&,
                                  const proto::DebugFrameParams& p) -> Result<proto::DebugScopes> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    auto sc = (*s)->Scopes(ctx, p.Frame);
    if (!sc) return Fail(sc.error());
    return proto::DebugScopes{std::move(*sc)};
  });
  srv.Handle<"debug.variables">([&d](const Ctx& ctx, api::Conn&,
                                     const proto::DebugVariablesParams& p) -> Result<proto::DebugVariables> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    auto v = (*s)->Variables(ctx, p.Ref, p.Start, p.Count);
    if (!v) return Fail(v.error());
    return proto::DebugVariables{std::move(*v)};
  });
  srv.Handle<"debug.evaluate">([&d](const Ctx& ctx, api::Conn&,
                                    const proto::DebugEvaluateParams& p) -> Result<proto::DebugVariable> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    // Evaluate already yields the reply type or an error, so its result is returned without
    // unwrapping. Frame 0 evaluates outside any frame.
    return (*s)->Evaluate(ctx, p.Frame, p.Expression);
  });
  srv.Handle<"debug.setVariable">([&d](const Ctx& ctx, api::Conn&,
                                       const proto::DebugSetVariableParams& p) -> Result<proto::DebugVariable> {
    auto s = d.session(p.Session);
    if (!s) return Fail(s.error());
    // The result is held rather than returned at once, so that the record is written only after
    // the adapter accepted the value.
    auto v = (*s)->SetVariable(ctx, p.Ref, p.Name, p.Value);
    // The name only: a value set may be a secret.
    if (v) d.Record(ctx, "debug set variable", p.Name);
    return v;
  });
  // With no return type spelled out, the handler returns exactly what Start returns, errors
  // included.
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
    // There is no lookup here, so the client gets an empty success whether or not the id still
    // names a session.
    d.Stop(ctx, p.Session);
    return proto::Empty{};
  });
  srv.Handle<"debug.status">([&d](const Ctx&, api::Conn&, const proto::ProjectParams& p) -> Result<proto::DebugState> {
    // Status returns a plain state and has no way to report an unknown project, so the check must
    // come first.
    if (auto s = d.CheckProject(p.ProjectID); !s) return Fail(s.error());
    auto st = d.Status(p.ProjectID);
    return st;
  });
  srv.Handle<"debug.breakpoints">([&d](const Ctx&, api::Conn&,
                                       const proto::ProjectParams& p) -> Result<proto::DebugBreakpoints> {
    // Checked here as for the status, so an unknown project gives an error instead of a list.
    if (auto s = d.CheckProject(p.ProjectID); !s) return Fail(s.error());
    return d.BreakpointsOf(p.ProjectID);
  });
  srv.Handle<"debug.setBreakpoints">([&d](const Ctx& ctx, api::Conn&, const proto::DebugSetBreakpointsParams& p)
                                         -> Result<proto::DebugBreakpoints> {
    auto got = d.SetBreakpoints(ctx, p.ProjectID, p.Path, p.Breakpoints);
    // Recorded only once the breakpoints were accepted, and by path alone: conditions and log
    // messages stay out of the record.
    if (got) d.Record(ctx, "debug breakpoints", p.Path);
    return got;
  });
}

}  // namespace qm::debug
