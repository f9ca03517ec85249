/*
 * Runs the server end of a TLS 1.3 connection in memory: the caller passes received bytes to Feed
 * and collects replies and decrypted data from buffers, so no socket is touched here. Feed hands
 * bytes to State, which cuts them into records, decrypts them, joins handshake fragments into
 * messages and dispatches each message by the current phase. Phases run from the ClientHello, with
 * at most one retry, through the client's Certificate, CertificateVerify and Finished to open. The
 * shared transcript ties keys, signatures and Finished values together, so the order of appending,
 * hashing and key installs matters. A failure travels back up to Feed, which queues one alert and
 * ends the connection.
 */
#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/pqc/pqc.hpp"
#include "lib/tls13/keys.hpp"
#include "lib/tls13/tls13.hpp"

namespace qm::tls13 {

using detail::SuiteInfo;
using pqc::Secret;

// A code outside the table still gives readable text: 90 becomes "alert 90".
std::string AlertName(uint8_t a) {
  switch (a) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 80: return "internal_error";
    case 109: return "missing_extension";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "alert " + std::to_string(a);
  }
}

std::string AlertError::Text() const {
  return "tls13: " + what + (received ? " (the peer's alert " : " (alert ") + AlertName(alert) + ")";
}

const AlertError* AlertOf(const Error& e) { return base::As<AlertError>(e); }

namespace {

// The four record types are consecutive, which lets Take reject an unknown type with one range
// test.
constexpr uint8_t CCS = 20, AlertType = 21, HandshakeType = 22, AppData = 23;
constexpr uint8_t ClientHelloMsg = 1, ServerHelloMsg = 2, EncryptedExtensionsMsg = 8, CertificateMsg = 11,
                  CertificateRequestMsg = 13, CertificateVerifyMsg = 15, FinishedMsg = 20, KeyUpdateMsg = 24,
                  MessageHashMsg = 254;
// Extension types not listed here are ignored in a ClientHello, apart from the test for repeats.
constexpr uint16_t ExtSupportedGroups = 10, ExtSignatureAlgorithms = 13, ExtALPN = 16, ExtEarlyData = 42,
                   ExtPreSharedKey = 41, ExtSupportedVersions = 43, ExtKeyShare = 51;
// The largest handshake message taken: a client certificate list has room for
// a few ML-DSA-87 certificates.
constexpr size_t MaxMessage = 1 << 17;
// Early data of a client that offered it is skipped up to this much.
constexpr size_t MaxEarlySkip = 1 << 16;

// Retry sends this as the random of a ServerHello message, which is how a client tells a retry
// request from a real ServerHello.
constexpr unsigned char RetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Reads big-endian fields and length-prefixed vectors; a short read clears ok
// and gives zeros or empty views from then on.
struct Reader {
  // The part not yet read. It is a view, so the bytes behind it must outlive the Reader and every
  // view it hands out.
  std::string_view b;
  bool ok = true;

  // Once ok is false it stays false, so a caller may read several fields in a row and test once at
  // the end.
  bool Has(size_t n) {
    if (ok && b.size() >= n) return true;
    ok = false;
    return false;
  }
  // Holds at most four bytes. The bytes 01 02 read with n = 2 give 0x0102, which is 258.
  uint32_t Int(size_t n) {
    if (!Has(n)) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | uint8_t(b[i]);
    b.remove_prefix(n);
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!Has(n)) return {};
    auto v = b.substr(0, n);
    b.remove_prefix(n);
    return v;
  }
  // A vector with an n-byte length of at least min bytes.
  std::string_view Vec(size_t n, size_t min = 0) {
    // After a short length field len is 0 and ok is already false, so Bytes returns an empty view.
    size_t len = Int(n);
    if (ok && len < min) ok = false;
    return Bytes(len);
  }
  // Leftover bytes count as malformed too, so this is the test for a structure that must fill its
  // space exactly.
  bool Done() const { return ok && b.empty(); }
};

// Writes the low n bytes of v, highest first: 258 with n = 2 gives 01 02. Higher bits are dropped,
// so v has to fit in n bytes.
void PutInt(std::string& out, uint32_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out += char(v >> (8 * i));
}
void PutVec(std::string& out, size_t n, std::string_view v) {
  PutInt(out, uint32_t(v.size()), n);
  out += v;
}
// Builds the one-byte type and three-byte length that start a handshake message. The transcript
// needs these four bytes as well as the body.
std::string Message(uint8_t type, std::string_view body) {
  std::string m(1, char(type));
  PutVec(m, 3, body);
  return m;
}

// What went wrong and the alert to send for it. The handlers return nullopt to carry on, and Feed
// alone turns a Failure into output and an error.
struct Failure {
  Alert alert;
  std::string what;
};

// Each phase before Open names the message awaited next. RetriedHello means a retry request went
// out, and Failed is final.
enum class Phase { Hello, RetriedHello, Certificate, CertificateVerify, Finished, Open, Failed };

}  // namespace

struct Server::State {
  Config cfg;
  Phase phase = Phase::Hello;
  Negotiated params;
  // Null until a ClientHello is accepted far enough to choose one. It survives a retry, because
  // the second ClientHello must still offer the same suite.
  const SuiteInfo* suite = nullptr;

