#include "host/lsp/service.hpp"

namespace qm::lsp {

std::unique_ptr<Service> Service::New(Deps d) {
  Options o;
  o.Resolve = [c = d.checkouts](const proto::CheckoutParams& at) { return c->Folder(at); };
  o.Log = d.log;
  o.Pool = d.pool;
  o.Status = std::move(d.status);
  o.Diagnostics = std::move(d.diagnostics);
  return std::unique_ptr<Service>(new Service(std::make_unique<Manager>(std::move(o))));
}

void Service::Register(api::Server& srv) { lsp::Register(srv, *m_); }

}  // namespace qm::lsp
