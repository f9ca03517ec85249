// Plain: the sentence a user reads for an error from the system, the network or
// the JSON reader. The recognised part of the error's chain is replaced by its
// sentence; the context that outer layers put in front of it stays.
#pragma once

#include <string>

#include "lib/base/error.hpp"

namespace qm::api {

// The plain text of an error; empty for no error.
std::string Plain(const Error& e);

// A failed name lookup, as an HTTP client reports it. NotFound is set when the
// name does not exist (rather than the lookup failing on the way).
struct LookupError : base::ErrorNode {
  std::string name;
  bool notFound = true;
  Error err;  // the cause of a lookup that failed on the way, if any
  std::string Text() const override;
  std::vector<Error> Causes() const override;
};

}  // namespace qm::api
