// The records of the "devices." methods: paired devices as clients see them,
// their notices, the audit log, revocation answers and passkey grants. Byte
// values travel as unpadded base64url text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::proto {

// Maps plain C++ records to JSON objects for the device methods. JsonFields in each record returns
// a compile-time tuple that pairs a wire name with a member pointer, so shared JSON code can reach
// the members without per-type code. The records hold no logic: smaller ones nest inside larger
// ones, as Device does in DeviceList and RevokeResult, and GrantProof in the parameter records
// that may carry a grant. A new member needs an entry in its tuple as well, since the defaulted
// comparison picks it up by itself but JsonFields does not.
struct Device {
  std::string ID{}, Name{}, Role{};
  std::string VerifiedAt{};  // RFC 3339 in UTC to the second; empty when never verified
  std::string AddedBy{};
  std::string LastSeen{};
  bool Pending = false;
  std::string AddedAt{}, ExpiresAt{};
  std::string VerifiedBy{};
  bool Connected = false;
  // Stays a vector when there is no code, and its tuple entry lacks OmitEmpty, unlike the optional
  // times and flags around it.
  std::vector<std::string> SafetyCode{};  // empty while the machine has no identity
  std::string Fingerprint{};
  bool NeedsCode = false;
  static constexpr auto JsonFields() {
    // Short name for the flag given as the third argument of Field; entries without it use the
    // two-argument form.
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("id", &Device::ID),
                      json::Field("name", &Device::Name),
                      json::Field("role", &Device::Role),
                      json::Field("verifiedAt", &Device::VerifiedAt, O),
                      json::Field("addedBy", &Device::AddedBy),
                      json::Field("lastSeen", &Device::LastSeen, O),
                      json::Field("pending", &Device::Pending, O),
                      json::Field("addedAt", &Device::AddedAt),
                      json::Field("expiresAt", &Device::ExpiresAt, O),
                      json::Field("verifiedBy", &Device::VerifiedBy, O),
                      json::Field("connected", &Device::Connected, O),
                      json::Field("safetyCode", &Device::SafetyCode),
                      json::Field("fingerprint", &Device::Fingerprint),
                      json::Field("needsCode", &Device::NeedsCode, O)};
  }
  // Compares member by member in declaration order. Times compare as text, so one instant written
  // with "Z" and again with "+00:00" counts as different.
  bool operator==(const Device&) const = default;
};

struct DeviceNotice {
  // The string member Device hides the struct of the same name inside this record; a member of the
  // struct type would have to be spelled proto::Device here.
  std::string ID{}, Kind{}, DeviceID{}, Device{}, By{}, At{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &DeviceNotice::ID),         json::Field("kind", &DeviceNotice::Kind),
                      json::Field("deviceId", &DeviceNotice::DeviceID), json::Field("device", &DeviceNotice::Device),
                      json::Field("by", &DeviceNotice::By),         json::Field("at", &DeviceNotice::At)};
  }
  bool operator==(const DeviceNotice&) const = default;
};

struct DeviceList {
  std::vector<proto::Device> Devices{};
  std::string Self{};  // "shell" or the asking device's id
  std::vector<DeviceNotice> Notices{};
  bool EmailPairing = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("devices", &DeviceList::Devices), json::Field("self", &DeviceList::Self),
                      json::Field("notices", &DeviceList::Notices),
                      json::Field("emailPairing", &DeviceList::EmailPairing)};
  }
  // Vector comparison depends on order: the same devices listed in another sequence make two lists
  // unequal.
  bool operator==(const DeviceList&) const = default;
};

struct DeviceKeys {
  // No initializers are needed, as std::string starts empty; the values are text, not raw key
  // bytes.
  std::string MLDSA, Ed25519;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("mldsa", &DeviceKeys::MLDSA), json::Field("ed25519", &DeviceKeys::Ed25519)};
  }
  bool operator==(const DeviceKeys&) const = default;
};

struct AuditEntry {
  std::string Time{}, DeviceID{}, Action{}, Target{}, Outcome{};
  // Counts the extra events, not the total: an entry with Count 2 stands for three. Zero is the
  // plain, unfolded case, and the field carries OmitEmpty.
  int64_t Count = 0;  // more like it folded into this one
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("time", &AuditEntry::Time), json::Field("deviceId", &AuditEntry::DeviceID, O),
                      json::Field("action", &AuditEntry::Action), json::Field("target", &AuditEntry::Target, O),
                      json::Field("outcome", &AuditEntry::Outcome), json::Field("count", &AuditEntry::Count, O)};
  }
  // Count takes part too, so a folded entry differs from an otherwise identical single one.
  bool operator==(const AuditEntry&) const = default;
};

struct AuditList {
  std::vector<AuditEntry> Entries{};
  static constexpr auto JsonFields() { return std::tuple{json::Field("entries", &AuditList::Entries)}; }
  bool operator==(const AuditList&) const = default;
};

