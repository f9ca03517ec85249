// This machine's lasting identity and the names derived from public keys.
//
// The identity is two 32-byte seeds in the folder "identity" of the data
// folder (0700; "mldsa.seed" and "ed25519.seed", 0600 each, written once and
// never changed): an ML-DSA-87 key pair that signs the machine's TLS
// certificate and an Ed25519 key pair that signs the handshake's bindings. The
// same pair of public keys describes every paired device; from it come the
// fingerprint that names it and, with the machine's, the safety code the user
// compares on both screens.
//
// Threads: no shared state. An Identity is read-only once made and may be used
// from any thread; a Signer is safe for concurrent use. Two processes creating
// the identity at once end with one: the one rename wins, the other loads it.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/pqc/pqc.hpp"

namespace qm::secure {

inline constexpr size_t SeedBytes = 32;
inline constexpr size_t Ed25519Bytes = 32;
inline constexpr size_t FingerprintBytes = 48;

// The SHA-384 digest that names a pair of public keys.
struct Fingerprint {
  std::array<unsigned char, FingerprintBytes> bytes{};

  std::string_view View() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  // 64 characters of unpadded base64url.
  std::string Text() const;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
// The fingerprint of its text; none for anything but 64 characters of base64url.
std::optional<Fingerprint> FingerprintFromText(std::string_view text);

// A machine's or a device's public keys.
struct PublicKeys {
  std::string mldsa;    // ML-DSA-87, its standard 2592-byte encoding
  std::string ed25519;  // 32 bytes

  bool Equal(const PublicKeys& other) const { return mldsa == other.mldsa && ed25519 == other.ed25519; }
  secure::Fingerprint Fingerprint() const;
};

// Eight groups of five digits; the machine's keys always come first, so both
// ends compute the same code.
std::array<std::string, 8> SafetyCode(std::string_view machineMLDSA, std::string_view machineEd25519,
                                      std::string_view deviceMLDSA, std::string_view deviceEd25519);

// What the handshake needs to sign a binding.
class Signer {
 public:
  virtual ~Signer() = default;
  // The 32-byte Ed25519 public key.
  virtual std::string Public() const = 0;
  // A 64-byte Ed25519 signature of message.
  virtual Result<std::string> SignBinding(std::string_view message) const = 0;
};

// 32 bytes from the system's secure random source.
pqc::Secret NewSeed();
// A signer over the Ed25519 key of a 32-byte seed ("secure: an Ed25519 seed is 32 bytes").
Result<std::shared_ptr<const Signer>> NewSigner(std::string_view seed);

class Identity {
 public:
  // The machine's public keys and their fingerprint.
  const PublicKeys& Public() const { return public_; }
  secure::Fingerprint Fingerprint() const { return public_.Fingerprint(); }
  // The certificate's DER, made and signed anew with each identity.
  const std::string& Der() const { return der_; }
  // The certificate's private key.
  const pqc::MLDSAKey& CertKey() const { return certKey_; }
  const std::shared_ptr<const Signer>& BindingSigner() const { return signer_; }

 private:
  friend Result<Identity> NewIdentity(std::string_view, std::shared_ptr<const Signer>);
  std::string der_;
  pqc::MLDSAKey certKey_;
  std::shared_ptr<const Signer> signer_;
  PublicKeys public_;
};

// The identity of an ML-DSA seed and a signer, with its self-signed certificate.
Result<Identity> NewIdentity(std::string_view mldsaSeed, std::shared_ptr<const Signer> signer);

// The identity kept in the data folder. A missing "identity" folder is the
// lstat error as it is; a missing or unreadable seed is
// "secure: host key <file>: <error>", a seed of another size
// "secure: host key <file> is damaged: <size> bytes".
Result<Identity> LoadHostIdentity(const std::string& dataDir);

// LoadHostIdentity; when there is no "identity" yet, makes one: both seeds
// written and flushed in a private temporary folder, which appears as
// "identity" by one rename. A damaged or unreadable identity is never repaired.
Result<Identity> EnsureHostIdentity(const std::string& dataDir);

namespace detail {
// Creates a new file (never an existing one), mode 0600, writes the bytes and
// flushes them to the disk; the write or flush error and the close error are
// joined when either happens.
Status writeSynced(const std::string& path, std::string_view bytes);
}  // namespace detail

}  // namespace qm::secure
