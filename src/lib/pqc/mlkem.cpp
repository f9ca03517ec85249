// ML-KEM-768 over PQClean. The randomized entry points of PQClean are not used:
// every call draws its coins here and hands them to the derandomized ones.
#include <cstdint>

#include "lib/pqc/pqc.hpp"
#include "lib/pqc/random.hpp"

extern "C" {
// None of these pointers carries a length: every buffer must be sized from the constants in
// pqc.hpp before the call.
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(uint8_t* pk, uint8_t* sk, const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(uint8_t* ct, uint8_t* ss, const uint8_t* pk, const uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(uint8_t* ss, const uint8_t* ct, const uint8_t* sk);
}

namespace qm::pqc {
namespace {

// Passed to BurnStack after each PQClean call in this file.
inline constexpr size_t KemStack = 32 * 1024;
inline constexpr unsigned Q = 3329;
// The encoded vector t of the key: 3 polynomials of 256 twelve-bit coefficients.
inline constexpr size_t VectorBytes = 3 * 384;

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// FIPS 203's modulus check: every coefficient below q, which is what makes the
// bytes re-encode to themselves.
bool Reduced(std::string_view key) {
  const auto* p = U8(key);
  // Three bytes hold two coefficients. 1152 is a multiple of 3, so p[i + 2] stays inside the
  // vector, and 384 rounds cover all 768 coefficients.
  for (size_t i = 0; i < VectorBytes; i += 3) {
    // The middle byte is shared: its low nibble tops a, its high nibble starts b. Bytes 01 0d 00
    // give a = 0x001 | 0xd00 = 3329, which is refused, and b = 0.
    unsigned a = p[i] | (unsigned(p[i + 1] & 0x0f) << 8);
    unsigned b = (p[i + 1] >> 4) | (unsigned(p[i + 2]) << 4);
    if (a >= Q || b >= Q) return false;
  }
  return true;
}

// Reads 64 bytes at coins. NewMLKEM draws that many and MLKEMFromSeed checks the length first.
MLKEMKey FromCoins(const unsigned char* coins) {
  MLKEMKey k;
  k.pub.resize(MLKEMPublicKeyBytes);
  k.priv = Secret(MLKEMPrivateKeyBytes);
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(reinterpret_cast<uint8_t*>(k.pub.data()), k.priv.data(), coins);
  detail::BurnStack(KemStack);
  return k;
}

}  // namespace

MLKEMKey NewMLKEM() {
  Secret seed = Random(MLKEMSeedBytes);
  return FromCoins(seed.data());
}

Result<MLKEMKey> MLKEMFromSeed(std::string_view seed) {
  if (seed.size() != MLKEMSeedBytes) return Fail(base::New("pqc: an ML-KEM seed is 64 bytes"));
  return FromCoins(U8(seed));
}

Result<Encapsulated> EncapsulateWith(std::string_view peerKey, std::string_view coins) {
  // The length check must precede Reduced, which reads the first 1152 bytes without looking at the
  // size.
  if (peerKey.size() != MLKEMPublicKeyBytes) return Fail(base::New("pqc: an ML-KEM-768 key is 1184 bytes"));
  if (coins.size() != MLKEMCoinsBytes) return Fail(base::New("pqc: ML-KEM coins are 32 bytes"));
  if (!Reduced(peerKey)) return Fail(base::New("pqc: the ML-KEM-768 key is not reduced modulo q"));
  Encapsulated e;
  e.ciphertext.resize(MLKEMCiphertextBytes);
  e.shared = Secret(MLKEMSharedBytes);
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(reinterpret_cast<uint8_t*>(e.ciphertext.data()), e.shared.data(),
                                               U8(peerKey), U8(coins));
  detail::BurnStack(KemStack);
  return e;
}

// Fresh coins for each call, wiped on return; every check on the peer's key is left to
// EncapsulateWith.
Result<Encapsulated> Encapsulate(std::string_view peerKey) {
  Secret coins = Random(MLKEMCoinsBytes);
  return EncapsulateWith(peerKey, coins.View());
}

Result<Secret> Decapsulate(const MLKEMKey& key, std::string_view ciphertext) {
  if (ciphertext.size() != MLKEMCiphertextBytes)
    return Fail(base::New("pqc: an ML-KEM-768 ciphertext is 1088 bytes"));
  // A default-constructed or moved-from key has an empty priv, and PQClean would read 2400 bytes
  // through its pointer.
  if (key.priv.size() != MLKEMPrivateKeyBytes) return Fail(base::New("pqc: no ML-KEM-768 private key"));
  Secret ss(MLKEMSharedBytes);
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss.data(), U8(ciphertext), key.priv.data());
  detail::BurnStack(KemStack);
  return ss;
}

}  // namespace qm::pqc
