// Grants by passkey: a remote owner device confirms a link, a verification or
// a new Owner with a one-time challenge, its passkey's WebAuthn assertion and
// both identity keys. The machine itself needs none.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "host/api/errors.hpp"
#include "host/secure/handshake.hpp"
#include "host/secure/labels.hpp"
#include "host/trust/internal.hpp"
#include "host/trust/rpc.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/pqc/pqc.hpp"
#include "lib/qrcode/qrcode.hpp"

namespace qm::trust {

namespace {

// In bits; a shorter RSA key is refused by passkeyVerifier when a proof is checked, not when the
// challenge is made.
constexpr int RSAMostBitsLeast = 2048;
constexpr const char* NotAccepted = "the confirmation was not accepted; nothing was changed";
constexpr const char* NoPasskey =
    "this device paired without a passkey, so it cannot approve this. Do it on the machine itself.";
constexpr const char* Off = "remote access is off. Turn it on in Settings > Remote and account, then pair";

// Gives the raw digest bytes, not hex: 32 for SHA-256, 48 for SHA-384.
std::string digest(const EVP_MD* md, std::string_view b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), d, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(d), len);
}

// Writes the length as four big-endian bytes and then the field, so "ab" becomes 00 00 00 02 61
// 62. With the lengths in front, the pairs "ab","c" and "a","bc" cannot give the same message.
void put32(std::string& out, std::string_view field) {
  uint32_t n = uint32_t(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xff));
  out.append(field);
}

std::string bytesOf(const secure::Fingerprint& f) {
  return std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
}

// Scheme, host name and "host[:port]" of an origin; an empty host when it does not parse.
struct origin {
  std::string scheme, host, authority;
};
origin parseOrigin(std::string_view o) {
  origin out;
  auto sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return out;
  out.scheme = std::string(o.substr(0, sep));
  std::string_view rest = o.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User information before the host is refused, so that the part before an "@" cannot pass for
  // the host name.
  if (rest.find('@') != std::string_view::npos) return out;
  out.authority = std::string(rest);
  std::string_view host = rest;
  // An IPv6 address has colons of its own, so it is cut at the closing bracket and not at the last
  // colon: "[::1]:80" gives "[::1]", brackets kept.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return out;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  out.host = std::string(host);
  return out;
}

// The text goes in as an argument, so a percent sign in it is not read as a format.
Error rpc(api::Code code, const char* text) { return api::Errorf(code, "%s", text); }

}  // namespace

// The bytes that the passkey (through their digest) and both identity keys sign. Device and host
// each build them, so the order of the fields and the length prefixes must stay the same on both
// sides. The fingerprints, target and nonce are raw bytes here, not base64url. An empty target or
// role, as for a link, still adds its four zero length bytes.
std::string GrantMessage(const secure::Fingerprint& machine, const secure::Fingerprint& device, std::string_view method,
                         std::string_view target, std::string_view role, std::string_view nonce) {
  std::string m;
  put32(m, secure::GrantLabel);
  put32(m, bytesOf(machine));
  put32(m, bytesOf(device));
  put32(m, method);
  put32(m, target);
  put32(m, role);
  put32(m, nonce);
  return m;
}

// Picks the API code by comparing the error's text with the store's message constants, so a
// changed wording at only one of the two places would fall through to apiError.
Error grantError(const Error& err) {
  if (!err) return err;
  std::string t = err.Text();
  if (t == NonePending) return api::Errorf(api::CodeNotFound, "%s", t);
  if (t == NotShown) return api::Errorf(api::CodeConflict, "%s", t);
  if (t == Full || t == TooMany) return api::Errorf(api::CodeUnavailable, "%s", t);
  return apiError(err);
}

// ---- the store's side ----

void Store::forgetChallengesLocked(const std::string& id) {
  auto t = now();
  // Drops the device's challenges and, on the way, those of any device that have run out. A
  // challenge is already expired at the very moment of its expiry, the same rule as in
  // TakeChallenge.
  std::erase_if(challenges_, [&](const auto& kv) { return kv.second.device == id || !(t < kv.second.expires); });
}

