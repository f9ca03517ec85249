// The local history as the host's start-up sees it: the store on disk in the
// data folder's "history", the book over it reading checkouts through the file
// service's operations, and its four methods. The book is handed on to the file
// service (and later to sessions and version control) as their recorder.
//
// Threads: Open returns once the store's folder is made; the book reads its log
// in a task of its own, which the service's destruction waits for.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/api/module.hpp"
#include "host/history/book.hpp"
#include "host/history/rpc.hpp"

namespace qm::history {

class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir;
    Logger* log = nullptr;
    diskroom::Watch* disk = nullptr;
    std::function<history::Limits()> limits;  // asked at every prune
    Resolver resolve;                         // a checkout's address to its folder
  };
  // Makes "history/blobs" (a failure ends the start-up) and opens the book.
  static Result<std::unique_ptr<Service>> Open(Deps d);
  void Register(api::Server& srv) override;

  Book& book() { return *book_; }

 private:
  Service(std::unique_ptr<Book> b, Resolver r) : book_(std::move(b)), resolve_(std::move(r)) {}
  std::unique_ptr<Book> book_;
  Resolver resolve_;
};

}  // namespace qm::history
