// The records of the "remote." methods: remote access and the relay account as
// the settings page sees them, the desktops on the account and join codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::proto {

// A pending e-mail verification of the relay registration.
struct RemoteVerify {
  // The keys of this record carry no OmitEmpty, so an unset value goes out as an empty string.
  std::string URL{}, MatchCode{};
  std::string Expires{};  // RFC 3339 in the host's local zone
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("url", &RemoteVerify::URL), json::Field("matchCode", &RemoteVerify::MatchCode),
                      json::Field("expires", &RemoteVerify::Expires)};
  }
  bool operator==(const RemoteVerify&) const = default;
};

// The account as RemoteState carries it. The count is written even when it is 0.
struct RelayAccount {
  std::string Email{};
  int64_t Desktops = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("email", &RelayAccount::Email), json::Field("desktops", &RelayAccount::Desktops)};
  }
  bool operator==(const RelayAccount&) const = default;
};

// One snapshot of remote access for the settings page. Enabled and Connected are separate flags,
// so being switched on but not yet connected can be expressed. Error and AccountError are separate
// too: a failure to get the account can be reported beside a working connection.
struct RemoteState {
  bool Enabled = false, Connected = false;
  std::string Relay{}, ClientOrigin{};
  std::vector<std::string> ClientQR{};  // the client origin's QR rows while enabled
  std::string Error{};
  // Unset when no verification is pending; the key is then left out rather than written with blank
  // fields.
  std::optional<RemoteVerify> Verify{};
  bool Local = false;  // the caller is at the machine
  std::optional<RelayAccount> Account{};
  std::string AccountError{};
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    using R = RemoteState;
    // The three flags and the relay are written whatever their value, so a default state still
    // encodes as enabled, connected, relay and local. The other keys appear only when set.
    return std::tuple{json::Field("enabled", &R::Enabled),        json::Field("connected", &R::Connected),
                      json::Field("relay", &R::Relay),            json::Field("clientOrigin", &R::ClientOrigin, O),
                      json::Field("clientQR", &R::ClientQR, O),   json::Field("error", &R::Error, O),
                      json::Field("verify", &R::Verify, O),       json::Field("local", &R::Local),
                      json::Field("account", &R::Account, O),     json::Field("accountError", &R::AccountError, O)};
  }
  // Compares every field, the QR rows and optional parts included, so two states are equal only if
  // they would show the same.
  bool operator==(const RemoteState&) const = default;
};

// One desktop of the account. Self marks the machine that answers, and both flags are written even
// when false.
struct Desktop {
  std::string ID{}, Name{};
  bool Online = false, Self = false;
  std::string LastSeen{};  // RFC 3339 in UTC; empty when unknown
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Desktop::ID), json::Field("name", &Desktop::Name),
                      json::Field("online", &Desktop::Online), json::Field("self", &Desktop::Self),
                      json::Field("lastSeen", &Desktop::LastSeen, json::OmitEmpty)};
  }
  bool operator==(const Desktop&) const = default;
};

// Wraps the list in an object, so the answer is a JSON object like the other records here.
struct DesktopList {
  std::vector<Desktop> Desktops{};
  static constexpr auto JsonFields() { return std::tuple{json::Field("desktops", &DesktopList::Desktops)}; }
  bool operator==(const DesktopList&) const = default;
};

// A join code with its expiry and its QR rows, all written even when empty.
struct JoinCode {
  std::string Code{}, ExpiresAt{};  // the expiry in RFC 3339, UTC
  std::vector<std::string> QR{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &JoinCode::Code), json::Field("expiresAt", &JoinCode::ExpiresAt),
                      json::Field("qr", &JoinCode::QR)};
  }
  bool operator==(const JoinCode&) const = default;
};

// The wanted state of remote access. By default it encodes as {"enabled":false}; an empty relay,
// join or invite is left out, so a reader cannot tell an empty value from an absent one.
struct RemoteSetParams {
  bool Enabled = false;
  std::string Relay{}, Join{}, Invite{};
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("enabled", &RemoteSetParams::Enabled), json::Field("relay", &RemoteSetParams::Relay, O),
                      json::Field("join", &RemoteSetParams::Join, O), json::Field("invite", &RemoteSetParams::Invite, O)};
  }
  bool operator==(const RemoteSetParams&) const = default;
};

struct RemoveDesktopParams {
  std::string ID{};  // an id or a name; empty for this machine
  // The key is written even when empty, so removing this machine is sent as {"id":""}. A missing
  // key reads as empty as well and means the same.
  static constexpr auto JsonFields() { return std::tuple{json::Field("id", &RemoveDesktopParams::ID)}; }
  bool operator==(const RemoveDesktopParams&) const = default;
};

struct RemovedDesktop {
  bool Left = false;  // this machine left the account
  // Written when false too: removing another desktop answers {"left":false}.
  static constexpr auto JsonFields() { return std::tuple{json::Field("left", &RemovedDesktop::Left)}; }
  bool operator==(const RemovedDesktop&) const = default;
};

// A missing confirm key reads as the empty string, the same as no confirmation text.
struct DeleteAccountParams {
  std::string Confirm{};
  static constexpr auto JsonFields() { return std::tuple{json::Field("confirm", &DeleteAccountParams::Confirm)}; }
  bool operator==(const DeleteAccountParams&) const = default;
};

// The answer to an account deletion; a count of 0 is still written.
struct AccountDeleted {
  int64_t Desktops = 0;
  static constexpr auto JsonFields() { return std::tuple{json::Field("desktops", &AccountDeleted::Desktops)}; }
  bool operator==(const AccountDeleted&) const = default;
};

}  // namespace qm::proto
