// The host's side of the tests: a fixed ML-DSA-87 key and its certificate.
#pragma once

#include "lib/pqc/pqc.hpp"
#include "lib/tls13/tls13.hpp"

namespace qm::tls13::testing {

inline const pqc::MLDSAKey& HostKey() {
  static const pqc::MLDSAKey key = *pqc::MLDSAFromSeed(std::string(32, '\x11'));
  return key;
}

inline Config HostConfig() {
  static const std::string cert = *pqc::SelfSigned(HostKey(), "host");
  Config c;
  c.certificate = cert;
  c.sign = [](std::string_view m) { return pqc::Sign(HostKey(), m); };
  c.protocols = {"quillmere/1", "quillmere-pair/1"};
  return c;
}

}  // namespace qm::tls13::testing
