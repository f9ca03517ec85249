// The local history as the host's start-up sees it: the store on disk in the
// data folder's "history", the book over it reading checkouts through the file
// service's operations and git, the commit notes in "commits.json", its four
// methods, and the task "sweeping open checkouts for changes". The book is
// handed on to the file service (and later to sessions and version control) as
// their recorder.
//
// The sweep goes through the folders that the function given to Sweep names
// (the file watcher's folders); until one is given, and after Sweep(nullptr),
// it goes through none.
//
// Threads: Open returns once the store's folder is made; the book reads its log
// in a task of its own, which the service's destruction waits for. The sweep
// runs in its own task under the guard until Close. Sweep may be called from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/api/module.hpp"
#include "host/history/book.hpp"
#include "host/history/rpc.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/sync.hpp"

namespace qm::history {

class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir;
    Logger* log = nullptr;
    diskroom::Watch* disk = nullptr;
    std::function<history::Limits()> limits;  // asked at every prune
    const files::Checkouts* checkouts = nullptr;  // a checkout's address to its folder
    Ctx ctx = Ctx::Background();              // the host's: the sweep and git runs end with it
  };
  using Folders = std::function<std::vector<std::string>()>;

  // Makes "history/blobs" (a failure ends the start-up), opens the book and
  // starts the sweep.
  static Result<std::unique_ptr<Service>> Open(Deps d);
  ~Service() override;
  void Register(api::Server& srv) override;
  // Ends the sweep.
  void Close() override;

  // The folders to sweep from the next pass on. Once it returns, the function
  // given before is not called any more.
  void Sweep(Folders folders);

  Book& book() { return *book_; }

 private:
  Service(std::unique_ptr<Book> b, const files::Checkouts* checkouts, const Ctx& ctx);
  std::vector<std::string> folders();

  std::unique_ptr<Book> book_;
  const files::Checkouts* checkouts_;
  base::Mutex foldersMu_;  // held while the function is called
  Folders folders_ QM_GUARDED_BY(foldersMu_);
  CancelFunc cancel_;
  std::thread sweeper_;
};

}  // namespace qm::history