  std::string in;  // unparsed record bytes from inAt on
  size_t inAt = 0;
  std::string hs;  // handshake bytes not yet a whole message
  // Finished records waiting for TakeOutput, in sending order.
  std::string out;
  // Decrypted application data waiting for TakeData. OneRecord also decrypts into its tail, so it
  // can briefly hold bytes that are then cut off again.
  std::string data;
  // The two directions close separately: peerClosed stops the parsing of records, while closed
  // stops writes and key updates.
  bool peerClosed = false, closed = false;
  bool sawCCS = false, sentCCS = false;
  // Set when the accepted ClientHello offered early data, and cleared by the first record that
  // decrypts.
  bool skipEarly = false;
  size_t earlySkipped = 0;

  // The handshake messages themselves, in order, not a running hash. Hash digests whatever is here
  // at the moment of the call, so an append made too early or too late changes keys and
  // signatures.
  std::string transcript;
  // The client's session id, echoed in our hello. A non-empty one also makes CompatCCS send its
  // record.
  std::string sessionId;
  Secret handshakeSecret, clientHS, serverHS, master, clientApp, serverApp, exporter;
  // Neither key is ready until Flight installs it, and until then records travel in the clear.
  detail::RecordKey readKey, writeKey;
  std::string clientKey;  // the client's ML-DSA-87 key when it has a single one
  bool checked = false;

  // ---- records ----

  void Record(uint8_t type, std::string_view body) {
    // Rounds up, with at least one record for an empty body. A body of 2 * MaxPlaintext + 1 bytes
    // needs 3. The space reserved per record covers the header, the inner type byte and the tag.
    size_t records = std::max<size_t>(1, (body.size() + MaxPlaintext - 1) / MaxPlaintext);
    out.reserve(out.size() + body.size() + records * (detail::HeaderBytes + 1 + detail::TagBytes));
    do {
      auto part = body.substr(0, MaxPlaintext);
      body.remove_prefix(part.size());
      // The key in place at this moment protects the record, so callers must queue a message
      // before they install the next key.
      if (writeKey.Ready()) {
        writeKey.Seal(type, part, out);
      } else {
        out += char(type);
        out += "\x03\x03";
        PutVec(out, 2, part);
      }
    } while (!body.empty());
  }

  // The first byte is the level: 1 (warning) for close_notify, 2 (fatal) for the rest.
  void SendAlert(Alert a) {
    const char b[2] = {char(a == Alert::CloseNotify ? 1 : 2), char(a)};
    Record(AlertType, {b, 2});
  }

  std::optional<Failure> Fail(Alert a, std::string what) { return Failure{a, std::move(what)}; }

  // Handles as many whole records as the bytes hold and keeps the remainder for the next call.
  std::optional<Failure> Take(std::string_view bytes) {
    // Whole records are read straight from the caller's bytes; only a record
    // still incomplete is copied and kept.
    bool direct = inAt == in.size();
    std::string_view src = bytes;
    if (direct) {
      in.clear();
      inAt = 0;
    } else {
      // From here src points into in, so nothing called from the loop may change in.
      in.append(bytes);
      src = std::string_view(in).substr(inAt);
    }
    size_t used = 0;
    std::optional<Failure> f;
    // Records after the peer's close_notify or a fatal alert are left unparsed.
    while (!f && phase != Phase::Failed && !peerClosed) {
      size_t avail = src.size() - used;
      if (avail < detail::HeaderBytes) break;
      auto* h = reinterpret_cast<const unsigned char*>(src.data() + used);
      uint8_t type = h[0];
      size_t len = (size_t(h[3]) << 8) | h[4];
      if (type < CCS || type > AppData) return Fail(Alert::UnexpectedMessage, "a record of unknown type");
      bool sealed = readKey.Ready() && type == AppData;
      // A protected record may be larger by 256 bytes for the inner type, padding and tag. The
      // test comes before the wait for the body, so an oversized record is refused from its header
      // alone.
      if (len > MaxPlaintext + (sealed ? 256 : 0)) return Fail(Alert::RecordOverflow, "a record over the size limit");
      if (avail < detail::HeaderBytes + len) break;
      std::string_view header = src.substr(used, detail::HeaderBytes);
      const char* body = src.data() + used + detail::HeaderBytes;
      used += detail::HeaderBytes + len;
      f = OneRecord(type, header, body, len);
    }
    if (f) return f;
    if (direct) {
      in.assign(src.substr(used));
    } else {
      inAt += used;
      // Dropping the used front once it passes half the buffer avoids moving the rest for each
      // small record. With 100 bytes held, an offset of 60 is erased to leave 40, while an offset
      // of 40 stays.
      if (inAt > in.size() / 2) {
        in.erase(0, inAt);
        inAt = 0;
      }
    }
    return std::nullopt;
  }