struct AuditParams {
  std::string Action{}, DeviceID{};
  // Signed, so that a negative request can be held and then treated like zero.
  int64_t Limit = 0;  // zero, less, or above the most: the default
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    // All three entries carry OmitEmpty, so a default-constructed record sets neither a filter nor
    // a limit.
    return std::tuple{json::Field("action", &AuditParams::Action, O),
                      json::Field("deviceId", &AuditParams::DeviceID, O),
                      json::Field("limit", &AuditParams::Limit, O)};
  }
  bool operator==(const AuditParams&) const = default;
};

struct RevokeResult {
  // Both lists hold full Device records rather than ids. Others carries OmitEmpty, while Removed
  // does not.
  std::vector<Device> Removed{}, Others{};
  std::string Warning{};
  bool NotSaved = false;  // the revoked devices would come back after a restart
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    return std::tuple{json::Field("removed", &RevokeResult::Removed), json::Field("others", &RevokeResult::Others, O),
                      json::Field("warning", &RevokeResult::Warning),
                      json::Field("notSaved", &RevokeResult::NotSaved, O)};
  }
  bool operator==(const RevokeResult&) const = default;
};

// A passkey assertion over a grant, and the grant signed by both identity keys.
struct GrantProof {
  // Signature belongs to the passkey assertion; the last two are the separate signatures by the
  // identity keys. As these are base64url strings, equality compares the encoded text.
  std::string Nonce, AuthenticatorData, ClientDataJSON, Signature, MLDSASignature, Ed25519Signature;
  static constexpr auto JsonFields() {
    // The names authenticatorData, clientDataJSON and signature are spelled as in WebAuthn,
    // including the capitals in JSON.
    return std::tuple{json::Field("nonce", &GrantProof::Nonce),
                      json::Field("authenticatorData", &GrantProof::AuthenticatorData),
                      json::Field("clientDataJSON", &GrantProof::ClientDataJSON),
                      json::Field("signature", &GrantProof::Signature),
                      json::Field("mldsaSignature", &GrantProof::MLDSASignature),
                      json::Field("ed25519Signature", &GrantProof::Ed25519Signature)};
  }
  bool operator==(const GrantProof&) const = default;
};

struct GrantChallenge {
  // Nonce has the same wire name here as in GrantProof.
  std::string Nonce{}, PasskeyID{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("nonce", &GrantChallenge::Nonce), json::Field("passkeyId", &GrantChallenge::PasskeyID)};
  }
  bool operator==(const GrantChallenge&) const = default;
};

struct GrantChallengeParams {
  std::string Method{}, ID{}, Role{};
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    // Method is the one entry without OmitEmpty; ID and Role may be empty.
    return std::tuple{json::Field("method", &GrantChallengeParams::Method),
                      json::Field("id", &GrantChallengeParams::ID, O),
                      json::Field("role", &GrantChallengeParams::Role, O)};
  }
  bool operator==(const GrantChallengeParams&) const = default;
};

struct ConfirmParams {
  std::string ID{}, Fingerprint{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &ConfirmParams::ID), json::Field("fingerprint", &ConfirmParams::Fingerprint)};
  }
  bool operator==(const ConfirmParams&) const = default;
};

struct EmailPairingParams {
  bool On = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("on", &EmailPairingParams::On)}; }
  bool operator==(const EmailPairingParams&) const = default;
};

struct StartPairingParams {
  // An empty optional means no grant, which differs from a GrantProof whose strings are all empty:
  // the two compare unequal.
  std::optional<GrantProof> Grant{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("grant", &StartPairingParams::Grant, json::OmitEmpty)};
  }
  bool operator==(const StartPairingParams&) const = default;
};

struct PairingLink {
  std::string URL{}, ExpiresAt{};
  // One string per row, one character per module: "101" is dark, light, dark.
  std::vector<std::string> QR{};  // rows: "1" dark, "0" light
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("url", &PairingLink::URL), json::Field("expiresAt", &PairingLink::ExpiresAt),
                      json::Field("qr", &PairingLink::QR)};
  }
  bool operator==(const PairingLink&) const = default;
};

struct VerifyParams {
  std::string Fingerprint{};
  // Starts false, so a record built without setting it does not say yes.
  bool Yes = false;
  std::optional<GrantProof> Grant{};
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("fingerprint", &VerifyParams::Fingerprint), json::Field("yes", &VerifyParams::Yes),
                      json::Field("grant", &VerifyParams::Grant, json::OmitEmpty)};
  }
  bool operator==(const VerifyParams&) const = default;
};

struct SetRoleParams {
  std::string ID{}, Role{};
  std::optional<GrantProof> Grant{};
  std::string Fingerprint{};  // at the machine: the fingerprint of a device paired by e-mail
  static constexpr auto JsonFields() {
    constexpr unsigned O = json::OmitEmpty;
    // ID and Role lack the flag; the grant and the fingerprint carry it, so either may be absent.
    return std::tuple{json::Field("id", &SetRoleParams::ID), json::Field("role", &SetRoleParams::Role),
                      json::Field("grant", &SetRoleParams::Grant, O),
                      json::Field("fingerprint", &SetRoleParams::Fingerprint, O)};
  }
  bool operator==(const SetRoleParams&) const = default;
};

}  // namespace qm::proto
