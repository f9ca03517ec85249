// The local history's methods: "history.list" (every version of a file),
// "history.folder" (the files with history below a folder), "history.read" (a
// kept version's content on a stream) and "history.restore" (owners only).
// Each resolves the checkout, cleans the path, applies the watch-only limits
// and asks the book; the book's refusals become coded errors.
//
// Threads: handlers run on the connection's workers, many at once; the book
// serialises itself. The methods push no events.
#pragma once

#include <functional>
#include <string>

#include "host/files/checkouts.hpp"
#include "host/history/book.hpp"
#include "lib/base/error.hpp"

namespace qm::api {
class Server;
}

namespace qm::history {

// The book's failure as the client sees it: "not_found", "conflict" or
// "too_large" with the book's sentence; any other error unchanged.
Error refusal(const Error& err);

// The book and the checkouts must outlive the server's connections.
void Register(api::Server& srv, Book& book, const files::Checkouts& checkouts);

}  // namespace qm::history
