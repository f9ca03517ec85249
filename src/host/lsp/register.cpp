#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/files/checkout.hpp"
#include "host/lsp/service.hpp"

namespace qm::lsp {

namespace {

Owner ownerOf(api::Conn& c) { return Owner{&c, c.Context()}; }

// A method whose answers the host does not make yet, typed by its row.
template <proto::MethodName N>
void notYet(api::Server& srv) {
  using M = proto::method<N>;
  srv.Handle<N>([](const Ctx&, api::Conn&, const typename M::Params&) -> Result<typename M::Result> {
    return Fail(api::Errorf(api::CodeUnavailable, "this code intelligence request is not available yet"));
  });
}

}  // namespace

void Register(api::Server& srv, Manager& m) {
  srv.Handle<"lsp.status">([&m](const Ctx&, api::Conn& c, const proto::CheckoutParams& p)
                               -> Result<proto::LSPStatusResult> {
    if (c.Role() != wire::Owner && p.Checkout == "scratch") return Fail(api::WatchOnly(files::MsgWatchScratch));
    return m.StatusAt(p);
  });
  srv.Handle<"lsp.sync">([&m](const Ctx&, api::Conn& c, const proto::LSPSyncParams& p) {
    return m.Sync(ownerOf(c), p);
  });
  srv.Handle<"lsp.close">([&m](const Ctx&, api::Conn& c, const proto::PathParams& p) -> Result<proto::Empty> {
    if (auto s = m.CloseDoc(ownerOf(c), p); !s) return Fail(s.error());
    return proto::Empty{};
  });
  notYet<"lsp.hover">(srv);
  notYet<"lsp.definition">(srv);
  notYet<"lsp.external">(srv);
  notYet<"lsp.references">(srv);
  notYet<"lsp.implementation">(srv);
  notYet<"lsp.typeDefinition">(srv);
  notYet<"lsp.hierarchy">(srv);
  RegisterEdits(srv, m);
  notYet<"lsp.folds">(srv);
  notYet<"lsp.selectionRanges">(srv);
  notYet<"lsp.symbols">(srv);
  notYet<"lsp.workspaceSymbols">(srv);
  srv.Handle<"lsp.restart">([&m](const Ctx&, api::Conn&, const proto::LSPRestartParams& p) -> Result<proto::Empty> {
    if (auto s = m.RestartLanguage(p, p.Language); !s) return Fail(s.error());
    return proto::Empty{};
  });
}

}  // namespace qm::lsp
