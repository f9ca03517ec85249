/*
 * Binds the "lsp." request names to calls on one Manager. Each handler passes its decoded
 * parameters on and returns the manager's result or error, so hardly any logic lives here. Opening
 * and closing documents also passes the calling connection as owner, while the reading requests
 * pass the request's context instead.
 */
#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/files/checkout.hpp"
#include "host/lsp/service.hpp"

namespace qm::lsp {

namespace {

// The connection's address identifies the owner, so a sync and a later close from the same
// connection name the same one.
Owner ownerOf(api::Conn& c) { return Owner{&c, c.Context()}; }

}  // namespace

// The handlers keep a reference to m, so the manager has to outlive the server's use of them.
void Register(api::Server& srv, Manager& m) {
  srv.Handle<"lsp.status">([&m](const Ctx&, api::Conn& c, const proto::CheckoutParams& p)
                               -> Result<proto::LSPStatusResult> {
    // Only the owner role may ask about the "scratch" checkout; other roles are refused before the
    // manager is reached.
    if (c.Role() != wire::Owner && p.Checkout == "scratch") return Fail(api::WatchOnly(files::MsgWatchScratch));
    return m.StatusAt(p);
  });
  srv.Handle<"lsp.sync">([&m](const Ctx&, api::Conn& c, const proto::LSPSyncParams& p) {
    return m.Sync(ownerOf(c), p);
  });
  srv.Handle<"lsp.close">([&m](const Ctx&, api::Conn& c, const proto::PathParams& p) -> Result<proto::Empty> {
    // CloseDoc yields only success or an error, so success is turned into an empty result for the
    // reply.
    if (auto s = m.CloseDoc(ownerOf(c), p); !s) return Fail(s.error());
    return proto::Empty{};
  });

  // The reading requests: hover, places, outlines, searches, hierarchies.
  srv.Handle<"lsp.hover">([&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) {
    return m.Hover(ctx, p);
  });
  // This and the next three requests share Locations; the protocol method name alone selects the
  // kind of place looked up.
  srv.Handle<"lsp.definition">([&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) {
    return m.Locations(ctx, "textDocument/definition", p);
  });
  srv.Handle<"lsp.references">([&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) {
    return m.Locations(ctx, "textDocument/references", p);
  });
  srv.Handle<"lsp.implementation">([&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) {
    return m.Locations(ctx, "textDocument/implementation", p);
  });
  srv.Handle<"lsp.typeDefinition">([&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) {
    return m.Locations(ctx, "textDocument/typeDefinition", p);
  });
  srv.Handle<"lsp.external">([&m](const Ctx&, api::Conn&, const proto::LSPExternalParams& p) {
    return m.External(p.Path);
  });
  srv.Handle<"lsp.hierarchy">([&m](const Ctx& ctx, api::Conn&, const proto::LSPHierarchyParams& p) {
    return m.Hierarchy(ctx, p);
  });
  srv.Handle<"lsp.folds">([&m](const Ctx& ctx, api::Conn&, const proto::PathParams& p) { return m.Folds(ctx, p); });
  srv.Handle<"lsp.selectionRanges">([&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) {
    return m.SelectionRanges(ctx, p);
  });
  srv.Handle<"lsp.symbols">([&m](const Ctx& ctx, api::Conn&, const proto::PathParams& p) { return m.Symbols(ctx, p); });
  srv.Handle<"lsp.workspaceSymbols">([&m](const Ctx& ctx, api::Conn&, const proto::LSPWorkspaceSymbolsParams& p) {
    return m.WorkspaceSymbols(ctx, p);
  });

  RegisterEdits(srv, m);
  srv.Handle<"lsp.restart">([&m](const Ctx&, api::Conn&, const proto::LSPRestartParams& p) -> Result<proto::Empty> {
    if (auto s = m.RestartLanguage(p, p.Language); !s) return Fail(s.error());
    return proto::Empty{};
  });
}

}  // namespace qm::lsp
