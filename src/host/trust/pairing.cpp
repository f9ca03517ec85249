// Pairing by link and by e-mail: the store's one link, its pairing channels,
// verification by safety code and the lapse of pending devices.
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/trust/internal.hpp"
#include "host/trust/trust.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"
#include "lib/pqc/pqc.hpp"

namespace qm::trust {

using nlohmann::json;

namespace {

// Bounds the relay work of one caller as a whole: StartPairing runs SetRoutes and OpenRendezvous
// under a single context of this length.
constexpr std::chrono::seconds RelayCallLimit{15};
constexpr std::chrono::seconds SendLimit{15};

// Raw bytes, not text: callers encode them with Base64URL before they go into a URL or a JSON
// reply.
std::string random(size_t n) { return std::string(pqc::Random(n).View()); }

// A channel over the secure Conn. The end of a context closes it through a
// reference of its own: a cancellation under way as a Read returns must not
// find the Conn gone.
class connChannel : public Channel {
 public:
  explicit connChannel(std::unique_ptr<secure::Conn> c) : c_(std::move(c)) {}
  void Close() override { (void)c_->Close(); }
  secure::PublicKeys Peer() const override { return c_->Peer(); }
  // The Conn itself reads under Background, so ctx acts only by closing it. A Read that runs out
  // of time therefore costs the whole channel, not just the one message; Write works the same way.
  Result<std::string> Read(const Ctx& ctx) override {
    auto reg = ctx.OnDone([c = c_] { (void)c->Close(); });
    return c_->Read(Ctx::Background());
  }
  Status Write(const Ctx& ctx, std::string_view m) override {
    auto reg = ctx.OnDone([c = c_] { (void)c->Close(); });
    return c_->Write(Ctx::Background(), m);
  }

 private:
  std::shared_ptr<secure::Conn> c_;
};

Error bad(std::string_view what) { return base::Errorf("bad pairing message: %s", what); }

}  // namespace

// Built from the same two keys as Peer().Fingerprint(), so a stored device and a connected peer
// can be compared by text.
std::string fingerprintOf(const Device& d) {
  return secure::PublicKeys{.mldsa = d.MLDSA.b, .ed25519 = d.Ed25519.b}.Fingerprint().Text();
}

void closeAll(const std::vector<std::shared_ptr<Channel>>& chans) {
  for (const auto& c : chans) c->Close();
}

std::shared_ptr<Channel> ChannelOf(std::unique_ptr<secure::Conn> conn) {
  return std::make_shared<connChannel>(std::move(conn));
}

// SHA-384 gives 48 bytes, which become 64 characters of base64url.
std::string hashOf(std::string_view b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), d, &len, EVP_sha384(), nullptr);
  return base::Base64URL(std::string_view(reinterpret_cast<const char*>(d), len));
}

// Guarded by mu_ while it is the store's link_. A used or lapsed link may stay in link_, so
// openLocked decides whether it still counts, not the pointer alone.
struct Store::link {
  // Raw bytes; pair decodes what the device sends before comparing.
  std::string secret;
  // hashOf the random rendezvous value. The relay is given this digest, while the value itself
  // goes into the link's URL.
  std::string rendezvous;
  base::SysTime expires{};
  std::string by;
  bool used = false;
  // Counted per link over all its channels, so a new channel does not start again from zero.
  int wrong = 0;
};

struct Store::pairConn {
  std::shared_ptr<Channel> c;
  // The link that was open when the channel arrived. Holding it keeps its address from being
  // reused, so comparing it with link_ tells reliably whether a newer link has taken its place.
  std::shared_ptr<link> l;
  // Empty until pair has saved a device for this channel; from then on takePairsLocked finds the
  // channel by it.
  std::string deviceID;
};

struct Store::pairBody {
  std::string secret, name;
  std::optional<trust::Passkey> passkey;
};

// The optionals keep an absent key apart from an empty string, which lets the callers refuse wrong
// combinations.
struct Store::pairRequest {
  std::optional<pairBody> pair;
  std::optional<std::string> abort, listed;
};

