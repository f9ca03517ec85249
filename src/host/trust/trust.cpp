/*
 * Keeps the list of paired devices in memory and on disk, and decides from it who may connect and
 * act. Open loads the file or marks the store broken; after that the public methods take mu_, find
 * a device by ID or key, change its record and call saveLocked. A failed save leaves the change in
 * memory and arms a retry, unless the caller undoes it. The relay and the callbacks sit under a
 * lock of their own, value_, and are copied out before use. The caller's ID travels in the Ctx,
 * put there by Local or Store::Context.
 */
#include "host/trust/trust.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/secure/handshake.hpp"
#include "host/trust/internal.hpp"
#include "lib/base/base64.hpp"
#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::trust {

namespace {

// Being in the unnamed namespace, this key cannot be named elsewhere, so a caller is set only
// through the functions of this file.
struct callerKey {
  using type = std::string;
};

constexpr const char* ListFile = "devices.json";
constexpr std::chrono::seconds RelayCallLimit{15};

// The code points of UTF-8 text; a byte that starts no character counts as one.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), utf8proc_ssize_t(s.size() - i), &c);
    // A negative result means a bad byte. Stepping over one byte keeps the loop moving: "a", 0xFF,
    // "b" gives three pieces.
    size_t len = n > 0 ? size_t(n) : 1;
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// Counts characters rather than bytes, so a multi-byte character is never cut in half.
std::string firstChars(std::string_view s, size_t n) {
  auto cs = characters(s);
  std::string out;
  for (size_t i = 0; i < cs.size() && i < n; ++i) out += cs[i];
  return out;
}

// Graphic (letters, marks, numbers, punctuation, symbols, spaces) and visible.
bool keep(utf8proc_int32_t c) {
  // U+FFFD stands for text that was already damaged before it came here, and its category alone
  // would let it through.
  if (c == 0xFFFD) return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CS:
      return false;
    default:
      break;
  }
  // Default_Ignorable_Code_Point: with Cf above it takes in the bidi controls,
  // the other ignorables and the variation selectors.
  return !utf8proc_get_property(c)->ignorable;
}

}  // namespace

// ---- records ----

void JsonWrite(json::Writer& w, const Time& v) {
  std::string s = base::FormatRFC3339UTC(v.t);
  // Rounding down rather than toward zero keeps the fraction positive for times before 1970 too.
  auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(v.t - std::chrono::floor<std::chrono::seconds>(v.t)).count();
  if (frac != 0) {
    // The padding keeps leading zeros: 5 ms is 005000000, which is trimmed to 005. Without it, the
    // same time would read as half a second.
    std::string digits = base::Sprintf("%09d", int64_t(frac));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Goes in front of the closing Z, so 10:00:00Z with 250 ms becomes 10:00:00.25Z.
    s.insert(s.size() - 1, "." + digits);
  }
  w.String(s);
}

void JsonRead(const json::Value& j, Time& v, json::ReadState& st) {
  // A null leaves the value as it was, which for a new record is the zero time.
  if (j.is_null()) return;
  if (!j.is_string()) return st.Mismatch(j, "time");
  auto t = base::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return st.Mismatch(j, "time");
  v.t = *t;
}

void JsonWrite(json::Writer& w, const Bytes& v) { w.String(base::Base64(v.b)); }

void JsonRead(const json::Value& j, Bytes& v, json::ReadState& st) {
  if (j.is_null()) return;
  if (!j.is_string()) return st.Mismatch(j, "base64");
  auto b = base::FromBase64(j.get_ref<const std::string&>());
  if (!b) return st.Mismatch(j, "base64");
  v.b = std::move(*b);
}

// ---- the caller ----

Ctx Local(const Ctx& ctx) { return ctx.WithValue<callerKey>(Shell); }

Result<std::string> Caller(const Ctx& ctx) {
  // An empty ID is refused like a missing one: Store::Context stores an empty ID when the key is
  // not on the list.
  const std::string* c = ctx.Value<callerKey>();
  if (!c || c->empty()) return Fail(api::Errorf(api::CodeForbidden, "this connection has no device"));
  return *c;
}

bool IsLocal(const Ctx& ctx) {
  const std::string* c = ctx.Value<callerKey>();
  return c && *c == Shell;
}

// ---- names ----

