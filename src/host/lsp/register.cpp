#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/files/checkout.hpp"
#include "host/lsp/service.hpp"

namespace qm::lsp {

namespace {

Owner ownerOf(api::Conn& c) { return Owner{&c, c.Context()}; }

// Methods whose answers the host does not make yet.
template <class R>
Result<R> notYet() {
  return Fail(api::Errorf(api::CodeUnavailable, "this code intelligence request is not available yet"));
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
  srv.Handle<"lsp.hover">([](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPHover>(); });
  srv.Handle<"lsp.definition">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPLocations>(); });
  srv.Handle<"lsp.external">(
      [](const Ctx&, api::Conn&, const proto::LSPExternalParams&) { return notYet<proto::LSPExternalFile>(); });
  srv.Handle<"lsp.references">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPLocations>(); });
  srv.Handle<"lsp.implementation">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPLocations>(); });
  srv.Handle<"lsp.typeDefinition">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPLocations>(); });
  srv.Handle<"lsp.hierarchy">(
      [](const Ctx&, api::Conn&, const proto::LSPHierarchyParams&) { return notYet<proto::LSPHierarchy>(); });
  srv.Handle<"lsp.codeActions">(
      [](const Ctx&, api::Conn&, const proto::LSPRangeParams&) { return notYet<proto::LSPActions>(); });
  srv.Handle<"lsp.prepareRename">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPPrepareRename>(); });
  srv.Handle<"lsp.rename">([](const Ctx&, api::Conn&, const proto::LSPRenameParams&) { return notYet<proto::LSPAction>(); });
  srv.Handle<"lsp.willMove">([](const Ctx&, api::Conn&, const proto::MoveParams&) { return notYet<proto::LSPAction>(); });
  srv.Handle<"lsp.moved">([](const Ctx&, api::Conn&, const proto::MoveParams&) { return notYet<proto::Empty>(); });
  srv.Handle<"lsp.signatureHelp">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPSignatureHelp>(); });
  srv.Handle<"lsp.inlayHints">(
      [](const Ctx&, api::Conn&, const proto::LSPRangeParams&) { return notYet<proto::LSPInlayHints>(); });
  srv.Handle<"lsp.completion">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPCompletion>(); });
  srv.Handle<"lsp.completionDoc">(
      [](const Ctx&, api::Conn&, const proto::LSPCompletionDocParams&) { return notYet<proto::LSPCompletionDoc>(); });
  srv.Handle<"lsp.format">([](const Ctx&, api::Conn&, const proto::LSPFormatParams&) { return notYet<proto::LSPEdits>(); });
  srv.Handle<"lsp.folds">([](const Ctx&, api::Conn&, const proto::PathParams&) { return notYet<proto::LSPFolds>(); });
  srv.Handle<"lsp.selectionRanges">(
      [](const Ctx&, api::Conn&, const proto::LSPPositionParams&) { return notYet<proto::LSPSelectionRanges>(); });
  srv.Handle<"lsp.symbols">(
      [](const Ctx&, api::Conn&, const proto::PathParams&) { return notYet<proto::LSPDocumentSymbols>(); });
  srv.Handle<"lsp.workspaceSymbols">([](const Ctx&, api::Conn&, const proto::LSPWorkspaceSymbolsParams&) {
    return notYet<proto::LSPWorkspaceSymbols>();
  });
  srv.Handle<"lsp.restart">([&m](const Ctx&, api::Conn&, const proto::LSPRestartParams& p) -> Result<proto::Empty> {
    if (auto s = m.RestartLanguage(p, p.Language); !s) return Fail(s.error());
    return proto::Empty{};
  });
}

}  // namespace qm::lsp