// Carries the route token itself, of which the stored device keeps only the hash. expiresAt is
// empty for a device that joined by e-mail.
struct Store::reply {
  std::string routeID, routeToken, machine, expiresAt;
  std::string JSON() const {
    return json{{"pending",
                 {{"routeId", routeID}, {"routeToken", routeToken}, {"machine", machine}, {"expiresAt", expiresAt}}}}
        .dump();
  }
};

// Stops the timer, then cancels the context when it goes. stop takes mu_, so an until must be
// destroyed outside that lock.
struct Store::until {
  Ctx ctx = Ctx::Background();
  base::CancelFunc cancel;
  std::function<void()> stop;
  ~until() {
    if (stop) stop();
    cancel();
  }
};

// Gives a context that ends with the parent or at the given time. It takes mu_ itself, so callers
// must not hold it. A time already reached, or a store without timers, yields a context that is
// already cancelled, never a null pointer.
std::unique_ptr<Store::until> Store::untilTime(const Ctx& parent, base::SysTime at) {
  auto u = std::make_unique<until>();
  std::tie(u->ctx, u->cancel) = base::WithCancel(parent);
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now());
  if (d <= std::chrono::nanoseconds::zero()) {
    u->cancel();
    return u;
  }
  base::Lock l(mu_);
  if (!timers_) {
    u->cancel();
    return u;
  }
  // The callback owns a copy of the cancel function and does not touch u, so it may still run
  // while u is being destroyed.
  uint64_t id = timers_->After(d, [c = u->cancel] { c(); });
  u->stop = [this, id] {
    base::Lock l(mu_);
    if (timers_) timers_->Stop(id);
  };
  return u;
}

// ---- reading and sending ----

namespace {

// The strict reading of one pairing message: known keys only, each of its type.
Result<json> oneObject(const std::string& body) {
  // The stream parser stops after one value, so whatever follows can be checked: "{} {}" leaves a
  // second brace and is refused, while "{}" followed by a line break reaches the end and passes.
  std::istringstream is(body);
  json v;
  try {
    is >> v;
  } catch (const json::exception& e) {
    return Fail(bad(e.what()));
  }
  is >> std::ws;
  if (!is.eof()) return Fail(base::New("more than one object"));
  if (!v.is_object()) return Fail(bad("not an object"));
  return v;
}

Status onlyKeys(const json& v, std::initializer_list<std::string_view> keys) {
  for (auto& [k, _] : v.items())
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) return Fail(bad(base::Sprintf("unknown key %q", k)));
  return {};
}

// An absent key reads as an empty string and is no error; a key that is present with another type,
// null included, is one.
Result<std::string> text(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return std::string();
  if (!it->is_string()) return Fail(bad(base::Sprintf("%q is not a string", key)));
  return it->get<std::string>();
}

}  // namespace

// Checks the shape only. An empty object passes with nothing set, and several keys may come
// together; which combinations are allowed is for the callers to decide.
Result<Store::pairRequest> Store::readPairing(const Ctx& ctx, Channel& ch) {
  auto msg = ch.Read(ctx);
  if (!msg) return Fail(msg.error());
  auto v = oneObject(*msg);
  if (!v) return Fail(v.error());
  if (auto s = onlyKeys(*v, {"pair", "abort", "listed"}); !s) return Fail(s.error());
  pairRequest r;
  for (const char* key : {"abort", "listed"}) {
    // Without this test text() would turn a missing key into an empty string, and the optional
    // would look as if it had been sent.
    if (!v->contains(key)) continue;
    auto t = text(*v, key);
    if (!t) return Fail(t.error());
    (std::string_view(key) == "abort" ? r.abort : r.listed) = *t;
  }
  if (auto it = v->find("pair"); it != v->end()) {
    if (!it->is_object()) return Fail(bad("\"pair\" is not an object"));
    if (auto s = onlyKeys(*it, {"secret", "name", "passkey"}); !s) return Fail(s.error());
    pairBody p;
    auto secret = text(*it, "secret");
    auto name = text(*it, "name");
    if (!secret) return Fail(secret.error());
    if (!name) return Fail(name.error());
    p.secret = *secret;
    p.name = *name;
    if (auto pk = it->find("passkey"); pk != it->end()) {
      if (!pk->is_object()) return Fail(bad("\"passkey\" is not an object"));
      if (auto s = onlyKeys(*pk, {"id", "publicKey"}); !s) return Fail(s.error());
      auto pid = text(*pk, "id");
      auto pub = text(*pk, "publicKey");
      if (!pid) return Fail(pid.error());
      if (!pub) return Fail(pub.error());
      p.passkey = trust::Passkey{.ID = *pid, .PublicKey = *pub};
    }
    r.pair = std::move(p);
  }
  return r;
}