std::string CleanName(std::string_view name) {
  std::string kept;
  for (std::string_view ch : characters(name)) {
    utf8proc_int32_t c = -1;
    // Here a bad byte from characters fails to decode again and is dropped.
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ch.data()), utf8proc_ssize_t(ch.size()), &c) < 0) continue;
    if (keep(c)) kept += ch;
  }
  std::string out(base::TrimSpace(kept));
  if (characters(out).size() > NameMost) out = firstChars(out, NameMost);
  // Trimmed a second time, because the cut at NameMost can leave a space at the end.
  out = std::string(base::TrimSpace(out));
  return out.empty() ? std::string(Unnamed) : out;
}

// ---- the store ----

Store::Store(Options o)
    : o_(std::move(o)), log_(o_.log ? *o_.log : base::Discard()), clock_(o_.now ? *o_.now : base::SystemClock()),
      path_(base::Join({o_.dir, ListFile})), audit_(Audit::Open(o_.dir, log_, o_.disk, clock_)) {
  base::Lock l(mu_);
  timers_ = std::make_unique<api::Timers>(clock_);
}

// A zero or negative duration in the options means the default. A list that cannot be read does
// not make this fail: the store comes back with its error in Err, and its methods refuse to change
// anything.
std::unique_ptr<Store> Store::Open(Options o) {
  if (o.linkTTL <= std::chrono::nanoseconds::zero()) o.linkTTL = std::chrono::minutes(10);
  if (o.secretTimeout <= std::chrono::nanoseconds::zero()) o.secretTimeout = std::chrono::seconds(10);
  if (o.retryEvery <= std::chrono::nanoseconds::zero()) o.retryEvery = std::chrono::seconds(5);
  std::unique_ptr<Store> s(new Store(std::move(o)));
  {
    base::Lock l(s->value_);
    s->relay_ = s->o_.relay;
    s->changed_ = s->o_.changed;
    s->emailPaired_ = s->o_.emailPaired;
  }
  s->load();
  return s;
}

void Store::load() {
  detail::ListRead read;
  Error bad;
  if (auto found = statefile::Load(path_, read); !found) {
    bad = found.error();
  } else {
    // One null entry spoils the whole list. Nothing is taken over from it, so a device is never
    // dropped silently.
    for (const auto& d : read.Devices)
      if (!d) bad = base::New("an empty entry");
  }
  base::Lock l(mu_);
  if (bad) {
    log_.Printf("trust: %s: %v", ListFile, bad);
    // While this is set, saveLocked refuses to write, which keeps the unreadable file as it is.
    broken_ = base::Wrap(Unusable, {bad});
    return;
  }
  for (auto& d : read.Devices) devices_.push_back(std::move(*d));
  notices_ = std::move(read.Notices);
  emailPairingOff_ = read.EmailPairingOff;
  expireLocked();
}

Store::~Store() { Close(); }

void Store::Close() {
  std::unique_ptr<api::Timers> timers;
  {
    base::Lock l(mu_);
    if (closed_) return;
    // Tried before closed_ is set. If it fails, saveLocked may arm a new retry, which is stopped
    // just below.
    if (unsaved_) (void)saveLocked();
    closed_ = true;
    if (retrying_) timers_->Stop(retry_);
    retrying_ = false;
    if (expiryArmed_) timers_->Stop(expiry_);
    expiryArmed_ = false;
    timers = std::move(timers_);
  }
  // Joined outside the lock: a retry that fired meanwhile waits for it.
  timers.reset();
  tasks_.Close();
  audit_->Close();
}

Error Store::Err() const {
  base::Lock l(mu_);
  return broken_;
}

void Store::SetRelay(std::shared_ptr<trust::Relay> r) {
  base::Lock l(value_);
  relay_ = std::move(r);
}
void Store::OnChange(std::function<void()> f) {
  base::Lock l(value_);
  changed_ = std::move(f);
}
void Store::OnEmailPaired(std::function<void()> f) {
  base::Lock l(value_);
  emailPaired_ = std::move(f);
}

base::SysTime Store::now() const {
  return std::chrono::time_point_cast<base::SysTime::duration>(clock_.Now());
}

void Store::emailPaired() {
  // Copied under the lock and called without it, so the callback may itself set a new one.
  std::function<void()> f;
  {
    base::Lock l(value_);
    f = emailPaired_;
  }
  if (f) f();
}

void Store::changed() {
  std::function<void()> f;
  {
    base::Lock l(value_);
    f = changed_;
  }
  if (f) f();
}

