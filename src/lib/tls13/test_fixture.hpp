// The tests' two ends besides Node: the host's fixed key and certificate, and a
// hand-made client that writes any ClientHello and second flight, right or
// wrong, for the cases OpenSSL will not produce.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/pqc/pqc.hpp"
#include "lib/tls13/keys.hpp"
#include "lib/tls13/tls13.hpp"

namespace qm::tls13::testing {

// The fixed seed gives the same key in every run, and the static is built once, on the first call,
// so the returned reference stays good for the whole program.
inline const pqc::MLDSAKey& HostKey() {
  static const pqc::MLDSAKey key = *pqc::MLDSAFromSeed(std::string(32, '\x11'));
  return key;
}

// Each call returns its own Config, so a test can replace sign or set check without touching the
// others. Only the certificate is made once and shared. The check is left empty here.
inline Config HostConfig() {
  static const std::string cert = *pqc::SelfSigned(HostKey(), "host");
  Config c;
  c.certificate = cert;
  c.sign = [](std::string_view m) { return pqc::Sign(HostKey(), m); };
  c.protocols = {"quillmere/1", "quillmere-pair/1"};
  return c;
}

inline const pqc::MLDSAKey& DeviceKey() {
  static const pqc::MLDSAKey key = *pqc::MLDSAFromSeed(std::string(32, '\x22'));
  return key;
}
inline const std::string& DeviceCert() {
  static const std::string cert = *pqc::SelfSigned(DeviceKey(), "device");
  return cert;
}

// Appends the low n bytes of v, highest first: Put(out, 0x1301, 2) adds 13 01. Higher bytes are
// dropped silently, and n must not exceed 4, the width of v.
inline void Put(std::string& out, uint32_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out += char(v >> (8 * i));
}
// A length of n bytes, then the bytes themselves: Vec(2, "abc") is 00 03 61 62 63. The caller
// picks an n wide enough for the size, since Put would cut it.
inline std::string Vec(size_t n, std::string_view v) {
  std::string out;
  Put(out, uint32_t(v.size()), n);
  out += v;
  return out;
}
inline std::string U16s(std::initializer_list<uint16_t> vs) {
  std::string out;
  for (auto v : vs) Put(out, v, 2);
  return out;
}
inline std::string Ext(uint16_t type, std::string_view body) {
  std::string out;
  Put(out, type, 2);
  return out + Vec(2, body);
}
inline std::string Msg(uint8_t type, std::string_view body) { return std::string(1, char(type)) + Vec(3, body); }
// One unprotected record: type, version 3.1, two length bytes. The body is not split, so it has to
// fit one record.
inline std::string Plain(uint8_t type, std::string_view body) {
  return std::string(1, char(type)) + std::string("\x03\x01", 2) + Vec(2, body);
}

// What a ClientHello carries; the defaults make one the server takes.
struct HelloShape {
  // This and the other string lists hold bare values without a length; Hello adds the prefixes, so
  // a test may put any bytes here.
  std::string suites = U16s({AES128GCM});
  // Reset to leave the extension out altogether, which differs from sending an empty list.
  std::optional<std::string> versions = U16s({VersionTLS13});
  std::string groups = U16s({GroupX25519MLKEM768});
  std::optional<std::string> share;  // the X25519MLKEM768 share; none: the client's own
  bool withShare = true;
  std::string sigalgs = U16s({SchemeMLDSA87});
  std::vector<std::string> alpn = {"quillmere/1"};
  bool earlyData = false;
};

// The second flight, and how to spoil it.
struct FlightShape {
  std::vector<std::string> certificates = {DeviceCert()};
  const pqc::MLDSAKey* signer = &DeviceKey();  // none: no CertificateVerify
  bool badSignature = false;
  bool badFinished = false;
};

// Call order matters: Hello, then ServerFlight, which derives the keys, then SecondFlight, which
// moves both directions to the application keys; Data, KeyUpdate and Read come after that. All of
// them share one running transcript and one read and one write key.
class Client {
 public:
  Client() : kx_(*pqc::HybridClient::New()) {}

  // The ClientHello record (the message is kept for the transcript).
  std::string Hello(const HelloShape& h = {}) {
    std::string b = "\x03\x03";
    b += std::string(32, '\x5a');
    // A session id of 32 bytes, not empty, asks for the compatibility mode of TLS 1.3;
    // ServerFlight therefore expects and skips a change_cipher_spec.
    b += Vec(1, std::string(32, '\x33'));
    b += Vec(2, h.suites);
    b += Vec(1, std::string(1, '\0'));
    std::string ext;
    if (h.versions) ext += Ext(43, Vec(1, *h.versions));
    ext += Ext(10, Vec(2, h.groups));
    ext += Ext(13, Vec(2, h.sigalgs));
    std::string shares;
    if (h.withShare) {
      Put(shares, GroupX25519MLKEM768, 2);
      shares += Vec(2, h.share ? *h.share : kx_.Share());
    }
    ext += Ext(51, Vec(2, shares));
    if (!h.alpn.empty()) {
      std::string list;
      for (const auto& p : h.alpn) list += Vec(1, p);
      ext += Ext(16, Vec(2, list));
    }
    if (h.earlyData) ext += Ext(42, "");
    b += Vec(2, ext);
    std::string m = Msg(1, b);
    // Every call appends, so a client that is to finish its handshake says Hello once.
    transcript_ += m;
    return Plain(22, m);
  }