// Checks the caller, then the request, then the passkey and last the number of open challenges.
// The challenge is stored only after all of them, so a refused request takes up no place. Returns
// the nonce as base64url text and the ID of the passkey that has to sign.
Result<std::pair<std::string, std::string>> Store::NewChallenge(const std::shared_ptr<const void>& conn,
                                                                const std::string& by, const ChallengeFor& what) {
  base::Lock l(mu_);
  if (broken_) return Fail(broken_);
  // The role is read from the list and not from the connection, so a change since the connection
  // was made counts. The pointer is used only while the lock is held.
  const Device* caller = findLocked(by);
  if (!caller || caller->Pending() || caller->Role != "owner") return Fail(fail(MayNot));
  std::string nonce(pqc::Random(32).View());
  // The connection is held weakly (TakeChallenge has to lock it), so an open challenge does not
  // keep a closed connection alive.
  challenge ch{.conn = conn, .device = by, .method = what.method, .role = what.role,
               .expires = now() + std::chrono::duration_cast<base::SysTime::duration>(ChallengeTTL)};
  if (what.method == "devices.startPairing") {
    if (!what.id.empty() || !what.role.empty()) return Fail(rpc(api::CodeInvalid, "a link has no target or role"));
  } else if (what.method == "devices.setRole" || what.method == "devices.verify") {
    const Device* d = findLocked(what.id);
    if (!d) return Fail(fail(NoSuchDevice));
    bool ok = what.role == "owner" || what.role == "watch";
    // A verification can only give "watch"; setRole takes "owner" or "watch". So verify with
    // "owner" ends here, although the role exists.
    if (!ok || (what.method == "devices.verify" && what.role != "watch"))
      return Fail(rpc(api::CodeInvalid, "that role cannot be given here"));
    // A device added by e-mail whose code was never checked cannot be promoted through a remote
    // grant.
    if (what.method == "devices.setRole" && what.role == "owner" && d->AddedBy == ByEmail && d->CodeCheckedAt.Zero())
      return Fail(fail(OwnerLocally));
    // Binds the challenge to the target's keys and not to its ID: TakeChallenge compares this
    // fingerprint with the one in the request.
    ch.target = bytesOf(secure::PublicKeys{.mldsa = d->MLDSA.b, .ed25519 = d->Ed25519.b}.Fingerprint());
  } else {
    return Fail(rpc(api::CodeInvalid, "that method takes no grant"));
  }
  if (!caller->Passkey) return Fail(rpc(api::CodeForbidden, NoPasskey));
  auto t = now();
  // Expired challenges of all devices go first, so that they do not count against the limit below.
  std::erase_if(challenges_, [&](const auto& kv) { return !(t < kv.second.expires); });
  size_t held = 0;
  // Only the caller's own challenges count, so one device cannot use up the places of another.
  for (const auto& [_, c] : challenges_) held += c.device == by;
  if (held >= ChallengesMost) return Fail(fail(TooMany));
  // The map is keyed by the text the device sends back, so the lookup needs no decoding.
  std::string text = base::Base64URL(nonce);
  challenges_[text] = std::move(ch);
  return std::pair{text, caller->Passkey->ID};
}

// Looks up and uses up a challenge. On success the reason is empty and the result carries the
// device's keys and passkey, so the slow signature checks can run after the lock is released.
// Otherwise the reason is a short word for the audit log.
Store::Taken Store::TakeChallenge(const std::shared_ptr<const void>& conn, const std::string& by,
                                  const std::string& nonce, const ChallengeFor& what, std::string_view target) {
  base::Lock l(mu_);
  auto it = challenges_.find(nonce);
  // A nonce that belongs to another device is left in place, so a device cannot spend a challenge
  // that is not its own.
  if (it == challenges_.end() || it->second.device != by) return {.reason = "nonce"};
  challenge ch = std::move(it->second);
  challenges_.erase(it);  // used up whatever follows
  auto was = ch.conn.lock();
  // The challenge counts only on the connection that asked for it. A closed connection cannot be
  // locked, so a new one at the same address does not match.
  if (!was || was != conn) return {.reason = "nonce"};
  if (!(now() < ch.expires)) return {.reason = "expired"};
  if (ch.method != what.method || ch.role != what.role || ch.target != target) return {.reason = "other_request"};
  // The device is looked up again, as it may have been revoked or have lost its passkey since the
  // challenge was made.
  const Device* d = findLocked(by);
  if (!d) return {.reason = "nonce"};
  if (!d->Passkey) return {.reason = "no_passkey"};
  return {.deviceMLDSA = d->MLDSA.b, .deviceEd25519 = d->Ed25519.b, .passkey = d->Passkey};
}

