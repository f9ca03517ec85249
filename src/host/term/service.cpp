/*
 * Passes the manager to the method registration and, at shutdown, closes its terminals.
 */
#include "host/term/service.hpp"

namespace qm::term {

std::unique_ptr<Service> Service::New(Deps d) { return std::unique_ptr<Service>(new Service(std::move(d))); }

// Deps must name checkouts by now: the pointer defaults to null and is dereferenced here.
void Service::Register(api::Server& srv) { term::Register(srv, *m_, *d_.checkouts); }

void Service::Close() { m_->CloseAll(); }

}  // namespace qm::term