  // Takes one whole record, removes its protection if a read key is installed, and routes the
  // content by its real type, which for a protected record is inside the ciphertext.
  std::optional<Failure> OneRecord(uint8_t type, std::string_view header, const char* body, size_t len) {
    if (type == CCS) {
      // One compatibility change_cipher_spec, between the first ClientHello and
      // the client's Finished; never protected.
      bool inHandshake = phase != Phase::Hello && phase != Phase::Open;
      // The phase is already past Hello once the first ClientHello has been answered, so a
      // change_cipher_spec that arrives earlier is refused.
      if (len != 1 || body[0] != 1 || sawCCS || !inHandshake)
        return Fail(Alert::UnexpectedMessage, "an unexpected change_cipher_spec");
      sawCCS = true;
      return std::nullopt;
    }
    std::string_view content(body, len);
    std::string inner;
    if (readKey.Ready()) {
      if (type == AlertType && phase != Phase::Open && len == 2)
        return Alerted(content);  // a client that could not read our flight
      if (type != AppData) return Fail(Alert::UnexpectedMessage, "an unprotected record after the keys changed");
      // Without this test the subtraction of the tag size below would wrap around.
      if (len < detail::TagBytes) return Fail(Alert::BadRecordMac, "a record that does not decrypt");
      // Application data is opened straight into the data for the reader.
      bool toData = phase == Phase::Open;
      std::string& buf = toData ? data : inner;
      size_t at = buf.size(), n = len - detail::TagBytes;
      buf.resize(at + n);
      if (!readKey.Open(header, body, len, buf.data() + at)) {
        // The space added for this record is removed again, so a failed record leaves nothing for
        // the reader.
        buf.resize(at);
        // Early data is encrypted under keys this server does not derive, so it shows up as
        // records that fail to open. They are dropped while their total stays within the limit:
        // three records of 16401 bytes make 49203 and pass, a fourth would make 65604 and fails.
        if (skipEarly && earlySkipped + len <= MaxEarlySkip) {
          earlySkipped += len;
          return std::nullopt;
        }
        return Fail(Alert::BadRecordMac, "a record that does not decrypt");
      }
      // The client is now using the handshake keys, so a later record that does not open is an
      // error and not early data.
      skipEarly = false;
      while (n > 0 && buf[at + n - 1] == 0) --n;
      // Nothing but padding was left after the trailing zeros were trimmed.
      if (n == 0) {
        buf.resize(at);
        return Fail(Alert::UnexpectedMessage, "a record with no content type");
      }
      // The last non-zero byte is the type and what precedes it is the content. For 'h', 'i', 23,
      // 0, 0 the trim takes n from 5 to 3, the type is 23 and the content is 2 bytes.
      type = uint8_t(buf[at + n - 1]);
      if (n - 1 > MaxPlaintext) return Fail(Alert::RecordOverflow, "a record over the size limit");
      // The usual case once open: the content already lies in data, and only the type byte and
      // padding are cut off. With a handshake message half received, the record goes on to the
      // refusal below.
      if (toData && type == AppData && hs.empty()) {
        buf.resize(at + n - 1);
        return std::nullopt;
      }
      // An alert or key update was decrypted into data, so it is moved out before the reader can
      // see it.
      if (toData) {
        inner.assign(buf, at, n - 1);
        buf.resize(at);
      } else {
        inner.resize(n - 1);
      }
      content = inner;
    } else if (type == AppData) {
      return Fail(Alert::UnexpectedMessage, "application data before the handshake");
    }
    // The fragments of one handshake message must follow each other with no other content between
    // them. A change_cipher_spec has already returned above and is not caught here.
    if (!hs.empty() && type != HandshakeType)
      return Fail(Alert::UnexpectedMessage, "a record inside a split handshake message");
    switch (type) {
      case AlertType:
        return Alerted(content);
      case HandshakeType:
        if (content.empty()) return Fail(Alert::DecodeError, "an empty handshake record");
        hs.append(content);
        return Messages();
      case AppData:
        if (phase != Phase::Open) return Fail(Alert::UnexpectedMessage, "application data before the handshake");
        data.append(content);
        return std::nullopt;
      default:
        return Fail(Alert::UnexpectedMessage, "a record of unexpected type");
    }
  }

  // Goes by the code byte and ignores the level. It returns no Failure even when the connection
  // ends, so Feed does not answer the peer's alert with one of its own.
  std::optional<Failure> Alerted(std::string_view a) {
    if (a.size() != 2) return Fail(Alert::DecodeError, "a malformed alert");
    uint8_t code = uint8_t(a[1]);
    if (code == 0 && phase == Phase::Open) {
      peerClosed = true;
      return std::nullopt;
    }
    // Any other alert, or a close before the handshake ended, ends the connection.
    phase = Phase::Failed;
    received = code;
    return std::nullopt;
  }
  // The alert code that ended the connection. It is -1 until one arrives, and Feed reads it when
  // the phase is Failed without a Failure.
  int received = -1;

  // One record may hold several messages and one message may span several records, so this takes
  // whole messages off the front of hs and leaves the rest waiting.
  std::optional<Failure> Messages() {
    while (phase != Phase::Failed) {
      if (hs.size() < 4) return std::nullopt;
      size_t len = (size_t(uint8_t(hs[1])) << 16) | (size_t(uint8_t(hs[2])) << 8) | uint8_t(hs[3]);
      // Tested before the body has arrived, so hs does not grow towards a length that would be
      // refused anyway.
      if (len > MaxMessage) return Fail(Alert::DecodeError, "a handshake message over the size limit");
      if (hs.size() < 4 + len) return std::nullopt;
      // A copy, because the handlers keep views into the message while hs is being erased and
      // refilled.
      std::string msg = hs.substr(0, 4 + len);
      hs.erase(0, 4 + len);
      // Entering Certificate or Open means the read key has just changed. Bytes still in hs came
      // under the previous key, so they are refused below. The moves to CertificateVerify and
      // Finished keep the key, and the client may pack those messages into one record.
      Phase before = phase;
      auto f = Handle(uint8_t(msg[0]), msg);
      if (f) return f;
      // A key change falls on a record boundary.
      if (phase != before && (phase == Phase::Certificate || phase == Phase::Open) && !hs.empty()) return Fail(Alert::UnexpectedMessage, "handshake data across a key change");
    }
    return std::nullopt;
  }

