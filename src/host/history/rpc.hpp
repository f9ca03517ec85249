// The local history's methods: "history.list" (every version of a file),
// "history.folder" (the files with history below a folder), "history.read" (a
// kept version's content on a stream) and "history.restore" (owners only).
// Each cleans the path, resolves the checkout, applies the watch-only limits
// and asks the book; the book's refusals become coded errors.
//
// Threads: handlers run on the connection's workers, many at once; the book
// serialises itself. The methods push no events.
#pragma once

#include <functional>
#include <string>

#include "host/history/book.hpp"
#include "lib/base/error.hpp"

namespace qm::api {
class Server;
}

namespace qm::history {

// (project id, repository, checkout) -> the checkout's absolute folder.
using Resolver =
    std::function<Result<std::string>(const std::string& projectId, const std::string& repo, const std::string& checkout)>;

// The book's failure as the client sees it: "not_found", "conflict" or
// "too_large" with the book's sentence; any other error unchanged.
Error refusal(const Error& err);

// The book and the resolver must outlive the server's connections.
void Register(api::Server& srv, Book& book, Resolver resolve);

}  // namespace qm::history
