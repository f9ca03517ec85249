/*
 * Checks the post-quantum primitives against stored known answers, through their own round trips
 * and refusals, and, for the certificate, against a live OpenSSL reached through Oracle. Small
 * helpers turn the vectors' hex and base64 into bytes, and long outputs are compared by their
 * SHA-256. V reads the vector file once for all tests; some of them pick a record by its position,
 * so the order of the records matters. Refusals are mostly tested right at a limit, often with the
 * error's exact text, so rewording a message in the library breaks tests here.
 */
#include "lib/pqc/pqc.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "lib/base/text.hpp"
#include "lib/pqc/oracle_test.hpp"

namespace qm::pqc {
namespace {

using nlohmann::json;

// Two digits make a byte, so "302a" gives 0x30 0x2a; an odd last digit is dropped.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
std::string Hex(std::string_view b) { return base::Hex(b); }
std::string Sha256(std::string_view b) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), d);
  return base::Hex(std::string_view(reinterpret_cast<char*>(d), 32));
}
// EVP_DecodeBlock counts padding as zero bytes, so one byte is cut for each "=". "YQ==" decodes to
// 3 bytes, 2 are cut and "a" is left.
std::string FromBase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          int(b64.size()));
  out.resize(size_t(n) - (b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0));
  return out;
}
std::string ToBase64(std::string_view b) {
  // Four characters for each started group of three bytes, and one more for the NUL that
  // EVP_EncodeBlock writes at the end: 4 bytes need 4 * 2 + 1 = 9. The returned n leaves the NUL
  // out, so the resize drops it.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b.data()),
                          int(b.size()));
  out.resize(size_t(n));
  return out;
}
// Bits count from the low end of each byte: bit 300 is in byte 37 under the mask 1 << 4. bit must
// be below 8 times the size. s is a copy, so the caller's string stays as it was.
std::string Flip(std::string s, size_t bit) {
  s[bit / 8] = char(s[bit / 8] ^ (1 << (bit % 8)));
  return s;
}

// Parsed on the first call and then shared. Being const, it cannot gain an entry when a test asks
// for a key that is not there.
const json& V() {
  static const json v = testing::Vectors();
  return v;
}

// Ours against what both oracles agreed on: keys from seeds, outputs from fixed
// coins, and OpenSSL's own random ciphertexts and signatures taken by ours.
TEST(PqcKnownAnswers, MLKEM) {
  // With an empty list the loop would pass without checking anything.
  ASSERT_FALSE(V()["mlkem"].empty());
  for (const auto& v : V()["mlkem"]) {
    SCOPED_TRACE(v["seed"].get<std::string>());
    auto key = MLKEMFromSeed(Unhex(v["seed"]));
    ASSERT_TRUE(key);
    EXPECT_EQ(Sha256(key->pub), v["pubSHA256"]);
    auto enc = EncapsulateWith(key->pub, Unhex(v["coins"]));
    ASSERT_TRUE(enc);
    EXPECT_EQ(Sha256(enc->ciphertext), v["ciphertextSHA256"]);
    EXPECT_EQ(Hex(enc->shared.View()), v["shared"]);
    // The way back: our ciphertext must open to the very secret that encapsulation gave.
    auto back = Decapsulate(*key, enc->ciphertext);
    ASSERT_TRUE(back);
    EXPECT_EQ(Hex(back->View()), v["shared"]);
    auto theirs = Decapsulate(*key, FromBase64(v["nodeCiphertext"]));
    ASSERT_TRUE(theirs);
    EXPECT_EQ(Hex(theirs->View()), v["nodeShared"]);
  }
}

TEST(PqcKnownAnswers, MLDSA) {
  ASSERT_FALSE(V()["mldsa"].empty());
  for (const auto& v : V()["mldsa"]) {
    SCOPED_TRACE(v["seed"].get<std::string>());
    auto key = MLDSAFromSeed(Unhex(v["seed"]));
    ASSERT_TRUE(key);
    EXPECT_EQ(Sha256(key->pub), v["pubSHA256"]);
    std::string msg = Unhex(v["message"]), ctx = Unhex(v["context"]);
    // A fixed rnd makes the signature repeatable, which is what allows comparing its digest. The
    // signature from OpenSSL further down can only be verified.
    auto sig = SignWith(*key, msg, ctx, Unhex(v["rnd"]));
    ASSERT_TRUE(sig);
    EXPECT_EQ(Sha256(*sig), v["signatureSHA256"]);
    EXPECT_TRUE(Verify(key->pub, msg, *sig, ctx));
    EXPECT_TRUE(Verify(key->pub, msg, FromBase64(v["nodeSignature"]), ctx));
  }
}