  // Allows exactly one message type in each phase, so a skipped, repeated or reordered message is
  // refused here.
  std::optional<Failure> Handle(uint8_t type, const std::string& msg) {
    std::string_view body = std::string_view(msg).substr(4);
    switch (phase) {
      case Phase::Hello:
      case Phase::RetriedHello:
        if (type != ClientHelloMsg) return Fail(Alert::UnexpectedMessage, "expected a ClientHello");
        return OnClientHello(msg, body);
      case Phase::Certificate:
        if (type != CertificateMsg) return Fail(Alert::UnexpectedMessage, "expected the client's Certificate");
        // Appended before the handler runs, because the client's next signature covers its
        // Certificate.
        transcript += msg;
        return OnCertificate(body);
      case Phase::CertificateVerify:
        if (type != CertificateVerifyMsg)
          return Fail(Alert::UnexpectedMessage, "expected the client's CertificateVerify");
        return OnCertificateVerify(msg, body);
      case Phase::Finished:
        if (type != FinishedMsg) return Fail(Alert::UnexpectedMessage, "expected the client's Finished");
        return OnFinished(body);
      case Phase::Open:
        if (type != KeyUpdateMsg) return Fail(Alert::UnexpectedMessage, "a handshake message after the handshake");
        return OnKeyUpdate(body);
      case Phase::Failed:
        break;
    }
    return std::nullopt;
  }

  // ---- ClientHello ----

