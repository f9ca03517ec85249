/*
 * Turns public keys into their fingerprint and safety code, and a 32-byte seed into an Ed25519
 * signer. Both digests go through one SHA-384 helper that is fed a label first, a different one
 * for each purpose, and then the keys in a fixed order. Input of the wrong form comes back as an
 * error or an empty optional, while a failure of the hashing or signing itself ends the process.
 */
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "host/secure/identity.hpp"
#include "host/secure/labels.hpp"
#include "lib/base/text.hpp"

namespace qm::secure {
namespace {

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// SHA-384 over fields, each preceded by its length in 4 bytes, big-endian.
class FieldDigest {
 public:
  FieldDigest() : c_(EVP_MD_CTX_new()) {
    if (!c_ || EVP_DigestInit_ex(c_.get(), EVP_sha384(), nullptr) != 1) Die();
  }
  // The length goes in before the bytes, so moving a byte from one field to the next changes the
  // digest: "ab", "c" and "a", "bc" hash differently. A 2592-byte key is preceded by 00 00 0a 20.
  FieldDigest& Add(std::string_view field) {
    uint32_t n = uint32_t(field.size());
    unsigned char len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    if (EVP_DigestUpdate(c_.get(), len, 4) != 1 || EVP_DigestUpdate(c_.get(), field.data(), field.size()) != 1) Die();
    return *this;
  }
  // Finishes the context, so it is called once and no Add may follow it.
  std::array<unsigned char, 48> Sum() {
    std::array<unsigned char, 48> out{};
    unsigned n = 0;
    if (EVP_DigestFinal_ex(c_.get(), out.data(), &n) != 1 || n != out.size()) Die();
    return out;
  }

 private:
  // SHA-384 of bytes in memory fails only when the library is broken.
  [[noreturn]] static void Die() {
    std::fputs("secure: SHA-384 failed\n", stderr);
    std::abort();
  }
  std::unique_ptr<EVP_MD_CTX, MdFree> c_;
};

// The Ed25519 key of a seed, as RFC 8032 makes it: OpenSSL holds the private
// half (seed and public key) and wipes it when the key is freed.
class seedSigner final : public Signer {
 public:
  // Takes ownership of key, which key_ frees.
  seedSigner(EVP_PKEY* key, std::string pub) : key_(key), pub_(std::move(pub)) {}
  std::string Public() const override { return pub_; }
  Result<std::string> SignBinding(std::string_view message) const override {
    // Each call has its own context and shares only the key, so calls do not disturb each other.
    // The digest argument stays null because Ed25519 does its own hashing.
    std::unique_ptr<EVP_MD_CTX, MdFree> c(EVP_MD_CTX_new());
    std::string sig(64, '\0');
    size_t n = sig.size();
    if (!c || EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(c.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        n != 64) {
      // A plain Ed25519 signature over a held key does not fail.
      std::fputs("secure: Ed25519 signing failed\n", stderr);
      std::abort();
    }
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::string pub_;
};

}  // namespace

std::string Fingerprint::Text() const { return base::Base64URL(View()); }

std::optional<Fingerprint> FingerprintFromText(std::string_view text) {
  // 64 characters of 6 bits are exactly 48 bytes, with no bits left over.
  if (text.size() != 64) return std::nullopt;
  auto b = base::FromBase64URL(text);
  if (!b || b->size() != FingerprintBytes) return std::nullopt;
  Fingerprint f;
  std::copy(b->begin(), b->end(), f.bytes.begin());
  return f;
}

Fingerprint PublicKeys::Fingerprint() const {
  secure::Fingerprint f;
  f.bytes = FieldDigest().Add(FingerprintLabel).Add(mldsa).Add(ed25519).Sum();
  return f;
}

std::array<std::string, 8> SafetyCode(std::string_view machineMLDSA, std::string_view machineEd25519,
                                      std::string_view deviceMLDSA, std::string_view deviceEd25519) {
  auto d = FieldDigest().Add(SafetyCodeLabel).Add(machineMLDSA).Add(machineEd25519).Add(deviceMLDSA)
               .Add(deviceEd25519).Sum();
  std::array<std::string, 8> code;
  for (size_t g = 0; g < code.size(); g++) {
    // Five bytes make a number below 2^40, and its remainder by 100000 is the group. Bytes 00 00
    // 01 86 a7 are 100007, written as "00007". The eight groups use the first 40 of the 48 digest
    // bytes.
    uint64_t v = 0;
    for (size_t i = 0; i < 5; i++) v = (v << 8) | d[g * 5 + i];
    char buf[8];
    std::snprintf(buf, sizeof buf, "%05u", unsigned(v % 100000));
    code[g] = buf;
  }
  return code;
}

Result<std::shared_ptr<const Signer>> NewSigner(std::string_view seed) {
  if (seed.size() != SeedBytes) return Fail(base::New("secure: an Ed25519 seed is 32 bytes"));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) return Fail(base::New("secure: an Ed25519 seed is 32 bytes"));
  std::string pub(Ed25519Bytes, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != Ed25519Bytes) {
    // No signer owns the key yet, so this path has to free it.
    EVP_PKEY_free(key);
    return Fail(base::New("secure: an Ed25519 public key is 32 bytes"));
  }
  return std::make_shared<const seedSigner>(key, std::move(pub));
}

}  // namespace qm::secure