// Also gives the keys of a device still pending, which an owner needs for its fingerprint before
// verifying it.
Result<secure::PublicKeys> Store::Keys(const std::string& id) const {
  base::Lock l(mu_);
  if (broken_) return Fail(broken_);
  const Device* d = findLocked(id);
  if (!d) return Fail(fail(NoSuchDevice));
  return secure::PublicKeys{.mldsa = d->MLDSA.b, .ed25519 = d->Ed25519.b};
}

// ---- the checks ----

namespace detail {

// Takes a base64url DER SubjectPublicKeyInfo and returns a function that checks a signature over
// given data. The key's kind and strength are settled here, once; the returned function owns the
// key and can outlive the input.
Result<std::function<bool(std::string_view, std::string_view)>> passkeyVerifier(std::string_view spki) {
  auto der = base::FromBase64URL(spki);
  if (!der) return Fail(base::New("not an ES256 or RS256 passkey"));
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, long(der->size()));
  // d2i_PUBKEY moves p past what it has read. If p is not at the end, bytes follow the key and the
  // input is refused. The free takes null too, so it covers both cases.
  if (!raw || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    EVP_PKEY_free(raw);
    return Fail(base::New("not an ES256 or RS256 passkey"));
  }
  // Shared ownership, because std::function needs a callable that can be copied. It also frees the
  // key on the early returns below.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (EVP_PKEY_is_a(raw, "EC")) {
    char group[64] = {};
    size_t len = 0;
    // OpenSSL's name for P-256; ES256 allows no other curve.
    if (!EVP_PKEY_get_utf8_string_param(raw, "group", group, sizeof group, &len) || std::string_view(group) != "prime256v1")
      return Fail(base::New("an ECDSA passkey has to be on P-256"));
  } else if (EVP_PKEY_is_a(raw, "RSA")) {
    if (EVP_PKEY_get_bits(raw) < RSAMostBitsLeast)
      return Fail(base::Errorf("an RSA passkey has to be at least %d bits", RSAMostBitsLeast));
  } else {
    return Fail(base::New("not an ES256 or RS256 passkey"));
  }
  bool rsa = EVP_PKEY_is_a(raw, "RSA");
  return std::function<bool(std::string_view, std::string_view)>([key, rsa](std::string_view data, std::string_view sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The steps stop at the first failure. Both kinds hash with SHA-256, and RSA gets PKCS #1 v1.5
    // padding, which RS256 stands for. The comparison with 1 matters, as OpenSSL can return
    // negative values for errors. The context owns pctx, so only the context is freed.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
              (!rsa || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1) &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  });
}

// Returns an empty string when the assertion holds, otherwise the word for the first check that
// failed. The cheap comparisons come first and the signature last. The order also decides which
// reason is logged when several things are wrong.
std::string checkAssertion(const Passkey& pk, std::string_view originText, std::string_view message,
                           std::string_view authenticatorData, std::string_view clientDataJSON,
                           std::string_view signature) {
  origin o = parseOrigin(originText);
  if (o.host.empty()) return "no_origin";
  // Parses without exceptions; malformed text comes back as a discarded value.
  auto cd = nlohmann::json::parse(clientDataJSON, nullptr, false);
  if (cd.is_discarded() || !cd.is_object()) return "type";
  // A missing member or one that is not a string reads as empty, which matches none of the values
  // compared below.
  auto str = [&](const char* k) -> std::string {
    auto it = cd.find(k);
    return it != cd.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (str("type") != "webauthn.get") return "type";
  // The WebAuthn challenge is the SHA-384 digest of the whole grant message and not the nonce
  // alone, so the passkey's signature covers the method, target, role and both fingerprints as
  // well.
  if (str("challenge") != base::Base64URL(digest(EVP_sha384(), message))) return "challenge";
  // An absent crossOrigin is false, as browsers leave it out.
  auto cross = cd.find("crossOrigin");
  bool crossOK = cross == cd.end() || (cross->is_boolean() && !cross->get<bool>());
  // The expected origin is put together from scheme and authority, so the port counts here, while
  // a path in the configured origin is left out.
  if (str("origin") != o.scheme + "://" + o.authority || !crossOK) return "origin";
  // The fixed part of authenticator data: 32 bytes relying party hash, 1 byte flags, 4 bytes
  // counter.
  if (authenticatorData.size() < 37) return "authenticator_data";
  if (authenticatorData.substr(0, 32) != digest(EVP_sha256(), o.host)) return "relying_party";
  // Bit 0 is user present and bit 2 user verified, and both are required: flags 0x01 give 0x01 and
  // fail, 0x1d gives 0x05 and passes.
  if ((uint8_t(authenticatorData[32]) & 0x05) != 0x05) return "user_not_verified";
  auto verify = passkeyVerifier(pk.PublicKey);
  if (!verify) return "passkey_key";
  // Authenticators sign the data followed by the digest of the client data.
  std::string signedBytes = std::string(authenticatorData) + digest(EVP_sha256(), clientDataJSON);
  if (!(*verify)(signedBytes, signature)) return "passkey_signature";
  return {};
}

}  // namespace detail