  std::optional<Failure> OnClientHello(const std::string& msg, std::string_view body) {
    // The fixed fields are read in one go and judged together, as a short read turns every later
    // field empty.
    Reader r{body};
    r.Int(2);  // legacy_version
    // The client's random is not stored on its own; it takes part in the keys through the
    // transcript.
    r.Bytes(32);
    auto sid = r.Vec(1);
    auto suites = r.Vec(2, 2);
    auto compression = r.Vec(1, 1);
    auto exts = r.Vec(2);
    if (!r.Done() || suites.size() % 2 != 0 || sid.size() > 32)
      return Fail(Alert::DecodeError, "a malformed ClientHello");

    // An absent extension and an empty one lead to different alerts, hence optional views.
    std::optional<std::string_view> versions, groups, sigalgs, alpn, shares;
    bool early = false;
    std::vector<uint16_t> seen;
    Reader e{exts};
    while (e.ok && !e.b.empty()) {
      uint16_t t = uint16_t(e.Int(2));
      auto v = e.Vec(2);
      if (!e.ok) break;
      // Covers unknown types too, so a later copy cannot silently replace an earlier one.
      if (std::find(seen.begin(), seen.end(), t) != seen.end())
        return Fail(Alert::IllegalParameter, "a repeated extension");
      seen.push_back(t);
      switch (t) {
        case ExtSupportedVersions: versions = v; break;
        case ExtSupportedGroups: groups = v; break;
        case ExtSignatureAlgorithms: sigalgs = v; break;
        case ExtALPN: alpn = v; break;
        case ExtKeyShare: shares = v; break;
        case ExtEarlyData: early = true; break;
        case ExtPreSharedKey:
          // The offer itself is ignored, since this server does no resumption, but its position is
          // still enforced.
          if (!e.b.empty()) return Fail(Alert::IllegalParameter, "pre_shared_key is not the last extension");
          break;
        default: break;
      }
    }
    if (!e.ok) return Fail(Alert::DecodeError, "malformed ClientHello extensions");

    // Reads a length-prefixed list of 16-bit values that must fill v exactly. With lenBytes = 1
    // the bytes 02 03 04 give the single value 0x0304; an empty or odd-sized list is refused.
    auto list16 = [](std::string_view v, size_t lenBytes, std::vector<uint16_t>& out) {
      Reader l{v};
      auto items = l.Vec(lenBytes, 2);
      if (!l.Done() || items.size() % 2) return false;
      for (size_t i = 0; i < items.size(); i += 2) out.push_back(uint16_t((uint8_t(items[i]) << 8) | uint8_t(items[i + 1])));
      return true;
    };
    std::vector<uint16_t> vs, gs, ss;
    if (!versions) return Fail(Alert::ProtocolVersion, "the client does not offer TLS 1.3");
    if (!list16(*versions, 1, vs)) return Fail(Alert::DecodeError, "a malformed supported_versions");
    if (std::find(vs.begin(), vs.end(), VersionTLS13) == vs.end())
      return Fail(Alert::ProtocolVersion, "the client does not offer TLS 1.3");
    // The explicit length matters: built from the literal alone, the view would end at the zero
    // byte and be empty.
    if (compression != std::string_view("\0", 1))
      return Fail(Alert::IllegalParameter, "a compression method other than none");

    // The client's order decides: the first suite it lists that FindSuite knows is taken.
    const SuiteInfo* chosen = nullptr;
    for (size_t i = 0; i < suites.size() && !chosen; i += 2)
      chosen = detail::FindSuite(uint16_t((uint8_t(suites[i]) << 8) | uint8_t(suites[i + 1])));
    // The restarted transcript was hashed with the first suite, so that suite is kept even if the
    // second ClientHello now prefers another.
    if (phase == Phase::RetriedHello) {
      bool still = false;
      for (size_t i = 0; i < suites.size(); i += 2)
        still |= uint16_t((uint8_t(suites[i]) << 8) | uint8_t(suites[i + 1])) == suite->code;
      if (!still) return Fail(Alert::IllegalParameter, "the second ClientHello drops the chosen suite");
      chosen = suite;
    }
    if (!chosen) return Fail(Alert::HandshakeFailure, "no shared cipher suite");

    if (!sigalgs) return Fail(Alert::MissingExtension, "no signature_algorithms");
    if (!list16(*sigalgs, 2, ss)) return Fail(Alert::DecodeError, "a malformed signature_algorithms");
    if (std::find(ss.begin(), ss.end(), SchemeMLDSA87) == ss.end())
      return Fail(Alert::HandshakeFailure, "the client does not take ML-DSA-87 signatures");

    if (!groups || !shares) return Fail(Alert::MissingExtension, "no supported_groups or key_share");
    if (!list16(*groups, 2, gs)) return Fail(Alert::DecodeError, "a malformed supported_groups");
    if (std::find(gs.begin(), gs.end(), GroupX25519MLKEM768) == gs.end())
      return Fail(Alert::HandshakeFailure, "the client does not offer X25519MLKEM768");

    std::optional<std::string_view> share;
    {
      // The list of shares may be empty. That is no error but a request for a retry, handled once
      // the rest has been checked.
      Reader k{*shares};
      auto list = k.Vec(2);
      if (!k.Done()) return Fail(Alert::DecodeError, "a malformed key_share");
      Reader l{list};
      std::vector<uint16_t> shareGroups;
      while (l.ok && !l.b.empty()) {
        uint16_t g = uint16_t(l.Int(2));
        auto kx = l.Vec(2, 1);
        if (!l.ok) break;
        // Each share must belong to a group the client listed and may appear once. Shares for
        // other groups are checked this way too, then ignored.
        if (std::find(shareGroups.begin(), shareGroups.end(), g) != shareGroups.end() ||
            std::find(gs.begin(), gs.end(), g) == gs.end())
          return Fail(Alert::IllegalParameter, "a key share repeated or outside supported_groups");
        shareGroups.push_back(g);
        if (g == GroupX25519MLKEM768) share = kx;
      }
      if (!l.ok) return Fail(Alert::DecodeError, "a malformed key_share");
    }

    // ALPN: our first protocol the client offers; none shared leaves it empty
    // for the connection check to judge.
    std::string protocol;
    if (alpn) {
      Reader a{*alpn};
      auto list = a.Vec(2, 2);
      if (!a.Done()) return Fail(Alert::DecodeError, "a malformed ALPN list");
      std::vector<std::string_view> offered;
      Reader l{list};
      while (l.ok && !l.b.empty()) {
        auto p = l.Vec(1, 1);
        if (l.ok) offered.push_back(p);
      }
      if (!l.ok) return Fail(Alert::DecodeError, "a malformed ALPN list");
      // The server's order wins. With "h2" then "http/1.1" configured and both offered in any
      // order, the result is "h2".
      for (const auto& p : cfg.protocols)
        if (protocol.empty() && std::find(offered.begin(), offered.end(), p) != offered.end()) protocol = p;
    }

    // Must be set before Retry or Flight, which both hash and build the hello through it.
    suite = chosen;
    // The client supports the group but sent no share for it. One retry asks for the share, and a
    // second miss is fatal, so the exchange cannot loop.
    if (!share) {
      if (phase == Phase::RetriedHello)
        return Fail(Alert::IllegalParameter, "the second ClientHello has no X25519MLKEM768 share");
      return Retry(msg, sid);
    }
    if (share->size() != pqc::HybridClientShareBytes)
      return Fail(Alert::IllegalParameter, "an X25519MLKEM768 share of the wrong size");
    auto reply = pqc::HybridRespond(*share);
    if (!reply) return Fail(Alert::IllegalParameter, "a bad X25519MLKEM768 share: " + reply.error().Text());

    // After a retry the transcript already holds the first ClientHello's hash and the retry
    // request, and this message joins them.
    transcript += msg;
    skipEarly = early;
    sessionId = sid;
    // Filled in before the client's certificate arrives, so the connection check sees the agreed
    // parameters.
    params.version = VersionTLS13;
    params.group = GroupX25519MLKEM768;
    params.suite = suite->code;
    params.protocol = protocol;
    return Flight(reply->share, reply->secret);
  }

  // Serves both the real ServerHello and the retry request. They differ in the random and in
  // keyShareExt, which is the group alone for a retry and the group with our share otherwise.
  std::string HelloBody(std::string_view random, std::string_view sid, std::string_view keyShareExt) {
    std::string b = "\x03\x03";
    b += random;
    PutVec(b, 1, sid);
    PutInt(b, suite->code, 2);
    b += '\0';
    std::string ext;
    PutInt(ext, ExtSupportedVersions, 2);
    PutInt(ext, 2, 2);
    PutInt(ext, VersionTLS13, 2);
    PutInt(ext, ExtKeyShare, 2);
    PutVec(ext, 2, keyShareExt);
    PutVec(b, 2, ext);
    return b;
  }

  // Sent once, after whichever hello goes out first. It has to be called before the write key is
  // installed, because this record must travel unprotected, and after sessionId is set.
  void CompatCCS() {
    if (!sentCCS && !sessionId.empty()) {
      Record(CCS, "\x01");
      sentCCS = true;
    }
  }