// Each call starts a fresh secretTimeout, so a "listed" question does not use up the time for the
// pairing message after it.
Result<Store::pairRequest> Store::readEmailPairing(const Ctx& ctx, Channel& ch) {
  auto u = untilTime(ctx, now() + std::chrono::duration_cast<base::SysTime::duration>(o_.secretTimeout));
  return readPairing(u->ctx, ch);
}

// Adds SendLimit to whatever limit ctx already has, so that a peer that does not read cannot hold
// up the caller for longer.
Status Store::send(const Ctx& ctx, Channel& ch, const std::string& text) {
  auto [c, cancel] = base::WithTimeout(ctx, SendLimit);
  Status s = ch.Write(c, text);
  cancel();
  return s;
}

// ---- the relay ----

std::shared_ptr<trust::Relay> Store::relay() const {
  base::Lock l(value_);
  return relay_;
}

// Call without mu_ held: it takes relayCall_ first and mu_ inside it, the same order as
// StartPairing.
void Store::closeRendezvous() {
  auto r = relay();
  if (!r) return;
  // Waits for a StartPairing under way. The check below then sees the link it has put in place,
  // and a rendezvous that belongs to a new open link is left alone.
  base::Lock call(relayCall_);
  {
    base::Lock l(mu_);
    if (openLocked()) return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), RelayCallLimit);
  if (Status s = r->CloseRendezvous(ctx); !s) log_.Printf("trust: relay rendezvous: %v", s.error());
  cancel();
}

// ---- the link ----

bool Store::openLocked() const { return link_ && !link_->used && now() < link_->expires; }

// The flag is false for no link, a used one and a lapsed one alike.
std::pair<base::SysTime, bool> Store::Pairing() const {
  base::Lock l(mu_);
  if (!openLocked()) return {base::SysTime{}, false};
  return {link_->expires, true};
}

std::tuple<std::string, base::SysTime, bool> Store::Rendezvous() const {
  base::Lock l(mu_);
  if (!openLocked()) return {std::string(), base::SysTime{}, false};
  return {link_->rendezvous, link_->expires, true};
}

// An empty ID takes every pairing channel; any other ID takes just those whose device it is. The
// channels leave pairs_ but are not closed: the caller does that, usually after letting go of mu_
// and sending a last answer.
Store::Chans Store::takePairsLocked(const std::string& deviceID) {
  Chans out;
  std::erase_if(pairs_, [&](const std::shared_ptr<pairConn>& p) {
    if (!deviceID.empty() && p->deviceID != deviceID) return false;
    out.push_back(p->c);
    return true;
  });
  return out;
}

// Channels of the old link still point to it, so a pair call that comes later finds link_
// different and answers LinkClosed.
Store::Chans Store::cancelLinkLocked() {
  link_.reset();
  return takePairsLocked({});
}

// Points into link_, so use it under mu_ and before the link is replaced. It answers for used and
// lapsed links too.
const std::string* Store::linkByLocked() const { return link_ ? &link_->by : nullptr; }

// Closes the device's live channels at once, under mu_, but hands its pairing channels back for
// the caller to close. It does not save; that too is left to the caller.
Store::Chans Store::removeLocked(const std::string& device) {
  // The id may live in the device that goes.
  const std::string id = device;
  std::erase_if(devices_, [&](const Device& d) { return d.ID == id; });
  if (auto it = live_.find(id); it != live_.end()) {
    for (const auto& c : it->second) c->Close();
    live_.erase(it);
  }
  forgetChallengesLocked(id);
  fingerprints_.erase(id);
  return takePairsLocked(id);
}