namespace {

// The empty defaults let a request for a link leave out target and role.
struct granted {
  std::string method{}, target{}, role{};
};

// Why the proof does not grant the request, or empty.
std::string checkProof(Store& store, const GrantOptions& o, const std::shared_ptr<const void>& conn,
                       const std::string& by, const granted& g, const std::optional<proto::GrantProof>& proof) {
  if (!proof) return "no_proof";
  // Taken before anything else in the proof is looked at, so a proof that fails further down has
  // used up its nonce and the device must ask for a new challenge.
  Store::Taken t = store.TakeChallenge(conn, by, proof->Nonce, {.method = g.method, .role = g.role}, g.target);
  if (!t.reason.empty()) return t.reason;
  std::optional<secure::PublicKeys> machine = o.Host ? o.Host() : std::nullopt;
  if (!machine || machine->mldsa.empty()) return "no_identity";
  auto nonce = base::FromBase64URL(proof->Nonce);
  auto ad = base::FromBase64URL(proof->AuthenticatorData);
  auto cd = base::FromBase64URL(proof->ClientDataJSON);
  auto sig = base::FromBase64URL(proof->Signature);
  auto ml = base::FromBase64URL(proof->MLDSASignature);
  auto ed = base::FromBase64URL(proof->Ed25519Signature);
  // All six fields have to decode. The nonce was looked up as text, but the message holds its raw
  // bytes.
  if (!nonce || !ad || !cd || !sig || !ml || !ed) return "encoding";
  secure::PublicKeys device{.mldsa = t.deviceMLDSA, .ed25519 = t.deviceEd25519};
  std::string message = GrantMessage(machine->Fingerprint(), device.Fingerprint(), g.method, g.target, g.role, *nonce);
  // The passkey is set here, as TakeChallenge gives a reason when the device has none.
  std::string reason = detail::checkAssertion(*t.passkey, o.Origin ? o.Origin() : std::string(), message, *ad, *cd, *sig);
  if (!reason.empty()) return reason;
  // The identity keys sign the same message as well, so the passkey alone does not grant a
  // request.
  if (!secure::VerifyGrant(device.mldsa, device.ed25519, message, *ml, *ed)) return "identity_signature";
  return {};
}

// The machine's own connection passes without a proof. For a device the exact reason goes to the
// audit log alone, as "grant_expired" for example, while the device gets the same text for each
// refusal.
Status confirm(Store& store, const GrantOptions& o, api::Conn& c, const std::string& by, const granted& g,
               const std::optional<proto::GrantProof>& proof) {
  if (by == Shell) return {};
  std::string reason = checkProof(store, o, c.shared_from_this(), by, g, proof);
  if (reason.empty()) return {};
  store.Audit().Repeated({.DeviceID = by, .Action = "refused", .Target = g.method, .Outcome = "grant_" + reason});
  return Fail(rpc(api::CodeForbidden, NotAccepted));
}

}  // namespace