TEST(PqcKnownAnswers, X25519MLKEM768) {
  ASSERT_FALSE(V()["hybrid"].empty());
  for (const auto& v : V()["hybrid"]) {
    auto client = HybridClient::FromSeeds(Unhex(v["mlkemSeed"]), Unhex(v["x25519Client"]));
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Share().size(), HybridClientShareBytes);
    EXPECT_EQ(Sha256(client->Share()), v["clientShareSHA256"]);
    auto reply = HybridRespondWith(client->Share(), Unhex(v["coins"]), Unhex(v["x25519Server"]));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->share.size(), HybridServerShareBytes);
    EXPECT_EQ(Sha256(reply->share), v["serverShareSHA256"]);
    // Both sides are held against the vector and not just against each other: if both put the two
    // halves in the wrong order they would still agree.
    EXPECT_EQ(Hex(reply->secret.View()), v["secret"]);
    auto secret = client->Finish(reply->share);
    ASSERT_TRUE(secret);
    EXPECT_EQ(Hex(secret->View()), v["secret"]);
  }
}

TEST(PqcHybrid, FreshSharesAgreeAndBadSharesAreRefused) {
  auto client = HybridClient::New();
  ASSERT_TRUE(client);
  auto reply = HybridRespond(client->Share());
  ASSERT_TRUE(reply);
  auto secret = client->Finish(reply->share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->View(), reply->secret.View());
  ASSERT_EQ(secret->size(), HybridSecretBytes);

  // One byte too few and one too many: both fail the size check before any key is read.
  EXPECT_FALSE(HybridRespond(client->Share().substr(1)));
  EXPECT_FALSE(client->Finish(reply->share + "x"));
  // An X25519 key of low order gives the all-zero value, which TLS refuses.
  std::string zeroPoint = client->Share().substr(0, MLKEMPublicKeyBytes) + std::string(X25519Bytes, '\0');
  // The ML-KEM half is intact, so encapsulation succeeds and the refusal comes from the X25519
  // derivation, as the error text confirms.
  auto bad = HybridRespond(zeroPoint);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "pqc: the peer's X25519 key is unusable");
  // The same zero key on the client's side, behind a ciphertext that decapsulates normally.
  EXPECT_FALSE(client->Finish(reply->share.substr(0, MLKEMCiphertextBytes) + std::string(X25519Bytes, '\0')));
}

// A flipped bit anywhere in a signature is refused: at its start (the
// commitment hash), in z, and in the hint, whose last K bytes hold the counts.
TEST(PqcMLDSA, AlteredSignaturesMessagesAndContextsAreRefused) {
  const auto& v = V()["mldsa"][1];
  auto key = MLDSAFromSeed(Unhex(v["seed"]));
  ASSERT_TRUE(key);
  std::string msg = Unhex(v["message"]), ctx = Unhex(v["context"]);
  // The check with an empty context below means something only if this record's own context is not
  // empty.
  ASSERT_FALSE(ctx.empty());
  const std::string theirs = FromBase64(v["nodeSignature"]);
  auto ours = Sign(*key, msg, ctx);
  ASSERT_TRUE(ours);
  auto again = Sign(*key, msg, ctx);
  ASSERT_TRUE(again);
  EXPECT_NE(*ours, *again) << "signing is hedged: fresh randomness each time";
  EXPECT_TRUE(Verify(key->pub, msg, *again, ctx));

  // The hint takes the last 75 + 8 = 83 of the 4627 bytes, so it starts at byte 4544.
  const size_t hint = MLDSASignatureBytes - (75 + 8);
  // The cast gives both pointers the same type, without which the list's element type cannot be
  // deduced.
  for (const std::string* sig : {&theirs, static_cast<const std::string*>(&*ours)}) {
    ASSERT_TRUE(Verify(key->pub, msg, *sig, ctx));
    // Bits 0 and 300 fall in the commitment hash (bytes 0 and 37) and bit 16005 in z (byte 2000).
    // The rest hit the first two bytes of the hint, the first of its counts and the very last bit.
    for (size_t bit : {size_t(0), size_t(300), size_t(8 * 2000 + 5), 8 * hint, 8 * hint + 9,
                       8 * (MLDSASignatureBytes - 8), 8 * MLDSASignatureBytes - 1}) {
      SCOPED_TRACE(bit);
      EXPECT_FALSE(Verify(key->pub, msg, Flip(*sig, bit), ctx));
    }
    EXPECT_FALSE(Verify(key->pub, Flip(msg, 3), *sig, ctx));
    EXPECT_FALSE(Verify(key->pub, msg, *sig, ""));
    EXPECT_FALSE(Verify(key->pub, msg, *sig, ctx + "x"));
    EXPECT_FALSE(Verify(Flip(key->pub, 77), msg, *sig, ctx));
    // Refused by the length check alone, before PQClean sees the signature.
    EXPECT_FALSE(Verify(key->pub, msg, sig->substr(1), ctx));
  }
}

