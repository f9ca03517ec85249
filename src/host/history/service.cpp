/*
 * Ties the history's parts to one data folder and runs the sweep over them in a single thread.
 * That thread fetches the folder list through a callback, so a list given after start-up is picked
 * up without a restart.
 */
#include "host/history/service.hpp"

#include "lib/guard/guard.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

Result<std::unique_ptr<Service>> Service::Open(Deps d) {
  const std::string dir = d.dataDir + "/history";
  auto store = OpenDisk(dir);
  if (!store) return Fail(store.error());
  Options o;
  o.store = std::move(*store);
  o.source = std::make_shared<Checkouts>(d.ctx);
  o.limits = std::move(d.limits);
  o.commits = std::make_shared<CommitsFile>(dir + "/commits.json");
  o.log = d.log;
  o.seen = dir + "/past-age.json";
  o.disk = d.disk;
  return std::unique_ptr<Service>(new Service(Book::Open(std::move(o)), d.checkouts, d.ctx));
}

Service::Service(std::unique_ptr<Book> b, const files::Checkouts* checkouts, const Ctx& ctx)
    : book_(std::move(b)), checkouts_(checkouts) {
  auto made = base::WithCancel(ctx);
  Ctx c = made.first;
  cancel_ = made.second;
  sweeper_ = std::thread([this, c] {
    guard::Loop(c, "sweeping open checkouts for changes",
                [this](const Ctx& run) { book_->SweepEach(run, [this] { return folders(); }); });
  });
}

Service::~Service() { Close(); }

// Cancelling must come before the join, which otherwise waits on a loop that was not told to end.
// The joinable test lets the destructor repeat an earlier Close.
void Service::Close() {
  cancel_();
  if (sweeper_.joinable()) sweeper_.join();
}

void Service::Sweep(Folders folders) {
  base::Lock l(foldersMu_);
  folders_ = std::move(folders);
}

// Holding the lock through the call makes a concurrent Sweep wait until the old function has
// returned.
std::vector<std::string> Service::folders() {
  base::Lock l(foldersMu_);
  return folders_ ? folders_() : std::vector<std::string>{};
}

void Service::Register(api::Server& srv) { history::Register(srv, *book_, *checkouts_); }

}  // namespace qm::history
