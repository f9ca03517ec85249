// The fixed ASCII labels that open every message this machine signs or digests
// for identity purposes. The device software uses the same texts: changing one
// breaks every paired device, so they never change. The build also writes them
// to tests/secure/labels.json in its folder for the tests' oracles.
#pragma once

#include <string_view>

namespace qm::secure {

// Fingerprints of a pair of public keys.
inline constexpr std::string_view FingerprintLabel = "quillmere/fingerprint/v1";
// Safety codes of a machine and a device.
inline constexpr std::string_view SafetyCodeLabel = "quillmere/safety-numbers/v1";
// Binding messages of the handshake.
inline constexpr std::string_view BindingLabel = "quillmere/bound-keys/v1";
// The TLS keying-material exporter.
inline constexpr std::string_view ExporterLabel = "EXPORTER-quillmere/channel-key/v1";
// Grant messages confirmed by passkey.
inline constexpr std::string_view GrantLabel = "quillmere/granting/v1";

static_assert(FingerprintLabel.size() == 24);
static_assert(SafetyCodeLabel.size() == 27);
static_assert(BindingLabel.size() == 23);
static_assert(ExporterLabel.size() == 33);
static_assert(GrantLabel.size() == 21);

}  // namespace qm::secure