// Removes the pending devices whose time is up and sets one timer for the next to lapse. Call it
// again whenever a pending device is added, as pair does.
void Store::expireLocked() {
  if (closed_ || broken_) return;
  if (expiryArmed_) timers_->Stop(expiry_);
  expiryArmed_ = false;
  Chans chans;
  std::vector<Entry> entries;
  std::optional<base::SysTime> next;
  // Collected first because removeLocked erases from devices_, which would upset the loop over it.
  std::vector<std::string> gone;
  for (const auto& d : devices_) {
    if (!d.Pending()) continue;
    if (lapsed(d)) {
      gone.push_back(d.ID);
      entries.push_back({.DeviceID = Shell, .Action = "expire", .Target = d.Name, .Outcome = "ok"});
    } else if (!next || d.ExpiresAt.t < *next) {
      // Keeps the earliest time: with devices lapsing in 9 and 4 minutes, the timer is set for 4,
      // and its run then sets the one for the other.
      next = d.ExpiresAt.t;
    }
  }
  for (const auto& id : gone) {
    auto c = removeLocked(id);
    chans.insert(chans.end(), c.begin(), c.end());
  }
  if (next) {
    expiry_ = timers_->After(std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now()), [this] {
      base::Lock l(mu_);
      // The timer has just fired, so its id is spent and the call below must not try to stop it.
      expiryArmed_ = false;
      expireLocked();
    });
    expiryArmed_ = true;
  }
  if (gone.empty()) return;
  (void)saveLocked();
  // Runs as a task because the caller holds mu_. It works on copies of the channels and entries,
  // as the local ones are gone by then.
  auto after = [this, chans, entries] {
    closeAll(chans);
    for (const auto& e : entries) audit_->Write(e);
    syncRoutes();
    changed();
  };
  // If the task is not accepted, the channels are still closed here, under mu_.
  if (!tasks_.Go("closing a device's connections", after)) closeAll(chans);
}

// Replaces the previous link and drops all pending devices before it asks the relay. If the relay
// then fails, the store has no link at all; the old one does not come back.
Result<Link> Store::StartPairing(const Ctx& ctx, std::string_view origin, const std::string& by,
                                 const secure::Fingerprint& machine) {
  auto r = relay();
  if (!r) return Fail(fail(RemoteOff));
  const std::string secret = random(16), rid = random(16);
  auto mine = std::make_shared<link>(link{.secret = secret, .rendezvous = hashOf(rid), .by = by});
  // Held to the end, so that opening and closing the rendezvous cannot overlap. It must be taken
  // before mu_.
  base::Lock call(relayCall_);
  Chans chans;
  bool removed = false;
  Status saved;
  {
    base::Lock l(mu_);
    if (broken_) return Fail(broken_);
    if (!isOwnerLocked(by)) return Fail(fail(MayNot));
    // Pending devices are not counted, since they are removed just below: a list filled by one
    // pending device still allows a new link.
    if (std::count_if(devices_.begin(), devices_.end(), [](const Device& d) { return !d.Pending(); }) >=
        ptrdiff_t(DevicesMost))
      return Fail(fail(Full));
    chans = cancelLinkLocked();
    std::vector<std::string> pending;
    for (const auto& d : devices_)
      if (d.Pending()) pending.push_back(d.ID);
    for (const auto& id : pending) {
      auto c = removeLocked(id);
      chans.insert(chans.end(), c.begin(), c.end());
    }
    removed = !pending.empty();
    mine->expires = now() + std::chrono::duration_cast<base::SysTime::duration>(o_.linkTTL);
    link_ = mine;
    if (removed) saved = saveLocked();
  }
  closeAll(chans);
  // With nothing removed, saved keeps its default and counts as success. A failed save skips the
  // relay and is reported below.
  Status opened = saved;
  if (opened) {
    auto [c, cancel] = base::WithTimeout(ctx, RelayCallLimit);
    if (removed)
      if (Status s = r->SetRoutes(c, Routes()); !s) log_.Printf("trust: relay routes: %v", s.error());
    opened = r->OpenRendezvous(c, mine->rendezvous, o_.linkTTL);
    cancel();
  }
  if (!opened) {
    base::Lock l(mu_);
    // mu_ was free during the relay call, so link_ may have been cleared meanwhile; only this
    // call's own link is withdrawn.
    if (link_ == mine) link_.reset();
    return Fail(base::Errorf("the link could not be opened: %w", opened.error()));
  }
  audit_->Write({.DeviceID = by, .Action = "pair_link", .Outcome = "ok"});
  if (removed) changed();
  // The values sit in the URL's fragment, which browsers do not send to the web server. Each
  // 16-byte value takes 22 characters, and the dot is not in the base64url alphabet, so the parts
  // split cleanly.
  std::string url = std::string(origin) + "/pair#1." + base::Base64URL(rid) + "." + base::Base64URL(secret) + "." +
                    machine.Text();
  return Link{.URL = std::move(url), .Expires = mine->expires};
}

