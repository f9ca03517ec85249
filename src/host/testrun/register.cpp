/*
 * Binds the tests.* request names to the Runner: each handler passes the request's fields on and
 * turns the outcome into a reply record or the Runner's own error. The handlers hold the Runner by
 * reference, so it must outlive the server's use of them.
 */
#include "host/testrun/register.hpp"

#include "host/api/server.hpp"

namespace qm::testrun {

void Register(api::Server& srv, Runner& r) {
  srv.Handle<"tests.start">([&r](const Ctx& ctx, api::Conn&, const TestStartParams& p) -> Result<TestStarted> {
    auto id = r.Start(ctx, p);
    if (!id) return Fail(id.error());
    return TestStarted{*id};
  });
  srv.Handle<"tests.startOne">([&r](const Ctx& ctx, api::Conn&, const TestStartOneParams& p) -> Result<TestStarted> {
    auto id = r.StartOne(ctx, p);
    if (!id) return Fail(id.error());
    return TestStarted{*id};
  });
  srv.Handle<"tests.stop">([&r](const Ctx&, api::Conn&, const TestRunParams& p) -> Result<proto::Empty> {
    if (auto s = r.Stop(p.ProjectID, p.Run); !s) return Fail(s.error());
    return proto::Empty{};
  });
  srv.Handle<"tests.status">([&r](const Ctx&, api::Conn&, const proto::ProjectParams& p) -> Result<TestTree> {
    // Status returns a plain tree, not an error, even for a project it has no run for, so an
    // unknown project has to be refused here first.
    if (auto s = r.CheckProject(p.ProjectID); !s) return Fail(s.error());
    return r.Status(p.ProjectID);
  });
  srv.Handle<"tests.history">([&r](const Ctx&, api::Conn&, const proto::ProjectParams& p) -> Result<TestHistory> {
    if (auto s = r.CheckProject(p.ProjectID); !s) return Fail(s.error());
    return TestHistory{r.History(p.ProjectID)};
  });
  srv.Handle<"tests.output">([&r](const Ctx&, api::Conn&, const TestOutputParams& p) {
    return r.Output(p.ProjectID, p.Run, p.Node);
  });
  srv.Handle<"tests.coverage">([&r](const Ctx&, api::Conn&, const TestRunParams& p) {
    return r.Coverage(p.ProjectID, p.Run);
  });
}

}  // namespace qm::testrun
