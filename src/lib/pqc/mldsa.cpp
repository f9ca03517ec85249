// ML-DSA-87 over PQClean. Key generation and signing draw their randomness
// through PQCLEAN_randombytes, so a seed or a fixed rnd is handed over as the
// bytes of that one call.
#include <cstdint>

#include "lib/pqc/pqc.hpp"
#include "lib/pqc/random.hpp"

extern "C" {
// Declared by hand with C linkage, so neither compiler nor linker notices a parameter list that
// differs from PQClean's.
int PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair(uint8_t* pk, uint8_t* sk);
int PQCLEAN_MLDSA87_CLEAN_crypto_sign_signature_ctx(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                                                    const uint8_t* ctx, size_t ctxlen, const uint8_t* sk);
int PQCLEAN_MLDSA87_CLEAN_crypto_sign_verify_ctx(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                                                 const uint8_t* ctx, size_t ctxlen, const uint8_t* pk);
}

namespace qm::pqc {
namespace {

// Passed to BurnStack after each call here that works with the private key.
inline constexpr size_t DsaStack = 192 * 1024;

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Signs with whatever PQCLEAN_randombytes delivers during the call: a GivenRandom alive in the
// caller decides rnd, otherwise it is fresh. That is the whole difference between Sign and
// SignWith.
Result<std::string> SignDrawing(const MLDSAKey& key, std::string_view message, std::string_view context) {
  if (context.size() > MLDSAMaxContextBytes) return Fail(base::New("pqc: an ML-DSA context is at most 255 bytes"));
  // PQClean takes the key as a bare pointer without a length, so a default-constructed or
  // moved-from key, whose priv is empty, must stop here.
  if (key.priv.size() != MLDSAPrivateKeyBytes) return Fail(base::New("pqc: no ML-DSA-87 private key"));
  std::string sig(MLDSASignatureBytes, '\0');
  size_t len = 0;
  int rc = PQCLEAN_MLDSA87_CLEAN_crypto_sign_signature_ctx(reinterpret_cast<uint8_t*>(sig.data()), &len, U8(message),
                                                           message.size(), U8(context), context.size(),
                                                           key.priv.data());
  // Comes before the result check, so that a failed signature takes this step too.
  detail::BurnStack(DsaStack);
  if (rc != 0 || len != MLDSASignatureBytes) return Fail(base::New("pqc: ML-DSA-87 signing failed"));
  return sig;
}

}  // namespace

Result<MLDSAKey> MLDSAFromSeed(std::string_view seed) {
  if (seed.size() != MLDSASeedBytes) return Fail(base::New("pqc: an ML-DSA seed is 32 bytes"));
  MLDSAKey k;
  k.pub.resize(MLDSAPublicKeyBytes);
  k.priv = Secret(MLDSAPrivateKeyBytes);
  {
    // The block ends given as soon as the key pair is made, so the seed serves this one call and
    // no later draw.
    detail::GivenRandom given(seed);
    PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair(reinterpret_cast<uint8_t*>(k.pub.data()), k.priv.data());
  }
  detail::BurnStack(DsaStack);
  return k;
}

Result<std::string> Sign(const MLDSAKey& key, std::string_view message, std::string_view context) {
  return SignDrawing(key, message, context);
}

Result<std::string> SignWith(const MLDSAKey& key, std::string_view message, std::string_view context,
                             std::string_view rnd) {
  if (rnd.size() != MLDSARandomBytes) return Fail(base::New("pqc: ML-DSA signing randomness is 32 bytes"));
  // Must live until SignDrawing returns, because the draw happens inside it.
  detail::GivenRandom given(rnd);
  return SignDrawing(key, message, context);
}

bool Verify(std::string_view pub, std::string_view message, std::string_view sig, std::string_view context) {
  // The public key reaches PQClean as a bare pointer, so a short one would be read past its end.
  // An overlong context is simply false here, while signing reports it as an error.
  if (pub.size() != MLDSAPublicKeyBytes || sig.size() != MLDSASignatureBytes || context.size() > MLDSAMaxContextBytes)
    return false;
  return PQCLEAN_MLDSA87_CLEAN_crypto_sign_verify_ctx(U8(sig), sig.size(), U8(message), message.size(), U8(context),
                                                      context.size(), U8(pub)) == 0;
}

}  // namespace qm::pqc