// ---- a device joins ----

Result<Device> Store::newDeviceLocked(const Channel& ch, const pairBody& p, std::string& token) {
  // Builds the device but does not add it: the caller fills in who added it and how it is
  // verified, appends it and saves. The keys come from the channel's peer, not from the message,
  // so a device cannot claim another's.
  const secure::PublicKeys keys = ch.Peer();
  if (std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.MLDSA.b == keys.mldsa; }))
    return Fail(fail(KeyListed));
  // Counts pending devices as well, unlike the check in StartPairing.
  if (devices_.size() >= DevicesMost) return Fail(fail(Full));
  if (p.passkey && (p.passkey->ID.size() > PasskeyPartMost || p.passkey->PublicKey.size() > PasskeyPartMost))
    return Fail(fail(PasskeyTooLong));
  token = random(32);
  Device d;
  d.ID = id::New(8);
  d.Name = uniqueNameLocked(CleanName(p.name), {});
  d.Role = "watch";
  d.MLDSA.b = keys.mldsa;
  d.Ed25519.b = keys.ed25519;
  d.Passkey = p.passkey;
  d.AddedAt = Time{now()};
  d.RouteID = base::Base64URL(random(16));
  d.RouteHash = hashOf(token);
  return d;
}

// Turns a right secret into a pending device and uses up the link. The order matters: the device
// is saved first, and only then is the link marked used, so a failed save leaves the link open.
Result<Store::reply> Store::pair(const std::shared_ptr<pairConn>& pc, const pairBody& p) {
  auto given = base::FromBase64URL(p.secret);
  std::string token;
  reply out;
  Entry entry;
  {
    base::UniqueLock l(mu_);
    // Refuses a channel whose link was replaced, even if the new link is open.
    if (link_ != pc->l || !openLocked()) return Fail(fail(LinkClosed));
    if (!given || !pqc::EqualConstantTime(*given, link_->secret)) {
      // Text that does not decode counts as a wrong secret too. Were WrongSecretsMost 3, the first
      // two tries would leave the link open and the third would cancel it.
      if (++link_->wrong < WrongSecretsMost) return Fail(fail(WrongSecret));
      Chans chans = cancelLinkLocked();
      // closeRendezvous takes relayCall_ and then mu_, so mu_ must be free before it is called.
      l.unlock();
      closeAll(chans);
      closeRendezvous();
      return Fail(fail(WrongSecret));
    }
    if (broken_) return Fail(broken_);
    auto made = newDeviceLocked(*pc->c, p, token);
    if (!made) return Fail(made.error());
    // The device lapses at the moment the link would have, however late it joined.
    made->ExpiresAt = Time{link_->expires};
    made->AddedBy = link_->by;
    // Kept so that a failed save can undo the notice along with the device.
    auto notices = notices_;
    devices_.push_back(*made);
    noticeLocked("pending", devices_.back(), link_->by);
    if (Status s = saveLocked(); !s) {
      devices_.pop_back();
      notices_ = std::move(notices);
      return Fail(s.error());
    }
    link_->used = true;
    pc->deviceID = made->ID;
    // Sets the timer for the new device. made is a copy, so it stays valid whatever this call
    // removes from devices_.
    expireLocked();
    entry = {.DeviceID = link_->by, .Action = "pair", .Target = made->Name, .Outcome = "ok"};
    out = {.routeID = made->RouteID, .routeToken = base::Base64URL(token), .machine = o_.machine,
           .expiresAt = stamp(made->ExpiresAt)};
  }
  audit_->Write(std::move(entry));
  return out;
}

