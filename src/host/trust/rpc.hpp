// The "devices." methods on the RPC server: listing, renaming, confirming,
// revoking, e-mail pairing and the audit log (Register), and the five that a
// remote owner confirms with a passkey grant (RegisterGrants).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/api/server.hpp"
#include "host/secure/identity.hpp"
#include "host/trust/trust.hpp"
#include "proto/device_records.hpp"

namespace qm::trust {

// This machine's two public keys; none while it has no identity.
using HostKeys = std::function<std::optional<secure::PublicKeys>()>;

struct GrantOptions {
  HostKeys Host;
  // The client origin remote devices use; empty while remote access is off.
  std::function<std::string()> Origin;
};

void Register(api::Server& srv, Store& store, HostKeys host);
void RegisterGrants(api::Server& srv, Store& store, GrantOptions o);

// A stored device as clients see it; machine: the keys the safety code is made with.
proto::Device wire(const Info& i, const secure::PublicKeys* machine);
// The store's errors as RPC errors; others pass unchanged.
Error apiError(const Error& err);
Error grantError(const Error& err);

// The bytes a grant's passkey challenge commits to and both identity keys sign.
std::string GrantMessage(const secure::Fingerprint& machine, const secure::Fingerprint& device, std::string_view method,
                         std::string_view target, std::string_view role, std::string_view nonce);

namespace detail {
// Why the assertion fails, or empty when it holds.
std::string checkAssertion(const Passkey& pk, std::string_view origin, std::string_view message,
                           std::string_view authenticatorData, std::string_view clientDataJSON,
                           std::string_view signature);
// Checks signatures of the stored passkey (unpadded base64url of a DER
// SubjectPublicKeyInfo): ES256 on P-256 or RS256 of at least 2048 bits; else why not.
Result<std::function<bool(std::string_view data, std::string_view sig)>> passkeyVerifier(std::string_view spki);
}  // namespace detail

}  // namespace qm::trust
