// The records of the "push." methods: which news a device wants, the devices
// with a subscription, and what a window shows.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::proto {

// helpers and limited may be absent in stored kinds: absent reads as true.
struct PushKinds {
  bool Waiting = false, Finished = false, Error = false;
  std::optional<bool> Helpers{}, Limited{};
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("waiting", &PushKinds::Waiting), json::Field("finished", &PushKinds::Finished),
                      json::Field("error", &PushKinds::Error), json::Field("helpers", &PushKinds::Helpers, O),
                      json::Field("limited", &PushKinds::Limited, O)};
  }
  bool operator==(const PushKinds&) const = default;
};

struct PushDevice {
  std::string ID{}, Name{};
  PushKinds Kinds{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &PushDevice::ID), json::Field("name", &PushDevice::Name),
                      json::Field("kinds", &PushDevice::Kinds)};
  }
  bool operator==(const PushDevice&) const = default;
};

struct PushStatus {
  std::string Key{};   // the relay's Web Push public key; empty without one
  std::string Self{};  // the caller's device id; empty for a local window
  std::vector<PushDevice> Devices{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("key", &PushStatus::Key), json::Field("self", &PushStatus::Self),
                      json::Field("devices", &PushStatus::Devices)};
  }
  bool operator==(const PushStatus&) const = default;
};

struct PushSubscribeParams {
  std::string Endpoint{};
  PushKinds Kinds{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("endpoint", &PushSubscribeParams::Endpoint),
                      json::Field("kinds", &PushSubscribeParams::Kinds)};
  }
  bool operator==(const PushSubscribeParams&) const = default;
};

struct PushSetParams {
  std::string ID{};
  PushKinds Kinds{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &PushSetParams::ID), json::Field("kinds", &PushSetParams::Kinds)};
  }
  bool operator==(const PushSetParams&) const = default;
};

struct PushShowingParams {
  std::vector<std::string> Sessions{};
  bool Focused = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("sessions", &PushShowingParams::Sessions),
                      json::Field("focused", &PushShowingParams::Focused, json::OmitEmpty)};
  }
  bool operator==(const PushShowingParams&) const = default;
};

}  // namespace qm::proto
