/*
 * Derives TLS 1.3 secrets and protects records with them. Extract and ExpandLabel are built on
 * Hmac, and DeriveSecret on ExpandLabel; Install expands a traffic secret into a key and an IV,
 * which Seal and Open then use. Each record's nonce comes from the IV and a sequence number, so
 * both ends must handle records in the same order. A failing library call aborts the process,
 * except in Open, where it counts as a record that does not open.
 */
#include "lib/tls13/keys.hpp"

#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

namespace qm::tls13::detail {

const SuiteInfo* FindSuite(uint16_t code) {
  static const SuiteInfo suites[] = {
      {0x1301, EVP_aes_128_gcm(), 16, EVP_sha256(), 32},
      {0x1302, EVP_aes_256_gcm(), 32, EVP_sha384(), 48},
      {0x1303, EVP_chacha20_poly1305(), 32, EVP_sha256(), 32},
  };
  for (const auto& s : suites)
    if (s.code == code) return &s;
  return nullptr;
}

std::string Digest(const SuiteInfo& s, std::string_view data) {
  std::string out(s.hashLen, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, s.md, nullptr) != 1)
    std::abort();
  return out;
}

pqc::Secret Hmac(const SuiteInfo& s, std::string_view key, std::string_view data) {
  pqc::Secret out(s.hashLen);
  unsigned int n = 0;
  if (!HMAC(s.md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            out.data(), &n))
    std::abort();
  return out;
}

// An empty salt stands for hashLen zero bytes, as HKDF defines it.
pqc::Secret Extract(const SuiteInfo& s, std::string_view salt, std::string_view ikm) {
  std::string zeros(s.hashLen, '\0');
  return Hmac(s, salt.empty() ? std::string_view(zeros) : salt, ikm);
}

pqc::Secret ExpandLabel(const SuiteInfo& s, std::string_view secret, std::string_view label,
                        std::string_view context, size_t n) {
  // The label with its 6-byte prefix and the context each have a one-byte length, and the block
  // counter below is one byte too, which caps n at 255 hashes.
  if (label.size() > 249 || context.size() > 255 || n > 255 * s.hashLen) std::abort();
  std::string info;
  // For label "key", no context and n of 16, info is 00 10 09, "tls13 key", 00: 13 bytes.
  info += char(n >> 8);
  info += char(n);
  info += char(6 + label.size());
  info += "tls13 ";
  info += label;
  info += char(context.size());
  info += context;
  pqc::Secret out(n);
  pqc::Secret t;
  // Each block is the HMAC of the previous block, info and a counter from 1. With a 32-byte hash,
  // n of 48 takes two rounds, copying 32 and then 16 bytes.
  for (size_t done = 0, i = 1; done < n; ++i) {
    std::string block(t.View());
    block += info;
    block += char(i);
    t = Hmac(s, secret, block);
    // block held the previous round's output, which is key material.
    pqc::Wipe(block);
    size_t k = std::min(t.size(), n - done);
    std::memcpy(out.data() + done, t.data(), k);
    done += k;
  }
  return out;
}

pqc::Secret DeriveSecret(const SuiteInfo& s, std::string_view secret, std::string_view label,
                         std::string_view transcriptHash) {
  return ExpandLabel(s, secret, label, transcriptHash, s.hashLen);
}

RecordKey::~RecordKey() {
  EVP_CIPHER_CTX_free(ctx_);
  pqc::Wipe(iv_, sizeof iv_);
}

// May be called again to change keys: the old context is freed and the count restarts at 0, as
// each new traffic secret requires.
void RecordKey::Install(const SuiteInfo& s, std::string_view secret, bool seal) {
  pqc::Secret key = ExpandLabel(s, secret, "key", "", s.keyLen);
  pqc::Secret iv = ExpandLabel(s, secret, "iv", "", 12);
  std::memcpy(iv_, iv.data(), 12);
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  // The key stays in the context; Seal and Open pass just a nonce for each record.
  if (!ctx_ || EVP_CipherInit_ex(ctx_, s.cipher, nullptr, key.data(), nullptr, seal ? 1 : 0) != 1) std::abort();
  seq_ = 0;
}

void RecordKey::Nonce(unsigned char out[12]) {
  std::memcpy(out, iv_, 12);
  // XORs the sequence number, big-endian, into the last eight bytes: 258 changes out[11] by 2 and
  // out[10] by 1.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= uint8_t(seq_ >> (8 * i));
}

void RecordKey::Advance() {
  // 2^64 records is beyond any connection this host keeps open.
  if (++seq_ == 0) std::abort();
}

// Encrypts in place at the end of out, so content must not point into out, which may reallocate.
// Five bytes of content give inner 6, len 22 and a record of 27 bytes.
void RecordKey::Seal(uint8_t type, std::string_view content, std::string& out) {
  size_t inner = content.size() + 1;
  size_t len = inner + TagBytes;
  size_t at = out.size();
  const char header[HeaderBytes] = {23, 3, 3, char(len >> 8), char(len)};
  out.append(header, HeaderBytes);
  out.append(content);
  out += char(type);
  out.append(TagBytes, '\0');
  // Taken after the last append, since growing out can move its buffer.
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  unsigned char nonce[12];
  Nonce(nonce);
  Advance();
  int n = 0;
  // The header goes in first with no output buffer, which makes it authenticated but not
  // encrypted; the tag then fills the 16 bytes reserved for it.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1 ||
      EVP_CipherUpdate(ctx_, nullptr, &n, p, HeaderBytes) != 1 ||
      EVP_CipherUpdate(ctx_, p + HeaderBytes, &n, p + HeaderBytes, int(inner)) != 1 ||
      EVP_CipherFinal_ex(ctx_, p + HeaderBytes + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TagBytes, p + HeaderBytes + inner) != 1)
    std::abort();
}

// Plaintext is written to out before the tag is checked, so its bytes count only when this returns
// true.
bool RecordKey::Open(std::string_view header, const char* body, size_t size, char* out) {
  if (size < TagBytes) return false;
  auto* b = reinterpret_cast<const unsigned char*>(body);
  auto* o = reinterpret_cast<unsigned char*>(out);
  unsigned char tag[TagBytes];
  std::memcpy(tag, b + size - TagBytes, TagBytes);
  size_t inner = size - TagBytes;
  unsigned char nonce[12];
  Nonce(nonce);
  int n = 0;
  // A record that fails leaves the sequence where it was: skipped early data
  // does not count.
  bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
         EVP_CipherUpdate(ctx_, nullptr, &n, reinterpret_cast<const unsigned char*>(header.data()), int(header.size())) == 1 &&
         EVP_CipherUpdate(ctx_, o, &n, b, int(inner)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TagBytes, tag) == 1 &&
         EVP_CipherFinal_ex(ctx_, o + n, &n) == 1;
  if (ok) Advance();
  return ok;
}

}  // namespace qm::tls13::detail
