/*
 * Binds the requests that help with writing and changing code, from completion and rename to
 * formatting and file moves, to the same Manager. The handlers ignore the connection and forward
 * the request's context with the parameters.
 */
#include "host/api/server.hpp"
#include "host/lsp/service.hpp"

namespace qm::lsp {

// Called from Register, and under the same condition: m is held by reference and has to outlive
// the handlers.
void RegisterEdits(api::Server& srv, Manager& m) {
  srv.Handle<"lsp.completion">(
      [&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) { return m.Completion(ctx, p); });
  srv.Handle<"lsp.completionDoc">(
      [&m](const Ctx& ctx, api::Conn&, const proto::LSPCompletionDocParams& p) { return m.CompletionDoc(ctx, p); });
  srv.Handle<"lsp.codeActions">(
      [&m](const Ctx& ctx, api::Conn&, const proto::LSPRangeParams& p) { return m.CodeActions(ctx, p); });
  srv.Handle<"lsp.rename">(
      [&m](const Ctx& ctx, api::Conn&, const proto::LSPRenameParams& p) { return m.Rename(ctx, p); });
  srv.Handle<"lsp.prepareRename">(
      [&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) { return m.PrepareRename(ctx, p); });
  srv.Handle<"lsp.format">([&m](const Ctx& ctx, api::Conn&, const proto::LSPFormatParams& p) { return m.Format(ctx, p); });
  srv.Handle<"lsp.signatureHelp">(
      [&m](const Ctx& ctx, api::Conn&, const proto::LSPPositionParams& p) { return m.SignatureHelp(ctx, p); });
  srv.Handle<"lsp.inlayHints">(
      [&m](const Ctx& ctx, api::Conn&, const proto::LSPRangeParams& p) { return m.InlayHints(ctx, p); });
  srv.Handle<"lsp.willMove">([&m](const Ctx& ctx, api::Conn&, const proto::MoveParams& p) { return m.WillMove(ctx, p); });
  // Takes the same parameters as lsp.willMove, but Moved reports only success or failure, so
  // success becomes an empty result.
  srv.Handle<"lsp.moved">([&m](const Ctx& ctx, api::Conn&, const proto::MoveParams& p) -> Result<proto::Empty> {
    if (auto s = m.Moved(ctx, p); !s) return Fail(s.error());
    return proto::Empty{};
  });
}

}  // namespace qm::lsp