TEST(PqcMLDSA, BadInputsAreCodedErrors) {
  EXPECT_EQ(MLDSAFromSeed(std::string(31, 'a')).error().Text(), "pqc: an ML-DSA seed is 32 bytes");
  auto key = MLDSAFromSeed(std::string(32, 'a'));
  ASSERT_TRUE(key);
  EXPECT_EQ(Sign(*key, "m", std::string(256, 'c')).error().Text(), "pqc: an ML-DSA context is at most 255 bytes");
  // 255 bytes is the longest context that signs. With one byte more, Sign reports an error and
  // Verify answers false.
  auto maxCtx = Sign(*key, "m", std::string(255, 'c'));
  ASSERT_TRUE(maxCtx);
  EXPECT_TRUE(Verify(key->pub, "m", *maxCtx, std::string(255, 'c')));
  EXPECT_FALSE(Verify(key->pub, "m", *maxCtx, std::string(256, 'c')));
}

// J(z, c) of FIPS 203: SHAKE256 of z and the ciphertext, 32 bytes.
std::string ImplicitRejection(std::string_view z, std::string_view ct) {
  std::string out(32, '\0');
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_shake256(), nullptr);
  EVP_DigestUpdate(c, z.data(), z.size());
  EVP_DigestUpdate(c, ct.data(), ct.size());
  // SHAKE256 has no fixed output length, so the final call is told how many bytes to write.
  EVP_DigestFinalXOF(c, reinterpret_cast<unsigned char*>(out.data()), out.size());
  EVP_MD_CTX_free(c);
  return out;
}

TEST(PqcMLKEM, TamperedCiphertextGivesTheImplicitRejectionSecret) {
  const auto& v = V()["mlkem"][0];
  const std::string seed = Unhex(v["seed"]);
  auto key = MLKEMFromSeed(seed);
  ASSERT_TRUE(key);
  const std::string ct = FromBase64(v["nodeCiphertext"]);
  // The first bit, one in byte 500 and the last bit of the ciphertext.
  for (size_t bit : {size_t(0), size_t(8 * 500 + 3), 8 * MLKEMCiphertextBytes - 1}) {
    SCOPED_TRACE(bit);
    std::string bad = Flip(ct, bit);
    auto ss = Decapsulate(*key, bad);
    ASSERT_TRUE(ss);
    EXPECT_NE(Hex(ss->View()), v["nodeShared"]);
    // The expected secret is worked out apart from the library. z is the second half of the
    // 64-byte seed, and the hash runs over the altered ciphertext, not the one that was sent.
    EXPECT_EQ(ss->View(), ImplicitRejection(std::string_view(seed).substr(32), bad));
  }
  EXPECT_EQ(Decapsulate(*key, ct.substr(1)).error().Text(), "pqc: an ML-KEM-768 ciphertext is 1088 bytes");
}

// The modulus check: a coefficient of q or more does not re-encode to the same
// bytes, and such a key is refused before anything is encapsulated to it.
TEST(PqcMLKEM, EncapsulateRefusesKeysThatAreNotReduced) {
  auto key = MLKEMFromSeed(Unhex(V()["mlkem"][0]["seed"]));
  ASSERT_TRUE(key);
  // Sets the twelve-bit coefficient i of the key to c.
  auto withCoefficient = [&](size_t i, unsigned c) {
    std::string k = key->pub;
    // Coefficients come in pairs of three bytes. For i = 767 the pair starts at byte 383 * 3 =
    // 1149, so the last one ends at byte 1151, the end of the vector.
    size_t at = (i / 2) * 3;
    if (i % 2 == 0) {
      // The mask keeps the neighbour's nibble in the shared middle byte. For 3329 = 0xd01 the
      // first byte becomes 0x01 and the low nibble of the middle one 0xd.
      k[at] = char(c & 0xff);
      k[at + 1] = char((k[at + 1] & 0xf0) | (c >> 8));
    } else {
      // The odd one starts in the high nibble: 0xd01 puts 1 there and 0xd0 in the third byte.
      k[at + 1] = char((k[at + 1] & 0x0f) | ((c & 0x0f) << 4));
      k[at + 2] = char(c >> 4);
    }
    return k;
  };
  struct Case {
    size_t coefficient;
    unsigned value;
    bool ok;
  };
  // 3328 is the largest value allowed, 3329 is q itself and 4095 the most that twelve bits hold.
  // Coefficients 0 and 1 cover both packings, 767 the end of the vector, where a loop that stops
  // early would show.
  for (Case c : {Case{0, 3328, true}, Case{0, 3329, false}, Case{1, 3329, false}, Case{767, 4095, false},
                 Case{767, 3328, true}, Case{500, 3330, false}}) {
    SCOPED_TRACE(std::to_string(c.coefficient) + "=" + std::to_string(c.value));
    auto r = Encapsulate(withCoefficient(c.coefficient, c.value));
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "pqc: the ML-KEM-768 key is not reduced modulo q");
    }
  }
  // The seed rho after the vector is not checked.
  std::string rho = key->pub;
  // The last byte of the 1184 lies in the 32 that follow the 1152 bytes of the vector.
  rho.back() = char(0xff);
  EXPECT_TRUE(Encapsulate(rho));
  EXPECT_EQ(Encapsulate(key->pub.substr(1)).error().Text(), "pqc: an ML-KEM-768 key is 1184 bytes");
  EXPECT_EQ(MLKEMFromSeed(std::string(32, 'a')).error().Text(), "pqc: an ML-KEM seed is 64 bytes");
}

