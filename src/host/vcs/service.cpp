/*
 * Lends its collaborators to the method registration; checkouts is dereferenced and must be set,
 * while history and pullModes may be null.
 */
#include "host/vcs/service.hpp"

#include "host/vcs/register.hpp"

namespace qm::vcs {

std::unique_ptr<Service> Service::New(Deps d) { return std::unique_ptr<Service>(new Service(std::move(d))); }

void Service::Register(api::Server& srv) {
  vcs::Register(srv, *d_.checkouts, d_.history.get(), d_.pullModes.get(), d_.audit);
}

}  // namespace qm::vcs
