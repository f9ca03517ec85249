/*
 * Builds the manager from the host's parts and hands it to the service, which owns it and binds
 * its methods to the server.
 */
#include "host/lsp/service.hpp"

namespace qm::lsp {

std::unique_ptr<Service> Service::New(Deps d) {
  Options o;
  // Keeps the pointer, so the checkouts must outlive the manager.
  o.resolve = [c = d.checkouts](const proto::CheckoutParams& at) { return c->Folder(at); };
  o.log = d.log;
  o.pool = d.pool;
  o.status = std::move(d.status);
  o.diagnostics = std::move(d.diagnostics);
  return std::unique_ptr<Service>(new Service(std::make_unique<Manager>(std::move(o))));
}

void Service::Register(api::Server& srv) { lsp::Register(srv, *m_); }

}  // namespace qm::lsp
