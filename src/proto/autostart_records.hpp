// The records of the start-at-sign-in methods "host.autostart" and
// "host.setAutostart".
#pragma once

#include <tuple>

#include "lib/json/record.hpp"

namespace qm::proto {

// The answer of both methods.
struct Autostart {
  bool On = false;     // the entry is present and not hidden
  bool Local = false;  // the caller is at the machine itself
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("on", &Autostart::On), json::Field("local", &Autostart::Local)};
  }
  bool operator==(const Autostart&) const = default;
};

struct AutostartParams {
  bool On = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("on", &AutostartParams::On)}; }
  bool operator==(const AutostartParams&) const = default;
};

}  // namespace qm::proto