// The handlers keep a reference to the store, so it must outlive the server's use of them; the
// options are copied into the handlers that need them.
void RegisterGrants(api::Server& srv, Store& store, GrantOptions o) {
  srv.Handle<"devices.keys">([&store](const Ctx& ctx, api::Conn&, const proto::IDParams& p) -> Result<proto::DeviceKeys> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    auto k = store.Keys(p.ID);
    if (!k) return Fail(grantError(k.error()));
    return proto::DeviceKeys{.MLDSA = base::Base64URL(k->mldsa), .Ed25519 = base::Base64URL(k->ed25519)};
  });
  srv.Handle<"devices.grantChallenge">([&store](const Ctx& ctx, api::Conn& c, const proto::GrantChallengeParams& p)
                                           -> Result<proto::GrantChallenge> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    if (*by == Shell) return Fail(rpc(api::CodeInvalid, "this machine needs no confirmation"));
    auto made = store.NewChallenge(c.shared_from_this(), *by, {.method = p.Method, .id = p.ID, .role = p.Role});
    if (!made) return Fail(grantError(made.error()));
    return proto::GrantChallenge{.Nonce = made->first, .PasskeyID = made->second};
  });
  srv.Handle<"devices.startPairing">([&store, o](const Ctx& ctx, api::Conn& c, const proto::StartPairingParams& p)
                                         -> Result<proto::PairingLink> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    // The proof is judged before the check for remote access, so a device without a valid grant
    // learns nothing from the later answers.
    if (Status s = confirm(store, o, c, *by, {.method = "devices.startPairing"}, p.Grant); !s) return Fail(s.error());
    std::optional<secure::PublicKeys> machine = o.Host ? o.Host() : std::nullopt;
    std::string origin = o.Origin ? o.Origin() : std::string();
    if (!machine || machine->mldsa.empty() || origin.empty()) return Fail(rpc(api::CodeUnavailable, Off));
    auto link = store.StartPairing(ctx, origin, *by, machine->Fingerprint());
    if (!link) return Fail(grantError(link.error()));
    auto rows = qrcode::Rows(link->URL);
    if (!rows) return Fail(rows.error());
    return proto::PairingLink{.URL = link->URL, .ExpiresAt = base::FormatRFC3339UTC(link->Expires), .QR = std::move(*rows)};
  });
  srv.Handle<"devices.verify">([&store, o](const Ctx& ctx, api::Conn& c, const proto::VerifyParams& p) -> Result<proto::Empty> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    // Only a yes needs a grant. The answer no lets nobody in and goes straight to the store.
    if (p.Yes) {
      auto fp = base::FromBase64URL(p.Fingerprint);
      // The decoded fingerprint becomes the grant's target and has to equal the bytes NewChallenge
      // stored, so its length is checked first.
      if (!fp || fp->size() != secure::FingerprintBytes) return Fail(rpc(api::CodeInvalid, "bad fingerprint"));
      if (Status s = confirm(store, o, c, *by, {.method = "devices.verify", .target = *fp, .role = "watch"}, p.Grant); !s)
        return Fail(s.error());
    }
    // The user's answer stands even when this connection goes meanwhile.
    if (auto r = store.Verify(Ctx::Background(), p.Fingerprint, p.Yes, *by); !r) return Fail(grantError(r.error()));
    return proto::Empty{};
  });
  srv.Handle<"devices.setRole">([&store, o](const Ctx& ctx, api::Conn& c, const proto::SetRoleParams& p) -> Result<proto::Empty> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    // Lowering to "watch" needs no grant. Any other text does, an unknown role included, so
    // nothing but the exact word skips the confirmation.
    if (p.Role != "watch") {
      // The target's fingerprint is worked out from the listed keys, as in NewChallenge. If the ID
      // now stands for other keys, the challenge no longer matches.
      auto k = store.Keys(p.ID);
      if (!k) return Fail(rpc(api::CodeNotFound, NoSuchDevice));
      if (Status s = confirm(store, o, c, *by, {.method = "devices.setRole", .target = bytesOf(k->Fingerprint()), .role = p.Role}, p.Grant); !s)
        return Fail(s.error());
    }
    // The fingerprint is passed on for the store's own rule: a device added by e-mail is not
    // promoted without it, even at the machine.
    if (Status s = store.SetRole(p.ID, p.Role, *by, p.Fingerprint); !s) return Fail(grantError(s.error()));
    return proto::Empty{};
  });
}

}  // namespace qm::trust