  // Asks the client for the missing share.
  std::optional<Failure> Retry(const std::string& ch1, std::string_view sid) {
    // The transcript restarts from the first ClientHello's hash.
    std::string h = detail::Digest(*suite, ch1);
    // The hash is wrapped as a message of its own that goes into the transcript and not on the
    // wire. A 48-byte hash becomes FE 00 00 30 followed by the hash.
    transcript = Message(MessageHashMsg, h);
    std::string ks;
    PutInt(ks, GroupX25519MLKEM768, 2);
    std::string hrr = Message(ServerHelloMsg, HelloBody({reinterpret_cast<const char*>(RetryRandom), 32}, sid, ks));
    transcript += hrr;
    Record(HandshakeType, hrr);
    sessionId = sid;
    CompatCCS();
    phase = Phase::RetriedHello;
    return std::nullopt;
  }

  // ---- the server's flight ----

  std::string Hash() const { return detail::Digest(*suite, transcript); }

  // Queues everything from ServerHello to the server's Finished and derives the secrets on the
  // way. Each Hash call must see exactly the messages sent up to that point, so appending, hashing
  // and key installs cannot be reordered.
  std::optional<Failure> Flight(std::string_view serverShare, const Secret& shared) {
    const SuiteInfo& s = *suite;
    Secret random = pqc::Random(32);
    std::string ks;
    PutInt(ks, GroupX25519MLKEM768, 2);
    PutVec(ks, 2, serverShare);
    std::string sh = Message(ServerHelloMsg, HelloBody(random.View(), sessionId, ks));
    transcript += sh;
    Record(HandshakeType, sh);
    CompatCCS();

    std::string empty = detail::Digest(s, "");
    // No pre-shared key is used, so zeros of the hash length take its place at the start of the
    // key schedule.
    Secret early = detail::Extract(s, "", std::string(s.hashLen, '\0'));
    Secret derived = detail::DeriveSecret(s, early.View(), "derived", empty);
    handshakeSecret = detail::Extract(s, derived.View(), shared.View());
    // Covers the messages up to and including ServerHello, which is what both handshake traffic
    // secrets are bound to.
    std::string th = Hash();
    clientHS = detail::DeriveSecret(s, handshakeSecret.View(), "c hs traffic", th);
    serverHS = detail::DeriveSecret(s, handshakeSecret.View(), "s hs traffic", th);
    // ServerHello and the compatibility record are already queued in the clear; what is recorded
    // from here on is encrypted.
    writeKey.Install(s, serverHS.View(), true);
    readKey.Install(s, clientHS.View(), false);

    std::string ee;
    // With no shared protocol the extension is left out entirely, not sent with an empty list.
    if (!params.protocol.empty()) {
      std::string list;
      PutVec(list, 1, params.protocol);
      std::string alpn;
      PutVec(alpn, 2, list);
      PutInt(ee, ExtALPN, 2);
      PutVec(ee, 2, alpn);
    }
    std::string eeBody;
    PutVec(eeBody, 2, ee);
    std::string flight = Message(EncryptedExtensionsMsg, eeBody);

    std::string cr = "";
    // The client has to return this context, and OnCertificate refuses any other than empty.
    cr += '\0';  // empty certificate_request_context
    std::string sig;
    PutInt(sig, ExtSignatureAlgorithms, 2);
    // The extension is 4 bytes long: 2 for the list length and 2 for its one scheme.
    PutInt(sig, 4, 2);
    PutInt(sig, 2, 2);
    PutInt(sig, SchemeMLDSA87, 2);
    PutVec(cr, 2, sig);
    flight += Message(CertificateRequestMsg, cr);

    std::string entry;
    PutVec(entry, 3, cfg.certificate);
    PutInt(entry, 0, 2);
    std::string cert(1, '\0');
    PutVec(cert, 3, entry);
    flight += Message(CertificateMsg, cert);
    // EncryptedExtensions, CertificateRequest and Certificate must be in the transcript before the
    // signature, which covers them.
    transcript += flight;

    if (!cfg.sign) return Fail(Alert::InternalError, "no signer");
    auto signature = cfg.sign(SignedContent("TLS 1.3, server CertificateVerify", Hash()));
    if (!signature) return Fail(Alert::InternalError, "signing failed: " + signature.error().Text());
    std::string cv;
    PutInt(cv, SchemeMLDSA87, 2);
    PutVec(cv, 2, *signature);
    std::string cvMsg = Message(CertificateVerifyMsg, cv);
    transcript += cvMsg;
    flight += cvMsg;

    // Computed after CertificateVerify has joined the transcript, so it covers the signature as
    // well.
    std::string fin = Message(FinishedMsg, FinishedData(serverHS).View());
    transcript += fin;
    flight += fin;
    // Has to go out under the handshake key, so it comes before the install of the application key
    // below.
    Record(HandshakeType, flight);

    // Includes the server's Finished and nothing from the client's second flight, so the
    // application secrets can be derived already.
    th = Hash();
    Secret derived2 = detail::DeriveSecret(s, handshakeSecret.View(), "derived", empty);
    master = detail::Extract(s, derived2.View(), std::string(s.hashLen, '\0'));
    clientApp = detail::DeriveSecret(s, master.View(), "c ap traffic", th);
    serverApp = detail::DeriveSecret(s, master.View(), "s ap traffic", th);
    exporter = detail::DeriveSecret(s, master.View(), "exp master", th);
    // Writing moves to the application key now, while reading stays on the client's handshake key
    // until OnFinished. Write still refuses until the phase is Open.
    writeKey.Install(s, serverApp.View(), true);
    phase = Phase::Certificate;
    return std::nullopt;
  }