  // Reads the server's first flight; false when it is not a whole, correct one.
  bool ServerFlight(std::string_view out) {
    // Handshake bytes left over from earlier records: a message may span several records, and one
    // record may hold several messages.
    std::string hs;
    while (out.size() >= 5) {
      uint8_t type = uint8_t(out[0]);
      size_t len = (uint8_t(out[3]) << 8) | uint8_t(out[4]);
      if (out.size() < 5 + len) return false;
      std::string header(out.substr(0, 5));
      std::string body(out.substr(5, len));
      out.remove_prefix(5 + len);
      if (type == 20) continue;
      if (type == 23) {
        // Decrypts in place with the record header as additional data. The key is ready only once
        // a ServerHello has been handled, so protected records before it fail.
        if (!rk_.Ready() || !rk_.Open(header, body.data(), body.size(), body.data())) return false;
        // Inside is the content, its real type, then zero padding. With the tag cut off and the
        // zeros stripped, the last byte left is the type.
        body.resize(body.size() - detail::TagBytes);
        while (!body.empty() && body.back() == 0) body.pop_back();
        if (body.empty() || body.back() != 22) return false;
        body.pop_back();
      } else if (type != 22) {
        return false;
      }
      hs += body;
      while (hs.size() >= 4) {
        size_t n = (uint8_t(hs[1]) << 16) | (uint8_t(hs[2]) << 8) | uint8_t(hs[3]);
        if (hs.size() < 4 + n) break;
        std::string m = hs.substr(0, 4 + n);
        hs.erase(0, 4 + n);
        // ServerHello adds the message to the transcript itself, because its keys hash it; that is
        // why type 2 is left out of the append below.
        if (m[0] == 2 && !ServerHello(m)) return false;
        if (m[0] == 20) {
          // The expected value covers the transcript up to but not including this Finished, so it
          // is computed before the append. AppKeys comes after, as the application secrets do
          // cover it.
          auto want = FinishedData(sHS_);
          if (m.substr(4) != want.View()) return false;
          transcript_ += m;
          AppKeys();
          finished_ = true;
        } else if (m[0] != 2) {
          transcript_ += m;
        }
      }
    }
    return finished_ && hs.empty();
  }

  // The client's Certificate, CertificateVerify and Finished, protected.
  std::string SecondFlight(const FlightShape& f = {}) {
    std::string list;
    for (const auto& c : f.certificates) list += Vec(3, c) + Vec(2, "");
    std::string flight = Msg(11, Vec(1, "") + Vec(3, list));
    transcript_ += flight;
    if (f.signer) {
      // The signed content is 64 spaces, the context string, a zero byte and the transcript hash,
      // which at this point ends with the Certificate just added.
      std::string content(64, ' ');
      content += "TLS 1.3, client CertificateVerify";
      content += '\0';
      content += Hash();
      std::string sig = *pqc::Sign(*f.signer, content);
      // Spoiled before it joins the transcript, so both sides hash the same bytes and the Finished
      // still matches; the signature is the only thing wrong.
      if (f.badSignature) sig[10] ^= 1;
      std::string cv;
      Put(cv, SchemeMLDSA87, 2);
      cv += Vec(2, sig);
      std::string m = Msg(15, cv);
      transcript_ += m;
      flight += m;
    }
    auto fin = FinishedData(cHS_);
    std::string data(fin.View());
    if (f.badFinished) data[0] ^= 1;
    flight += Msg(20, data);
    std::string out;
    // The flight can outgrow one record: two certificates, each with a 2592-byte key and a
    // 4627-byte signature, plus the CertificateVerify signature come to over 19000 bytes, more
    // than 16384.
    for (size_t i = 0; i < flight.size(); i += MaxPlaintext) wk_.Seal(22, std::string_view(flight).substr(i, MaxPlaintext), out);
    // Only now, with the whole flight sealed under the handshake key, may the write key change.
    // The read key changes too, so Read expects application-key records.
    wk_.Install(*suite_, cApp_.View(), true);
    rk_.Install(*suite_, sApp_.View(), false);
    return out;
  }

  // Application data for the server, under the client's application key.
  std::string Data(std::string_view d) { return Sealed(23, d); }

  // A KeyUpdate, after which the client writes under its next key.
  std::string KeyUpdate(bool request) {
    // Sealed under the old key; the switch follows, so that the next record is the first under the
    // new one.
    std::string out = Sealed(22, std::string("\x18\x00\x00\x01", 4) + char(request ? 1 : 0));
    cApp_ = Next(cApp_);
    wk_.Install(*suite_, cApp_.View(), true);
    return out;
  }

