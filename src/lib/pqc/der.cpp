// The few DER structures the channel needs, written by hand: an ML-DSA-87
// SubjectPublicKeyInfo and one shape of self-signed certificate.
#include <string>

#include "lib/pqc/pqc.hpp"

namespace qm::pqc {
namespace {

// 2.16.840.1.101.3.4.3.19
constexpr std::string_view MLDSA87Oid = "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x03\x13";
// 2.5.4.3 (common name) and 2.5.29.17 (subject alternative name)
constexpr std::string_view CommonNameOid = "\x06\x03\x55\x04\x03";
constexpr std::string_view AltNameOid = "\x06\x03\x55\x1d\x11";

std::string TLV(unsigned char tag, std::string_view content) {
  std::string out(1, char(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out += char(n);
  } else {
    std::string len;
    for (; n; n >>= 8) len.insert(len.begin(), char(n & 0xff));
    out += char(0x80 | len.size());
    out += len;
  }
  out += content;
  return out;
}

std::string Seq(std::string_view c) { return TLV(0x30, c); }

std::string AlgorithmId() { return Seq(MLDSA87Oid); }

std::string Name(std::string_view cn) {
  return Seq(TLV(0x31, Seq(std::string(CommonNameOid) + TLV(0x0c, cn))));
}

std::string BitString(std::string_view bytes) { return TLV(0x03, std::string(1, '\0') + std::string(bytes)); }

}  // namespace

std::string MLDSAPublicKeyInfo(std::string_view pub) { return Seq(AlgorithmId() + BitString(pub)); }

Result<std::string> MLDSAPublicKeyFromInfo(std::string_view der) {
  // DER has one encoding of this structure: anything else is not ours to read.
  static const std::string prefix = [] {
    std::string full = MLDSAPublicKeyInfo(std::string(MLDSAPublicKeyBytes, '\0'));
    return full.substr(0, full.size() - MLDSAPublicKeyBytes);
  }();
  if (der.size() != prefix.size() + MLDSAPublicKeyBytes || !der.starts_with(prefix))
    return Fail(base::New("pqc: the key is not ML-DSA-87"));
  return std::string(der.substr(prefix.size()));
}

Result<std::string> SelfSigned(const MLDSAKey& key, std::string_view commonName) {
  if (key.pub.size() != MLDSAPublicKeyBytes) return Fail(base::New("pqc: an ML-DSA-87 public key is 2592 bytes"));
  std::string name = Name(commonName);
  std::string altNames = Seq(TLV(0x82, commonName));  // dNSName [2]
  std::string extension = Seq(std::string(AltNameOid) + TLV(0x04, altNames));
  std::string tbs = Seq(TLV(0xa0, TLV(0x02, "\x02")) +     // version 3
                        TLV(0x02, "\x01") +                 // serial number 1
                        AlgorithmId() + name +
                        Seq(TLV(0x17, "000101000000Z") +    // UTCTime up to 2049
                            TLV(0x18, "99991231000000Z")) + // GeneralizedTime after
                        name + MLDSAPublicKeyInfo(key.pub) + TLV(0xa3, Seq(extension)));
  auto sig = Sign(key, tbs);
  if (!sig) return Fail(sig.error());
  return Seq(tbs + AlgorithmId() + BitString(*sig));
}

}  // namespace qm::pqc