TEST(PqcDer, PublicKeyInfoReadsBackOnlyItsOwnShape) {
  auto key = MLDSAFromSeed(std::string(32, 's'));
  ASSERT_TRUE(key);
  const std::string info = MLDSAPublicKeyInfo(key->pub);
  auto back = MLDSAPublicKeyFromInfo(info);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key->pub);
  // An Ed25519 key's info, a changed OID arc, one byte short, one byte over.
  std::string ed = Unhex("302a300506032b6570032100") + std::string(32, 'e');
  std::string otherArc = info;
  // Turns the last byte of the OID from 0x13 into 0x12, arc 19 into 18. The length stays the same,
  // so only the comparison with the fixed prefix can refuse this one.
  otherArc[otherArc.find("\x03\x04\x03\x13") + 3] = '\x12';
  for (const std::string& bad : {ed, otherArc, info.substr(0, info.size() - 1), info + std::string(1, '\0')}) {
    auto r = MLDSAPublicKeyFromInfo(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "pqc: the key is not ML-DSA-87");
  }
}

// What OpenSSL 3.5 reads in the certificate, and that it checks the signature.
TEST(PqcCertificate, OpenSSLReadsAndVerifiesTheSelfSignedCertificate) {
  auto key = MLDSAFromSeed(Unhex(V()["mldsa"][0]["seed"]));
  ASSERT_TRUE(key);
  auto der = SelfSigned(*key, "quillmere");
  ASSERT_TRUE(der);
  // The request travels as JSON, so the certificate goes in as base64.
  json got = testing::Oracle({{"op", "cert"}, {"der", ToBase64(*der)}, {"name", "quillmere"}});
  // When the oracle itself fails, its text is shown here, before the fields are read.
  ASSERT_FALSE(got.contains("error")) << got["error"];
  EXPECT_EQ(got["keyType"], "ml-dsa-87");
  EXPECT_EQ(got["verifies"], true);
  EXPECT_EQ(got["subject"], "CN=quillmere");
  EXPECT_EQ(got["issuer"], "CN=quillmere");
  EXPECT_EQ(got["serial"], "01");
  EXPECT_EQ(got["altName"], "DNS:quillmere");
  EXPECT_EQ(got["host"], "quillmere");
  EXPECT_EQ(got["from"], "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(got["to"], "9999-12-31T00:00:00.000Z");
  EXPECT_EQ(got["ca"], false);
  // The key information that OpenSSL takes out of the certificate must equal, byte for byte, what
  // our own writer makes for the key.
  EXPECT_EQ(FromBase64(got["spki"]), MLDSAPublicKeyInfo(key->pub));

  // The serial number's byte changed after signing: the same reading, no longer verified.
  std::string tampered = *der;
  // 02 01 01 is the DER integer 1. The version just before it is 02 01 02, so the first match is
  // the serial number.
  size_t serial = tampered.find(std::string("\x02\x01\x01", 3));
  ASSERT_NE(serial, std::string::npos);
  // The length does not change, so the certificate still parses and only the signature check can
  // notice.
  tampered[serial + 2] = '\x02';
  json bad = testing::Oracle({{"op", "cert"}, {"der", ToBase64(tampered)}, {"name", "quillmere"}});
  ASSERT_FALSE(bad.contains("error")) << bad["error"];
  EXPECT_EQ(bad["serial"], "02");
  EXPECT_EQ(bad["verifies"], false);
}

}  // namespace
}  // namespace qm::pqc
