/*
 * Creates the service that owns the shelf store and registers its methods, which need a non-null
 * checkouts.
 */
#include "host/vcs/shelf_service.hpp"

#include "host/vcs/shelf_methods.hpp"

namespace qm::vcs {

std::unique_ptr<ShelfService> ShelfService::New(Deps d) {
  return std::unique_ptr<ShelfService>(new ShelfService(std::move(d)));
}

void ShelfService::Register(api::Server& srv) {
  RegisterShelf(srv, *d_.checkouts, d_.runs ? *d_.runs : noHistory(), store_);
}

}  // namespace qm::vcs