// Must be called without mu_, since Routes takes it. A relay error is only logged.
void Store::syncRoutes() {
  std::shared_ptr<trust::Relay> relay;
  {
    base::Lock l(value_);
    relay = relay_;
  }
  if (!relay) return;
  base::Lock call(relayCall_);
  // Read after relayCall_ is held. Read earlier, an older list could reach the relay after a newer
  // one and stay there.
  std::vector<Route> routes = Routes();
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), RelayCallLimit);
  if (Status s = relay->SetRoutes(ctx, routes); !s) log_.Printf("trust: relay routes: %v", s.error());
  cancel();
}

const Device* Store::findLocked(const std::string& id) const {
  for (const auto& d : devices_)
    if (d.ID == id) return &d;
  return nullptr;
}
Device* Store::findLocked(const std::string& id) {
  for (auto& d : devices_)
    if (d.ID == id) return &d;
  return nullptr;
}

// With times 10:00 to 10:10, a pending device has lapsed at exactly 10:10. It has also lapsed at
// 09:59, so turning the clock back gives it no extra time. Verified devices do not lapse.
bool Store::lapsed(const Device& d) const {
  if (!d.Pending()) return false;
  auto t = now();
  return !(t < d.ExpiresAt.t) || t < d.AddedAt.t;
}

// A lapsed device counts as absent here even while it is still in devices_. Only the ML-DSA key is
// compared; Admit checks the other key itself.
const Device* Store::byKeyLocked(std::string_view mldsa) const {
  for (const auto& d : devices_)
    if (d.MLDSA.b == mldsa) return lapsed(d) ? nullptr : &d;
  return nullptr;
}

// Shell passes without being on the list. For others the role alone is not enough: a pending owner
// has no rights yet.
bool Store::isOwnerLocked(const std::string& by) const {
  if (by == Shell) return true;
  const Device* d = findLocked(by);
  return d && !d->Pending() && d->Role == "owner";
}

Info Store::infoLocked(const Device& d) const {
  Info i;
  i.ID = d.ID;
  i.Name = d.Name;
  i.Role = d.Role;
  i.VerifiedAt = stamp(d.VerifiedAt);
  i.LastSeen = stamp(d.LastSeen);
  i.AddedBy = d.AddedBy;
  i.NeedsCode = d.AddedBy == ByEmail && d.CodeCheckedAt.Zero();
  i.Pending = d.Pending();
  i.AddedAt = d.AddedAt.t;
  i.ExpiresAt = d.ExpiresAt.t;
  i.VerifiedBy = d.VerifiedBy;
  auto it = live_.find(d.ID);
  i.Connected = it != live_.end() && !it->second.empty();
  i.Keys = secure::PublicKeys{.mldsa = d.MLDSA.b, .ed25519 = d.Ed25519.b};
  // Computed on first use and then kept under the device's ID, so an ID must keep the same keys
  // for as long as it has an entry here.
  std::string& text = fingerprints_[d.ID];
  if (text.empty()) text = i.Keys.Fingerprint().Text();
  i.Fingerprint = text;
  return i;
}

// Adds to the list in memory only; the caller has to save. Above NoticesMost the oldest go first.
void Store::noticeLocked(std::string kind, const Device& d, std::string by) {
  notices_.push_back(Notice{.ID = id::New(8), .Kind = std::move(kind), .DeviceID = d.ID, .Device = d.Name,
                            .By = std::move(by), .At = Time{now()}});
  if (notices_.size() > NoticesMost) notices_.erase(notices_.begin(), notices_.end() - NoticesMost);
}