void Store::abort(const Ctx& ctx, const std::shared_ptr<pairConn>& pc) {
  Chans chans;
  std::string id, name;
  {
    base::Lock l(mu_);
    const Device* d = pc->deviceID.empty() ? nullptr : findLocked(pc->deviceID);
    // Once the user has answered, the device is verified or gone, and a late abort changes
    // nothing.
    if (!d || !d->Pending()) return;
    id = d->ID;
    name = d->Name;
    // Taken out before removeLocked, which would otherwise return this channel among those to
    // close, and the refusal below could not be sent on it.
    std::erase(pairs_, pc);
    chans = removeLocked(id);
    (void)saveLocked();
  }
  closeAll(chans);
  audit_->Write({.DeviceID = id, .Action = "refused", .Target = name, .Outcome = "mismatch"});
  (void)send(ctx, *pc->c, R"({"refused":{}})");
  syncRoutes();
  changed();
}

// Serves one channel from first message to end: it reads the secret, pairs, replies and then waits
// for an abort. The user's answer does not pass through here: Verify sends it on the channel and
// closes it, which ends the wait.
void Store::ServePairing(const Ctx& ctx, std::shared_ptr<Channel> ch) {
  auto pc = std::make_shared<pairConn>();
  pc->c = ch;
  base::SysTime expires;
  {
    base::UniqueLock l(mu_);
    if (!openLocked()) {
      l.unlock();
      ch->Close();
      return;
    }
    pc->l = link_;
    pairs_.push_back(pc);
    expires = link_->expires;
  }
  // Bounds the whole exchange by the link's expiry; the first message has the shorter
  // secretTimeout within it.
  auto linkCtx = untilTime(ctx, expires);
  [&] {
    Result<pairRequest> first = Fail(Error());
    {
      auto secretCtx =
          untilTime(linkCtx->ctx, now() + std::chrono::duration_cast<base::SysTime::duration>(o_.secretTimeout));
      first = readPairing(secretCtx->ctx, *ch);
    }
    if (!first || !first->pair || first->abort) return;
    auto r = pair(pc, *first->pair);
    if (!r) {
      std::string t = r.error().Text();
      audit_->Repeated({.Action = "pair",
                        .Outcome = t == WrongSecret ? "wrong_secret" : t == LinkClosed ? "link_closed" : "device_list"});
      return;
    }
    changed();
    syncRoutes();
    if (!send(linkCtx->ctx, *ch, r->JSON())) return;
    auto next = readPairing(linkCtx->ctx, *ch);
    // Any other message, or a failed read, just ends the exchange and leaves the device pending
    // until it is answered or lapses.
    if (next && next->abort && *next->abort == "mismatch" && !next->pair) abort(linkCtx->ctx, pc);
  }();
  linkCtx.reset();
  {
    base::Lock l(mu_);
    // Finds nothing if Verify, abort or a cancelled link has already taken the channel out.
    std::erase(pairs_, pc);
  }
  ch->Close();
}

// ---- the user's answer ----

const Device* Store::pendingWithLocked(std::string_view fingerprint, Error& err) {
  bool any = false;
  for (const auto& d : devices_) {
    if (!d.Pending()) continue;
    any = true;
    if (fingerprintOf(d) == fingerprint) return &d;
  }
  err = fail(any ? NotShown : NonePending);
  return nullptr;
}

