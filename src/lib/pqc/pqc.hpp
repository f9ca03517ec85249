// Post-quantum primitives of the secure channel: ML-KEM-768 (FIPS 203) and
// ML-DSA-87 (FIPS 204) over PQClean's portable C code, the X25519MLKEM768 key
// shares of TLS (X25519 from OpenSSL), and the DER of an ML-DSA-87 public key and
// of a self-signed certificate.
//
// Byte strings are std::string; private keys and shared secrets are Secret, wiped
// when they go. Randomness comes from OpenSSL's RAND_bytes; the calls ending in
// "With" take it from the caller instead, for known-answer tests.
//
// Threads: no shared state; every call may run on any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::pqc {

// Bytes that must not outlive their use: wiped when destroyed or assigned over.
// Moves hand the buffer over; copies are explicit.
class Secret {
 public:
  Secret() = default;
  explicit Secret(size_t n) : b_(n) {}
  explicit Secret(std::string_view bytes) : b_(bytes.begin(), bytes.end()) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) {}
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret Clone() const { return Secret(View()); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  unsigned char* data() { return b_.data(); }
  const unsigned char* data() const { return b_.data(); }
  std::string_view View() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

 private:
  std::vector<unsigned char> b_;
};

// Wipes bytes in place, in a way the compiler may not leave out.
void Wipe(void* p, size_t n);
void Wipe(std::string& s);

// n bytes from the system's secure random source (OpenSSL's RAND_bytes). A
// source that cannot deliver ends the process.
Secret Random(size_t n);

// Compares in time that depends only on the lengths.
bool EqualConstantTime(std::string_view a, std::string_view b);

// ---- ML-KEM-768 ----
inline constexpr size_t MLKEMPublicKeyBytes = 1184;
inline constexpr size_t MLKEMPrivateKeyBytes = 2400;
inline constexpr size_t MLKEMCiphertextBytes = 1088;
inline constexpr size_t MLKEMSharedBytes = 32;
// d followed by z, as FIPS 203 key generation takes them.
inline constexpr size_t MLKEMSeedBytes = 64;
// The message m of encapsulation.
inline constexpr size_t MLKEMCoinsBytes = 32;

struct MLKEMKey {
  std::string pub;  // the encapsulation key
  Secret priv;      // the decapsulation key
};
struct Encapsulated {
  std::string ciphertext;
  Secret shared;
};

MLKEMKey NewMLKEM();
// "pqc: an ML-KEM seed is 64 bytes".
Result<MLKEMKey> MLKEMFromSeed(std::string_view seed);
// Refuses a key of the wrong size ("pqc: an ML-KEM-768 key is 1184 bytes") and one
// that fails the modulus check, a coefficient not below q
// ("pqc: the ML-KEM-768 key is not reduced modulo q").
Result<Encapsulated> Encapsulate(std::string_view peerKey);
Result<Encapsulated> EncapsulateWith(std::string_view peerKey, std::string_view coins);
// A ciphertext of the right size always gives a secret: a tampered one gives the
// implicit-rejection secret, which the peer does not share. A wrong size is
// "pqc: an ML-KEM-768 ciphertext is 1088 bytes".
Result<Secret> Decapsulate(const MLKEMKey& key, std::string_view ciphertext);

// ---- ML-DSA-87 ----
inline constexpr size_t MLDSAPublicKeyBytes = 2592;
inline constexpr size_t MLDSAPrivateKeyBytes = 4896;
inline constexpr size_t MLDSASignatureBytes = 4627;
inline constexpr size_t MLDSASeedBytes = 32;
inline constexpr size_t MLDSARandomBytes = 32;
inline constexpr size_t MLDSAMaxContextBytes = 255;

struct MLDSAKey {
  std::string pub;
  Secret priv;
};

// The standard key generation from a 32-byte seed ("pqc: an ML-DSA seed is 32 bytes").
Result<MLDSAKey> MLDSAFromSeed(std::string_view seed);
// A hedged signature with the context string (empty by default); a context over
// 255 bytes is "pqc: an ML-DSA context is at most 255 bytes".
Result<std::string> Sign(const MLDSAKey& key, std::string_view message, std::string_view context = {});
// With the 32 bytes of rnd given (all zero makes the deterministic variant).
Result<std::string> SignWith(const MLDSAKey& key, std::string_view message, std::string_view context,
                             std::string_view rnd);
// Whether sig is a valid signature of message with the context by the public key;
// false for keys or signatures of the wrong size.
bool Verify(std::string_view pub, std::string_view message, std::string_view sig, std::string_view context = {});

// ---- X25519MLKEM768 ----
inline constexpr size_t X25519Bytes = 32;
// ML-KEM encapsulation key followed by the X25519 public key.
inline constexpr size_t HybridClientShareBytes = MLKEMPublicKeyBytes + X25519Bytes;
// ML-KEM ciphertext followed by the X25519 public key.
inline constexpr size_t HybridServerShareBytes = MLKEMCiphertextBytes + X25519Bytes;
// The ML-KEM secret followed by the X25519 secret.
inline constexpr size_t HybridSecretBytes = MLKEMSharedBytes + X25519Bytes;

// The side that offers the group: its share and what it needs to finish.
class HybridClient {
 public:
  static Result<HybridClient> New();
  // From an ML-KEM seed (64 bytes) and an X25519 private key (32 bytes).
  static Result<HybridClient> FromSeeds(std::string_view mlkemSeed, std::string_view x25519Private);

  const std::string& Share() const { return share_; }
  // The 64-byte shared secret from the server's share; a share of the wrong size
  // or an X25519 key that gives the all-zero value is an error.
  Result<Secret> Finish(std::string_view serverShare) const;

 private:
  MLKEMKey kem_;
  Secret x25519_;
  std::string share_;
};

struct HybridReply {
  std::string share;  // the server's key share
  Secret secret;
};
// The server's side: encapsulates to the client's ML-KEM key and answers its
// X25519 key with a fresh one.
Result<HybridReply> HybridRespond(std::string_view clientShare);
Result<HybridReply> HybridRespondWith(std::string_view clientShare, std::string_view coins,
                                      std::string_view x25519Private);

// ---- DER ----
// The SubjectPublicKeyInfo of an ML-DSA-87 key (OID 2.16.840.1.101.3.4.3.19, no parameters).
std::string MLDSAPublicKeyInfo(std::string_view pub);
// The 2592-byte key of such a SubjectPublicKeyInfo; any other DER is
// "pqc: the key is not ML-DSA-87".
Result<std::string> MLDSAPublicKeyFromInfo(std::string_view der);

// A self-signed X.509 v3 certificate for the key: serial 1, subject and issuer
// the common name, validity 2000-01-01 00:00:00 UTC to 9999-12-31 00:00:00 UTC,
// one extension (the subject's alternative name: the common name as its DNS
// name), signed with ML-DSA-87 and an empty context.
Result<std::string> SelfSigned(const MLDSAKey& key, std::string_view commonName);

}  // namespace qm::pqc