  // The application data of the server's records, following its KeyUpdates;
  // none when a record does not open or is something else.
  std::optional<std::string> Read(std::string_view in) {
    std::string got;
    while (in.size() >= 5) {
      size_t len = (uint8_t(in[3]) << 8) | uint8_t(in[4]);
      if (in.size() < 5 + len || len < detail::TagBytes) return std::nullopt;
      std::string header(in.substr(0, 5)), body(in.substr(5, len));
      in.remove_prefix(5 + len);
      if (!rk_.Open(header, body.data(), body.size(), body.data())) return std::nullopt;
      body.resize(body.size() - detail::TagBytes);
      while (!body.empty() && body.back() == 0) body.pop_back();
      if (body.empty()) return std::nullopt;
      char type = body.back();
      body.pop_back();
      if (type == 23) {
        got += body;
      } else if (type == 22 && body.size() == 5 && body[0] == 24) {
        // The KeyUpdate itself came under the old key; the records after it need the next. Its
        // request byte is not looked at, and no answer is sent.
        sApp_ = Next(sApp_);
        rk_.Install(*suite_, sApp_.View(), false);
      } else {
        return std::nullopt;
      }
    }
    return got;
  }
  // One record of any type under the current write key: the handshake key after ServerFlight, the
  // application key after SecondFlight. Nothing is split or checked, so tests can send what does
  // not belong.
  std::string Sealed(uint8_t type, std::string_view d) {
    std::string out;
    wk_.Seal(type, d, out);
    return out;
  }

 private:
  std::string Hash() const { return detail::Digest(*suite_, transcript_); }

  bool ServerHello(const std::string& m) {
    std::string_view b = std::string_view(m).substr(4);
    if (b.size() < 35) return false;
    // Two version bytes and 32 of random put the session id's length at 34. With a 32-byte id the
    // suite is at 67 and the extensions start at 72, past the compression byte and the extensions'
    // length.
    size_t sid = uint8_t(b[34]);
    if (b.size() < 35 + sid + 5) return false;
    suite_ = detail::FindSuite(uint16_t((uint8_t(b[35 + sid]) << 8) | uint8_t(b[36 + sid])));
    std::string_view ext = b.substr(35 + sid + 5);
    std::string share;
    while (ext.size() >= 4) {
      uint16_t t = uint16_t((uint8_t(ext[0]) << 8) | uint8_t(ext[1]));
      size_t n = (uint8_t(ext[2]) << 8) | uint8_t(ext[3]);
      if (ext.size() < 4 + n) return false;
      // Skips the extension's type and length, then the share's group and length, 4 bytes each,
      // leaving n - 4 bytes of key exchange.
      if (t == 51 && n > 4) share = std::string(ext.substr(8, n - 4));
      ext.remove_prefix(4 + n);
    }
    auto secret = kx_.Finish(share);
    if (!suite_ || !secret) return false;
    // Must precede the two traffic secrets, whose hash runs from ClientHello through ServerHello.
    transcript_ += m;
    const auto& s = *suite_;
    std::string empty = detail::Digest(s, "");
    auto early = detail::Extract(s, "", std::string(s.hashLen, '\0'));
    auto derived = detail::DeriveSecret(s, early.View(), "derived", empty);
    hs_ = detail::Extract(s, derived.View(), secret->View());
    cHS_ = detail::DeriveSecret(s, hs_.View(), "c hs traffic", Hash());
    sHS_ = detail::DeriveSecret(s, hs_.View(), "s hs traffic", Hash());
    rk_.Install(s, sHS_.View(), false);
    wk_.Install(s, cHS_.View(), true);
    return true;
  }

  // Runs when the transcript ends with the server's Finished; one message more or less would give
  // other keys than the server's.
  void AppKeys() {
    const auto& s = *suite_;
    auto derived = detail::DeriveSecret(s, hs_.View(), "derived", detail::Digest(s, ""));
    auto master = detail::Extract(s, derived.View(), std::string(s.hashLen, '\0'));
    cApp_ = detail::DeriveSecret(s, master.View(), "c ap traffic", Hash());
    sApp_ = detail::DeriveSecret(s, master.View(), "s ap traffic", Hash());
  }

  // Each generation comes from the one before alone, without the transcript, so both sides must
  // count the same number of updates.
  pqc::Secret Next(const pqc::Secret& s) const {
    return detail::ExpandLabel(*suite_, s.View(), "traffic upd", "", suite_->hashLen);
  }

  // The base is the sender's handshake secret: sHS_ to check the server's Finished, cHS_ to make
  // our own. The result depends on when it is called, since it hashes the transcript so far.
  pqc::Secret FinishedData(const pqc::Secret& base) const {
    auto key = detail::ExpandLabel(*suite_, base.View(), "finished", "", suite_->hashLen);
    return detail::Hmac(*suite_, key.View(), Hash());
  }

  pqc::HybridClient kx_;
  // Null until a ServerHello names the suite; whatever hashes, derives or installs keys needs it
  // set.
  const detail::SuiteInfo* suite_ = nullptr;
  std::string transcript_;
  pqc::Secret hs_, cHS_, sHS_, cApp_, sApp_;
  detail::RecordKey rk_, wk_;
  bool finished_ = false;
};

}  // namespace qm::tls13::testing
