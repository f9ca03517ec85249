/*
 * Turns a raw stream into an admitted channel, or into a refusal with a reason. A stream passes
 * the TLS handshake with its checks on the negotiated values, then an exchange of signatures that
 * ties each side's Ed25519 key to this very TLS session, then the device list or the pairing
 * rules, and only then becomes a Conn. Limited slots and a time-out bound the work, and the
 * time-out acts by closing the stream under whatever step is running. Each resource taken on the
 * way is released by the failure path or passed to the finished channel.
 */
#include "host/secure/handshake.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/secure/labels.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/pqc/pqc.hpp"

namespace qm::secure {

using namespace std::chrono_literals;
using nlohmann::json;

// The switch has no default label, so compilers that check enum switches can point out a new
// reason missing here. A value outside the enum gives "unknown".
std::string_view ReasonWord(Reason r) {
  switch (r) {
    case Reason::Busy: return "busy";
    case Reason::Timeout: return "timeout";
    case Reason::Handshake: return "handshake";
    case Reason::TLSVersion: return "tls_version";
    case Reason::TLSGroup: return "tls_group";
    case Reason::TLSSuite: return "tls_suite";
    case Reason::ALPN: return "alpn";
    case Reason::Certificate: return "certificate";
    case Reason::UnknownKey: return "unknown_key";
    case Reason::NoPairing: return "no_pairing";
    case Reason::Binding: return "binding";
    case Reason::StatedKey: return "stated_key";
    case Reason::DeviceList: return "device_list";
  }
  return "unknown";
}

// A device that sends no key while pairing gives "secure: refused: binding: secure: bad binding:
// no key"; without a cause the text ends after the reason.
std::string Refusal::Text() const {
  std::string t = "secure: refused: " + std::string(ReasonWord(Reason));
  if (Err) t += ": " + Err.Text();
  return t;
}

std::vector<Error> Refusal::Causes() const {
  if (!Err) return {};
  return {Err};
}

const Refusal* RefusalOf(const Error& e) { return base::As<Refusal>(e); }

const Error& ErrBadBinding() {
  static const Error e = base::New("secure: bad binding");
  return e;
}

const Error& ErrNotVerified() {
  static const Error e = base::New("secure: the device is not verified yet");
  return e;
}

namespace {

Error refuse(Reason r, Error err = {}, std::string claimed = {}) {
  auto n = std::make_shared<Refusal>();
  n->Reason = r;
  n->Err = std::move(err);
  n->Claimed = std::move(claimed);
  return Error(n);
}

std::string groupName(uint16_t g) {
  switch (g) {
    case 0x0017: return "CurveP256";
    case 0x0018: return "CurveP384";
    case 0x0019: return "CurveP521";
    case 0x001d: return "X25519";
    case tls13::GroupX25519MLKEM768: return "X25519MLKEM768";
  }
  // Unnamed groups are shown in decimal, so 0x0100 becomes "CurveID(256)".
  return base::Sprintf("CurveID(%d)", g);
}

std::string suiteName(uint16_t s) {
  switch (s) {
    case tls13::AES128GCM: return "TLS_AES_128_GCM_SHA256";
    case tls13::AES256GCM: return "TLS_AES_256_GCM_SHA384";
    case tls13::ChaCha20Poly1305: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return base::Sprintf("0x%04X", s);
}

// Writes the length as four big-endian bytes before the field; 300 bytes start with 00 00 01 2C.
// The prefix keeps field borders distinct: "ab","c" and "a","bc" give different output.
void put32(std::string& out, std::string_view field) {
  uint32_t n = uint32_t(field.size());
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += field;
}

std::string sha384(std::string_view b) {
  unsigned char d[48];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), d, &len, EVP_sha384(), nullptr);
  return std::string(reinterpret_cast<char*>(d), len);
}

// The TLS connection before the channel exists: its plaintext as a stream for
// readRecord, and whole records written straight to it.
struct Session : tls13::Stream {
  // Must stay declared before in: members are initialised in declaration order, and the
  // constructor fills in from tc.
  tls13::Server tc;
  std::shared_ptr<idleConn> raw;
  std::string alpn, exporter, hostCert, deviceCert;
  std::string in;
  size_t at = 0;
  std::string buf, out;

  // Data that came with the client's Finished is already in the server.
  Session(tls13::Server s, std::shared_ptr<idleConn> r) : tc(std::move(s)), raw(std::move(r)), in(tc.TakeData()) {}

