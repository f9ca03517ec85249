// The cryptography under the protocol: the hash and HKDF of a suite (RFC 5869
// with TLS 1.3's labels) and the AEAD that seals and opens records. Kept apart
// from the handshake so the benchmark can drive the record layer alone.
//
// Threads: a RecordKey belongs to one direction of one connection.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/pqc/pqc.hpp"

namespace qm::tls13::detail {

struct SuiteInfo {
  uint16_t code = 0;
  const EVP_CIPHER* cipher = nullptr;
  size_t keyLen = 0;
  const EVP_MD* md = nullptr;
  size_t hashLen = 0;
};
// One of the three TLS 1.3 suites, or null.
const SuiteInfo* FindSuite(uint16_t code);

std::string Digest(const SuiteInfo& s, std::string_view data);
pqc::Secret Hmac(const SuiteInfo& s, std::string_view key, std::string_view data);
pqc::Secret Extract(const SuiteInfo& s, std::string_view salt, std::string_view ikm);
// HKDF-Expand-Label; the label without its "tls13 " prefix, at most 249 bytes.
pqc::Secret ExpandLabel(const SuiteInfo& s, std::string_view secret, std::string_view label,
                        std::string_view context, size_t n);
// Derive-Secret over a transcript hash already taken.
pqc::Secret DeriveSecret(const SuiteInfo& s, std::string_view secret, std::string_view label,
                         std::string_view transcriptHash);

inline constexpr size_t TagBytes = 16;
inline constexpr size_t HeaderBytes = 5;

// The write or read key of one direction, from its traffic secret, with the
// record sequence number.
class RecordKey {
 public:
  RecordKey() = default;
  ~RecordKey();
  RecordKey(const RecordKey&) = delete;
  RecordKey& operator=(const RecordKey&) = delete;

  void Install(const SuiteInfo& s, std::string_view trafficSecret, bool seal);
  bool Ready() const { return ctx_ != nullptr; }

  // Appends one protected record to out: header, the sealed content and its
  // type byte, the tag. content is at most 2^14 bytes.
  void Seal(uint8_t type, std::string_view content, std::string& out);
  // Opens the body of a record given its 5-byte header: the inner plaintext
  // (content, type, padding), size-16 bytes, goes to out, which may be body.
  bool Open(std::string_view header, const char* body, size_t size, char* out);

 private:
  void Nonce(unsigned char out[12]);
  void Advance();
  EVP_CIPHER_CTX* ctx_ = nullptr;
  unsigned char iv_[12] = {};
  uint64_t seq_ = 0;
};

}  // namespace qm::tls13::detail