  // The bytes a CertificateVerify signs: 64 spaces, the context, a zero byte and the transcript
  // hash. The context differs by side, so a server's signature cannot pass for a client's. With a
  // 48-byte hash the result is 64 + 33 + 1 + 48 = 146 bytes.
  static std::string SignedContent(std::string_view context, std::string_view hash) {
    std::string m(64, ' ');
    m += context;
    m += '\0';
    m += hash;
    return m;
  }

  // An HMAC over the transcript as it stands, under a key derived from one side's handshake
  // secret. The caller must append the preceding messages first and the Finished itself
  // afterwards.
  Secret FinishedData(const Secret& base) const {
    Secret key = detail::ExpandLabel(*suite, base.View(), "finished", "", suite->hashLen);
    return detail::Hmac(*suite, key.View(), Hash());
  }

  // ---- the client's flight ----

  std::optional<Failure> OnCertificate(std::string_view body) {
    Reader r{body};
    auto context = r.Vec(1);
    auto list = r.Vec(3);
    if (!r.Done()) return Fail(Alert::DecodeError, "a malformed Certificate");
    if (!context.empty()) return Fail(Alert::IllegalParameter, "a Certificate for another request");
    params.certificates.clear();
    Reader l{list};
    while (l.ok && !l.b.empty()) {
      auto der = l.Vec(3, 1);
      // The extensions of each entry are read past and ignored.
      l.Vec(2);
      if (l.ok) params.certificates.emplace_back(der);
    }
    if (!l.ok) return Fail(Alert::DecodeError, "a malformed certificate list");

    // The key comes from the first certificate in the list. It stays empty when there is none, or
    // when its key cannot be read as ML-DSA-87.
    std::optional<std::string> key;
    if (!params.certificates.empty()) {
      auto info = CertificateKeyInfo(params.certificates[0]);
      if (info) {
        auto k = pqc::MLDSAPublicKeyFromInfo(*info);
        if (k) key = *k;
      }
    }
    if (params.certificates.size() != 1 || !key) {
      // The connection check runs before the general refusals below, so its own error can reach
      // the caller when there is no certificate or no usable key.
      if (auto f = Check()) return f;
      if (params.certificates.empty()) return Fail(Alert::CertificateRequired, "the client sent no certificate");
      if (!key) return Fail(Alert::UnsupportedCertificate, "the client's key is not ML-DSA-87");
    }
    clientKey = *key;
    phase = Phase::CertificateVerify;
    return std::nullopt;
  }

  std::optional<Failure> OnCertificateVerify(const std::string& msg, std::string_view body) {
    Reader r{body};
    uint16_t scheme = uint16_t(r.Int(2));
    auto sig = r.Vec(2);
    if (!r.Done()) return Fail(Alert::DecodeError, "a malformed CertificateVerify");
    if (scheme != SchemeMLDSA87) return Fail(Alert::IllegalParameter, "a CertificateVerify not by ML-DSA-87");
    // The hash covers the transcript up to the client's Certificate, so this message is appended
    // after the test and not before.
    if (!pqc::Verify(clientKey, SignedContent("TLS 1.3, client CertificateVerify", Hash()), sig))
      return Fail(Alert::DecryptError, "the client's CertificateVerify does not verify");
    transcript += msg;
    // For a single certificate the check runs here, once the client has proved that it holds the
    // key.
    if (auto f = Check()) return f;
    phase = Phase::Finished;
    return std::nullopt;
  }

  // Calls the configured check at most once per connection, whichever handler gets here first;
  // without one, the connection passes. An AlertError from the check picks the alert sent, and any
  // other error gives handshake_failure.
  std::optional<Failure> Check() {
    if (checked || !cfg.check) return std::nullopt;
    checked = true;
    Status st = cfg.check(params);
    if (st) return std::nullopt;
    refusal = st.error();
    const AlertError* a = AlertOf(refusal);
    return Fail(a ? Alert(a->alert) : Alert::HandshakeFailure, "refused by the connection check");
  }
  // The check's own error, kept so that Feed can return it in place of a general one.
  Error refusal;

  std::optional<Failure> OnFinished(std::string_view body) {
    // The transcript now ends with the client's CertificateVerify, which is what the client's
    // Finished covers. The comparison takes constant time so that it does not reveal how many
    // bytes matched.
    Secret want = FinishedData(clientHS);
    if (!pqc::EqualConstantTime(body, want.View())) return Fail(Alert::DecryptError, "the client's Finished is wrong");
    // The next record from the client uses its application key, derived back in Flight.
    readKey.Install(*suite, clientApp.View(), false);
    // Handshake secrets are done with; the application and exporter secrets stay.
    handshakeSecret = Secret();
    clientHS = Secret();
    serverHS = Secret();
    master = Secret();
    transcript.clear();
    transcript.shrink_to_fit();
    phase = Phase::Open;
    return std::nullopt;
  }