  // Needs no locks, as only the accepting thread uses a session. Buffered plaintext is served
  // first, and TLS output, such as an alert, is sent before a feed error is returned.
  Result<size_t> Read(char* dst, size_t n) override {
    for (;;) {
      if (at < in.size()) {
        size_t k = std::min(n, in.size() - at);
        std::memcpy(dst, in.data() + at, k);
        at += k;
        return k;
      }
      if (tc.PeerClosed()) return size_t(0);
      buf.resize(16 * 1024);
      auto r = raw->Read(buf.data(), buf.size());
      if (!r) return Fail(r.error());
      if (*r == 0) return size_t(0);
      auto fed = tc.Feed(std::string_view(buf.data(), *r));
      // Drops what was consumed before appending, so at and Rest keep pointing at the first unread
      // byte.
      in.erase(0, at);
      at = 0;
      in += tc.TakeData();
      if (tc.Pending()) {
        tc.TakeOutput(out);
        if (auto w = raw->Write(out); !w && fed) return Fail(w.error());
      }
      if (!fed) return Fail(fed.error());
    }
  }
  Status Write(std::string_view) override { return Fail(base::New("secure: read only")); }

  // What was read past the handshake's last record, for the channel.
  std::string Rest() { return in.substr(at); }

  // Both sides sign the same session values; the role is what makes the host's signature differ
  // from the device's, so neither can be passed off as the other.
  std::string message(std::string_view role) const {
    return detail::bindingMessage(role, alpn, exporter, hostCert, deviceCert);
  }

  Status writeJSON(const json& v) {
    auto rec = encodeRecord(v.dump(), HandshakeLimit);
    if (!rec) return Fail(rec.error());
    if (auto s = tc.Write(*rec); !s) return s;
    tc.TakeOutput(out);
    return raw->Write(out);
  }
};

// One record as one strict JSON object of the given keys; keepalives skipped.
Result<json> readJSON(tls13::Stream& in, std::initializer_list<std::string_view> keys) {
  std::string body;
  for (;;) {
    auto rec = readRecord(in, HandshakeLimit);
    if (!rec) return Fail(rec.error());
    if (!rec->empty()) {
      body = std::move(*rec);
      break;
    }
  }
  // Parsed from a stream so that parsing stops after the first value and the rest can be examined.
  // For {"sig":"x"} {} the second object remains, the end is not reached and the record is
  // refused.
  std::istringstream is(body);
  json v;
  try {
    is >> v;
  } catch (const json::exception& e) {
    return Fail(base::Errorf("%w: %v", ErrBadRecord(), std::string(e.what())));
  }
  is >> std::ws;
  if (!is.eof()) return Fail(base::Errorf("%w: more than one object", ErrBadRecord()));
  if (!v.is_object()) return Fail(base::Errorf("%w: %v", ErrBadRecord(), std::string("not a JSON object")));
  // Refuses extra keys and non-string values but not missing keys, which the caller must check.
  // After this, reading a present key as a string cannot throw.
  for (auto& [k, val] : v.items()) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end())
      return Fail(base::Errorf("%w: %v", ErrBadRecord(), base::Sprintf("unknown field %q", k)));
    if (!val.is_string())
      return Fail(base::Errorf("%w: %v", ErrBadRecord(), base::Sprintf("field %q is not a string", k)));
  }
  return v;
}

// The device's binding, checked; the Ed25519 key it proves.
Result<std::string> readBinding(Session& s, const std::string* listed) {
  // A null listed means pairing: the key is not known yet and must come in the message. For a
  // listed device the stored key is used, and a message that carries one is refused.
  auto v = readJSON(s, {"sig", "ed25519"});
  if (!v) {
    // Only a malformed record counts as a bad binding; a broken stream keeps its own error.
    if (base::Is(v.error(), ErrBadRecord())) return Fail(base::Errorf("%w: %w", ErrBadBinding(), v.error()));
    return Fail(v.error());
  }
  std::string key;
  if (!listed) {
    if (!v->contains("ed25519")) return Fail(base::Errorf("%w: no key", ErrBadBinding()));
    auto k = base::FromBase64URL((*v)["ed25519"].get<std::string>());
    if (!k) return Fail(base::Errorf("%w: the key is not base64url", ErrBadBinding()));
    key = *k;
  } else {
    if (v->contains("ed25519")) return Fail(base::Errorf("%w: it carries a key", ErrBadBinding()));
    key = *listed;
  }
  // A missing signature is read as an empty string and ends in the same refusal as a wrong one,
  // since verification demands 64 bytes.
  auto sig = base::FromBase64URL(v->value("sig", ""));
  if (!sig || key.size() != Ed25519Bytes || !detail::verifyEd25519(key, s.message("device"), *sig))
    return Fail(base::Errorf("%w: wrong signature", ErrBadBinding()));
  return key;
}

}  // namespace

