// What the relay account tells about itself: its desktops and a summary.
// Plain values, copied across packages.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/clock.hpp"

namespace qm::account {

struct Desktop {
  std::string ID;
  std::string Name;
  bool Online = false;
  bool Self = false;       // this machine
  base::SysTime LastSeen{};  // zero when unknown
};

struct Info {
  std::string Email;
  int64_t Desktops = 0;  // how many desktops the account has
};

}  // namespace qm::account