  std::optional<Failure> OnKeyUpdate(std::string_view body) {
    if (body.size() != 1 || uint8_t(body[0]) > 1) return Fail(Alert::DecodeError, "a malformed KeyUpdate");
    // The phase does not change here, so the boundary test in Messages does not apply and is made
    // separately.
    if (!hs.empty()) return Fail(Alert::UnexpectedMessage, "a KeyUpdate not at a record boundary");
    // The new secret replaces the old one, so records under the previous key no longer open.
    clientApp = Next(clientApp);
    readKey.Install(*suite, clientApp.View(), false);
    // The answer does not ask for another update, or the two sides would trigger each other
    // without end. After our close_notify nothing more is sent.
    if (body[0] == 1 && !closed) SendKeyUpdate(false);
    return std::nullopt;
  }

  Secret Next(const Secret& s) const { return detail::ExpandLabel(*suite, s.View(), "traffic upd", "", suite->hashLen); }

  // The message goes out under the old key and the key changes after it, since the peer switches
  // once it has read the message.
  void SendKeyUpdate(bool request) {
    Record(HandshakeType, Message(KeyUpdateMsg, std::string(1, char(request ? 1 : 0))));
    serverApp = Next(serverApp);
    writeKey.Install(*suite, serverApp.View(), true);
  }
};

Server::Server(Config config) : s_(std::make_unique<State>()) { s_->cfg = std::move(config); }
// Defined here because destroying the state needs the complete State type.
Server::~Server() = default;
// Leaves the source without a state, so a moved-from Server may be destroyed or assigned to, but
// its other methods must not be called.
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

// Succeeds when the bytes were taken, even if they held no whole record. After an error the output
// may hold an alert still to be sent, so the caller should collect it before dropping the
// connection.
Status Server::Feed(std::string_view bytes) {
  auto& s = *s_;
  auto failed = [&](uint8_t alert, bool received, std::string what) {
    auto n = std::make_shared<AlertError>();
    n->alert = alert;
    n->received = received;
    n->what = std::move(what);
    return Fail(Error(n));
  };
  // Later calls queue no further alert.
  if (s.phase == Phase::Failed) return failed(uint8_t(Alert::InternalError), false, "the connection has failed");
  auto f = s.Take(bytes);
  if (f) {
    // Queued before the phase changes, under whichever write key is installed at this point.
    s.SendAlert(f->alert);
    s.phase = Phase::Failed;
    if (s.refusal) return Fail(s.refusal);
    return failed(uint8_t(f->alert), false, f->what);
  }
  // The peer ended the connection: Take reported no Failure, but Alerted set the phase and stored
  // the code.
  if (s.phase == Phase::Failed)
    return failed(uint8_t(s.received), true, s.received == 0 ? "the peer closed during the handshake" : "the peer ended the connection");
  return {};
}

std::string Server::TakeOutput() { return std::exchange(s_->out, {}); }
// Swaps buffers, so the capacity of the caller's string is reused for the next output instead of
// being allocated again.
void Server::TakeOutput(std::string& buf) {
  buf.clear();
  std::swap(buf, s_->out);
}
// Anything buf still holds is discarded first, and its storage goes back to collect later data.
void Server::TakeData(std::string& buf) {
  buf.clear();
  std::swap(buf, s_->data);
}
bool Server::Pending() const { return !s_->out.empty(); }
// Stays true after either side closes in an orderly way, and turns false if the connection fails.
bool Server::Established() const { return s_->phase == Phase::Open; }
bool Server::PeerClosed() const { return s_->peerClosed; }
std::string Server::TakeData() { return std::exchange(s_->data, {}); }
bool Server::HasData() const { return !s_->data.empty(); }
const Negotiated& Server::Params() const { return s_->params; }

// Still works after the peer has closed its own direction. Empty data sends one empty record.
Status Server::Write(std::string_view data) {
  if (s_->phase != Phase::Open || s_->closed) return Fail(base::New("tls13: the connection is not open for writing"));
  s_->Record(AppData, data);
  return {};
}

Status Server::UpdateKeys(bool requestPeer) {
  if (s_->phase != Phase::Open || s_->closed) return Fail(base::New("tls13: the connection is not open for writing"));
  s_->SendKeyUpdate(requestPeer);
  return {};
}

// Ends our writing direction and leaves reading open. It may also be called during the handshake,
// and a second call does nothing.
void Server::Close() {
  if (s_->closed || s_->phase == Phase::Failed) return;
  s_->closed = true;
  s_->SendAlert(Alert::CloseNotify);
}

// Derives keying material bound to this handshake. Key updates do not touch the exporter secret,
// so the same arguments give the same bytes for the life of the connection.
Result<std::string> Server::Export(std::string_view label, std::string_view context, size_t n) const {
  const auto& s = *s_;
  if (s.phase != Phase::Open) return Fail(base::New("tls13: no keying material before the handshake ends"));
  // TLS 1.3 puts the 6-byte prefix "tls13 " before a label in a field of at most 255 bytes, which
  // leaves 249. HKDF can expand to 255 hash lengths, or 12240 bytes for a 48-byte hash.
  if (label.size() > 249 || n > 255 * s.suite->hashLen) return Fail(base::New("tls13: an exporter label or length out of range"));
  Secret secret = detail::DeriveSecret(*s.suite, s.exporter.View(), label, detail::Digest(*s.suite, ""));
  Secret out = detail::ExpandLabel(*s.suite, secret.View(), "exporter", detail::Digest(*s.suite, context), n);
  return std::string(out.View());
}

}  // namespace qm::tls13