// Answers for the pending device with this fingerprint. A yes that cannot be saved is undone,
// though its pairing channels are closed; a no stays in force even when saving fails, and the
// error is returned after the device has been told.
Result<Info> Store::Verify(const Ctx& ctx, std::string_view fingerprint, bool yes, const std::string& by) {
  Chans chans;
  Info info;
  Status saved;
  std::string answer;
  {
    base::Lock l(mu_);
    if (broken_) return Fail(broken_);
    if (!isOwnerLocked(by)) return Fail(fail(MayNot));
    // Clears out lapsed devices first, so that a late yes finds nothing to verify.
    expireLocked();
    Error err;
    const Device* found = pendingWithLocked(fingerprint, err);
    if (!found) return Fail(err);
    Device* d = findLocked(found->ID);
    // Taken before removeLocked can return them, so the same list serves both answers.
    chans = takePairsLocked(d->ID);
    if (yes) {
      auto notices = notices_;
      Time expires = d->ExpiresAt;
      d->VerifiedAt = Time{now()};
      d->VerifiedBy = by;
      // A verified device no longer has a time at which it lapses; the old value is kept for the
      // undo below.
      d->ExpiresAt = {};
      noticeLocked("verified", *d, by);
      saved = saveLocked();
      if (!saved) {
        d->VerifiedAt = {};
        d->VerifiedBy.clear();
        d->ExpiresAt = expires;
        notices_ = std::move(notices);
      }
      info = infoLocked(*d);
      answer = json{{"verified", {{"role", d->Role}}}}.dump();
    } else {
      // Read before the removal, after which d no longer points to this device.
      info = infoLocked(*d);
      auto more = removeLocked(d->ID);
      chans.insert(chans.end(), more.begin(), more.end());
      saved = saveLocked();
      answer = R"({"refused":{}})";
    }
  }
  if (yes && !saved) {
    closeAll(chans);
    return Fail(saved.error());
  }
  // A device that cannot be reached does not change the outcome: the send's result is dropped and
  // the channel closed.
  for (const auto& c : chans) {
    (void)send(ctx, *c, answer);
    c->Close();
  }
  if (yes) {
    audit_->Write({.DeviceID = by, .Action = "verify", .Target = info.Name, .Outcome = "ok"});
  } else {
    audit_->Write({.DeviceID = by, .Action = "refused", .Target = info.Name, .Outcome = "verify_no"});
    syncRoutes();
  }
  changed();
  if (!saved) return Fail(saved.error());
  return info;
}

// Drops lapsed devices before listing. Each safety code is worked out from the machine's two keys
// and the device's two, so it is specific to that pair.
Result<std::vector<Pending>> Store::PendingDevices(std::string_view machineMLDSA, std::string_view machineEd25519) {
  base::Lock l(mu_);
  if (broken_) return Fail(broken_);
  expireLocked();
  std::vector<Pending> out;
  for (const auto& d : devices_)
    if (d.Pending())
      out.push_back({.Info = infoLocked(d),
                     .SafetyCode = secure::SafetyCode(machineMLDSA, machineEd25519, d.MLDSA.b, d.Ed25519.b)});
  return out;
}

// ---- pairing by e-mail ----

bool Store::EmailPairing() const {
  base::Lock l(mu_);
  return !broken_ && !emailPairingOff_;
}

Status Store::SetEmailPairing(bool on, const std::string& by) {
  std::optional<Entry> refused;
  Status s;
  {
    base::Lock l(mu_);
    if (broken_) return Fail(broken_);
    // Switching on is reserved for Shell, while any owner may switch off.
    if (on && by != Shell) {
      refused = Entry{.DeviceID = by, .Action = "refused", .Target = "email_pairing", .Outcome = "local_only"};
      s = Fail(fail(EmailOnLocally));
    } else if (!isOwnerLocked(by)) {
      refused = Entry{.DeviceID = by, .Action = "refused", .Target = "email_pairing", .Outcome = "not_owner"};
      s = Fail(fail(MayNot));
    } else {
      // The field holds the opposite of on: for on = true and a field of false the two sides are
      // equal, so nothing is saved or audited.
      if (emailPairingOff_ == !on) return {};
      emailPairingOff_ = !on;
      if (s = saveLocked(); !s) {
        // The field differed from !on before the change, so its former value was on.
        emailPairingOff_ = on;
        return s;
      }
    }
  }
  if (refused) {
    audit_->Repeated(std::move(*refused));
    return s;
  }
  audit_->Write({.DeviceID = by, .Action = "email_pairing", .Outcome = on ? "on" : "off"});
  if (auto r = relay()) r->EmailPairingChanged();
  changed();
  return {};
}

// Looks at pending devices as well as verified ones.
bool Store::keyListed(std::string_view fingerprint) const {
  base::Lock l(mu_);
  return std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return fingerprintOf(d) == fingerprint; });
}