// Names differing only in case count as the same. The device's own entry is skipped, so renaming
// it to the name it has adds no number. With "Phone" taken the result is "Phone 2", and with both
// taken "Phone 3".
std::string Store::uniqueNameLocked(const std::string& name, const std::string& id) const {
  auto taken = [&](const std::string& n) QM_REQUIRES(mu_) {
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const Device& d) { return d.ID != id && base::EqualFold(d.Name, n); });
  };
  if (!taken(name)) return name;
  for (int k = 2;; ++k) {
    std::string suffix = base::Sprintf(" %d", k);
    // The name is shortened to make room for the suffix, so the whole stays within NameMost. The
    // suffix is plain ASCII, so its bytes equal its characters.
    std::string candidate = firstChars(name, NameMost - suffix.size()) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

Status Store::saveLocked() {
  // Dropped whatever the outcome: the change stands, or is undone under this
  // same lock, before a reader can build the list again.
  pushList_.reset();
  if (broken_) return Fail(broken_);
  detail::ListData d{.Devices = devices_, .Notices = notices_, .EmailPairingOff = emailPairingOff_};
  Status s = statefile::Save(path_, d);
  if (s) {
    // The disk watcher hears of a success only when it follows a failure.
    if (unsaved_) {
      unsaved_ = false;
      diskroom::Wrote(o_.disk);
    }
    return s;
  }
  bool took = diskroom::Refused(o_.disk, "the device list", s.error());
  // Logged for the first failure only, as unsaved_ is still unset then; the retries stay quiet.
  if (!took && !unsaved_) log_.Printf("trust: writing %s: %v", ListFile, s.error());
  unsaved_ = true;
  // One retry at a time is enough, because it writes the whole list as it stands then, including
  // changes made in between.
  if (!retrying_ && !closed_) {
    retrying_ = true;
    retry_ = timers_->After(o_.retryEvery, [this] { saveAgain(); });
  }
  return s;
}

void Store::saveAgain() {
  base::Lock l(mu_);
  // Cleared first, so that a save which fails again can arm the next retry.
  retrying_ = false;
  if (unsaved_ && !closed_) (void)saveLocked();
}

// Returns the Ed25519 key that goes with this ML-DSA key. Pending devices are known as well, so
// that they can connect and finish pairing; lapsed ones are not.
std::optional<std::string> Store::Known(std::string_view mldsa) const {
  base::Lock l(mu_);
  const Device* d = byKeyLocked(mldsa);
  if (!d) return std::nullopt;
  return d->Ed25519.b;
}

// Turns a connection away or records it in live_ and returns its role. The role is fixed at this
// point, which is why SetRole closes a device's connections. Release has to be called when the
// connection ends, or it keeps counting against the limits.
Result<Admission> Store::Admit(const secure::PublicKeys& keys, std::shared_ptr<LiveConn> conn) {
  std::string id, name, role;
  {
    base::Lock l(mu_);
    const Device* found = byKeyLocked(keys.mldsa);
    // Both keys must belong to the same entry; a known ML-DSA key with a different Ed25519 key is
    // an unknown device.
    if (!found || found->Ed25519.b != keys.ed25519) return Fail(fail(NoSuchDevice));
    // Let in without a role, and neither counted in live_ nor given a FirstSeen.
    if (found->Pending()) return Admission{};
    if (found->Role != "owner" && found->Role != "watch") return Fail(fail(MayNot));
    auto mine = live_.find(found->ID);
    if (mine != live_.end() && mine->second.size() >= ConnsPerDevice) return Fail(fail(TooMany));
    // On top of the limit per device, all watch devices together share one limit. Owners are not
    // counted, so watchers cannot use up an owner's place.
    if (found->Role == "watch") {
      size_t watching = 0;
      for (const auto& [who, conns] : live_) {
        const Device* w = findLocked(who);
        if (w && w->Role == "watch") watching += conns.size();
      }
      if (watching >= WatchConnsMost) return Fail(fail(TooMany));
    }
    live_[found->ID].insert(conn);
    Device* d = findLocked(found->ID);
    // Set once and then left alone: Revoke measures from it which other devices came in later.
    if (d->FirstSeen.Zero()) d->FirstSeen = Time{now()};
    d->LastSeen = Time{now()};
    (void)saveLocked();  // the admission stands; the retry saves lastSeen later
    id = d->ID;
    name = d->Name;
    role = d->Role;
  }
  audit_->Repeated({.DeviceID = id, .Action = "connect", .Target = name, .Outcome = "ok"});
  changed();
  auto once = std::make_shared<std::once_flag>();
  return Admission{.Verified = true, .Role = role, .Release = [this, id, conn, once] {
                     // Calling Release twice has no further effect. The entry may be gone after
                     // SetRole or Disconnect, or hold newer connections, so only this one is
                     // erased.
                     std::call_once(*once, [&] {
                       base::Lock l(mu_);
                       auto it = live_.find(id);
                       if (it == live_.end()) return;
                       it->second.erase(conn);
                       if (it->second.empty()) live_.erase(it);
                     });
                   }};
}

void Store::Refused(const Error& err) {
  Entry e{.Action = "refused", .Outcome = "error"};
  if (base::Is(err, secure::ErrNotVerified())) {
    e.Outcome = "pending";
  } else if (const auto* r = secure::RefusalOf(err)) {
    e.Outcome = secure::ReasonWord(r->Reason);
    if (!r->Claimed.empty()) {
      base::Lock l(mu_);
      for (const auto& d : devices_)
        if (d.MLDSA.b == r->Claimed) {
          // Marked as claimed because the connection was refused: the key it named belongs to this
          // device, but that does not show who was calling.
          e.Target = "claimed " + d.Name;
          break;
        }
    }
  }
  audit_->Repeated(std::move(e));
}

Result<std::vector<Info>> Store::List() const {
  base::Lock l(mu_);
  if (broken_) return Fail(broken_);
  std::vector<Info> out;
  for (const auto& d : devices_) out.push_back(infoLocked(d));
  return out;
}

Status Store::Rename(const std::string& id, std::string_view name, const std::string& by) {
  Status s;
  {
    base::Lock l(mu_);
    if (broken_) return Fail(broken_);
    if (!isOwnerLocked(by)) return Fail(fail(MayNot));
    Device* d = findLocked(id);
    if (!d) return Fail(fail(NoSuchDevice));
    // Cleaned first and made unique second, so the comparison is made with the name that will be
    // stored.
    d->Name = uniqueNameLocked(CleanName(name), id);
    s = saveLocked();
  }
  // After a failed save the new name still holds in memory and the retry writes it, but the caller
  // gets the error and no change is announced.
  if (s) changed();
  return s;
}

std::vector<Notice> Store::Notices() const {
  base::Lock l(mu_);
  std::vector<Notice> out;
  for (const auto& n : notices_) {
    if (n.Kind == "pending") {
      // A notice about a pending device has served its purpose once the device is verified or
      // gone. It is hidden here, not deleted.
      const Device* d = findLocked(n.DeviceID);
      if (!d || !d->Pending()) continue;
    }
    out.push_back(n);
  }
  return out;
}

// Unknown IDs are passed over, and the list is saved even when none matched.
Status Store::SeeNotices(const std::vector<std::string>& ids) {
  base::Lock l(mu_);
  if (broken_) return Fail(broken_);
  for (auto& n : notices_)
    if (std::find(ids.begin(), ids.end(), n.ID) != ids.end()) n.Seen = true;
  return saveLocked();
}

// Pending devices are included, so they can be reached through the relay before they are verified.
std::vector<Route> Store::Routes() const {
  base::Lock l(mu_);
  std::vector<Route> out;
  for (const auto& d : devices_)
    if (!d.RouteID.empty()) out.push_back({.ID = d.RouteID, .Hash = d.RouteHash});
  return out;
}

// An empty sub removes the device's subscription.
Status Store::SetPush(const std::string& id, const std::optional<PushSub>& sub) {
  base::Lock l(mu_);
  if (broken_) return Fail(broken_);
  Device* d = findLocked(id);
  if (!d || d->Pending()) return Fail(fail(NoSuchDevice));
  if (sub) {
    // One endpoint belongs to one device.
    for (auto& other : devices_)
      if (&other != d && other.Push && other.Push->Endpoint == sub->Endpoint) other.Push.reset();
  }
  d->Push = sub;
  return saveLocked();
}

PushList Store::PushDevices() const {
  base::Lock l(mu_);
  // The list is shared and built again only after saveLocked has dropped it. A change to a name, a
  // subscription or the pending state must therefore go through saveLocked, or readers keep the
  // old list.
  if (pushList_) return pushList_;
  auto out = std::make_shared<std::vector<PushDevice>>();
  for (const auto& d : devices_)
    if (!d.Pending() && d.Push) out->push_back({.ID = d.ID, .Name = d.Name, .Sub = *d.Push});
  pushList_ = std::move(out);
  return pushList_;
}

// Unlike isOwnerLocked, this does not accept Shell: only a listed, verified owner counts.
bool Store::IsOwner(const std::string& id) const {
  base::Lock l(mu_);
  const Device* d = findLocked(id);
  return d && !d->Pending() && d->Role == "owner";
}

Ctx Store::Context(const Ctx& ctx, const secure::PublicKeys& keys) const {
  std::string id;
  {
    base::Lock l(mu_);
    for (const auto& d : devices_)
      if (d.MLDSA.b == keys.mldsa) {
        id = d.ID;
        break;
      }
  }
  // For a key not on the list the ID is empty, and Caller refuses it later.
  return ctx.WithValue<callerKey>(id);
}

void Store::Forbidden(std::string_view role, std::string_view method) {
  // For the role watch the outcome reads "role_watch".
  audit_->Repeated({.Action = "refused", .Target = std::string(method), .Outcome = "role_" + std::string(role)});
}

void Store::Record(const Ctx& ctx, std::string_view action, std::string_view target) {
  const std::string* c = ctx.Value<callerKey>();
  audit_->Write({.DeviceID = c ? *c : std::string(), .Action = std::string(action), .Target = std::string(target),
                 .Outcome = "ok"});
}

}  // namespace qm::trust
