#include "host/lsp/service.hpp"

namespace qm::lsp {

std::unique_ptr<Service> Service::Open(Deps d, api::Server& srv) {
  Options o;
  o.Resolve = std::move(d.Resolve);
  o.Log = d.Log;
  o.Status = [&srv](const proto::LSPServer& s) { srv.Broadcast<"lsp.status">(s); };
  o.Diagnostics = [&srv](const proto::LSPFileDiagnostics& f) { srv.Broadcast<"lsp.diagnostics">(f); };
  return std::unique_ptr<Service>(new Service(std::make_unique<Manager>(std::move(o))));
}

}  // namespace qm::lsp
