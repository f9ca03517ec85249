#include "host/history/service.hpp"

namespace qm::history {

Result<std::unique_ptr<Service>> Service::Open(Deps d) {
  const std::string dir = d.dataDir + "/history";
  auto store = OpenDisk(dir);
  if (!store) return Fail(store.error());
  Options o;
  o.Store = std::move(*store);
  o.Source = std::make_shared<Checkouts>();
  o.Limits = std::move(d.limits);
  o.Log = d.log;
  o.Seen = dir + "/past-age.json";
  o.Disk = d.disk;
  return std::unique_ptr<Service>(new Service(Book::Open(std::move(o)), std::move(d.resolve)));
}

void Service::Register(api::Server& srv) { history::Register(srv, *book_, resolve_); }

}  // namespace qm::history