namespace detail {

// The exact bytes under both signatures, so field order and prefixes must match what the device
// builds. The exporter value ties them to one TLS session, and each certificate enters as its
// 48-byte hash.
std::string bindingMessage(std::string_view role, std::string_view protocol, std::string_view exporter,
                           std::string_view hostCert, std::string_view deviceCert) {
  std::string m;
  put32(m, BindingLabel);
  put32(m, role);
  put32(m, protocol);
  put32(m, exporter);
  put32(m, sha384(hostCert));
  put32(m, sha384(deviceCert));
  return m;
}

bool verifyEd25519(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.size() != Ed25519Bytes || sig.size() != 64) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  if (!k) return false;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing. Results are compared with
  // 1, as OpenSSL may report errors with 0 or a negative value.
  bool ok = c && EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

}  // namespace detail

// Both signatures must hold over the same message; one valid signature is not enough.
bool VerifyGrant(std::string_view mldsaKey, std::string_view ed25519Key, std::string_view message,
                 std::string_view mldsaSig, std::string_view ed25519Sig) {
  if (mldsaKey.size() != pqc::MLDSAPublicKeyBytes || ed25519Key.size() != Ed25519Bytes) return false;
  if (!pqc::Verify(mldsaKey, message, mldsaSig)) return false;
  return detail::verifyEd25519(ed25519Key, message, ed25519Sig);
}

