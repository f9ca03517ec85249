// The hung host of the keeper's tests: this test program started under a name
// and command of the caller's, holding "host.lock" of a data folder, named in
// its "host.json" and never answering; killed with its group at the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "cmd/quillmere-app/desktop_test.hpp"

namespace qm::app::testing {

struct HungStandIn {
  // name is the program's file name (a link beside the data folder), command
  // its first argument.
  HungStandIn(const std::string& dir, const std::string& name, const std::string& command);
  ~HungStandIn();
  std::unique_ptr<Child> child;
  pid_t pid = -1;
};

}  // namespace qm::app::testing