// Adds the device as verified from the start, with no expiry and without touching the link.
// CodeCheckedAt stays unset until Confirm fills it in.
Result<Store::reply> Store::emailPair(Channel& ch, const pairBody& p) {
  std::string token;
  reply out;
  Entry entry;
  {
    base::Lock l(mu_);
    if (broken_) return Fail(broken_);
    if (emailPairingOff_) return Fail(fail(EmailOff));
    auto made = newDeviceLocked(ch, p, token);
    if (!made) return Fail(made.error());
    made->AddedBy = ByEmail;
    made->VerifiedAt = made->AddedAt;
    made->VerifiedBy = ByEmail;
    auto notices = notices_;
    devices_.push_back(*made);
    noticeLocked("email", devices_.back(), ByEmail);
    if (Status s = saveLocked(); !s) {
      devices_.pop_back();
      notices_ = std::move(notices);
      return Fail(s.error());
    }
    auto fp = ch.Peer().Fingerprint();
    // The first 8 bytes of the fingerprint, 16 hex digits, tell devices apart in the log.
    entry = {.DeviceID = ByEmail, .Action = "pair",
             .Target = base::Sprintf("%s (key %s)", made->Name, base::Hex(fp.bytes.data(), 8)), .Outcome = "ok"};
    out = {.routeID = made->RouteID, .routeToken = base::Base64URL(token), .machine = o_.machine, .expiresAt = ""};
  }
  audit_->Write(std::move(entry));
  return out;
}

void Store::ServeEmailPairing(const Ctx& ctx, std::shared_ptr<Channel> ch) {
  [&] {
    auto msg = readEmailPairing(ctx, *ch);
    // A device may first ask whether a key is listed. If it is, the exchange ends with that
    // answer; if not, the next message has to be the pairing itself, as a second question is
    // refused below.
    if (msg && msg->listed && !msg->pair && !msg->abort) {
      bool listed = keyListed(*msg->listed);
      if (!send(ctx, *ch, json{{"listed", listed}}.dump()) || listed) return;
      msg = readEmailPairing(ctx, *ch);
    }
    // There is no link here, so a message that carries a secret is refused.
    if (!msg || !msg->pair || !msg->pair->secret.empty() || msg->abort || msg->listed) {
      audit_->Repeated({.DeviceID = ByEmail, .Action = "pair", .Outcome = "bad_request"});
      return;
    }
    auto r = emailPair(*ch, *msg->pair);
    if (!r) {
      std::string t = r.error().Text();
      // Only a full list is explained to the device; for other failures the channel just closes.
      if (t == Full) (void)send(ctx, *ch, R"({"refused":{"reason":"full"}})");
      audit_->Repeated({.DeviceID = ByEmail, .Action = "pair", .Outcome = t == EmailOff ? "email_pairing_off" : "device_list"});
      return;
    }
    changed();
    emailPaired();
    syncRoutes();
    // The role repeats the one newDeviceLocked assigns; change both together.
    if (send(ctx, *ch, r->JSON())) (void)send(ctx, *ch, R"({"verified":{"role":"watch"}})");
  }();
  ch->Close();
}

// Records that the user has compared the safety code of a device that joined by e-mail.
Status Store::Confirm(const std::string& id, const std::string& by, std::string_view fingerprint) {
  std::string name;
  {
    base::Lock l(mu_);
    if (broken_) return Fail(broken_);
    if (by != Shell) return Fail(fail(ConfirmLocally));
    Device* d = findLocked(id);
    if (!d || d->Pending()) return Fail(fail(NoSuchDevice));
    // Nothing to record for a device that joined by link or was already confirmed, so this
    // succeeds without saving or auditing.
    if (d->AddedBy != ByEmail || !d->CodeCheckedAt.Zero()) return {};
    if (fingerprintOf(*d) != fingerprint) return Fail(fail(CompareCode));
    d->CodeCheckedAt = Time{now()};
    if (Status s = saveLocked(); !s) {
      d->CodeCheckedAt = {};
      return s;
    }
    name = d->Name;
  }
  audit_->Write({.DeviceID = by, .Action = "confirm", .Target = name, .Outcome = "ok"});
  changed();
  return {};
}

}  // namespace qm::trust
