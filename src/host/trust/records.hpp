// The records of "devices.json": devices, notices, routes and push
// subscriptions, with times as RFC 3339 text (UTC, the fraction when not zero)
// and keys as standard padded base64.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/clock.hpp"
#include "lib/json/record.hpp"

namespace qm::trust {

// A time of the list; the zero time is empty.
struct Time {
  // The zero time is the default SysTime, the clock's epoch, so that one instant cannot be kept as
  // a real time.
  base::SysTime t{};
  bool Zero() const { return t == base::SysTime{}; }
  bool operator==(const Time&) const = default;
};
void JsonWrite(json::Writer& w, const Time& v);
void JsonRead(const json::Value& j, Time& v, json::ReadState& st);
// Decides whether a field marked OmitEmpty is left out: a zero ExpiresAt is dropped, while
// AddedAt, which has no such mark, is written even when zero.
inline bool JsonEmpty(const Time& v) { return v.Zero(); }

// Bytes kept as standard base64.
struct Bytes {
  std::string b;
  bool operator==(const Bytes&) const = default;
};
void JsonWrite(json::Writer& w, const Bytes& v);
void JsonRead(const json::Value& j, Bytes& v, json::ReadState& st);
inline bool JsonEmpty(const Bytes& v) { return v.b.empty(); }

struct Passkey {
  std::string ID;
  std::string PublicKey;  // DER SubjectPublicKeyInfo, base64url
  bool operator==(const Passkey&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Passkey::ID), json::Field("publicKey", &Passkey::PublicKey)};
  }
};

// A device's web push subscription; its kinds are kept as they came.
struct PushSub {
  std::string Endpoint;
  // Raw JSON, so kinds this program does not know survive a load and a save unchanged.
  json::RawJSON Kinds{};
  bool operator==(const PushSub&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("endpoint", &PushSub::Endpoint), json::Field("kinds", &PushSub::Kinds)};
  }
};

struct Route {
  std::string ID, Hash;
  bool operator==(const Route&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("routeId", &Route::ID), json::Field("hash", &Route::Hash)};
  }
};

// One entry of the list. AddedBy and VerifiedBy hold the ID of another device, or a marker such as
// Shell or ByEmail. Store::Revoke follows these two fields to find what a device brought in, so
// they must stay as they were set.
struct Device {
  std::string ID{}, Name{}, Role{};
  Bytes MLDSA{}, Ed25519{};
  // The type is written trust::Passkey because the member of the same name hides it inside this
  // struct.
  std::optional<trust::Passkey> Passkey{};
  // RoleRaisedAt is set on each promotion to owner. CodeCheckedAt stays zero until the device's
  // code was compared, which an e-mail device needs before it can become an owner.
  Time AddedAt{}, ExpiresAt{}, VerifiedAt{}, FirstSeen{}, LastSeen{}, RoleRaisedAt{}, CodeCheckedAt{};
  std::string AddedBy{}, VerifiedBy{};
  // A device with an empty RouteID is left out of the routes sent to the relay.
  std::string RouteID{}, RouteHash{};
  std::optional<PushSub> Push{};
  // Nothing else marks a pending device: setting VerifiedAt is what makes it a full member, and
  // ExpiresAt counts only until then.
  bool Pending() const { return VerifiedAt.Zero(); }
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{
        json::Field("id", &Device::ID), json::Field("name", &Device::Name), json::Field("role", &Device::Role),
        json::Field("mldsa", &Device::MLDSA), json::Field("ed25519", &Device::Ed25519),
        json::Field("passkey", &Device::Passkey, O), json::Field("addedAt", &Device::AddedAt),
        json::Field("expiresAt", &Device::ExpiresAt, O), json::Field("verifiedAt", &Device::VerifiedAt, O),
        json::Field("firstSeen", &Device::FirstSeen, O), json::Field("lastSeen", &Device::LastSeen, O),
        json::Field("roleRaisedAt", &Device::RoleRaisedAt, O), json::Field("codeCheckedAt", &Device::CodeCheckedAt, O),
        json::Field("addedBy", &Device::AddedBy), json::Field("verifiedBy", &Device::VerifiedBy, O),
        json::Field("routeId", &Device::RouteID), json::Field("routeHash", &Device::RouteHash),
        json::Field("push", &Device::Push, O)};
  }
};

struct Notice {
  // Device is the name at the time of the notice, so the notice stays readable after the device is
  // renamed or removed.
  std::string ID{}, Kind{}, DeviceID{}, Device{}, By{};
  Time At{};
  bool Seen = false;
  bool operator==(const Notice&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Notice::ID), json::Field("kind", &Notice::Kind),
                      json::Field("deviceId", &Notice::DeviceID), json::Field("device", &Notice::Device),
                      json::Field("by", &Notice::By), json::Field("at", &Notice::At),
                      json::Field("seen", &Notice::Seen, json::OmitEmpty)};
  }
};

namespace detail {
// The file as written.
struct ListData {
  // Written even when empty. The keys here must match those of ListRead: a field added to only one
  // of the two would be lost across a save and a load.
  std::vector<Device> Devices;
  std::vector<Notice> Notices;
  bool EmailPairingOff = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("devices", &ListData::Devices),
                      json::Field("notices", &ListData::Notices, json::OmitEmpty),
                      json::Field("emailPairingOff", &ListData::EmailPairingOff, json::OmitEmpty)};
  }
};
// The file as read: a null device is told apart.
struct ListRead {
  // A plain Device would turn a null entry into a blank device; the optional lets Store::load
  // refuse the whole list instead.
  std::vector<std::optional<Device>> Devices;
  std::vector<Notice> Notices;
  bool EmailPairingOff = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("devices", &ListRead::Devices), json::Field("notices", &ListRead::Notices),
                      json::Field("emailPairingOff", &ListRead::EmailPairingOff)};
  }
};
}  // namespace detail

}  // namespace qm::trust
