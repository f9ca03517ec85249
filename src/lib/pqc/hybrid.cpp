// The X25519MLKEM768 key shares: ML-KEM-768 first and X25519 second in every
// share and in the secret, as the TLS group defines them.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "lib/pqc/pqc.hpp"
#include "lib/pqc/random.hpp"

namespace qm::pqc {
namespace {

// Deleters that tie each OpenSSL handle to a unique_ptr, so the early error returns below still
// free it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

const unsigned char* U8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Rebuilds the key pair from the raw private bytes and reads its public half. OpenSSL gives null
// for a private key that is not 32 bytes long.
Result<std::string> X25519Public(std::string_view priv) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(priv), priv.size()));
  if (!k) return Fail(base::New("pqc: an X25519 private key is 32 bytes"));
  std::string pub(X25519Bytes, '\0');
  // n goes in as the room in pub and comes back as the number of bytes written.
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != X25519Bytes)
    return Fail(base::New("pqc: X25519 public key"));
  return pub;
}

// The X25519 secret; OpenSSL refuses a peer key that gives the all-zero value.
Status X25519(std::string_view priv, std::string_view peer, unsigned char* out) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U8(priv), priv.size()));
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U8(peer), peer.size()));
  if (!k || !p) return Fail(base::New("pqc: an X25519 key is 32 bytes"));
  PkeyCtx c(EVP_PKEY_CTX_new(k.get(), nullptr));
  size_t n = X25519Bytes;
  // The order is OpenSSL's: init, then the peer, then derive. The || chain stops at the first
  // failure, and out must have room for 32 bytes.
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), p.get()) != 1 ||
      EVP_PKEY_derive(c.get(), out, &n) != 1 || n != X25519Bytes)
    return Fail(base::New("pqc: the peer's X25519 key is unusable"));
  return {};
}

}  // namespace

Result<HybridClient> HybridClient::FromSeeds(std::string_view mlkemSeed, std::string_view x25519Private) {
  auto kem = MLKEMFromSeed(mlkemSeed);
  if (!kem) return Fail(kem.error());
  auto pub = X25519Public(x25519Private);
  if (!pub) return Fail(pub.error());
  HybridClient c;
  // Joined before kem is moved from below, since the move takes its pub along. The share is 1184 +
  // 32 = 1216 bytes.
  c.share_ = kem->pub + *pub;
  c.kem_ = std::move(*kem);
  c.x25519_ = Secret(x25519Private);
  return c;
}

// Both seeds are wiped on return; the client keeps its own copy of the X25519 key and the ML-KEM
// key made from the seed.
Result<HybridClient> HybridClient::New() {
  Secret seed = Random(MLKEMSeedBytes);
  Secret x = Random(X25519Bytes);
  return FromSeeds(seed.View(), x.View());
}

Result<Secret> HybridClient::Finish(std::string_view serverShare) const {
  if (serverShare.size() != HybridServerShareBytes)
    return Fail(base::New("pqc: an X25519MLKEM768 server share is 1120 bytes"));
  auto ss = Decapsulate(kem_, serverShare.substr(0, MLKEMCiphertextBytes));
  if (!ss) return Fail(ss.error());
  Secret out(HybridSecretBytes);
  // The ML-KEM secret fills bytes 0 to 31 and X25519 writes bytes 32 to 63 in place.
  // HybridRespondWith lays its secret out the same way; a different order on one side would make
  // the two secrets differ.
  std::copy(ss->data(), ss->data() + MLKEMSharedBytes, out.data());
  if (auto st = X25519(x25519_.View(), serverShare.substr(MLKEMCiphertextBytes), out.data() + MLKEMSharedBytes); !st)
    return Fail(st.error());
  return out;
}

Result<HybridReply> HybridRespondWith(std::string_view clientShare, std::string_view coins,
                                      std::string_view x25519Private) {
  if (clientShare.size() != HybridClientShareBytes)
    return Fail(base::New("pqc: an X25519MLKEM768 client share is 1216 bytes"));
  // The client's ML-KEM key is checked here, so a malformed one is refused before any X25519 work.
  auto enc = EncapsulateWith(clientShare.substr(0, MLKEMPublicKeyBytes), coins);
  if (!enc) return Fail(enc.error());
  auto pub = X25519Public(x25519Private);
  if (!pub) return Fail(pub.error());
  HybridReply r;
  r.secret = Secret(HybridSecretBytes);
  std::copy(enc->shared.data(), enc->shared.data() + MLKEMSharedBytes, r.secret.data());
  // The client's X25519 key starts at byte 1184, right after its ML-KEM key. On failure the
  // half-filled secret is wiped as r is destroyed.
  if (auto st = X25519(x25519Private, clientShare.substr(MLKEMPublicKeyBytes), r.secret.data() + MLKEMSharedBytes);
      !st)
    return Fail(st.error());
  r.share = enc->ciphertext + *pub;
  return r;
}

Result<HybridReply> HybridRespond(std::string_view clientShare) {
  Secret coins = Random(MLKEMCoinsBytes);
  Secret x = Random(X25519Bytes);
  return HybridRespondWith(clientShare, coins.View(), x.View());
}

}  // namespace qm::pqc
