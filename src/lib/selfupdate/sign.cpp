/*
 * Reads Ed25519 public keys, checks detached signatures with them, and turns the bytes of
 * latest.json and manifest.json into checked values. CheckManifest() verifies the raw bytes first
 * and only then lets ParseManifest() decode them, so unsigned text never reaches the decoder by
 * that path. The keys built into the program come from TrustedKeys(), while the checking functions
 * take their keys as an argument. Failures of signature or checksum have error types of their own,
 * which suspicious() uses to tell them from ordinary trouble.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/text.hpp"
#include "lib/selfupdate/selfupdate.hpp"
#include "lib/selfupdate/settings.hpp"

namespace qm::selfupdate {

namespace {

constexpr size_t SignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads the first PEM block and looks at nothing after it. The BIO refers to the caller's text
// without copying it, so the text must outlive the call.
std::optional<PublicKey> fromPEM(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  // The label is copied and all three buffers are freed or given an owner before the first check,
  // so the returns below leak nothing.
  std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> own(data, [](unsigned char* p) { OPENSSL_free(p); });
  if (type != "PUBLIC KEY") return std::nullopt;
  // d2i_PUBKEY moves the pointer it is given past what it read. The copy keeps data usable for the
  // comparison below.
  const unsigned char* p = data;
  Pkey key(d2i_PUBKEY(nullptr, &p, len));
  // Bytes left over after the key make p stop short of data + len, and the block is refused.
  if (!key || p != data + len || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  PublicKey out;
  size_t n = out.raw.size();
  // n goes in as the room available and comes back as the bytes written, so both uses must match
  // the array size.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.raw.data(), &n) != 1 || n != out.raw.size()) return std::nullopt;
  return out;
}

bool verifies(const PublicKey& k, std::string_view data, std::string_view sig) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.raw.data(), k.raw.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so the digest argument must be null and the data must be
  // given in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match. 0 and negative results, a mismatch or a failure, all become false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace

// A "-----BEGIN" anywhere selects the PEM reader. Other text is trimmed and must be base64 of
// exactly 32 bytes; an empty text yields no key.
std::optional<PublicKey> parsePublicKey(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return fromPEM(text);
  auto raw = base::FromBase64(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return std::nullopt;
  PublicKey out;
  std::copy(raw->begin(), raw->end(), out.raw.begin());
  return out;
}

// Parsed once, on the first call. A setting that does not parse is left out without an error, so
// the list can be empty, and VerifyAny() then refuses everything.
const std::vector<PublicKey>& TrustedKeys() {
  static const std::vector<PublicKey> keys = [] {
    std::vector<PublicKey> out;
    for (auto text : {Built().keyPEM, Built().keyBase64})
      if (auto k = parsePublicKey(text)) out.push_back(*k);
    return out;
  }();
  return keys;
}

// An empty Error means success, and one matching key is enough. An empty key list is an error of
// its own, never a pass.
Error VerifyAny(const std::vector<PublicKey>& keys, std::string_view data, std::string_view signature) {
  if (keys.empty()) return base::New(std::string(NoKey));
  auto sig = base::FromBase64(base::TrimSpace(signature));
  if (!sig || sig->size() != SignatureSize)
    return base::New(base::Sprintf("the signature is not %d bytes of base64", int(SignatureSize)));
  for (const auto& k : keys)
    if (verifies(k, data, *sig)) return {};
  return base::New("the signature does not match any trusted release key");
}

Error signatureError(std::string file, std::string from, Error err) {
  auto n = std::make_shared<SignatureError>();
  n->file = std::move(file);
  n->from = std::move(from);
  n->err = std::move(err);
  return Error(n);
}

Error mismatchError(std::string msg) {
  auto n = std::make_shared<MismatchError>();
  n->msg = std::move(msg);
  return Error(n);
}

Error notInArchive(std::string name) {
  auto n = std::make_shared<NotInArchive>();
  n->name = std::move(name);
  return Error(n);
}

// Looks through wrapped errors too, so callers may add context without hiding the cause.
bool suspicious(const Error& e) { return base::As<SignatureError>(e) || base::As<MismatchError>(e); }

// Returns the version as it was written, such as "v1.0.39", and not the parsed numbers.
Result<std::string> CheckPointer(std::string_view bytes) {
  auto p = json::Decode<Pointer>(bytes);
  if (!p) return Fail(base::Wrap("latest.json does not name a release: " + p.error().Text(), {p.error()}));
  if (!parseVersion(p->version)) return Fail(base::New("latest.json names " + base::Quote(p->version) + ", which is not a version"));
  return p->version;
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  constexpr std::string_view File = "manifest.json";
  auto m = json::Decode<Manifest>(bytes);
  // Joins a decoding error and a bad date into one, so both get the same opening words below.
  Error bad = m ? Error() : m.error();
  if (!bad && !base::ParseRFC3339(m->date))
    bad = base::New("parsing time " + base::Quote(m->date) + ": not an RFC 3339 time");
  if (bad) return Fail(base::Wrap(std::string(File) + " is not a manifest: " + bad.Text(), {bad}));
  if (!parseVersion(m->version))
    return Fail(base::New(std::string(File) + " names " + base::Quote(m->version) + ", which is not a version"));
  for (const auto& f : m->files) {
    // The name becomes a file name inside a work folder when the release is staged, so both kinds
    // of slash are refused on every platform.
    if (f.name.empty() || f.url.empty() || f.name.find_first_of("/\\") != std::string::npos)
      return Fail(base::New(std::string(File) + " lists a file without a plain name and a URL"));
    // 64 hex digits are the 32 bytes of a SHA-256. Either letter case passes here.
    if (f.sha256.size() != 64 || f.sha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return Fail(base::New(std::string(File) + " lists " + f.name + " without a SHA-256"));
  }
  // Without these two files the archive's sum could not be looked up or its list verified, so
  // their absence is found before anything is downloaded.
  for (std::string_view need : {"checksums.txt", "checksums.txt.sig"}) {
    bool listed = false;
    for (const auto& f : m->files) listed = listed || f.name == need;
    if (!listed) return Fail(base::New(std::string(File) + " does not list " + std::string(need)));
  }
  return m;
}

Result<Manifest> CheckManifest(const std::vector<PublicKey>& keys, std::string_view bytes, std::string_view signature) {
  // The signature covers the exact bytes received. They must be passed on unchanged, since even
  // one added space makes the check fail.
  if (auto e = VerifyAny(keys, bytes, signature)) return Fail(signatureError("manifest.json", siteHost(), e));
  return ParseManifest(bytes);
}

}  // namespace qm::selfupdate