// Slots taken without waiting.
struct Host::Pools {
  std::atomic<int> handshakes{8};
  std::atomic<int> pairings{2};
  // A failed exchange reloads n, so the loop tests the current count and never takes it below
  // zero. With one slot left and two callers, one moves it from 1 to 0 and the other gets false.
  static bool take(std::atomic<int>& a) {
    int n = a.load();
    while (n > 0)
      if (a.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
};

Host::Host(Options o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : base::SystemClock()),
      pools_(std::make_shared<Pools>()),
      timers_(std::make_unique<Timers>(clock_)) {}

Host::~Host() { timers_->Close(); }

// The flag is true only while the deadline lies ahead; a deadline equal to the present time counts
// as closed.
std::pair<base::SysTime, bool> Host::pairingOpen() const {
  if (!o_.pairing) return {base::SysTime{}, false};
  auto [deadline, open] = o_.pairing();
  return {deadline, open && clock_.Now() < deadline};
}

Result<Accepted> Host::Accept(const base::Ctx& ctx, std::shared_ptr<RawStream> stream) {
  return accept(ctx, std::move(stream), nullptr);
}

// The caller already knows whom to expect: only the pairing protocol is offered, and the keys
// proved must match this fingerprint.
Result<Accepted> Host::AcceptStated(const base::Ctx& ctx, std::shared_ptr<RawStream> stream,
                                    const Fingerprint& stated) {
  return accept(ctx, std::move(stream), &stated);
}

// Until the channel is built, a failure must leave through fail, which stops the timers and runs
// the cleanup list. The list is not run on success, so its releases are repeated on the channel at
// the end.
Result<Accepted> Host::accept(const base::Ctx& ctx, std::shared_ptr<RawStream> stream, const Fingerprint* stated) {
  // A shared copy, because hooks on the finished channel give slots back later and may do so after
  // the Host is gone.
  auto pools = pools_;
  if (!Pools::take(pools->handshakes)) {
    stream->Close();
    return Fail(refuse(Reason::Busy));
  }
  // Run from the back, so the stream is closed before its handshake slot is given back.
  std::vector<std::function<void()>> cleanup;
  cleanup.push_back([pools] { pools->handshakes++; });
  cleanup.push_back([stream] { stream->Close(); });

  // The bind time-out closes the stream, which breaks whatever step runs.
  struct Bind {
    std::atomic<bool> fired{false};
    base::Mutex mu;
    Error err QM_GUARDED_BY(mu);
  };
  auto bind = std::make_shared<Bind>();
  auto expire = [bind, stream](Error err) {
    {
      base::Lock l(bind->mu);
      // Keeps the first cause when the timer and the caller's context both end.
      if (!bind->err) bind->err = std::move(err);
    }
    // Set before the stream closes, so a step broken by that close already finds the flag when it
    // reaches fail.
    bind->fired = true;
    stream->Close();
  };
  uint64_t bindTimer =
      timers_->Arm(o_.bindTimeout > Duration{} ? o_.bindTimeout : Duration(10s),
                   [expire] { expire(base::ErrDeadlineExceeded()); });
  base::Registration callerDone = ctx.OnDone([expire, ctx] { expire(ctx.Err()); });
  uint64_t pairingTimer = 0;
  std::string claimed;

  auto fail = [&](Reason reason, Error err) -> base::unexpected<Error> {
    timers_->Stop(bindTimer);
    if (pairingTimer) timers_->Stop(pairingTimer);
    callerDone.Stop();
    Error out;
    // A time-out comes first, because the error in hand is then merely the effect of the closed
    // stream. Otherwise an existing refusal, such as one from cfg.check, keeps its own reason, and
    // other errors get the reason of the step that failed.
    if (bind->fired) {
      out = refuse(Reason::Timeout, err);
    } else if (auto* r = dynamic_cast<const Refusal*>(err.Node())) {
      out = r->Claimed.empty() && !claimed.empty() ? refuse(r->Reason, r->Err, claimed) : err;
    } else {
      out = refuse(reason, err);
    }
    if (auto* r = dynamic_cast<const Refusal*>(out.Node()); r && r->Claimed.empty() && !claimed.empty())
      out = refuse(r->Reason, r->Err, claimed);
    for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) (*it)();
    return Fail(out);
  };

  std::vector<std::string> offer;
  if (stated) {
    offer = {std::string(ProtocolPairing)};
  } else if (pairingOpen().second) {
    offer = {std::string(ProtocolRegular), std::string(ProtocolPairing)};
  } else {
    offer = {std::string(ProtocolRegular)};
  }
  auto raw = std::make_shared<idleConn>(stream);

  std::optional<std::string> listedEd;
  tls13::Config cfg;
  cfg.certificate = o_.identity->Der();
  cfg.sign = [id = o_.identity](std::string_view m) { return pqc::Sign(id->CertKey(), m); };
  cfg.protocols = offer;
  // Runs during the handshake and leaves two results for the steps after it: the key the device
  // claims and, for a regular channel, the Ed25519 key listed for it.
  cfg.check = [&](const tls13::Negotiated& n) -> Status {
    if (n.version != tls13::VersionTLS13) return Fail(refuse(Reason::TLSVersion, base::Errorf("version %#x", n.version)));
    if (n.group != tls13::GroupX25519MLKEM768)
      return Fail(refuse(Reason::TLSGroup, base::Errorf("group %v", groupName(n.group))));
    if (n.suite != tls13::ChaCha20Poly1305 && n.suite != tls13::AES256GCM && n.suite != tls13::AES128GCM)
      return Fail(refuse(Reason::TLSSuite, base::Errorf("suite %s", suiteName(n.suite))));
    if (n.protocol.empty() || std::find(offer.begin(), offer.end(), n.protocol) == offer.end())
      return Fail(refuse(Reason::ALPN, base::Errorf("protocol %q", n.protocol)));
    if (n.certificates.size() != 1)
      return Fail(refuse(Reason::Certificate, base::Errorf("%d certificates", n.certificates.size())));
    auto info = tls13::CertificateKeyInfo(n.certificates[0]);
    auto key = info ? pqc::MLDSAPublicKeyFromInfo(*info) : Result<std::string>(Fail(info.error()));
    if (!key) return Fail(refuse(Reason::Certificate, base::New("the key is not ML-DSA-87")));
    // Recorded before the lookup, so that a refusal for an unknown key can still say which key
    // asked.
    claimed = *key;
    // A pairing device need not be listed yet, so the list is not consulted.
    if (n.protocol == ProtocolPairing) return {};
    listedEd = o_.devices->Known(claimed);
    if (!listedEd) return Fail(refuse(Reason::UnknownKey));
    return {};
  };
  auto tc = detail::serverHandshake(*raw, std::move(cfg));
  if (!tc) return fail(Reason::Handshake, tc.error());

  Session s(std::move(*tc), raw);
  s.alpn = s.tc.Params().protocol;
  auto exp = s.tc.Export(ExporterLabel, "", 32);
  if (!exp) return fail(Reason::Handshake, exp.error());
  s.exporter = *exp;
  s.hostCert = o_.identity->Der();
  s.deviceCert = s.tc.Params().certificates[0];
  bool pairing = s.alpn == ProtocolPairing;

  base::SysTime deadline{};
  if (pairing) {
    if (stated) {
      deadline = clock_.Now() + 120s;
    } else {
      // Asked again because the window may have closed while the handshake ran.
      auto [d, open] = pairingOpen();
      if (!open) return fail(Reason::NoPairing, {});
      deadline = d;
    }
    if (!Pools::take(pools->pairings)) return fail(Reason::Busy, {});
    cleanup.push_back([pools] { pools->pairings++; });
    pairingTimer = timers_->Arm(deadline - clock_.Now(), [stream] { stream->Close(); });
  }

  // In a regular channel listedEd always has a value here, since cfg.check fails the handshake
  // without one.
  auto ed = readBinding(s, pairing ? nullptr : &*listedEd);
  if (!ed) return fail(Reason::Binding, ed.error());
  PublicKeys keys{claimed, *ed};
  // Possible only now: the fingerprint covers both keys, and the Ed25519 key becomes known with
  // the binding.
  if (stated && !(keys.Fingerprint() == *stated)) return fail(Reason::StatedKey, {});

  Admission adm;
  if (!pairing) {
    auto a = o_.devices->Admit(keys, [stream] { stream->Close(); });
    if (!a) return fail(Reason::DeviceList, a.error());
    adm = std::move(*a);
    // From here each failure must undo the admission; on success the channel's close hook does it
    // instead.
    if (adm.Release) cleanup.push_back(adm.Release);
    if (adm.Verified && adm.role != "owner" && adm.role != "watch")
      return fail(Reason::DeviceList, base::New("unknown role"));
  }

  const auto& signer = o_.identity->BindingSigner();
  auto sig = signer->SignBinding(s.message("host"));
  if (!sig) return fail(Reason::Handshake, sig.error());
  json hostBinding = {{"sig", base::Base64URL(*sig)}};
  // While pairing the device does not hold the host's key either, so it travels with the
  // signature.
  if (pairing) hostBinding["ed25519"] = base::Base64URL(signer->Public());
  if (auto w = s.writeJSON(hostBinding); !w) return fail(Reason::Handshake, w.error());

  if (!pairing) {
    json status = adm.Verified ? json{{"status", "ready"}, {"role", adm.role}} : json{{"status", "pending"}};
    if (auto w = s.writeJSON(status); !w) return fail(Reason::Handshake, w.error());
    // A listed but unverified device is told "pending", gets a TLS close and is let go. The result
    // is ErrNotVerified rather than a Refusal, so this path does its own cleanup instead of
    // calling fail.
    if (!adm.Verified) {
      s.tc.Close();
      s.tc.TakeOutput(s.out);
      (void)raw->Write(s.out);
      timers_->Stop(bindTimer);
      if (pairingTimer) timers_->Stop(pairingTimer);
      callerDone.Stop();
      for (auto it = cleanup.rbegin(); it != cleanup.rend(); ++it) (*it)();
      return Fail(ErrNotVerified());
    }
  }

  bool stopped = timers_->Stop(bindTimer);
  callerDone.Stop();
  // Both tests are needed: a failed Stop means the timer action was already taken, perhaps before
  // it set fired, while fired alone shows that the caller's context ended. In the first case err
  // may still be empty, hence the fallback.
  if (!stopped || bind->fired) {
    Error err;
    {
      base::Lock l(bind->mu);
      err = bind->err ? bind->err : base::ErrDeadlineExceeded();
    }
    return fail(Reason::Timeout, err);
  }
  if (pairingTimer) timers_->Stop(pairingTimer);

  Timing t = o_.timing.withDefaults();
  // Data sent right behind the binding is already decrypted here and would be lost if the channel
  // did not receive it.
  std::string rest = s.Rest();
  auto conn = Conn::newConn(raw, std::move(s.tc), keys, t, clock_, std::move(rest));
  Accepted out;
  if (pairing) {
    Conn* c = conn.get();
    // The plain pointer stays valid because the action runs on the channel's own keepalive task,
    // which its destructor joins.
    conn->after(deadline - clock_.Now(), [c] { c->Close(); });
    // A pairing channel keeps both slots until it closes, whereas a regular one returns its
    // handshake slot at once. If the channel has already closed, the hook runs immediately and no
    // slot is lost.
    conn->whenClosed([pools] { pools->handshakes++; });
    conn->whenClosed([pools] { pools->pairings++; });
  } else {
    pools->handshakes++;
    conn->setMaxBytes(t.MaxBytes);
    Conn* c = conn.get();
    conn->after(t.MaxAge, [c] { c->Close(); });
    if (adm.Release) conn->whenClosed(adm.Release);
    out.role = adm.role;
  }
  out.conn = std::move(conn);
  return out;
}

}  // namespace qm::secure
