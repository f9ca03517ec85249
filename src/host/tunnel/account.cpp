// The relay account's calls, push sending, the saved setting and the ping.
#include <utf8proc.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "host/tunnel/remote.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/http/date.hpp"
#include "lib/json/stream.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::tunnel {

using namespace std::chrono_literals;

namespace {

// Calls the relay over HTTP and turns each answer into a value or an error with a readable
// sentence. Account calls go through relay(), which copies the credential out of set_ under mu_
// and holds no lock while it waits; push calls go through pushCall(), which takes its address and
// credential from running(). Both hand a 2xx body to a Reader, made by into() for records or
// around hostsReader for the desktops' list. Unregister and DeleteAccount ask the relay first and
// call forget() after. Saved and Ping use no Remote state.
constexpr Duration CallTimeout = 15s;
constexpr size_t AccountBodyMost = 65536;
constexpr size_t PushBodyMost = 4096;
// printable counts this in characters, shownAsItIs in bytes; for the pure ASCII that the latter
// accepts, the two are the same.
constexpr size_t PrintableMost = 300;

const Error& errUnreachable() {
  static const Error e =
      base::New("Quillmere Remote could not be reached. Check that this machine is online, then try again.");
  return e;
}
const Error& errUnreadable() {
  static const Error e =
      base::New("Quillmere could not read Quillmere Remote's answer. Check for a Quillmere update, then try again.");
  return e;
}

// Keeps the status beside the text, so that is404 can find it again through base::As.
Error refusalOf(int status, std::string text) {
  auto n = std::make_shared<refusal>();
  n->status = status;
  n->text = std::move(text);
  return Error(std::move(n));
}

// Wraps an error so that Temporary recognises it; the original stays in inner.
Error retry(Error inner) {
  auto n = std::make_shared<retryable>();
  n->inner = std::move(inner);
  return Error(std::move(n));
}

// The Reader holds rec by reference, so rec must outlive the call it is passed to. True means the
// body was decoded.
template <class T>
Reader into(T& rec) {
  return [&rec](const std::string& body) { return !json::DecodeInto(body, rec); };
}

struct errorReply {
  std::string Error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &errorReply::Error)}; }
};
struct accountReply {
  std::string Email;
  int64_t Desktops = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("email", &accountReply::Email), json::Field("desktops", &accountReply::Desktops)};
  }
};
// The desktops' list, read as it is scanned rather than through a document
// (an account may have hundreds): the record reader's rules, keys in any letter
// case, unknown keys skipped, null leaving a field empty, a value of the wrong
// type making the answer unreadable.
class hostsReader : public json::StreamHandler {
 public:
  // While an entry is open, back() is the one being filled. After a bad answer the list may be
  // half filled, so bad has to be checked before it is used.
  std::vector<account::Desktop> hosts;
  // Once set it stays set; scanning goes on, and Desktops looks at it after the end.
  bool bad = false;

  // Pushes exactly one frame for each container, whatever its kind, so that Close can pop without
  // looking. For {"hosts":[{"id":"a"}]} the stack grows Root, Hosts, Entry; a container under an
  // unknown key pushes Skip, and so does everything nested in it.
  void Open(bool object) override {
    F f = F::Skip;
    if (stack_.empty()) {
      if (object) f = F::Root;
      else bad = true;
    } else if (stack_.back() == F::Hosts) {
      if (object) {
        hosts.emplace_back();
        f = F::Entry;
      } else {
        bad = true;
      }
    } else if (stack_.back() == F::Root && field() == Field::Hosts) {
      if (object) bad = true;
      else {
        // A repeated "hosts" key starts the list over, so the last one wins.
        hosts.clear();
        f = F::Hosts;
      }
    } else if (stack_.back() == F::Entry && field() != Field::Other) {
      // The known fields of an entry are texts, booleans and a time, so an object or array under
      // one is a wrong type.
      bad = true;
    }
    stack_.push_back(f);
  }
  void Close(bool) override {
    if (!stack_.empty()) stack_.pop_back();
  }
  void Key(std::string_view piece, bool end) override {
    // Keys inside a skipped value must not touch field_.
    if (stack_.empty() || stack_.back() == F::Skip || stack_.back() == F::Hosts) return;
    if (!keyOpen_) key_.clear();
    keyOpen_ = !end;
    // A key that comes whole is compared where it lies. One split as "ho" and "sts" is gathered in
    // key_ and named only at the last piece.
    if (!end || !key_.empty()) {
      key_ += piece;
      piece = key_;
    }
    if (end) field_ = named(piece);
  }
  void Text(std::string_view piece, bool end) override {
    // A text in one piece is read where it lies.
    if (!textOpen_) text_.clear();
    textOpen_ = !end;
    if (!end || !text_.empty()) {
      text_ += piece;
      piece = text_;
    }
    if (!end) return;
    // A text as the whole answer, or as an element of the list, is a wrong type.
    if (stack_.empty() || stack_.back() == F::Hosts) {
      bad = true;
      return;
    }
    if (stack_.back() == F::Root) {
      if (field() == Field::Hosts) bad = true;
      return;
    }
    if (stack_.back() != F::Entry) return;
    auto& d = hosts.back();
    switch (field()) {
      case Field::ID: d.ID = piece; break;
      case Field::Name: d.Name = piece; break;
      // A time that does not parse makes the whole answer unreadable, not just this entry.
      case Field::LastSeen:
        if (auto t = base::ParseRFC3339(piece)) d.LastSeen = *t;
        else bad = true;
        break;
      case Field::Online:
      case Field::Self:
      case Field::Hosts: bad = true; break;
      case Field::Other: break;
    }
  }
  // Takes the values that are neither text nor container: numbers, booleans and null.
  void Scalar(const json::Value& v) override {
    bool null = v.is_null();
    if (stack_.empty()) {
      // An answer of bare null reads as an empty list; any other lone value is wrong.
      bad = bad || !null;
      return;
    }
    switch (stack_.back()) {
      case F::Skip: return;
      case F::Root:
        if (field() == Field::Hosts) {
          if (null) hosts.clear();
          else bad = true;
        }
        return;
      case F::Hosts:
        // A null element still counts as a desktop, one with its fields left at their defaults.
        if (null) hosts.emplace_back();
        else bad = true;
        return;
      case F::Entry: break;
    }
    auto f = field();
    // Null changes nothing, so {"name":"a","name":null} keeps "a".
    if (f == Field::Other || null) return;
    if ((f == Field::Online || f == Field::Self) && v.is_boolean()) {
      (f == Field::Online ? hosts.back().Online : hosts.back().Self) = v.get<bool>();
      return;
    }
    bad = true;
  }

 private:
  // What each open container is; the top of the stack decides how keys and values are taken.
  enum class F { Root, Hosts, Entry, Skip };
  enum class Field { Hosts, ID, Name, Online, Self, LastSeen, Other };
  // The field the current key names in its object.
  Field field() const { return field_; }
  // Reads stack_.back(), so the stack must not be empty; Key returns early in that case.
  Field named(std::string_view key) const {
    auto is = [&](std::string_view k) { return base::EqualFoldASCII(key, k); };
    if (stack_.back() == F::Root) return is("hosts") ? Field::Hosts : Field::Other;
    if (is("id")) return Field::ID;
    if (is("name")) return Field::Name;
    if (is("online")) return Field::Online;
    if (is("self")) return Field::Self;
    if (is("lastSeen")) return Field::LastSeen;
    return Field::Other;
  }
  std::vector<F> stack_;
  std::string key_, text_;  // a key or text that came in pieces
  bool keyOpen_ = false, textOpen_ = false;
  // One field serves all depths. After the list closes it still holds an entry's last key, which
  // does no harm because each value in an object follows a key of its own.
  Field field_ = Field::Other;
};

struct cascadeBody {
  std::vector<std::string> Cascade;
  static constexpr auto JsonFields() { return std::tuple{json::Field("cascade", &cascadeBody::Cascade)}; }
};
struct deletedReply {
  int64_t Desktops = 0;
  static constexpr auto JsonFields() { return std::tuple{json::Field("desktops", &deletedReply::Desktops)}; }
};
// Default-constructed, this encodes as {"kind":"host"}, which is what JoinCode sends.
struct pairingBody {
  std::string Kind = "host";
  static constexpr auto JsonFields() { return std::tuple{json::Field("kind", &pairingBody::Kind)}; }
};
struct pairingReply {
  std::string Code;
  trust::Time ExpiresAt;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &pairingReply::Code), json::Field("expiresAt", &pairingReply::ExpiresAt)};
  }
};
struct keyReply {
  std::string VapidPublicKey;
  static constexpr auto JsonFields() { return std::tuple{json::Field("vapidPublicKey", &keyReply::VapidPublicKey)}; }
};
struct pushBody {
  std::string Endpoint;
  static constexpr auto JsonFields() { return std::tuple{json::Field("endpoint", &pushBody::Endpoint)}; }
};
struct pushReply {
  bool Gone = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("gone", &pushReply::Gone)}; }
};

// False for errors that carry no refusal, such as an unreachable relay.
bool is404(const Error& e) {
  auto* r = base::As<refusal>(e);
  return r && r->status == 404;
}

// Whether printable would give the text back as it is: short enough, and
// only ASCII that may be shown.
bool shownAsItIs(std::string_view text) {
  if (text.size() > PrintableMost) return false;
  // Bytes from 0x80 up fail whether char is signed or not: negative ones are below 0x20, unsigned
  // ones above 0x7F.
  for (char c : text)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

// Drops what may not be shown and stops after PrintableMost characters, so "a", a bell and "b"
// give "ab". The limit counts code points, so the result can be longer than 300 bytes.
std::string printable(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < PrintableMost;) {
    // A run of ASCII that may be shown (the space and every visible character) goes at once.
    size_t j = i;
    while (j < text.size() && j - i < PrintableMost - kept && text[j] >= 0x20 && text[j] < 0x7F) j++;
    if (j > i) {
      out.append(text.substr(i, j - i));
      kept += j - i;
      i = j;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The run above took the visible ASCII, so a byte below 0x80 that gets here is a control
    // character or DEL.
    if (b < 0x80) {
      i++;
      continue;
    }
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              utf8proc_ssize_t(text.size() - i), &c);
    if (n <= 0) {
      // A byte that is no character reads as U+FFFD, which may be shown.
      c = 0xFFFD;
      // Stepping over one byte only lets a good character right after a bad byte be read.
      n = 1;
    }
    i += size_t(n);
    if (!base::IsPrint(char32_t(c))) continue;
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), size_t(w));
    kept++;
  }
  return out;
}

// True only for errors that hold a retryable, as retry makes them, and only if that one says so.
bool Temporary(const Error& e) {
  auto* r = base::As<retryable>(e);
  return r && r->Temporary();
}

// Gives the wording alone; pushCall decides which statuses are worth another try.
Error pushRefusal(int status) {
  switch (status) {
    case 400:
      return base::New(
          "the relay does not send to this browser's push service; turn push off and on again on that device");
    case 404: return base::New("the relay does not send push notifications");
    case 502: return base::New("the push service did not take the notification; try again later");
    default: return base::New(base::Sprintf("the relay could not send the notification (status %d); try again later", status));
  }
}

// Sends one account call and sorts the outcome: 2xx succeeds, 401 becomes errRefused, and other
// statuses become a refusal carrying the status and the relay's own words. Callers tell these
// apart with base::Is and is404.
base::Status Remote::relay(const Ctx& ctx, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, const Reader& reply) {
  settings s;
  {
    base::Lock l(mu_);
    s = set_;
  }
  if (s.Credential.empty() || s.Relay.empty()) return Fail(errNotRegistered());
  auto b = accountBase(s.Relay);
  if (!b) return Fail(b.error());
  auto [c, cancel] = base::WithTimeout(ctx, CallTimeout);
  auto r = send(c, method, *b + std::string(path), s.Credential, body, CallTimeout, AccountBodyMost);
  cancel();
  if (!r) return Fail(errUnreachable());
  if (r->status == 401) return Fail(errRefused());
  if (r->status >= 200 && r->status < 300) {
    // A body cut at the size limit counts as unreadable. Without a Reader the body is not looked
    // at.
    if (reply && (r->cut || !reply(r->body))) return Fail(errUnreadable());
    return {};
  }
  // A failed decode is ignored here, since the fixed sentence below stands in when no showable
  // text is left.
  errorReply e;
  (void)json::DecodeInto(r->body, e);
  std::string text = printable(e.Error);
  if (text.empty()) text = "Quillmere Remote could not do that. Try again in a few minutes.";
  return Fail(refusalOf(r->status, std::move(text)));
}

Result<std::string> Remote::Account(const Ctx& ctx) {
  {
    // The scope must end before relay is called, as relay takes mu_ itself.
    base::Lock l(mu_);
    if (!set_.Enabled || set_.Credential.empty()) return Fail(errNotEnabled());
  }
  // Shorter than the 15 s that relay sets inside this context.
  auto [c, cancel] = base::WithTimeout(ctx, 5s);
  accountReply a;
  auto r = relay(c, "GET", "host/account", std::nullopt, into(a));
  cancel();
  if (!r) return Fail(r.error());
  std::string email = printable(a.Email);
  if (email.empty()) return std::string("no email address");
  return email;
}

// Asks the same address as Account but does not require Enabled, and hands back an empty email as
// it is.
Result<account::Info> Remote::Details(const Ctx& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, 5s);
  accountReply a;
  auto r = relay(c, "GET", "host/account", std::nullopt, into(a));
  cancel();
  if (!r) return Fail(r.error());
  return account::Info{printable(a.Email), a.Desktops};
}

Result<std::vector<account::Desktop>> Remote::Desktops(const Ctx& ctx) {
  hostsReader h;
  auto read = [&h](const std::string& body) {
    json::StreamReader r(h);
    // bad is read last, because it can still be set up to the end of the scan.
    return r.Feed(body) && r.End() && !h.bad;
  };
  if (auto r = relay(ctx, "GET", "host/devices", std::nullopt, read); !r) return Fail(r.error());
  // Names that printable would return unchanged are not rebuilt. IDs stay as the relay sent them.
  for (auto& d : h.hosts)
    if (!shownAsItIs(d.Name)) d.Name = printable(d.Name);
  return std::move(h.hosts);
}

base::Status Remote::RemoveDesktop(const Ctx& ctx, const std::string& id, const std::vector<std::string>& further) {
  // The encoding keeps the id a single path segment: "a/b" becomes "a%2Fb".
  std::string path = "host/hosts/" + boost::urls::encode(id, boost::urls::pchars);
  auto r = relay(ctx, "DELETE", path, json::Encode(cascadeBody{further}), nullptr);
  if (!r && is404(r.error())) return Fail(errNoSuchDesktop());
  return r;
}

// A relay that refuses the credential, or a machine with none, has nothing left to undo there, so
// forget still runs. On other errors the local state is kept and the call can be repeated.
base::Status Remote::Unregister(const Ctx& ctx) {
  auto r = relay(ctx, "DELETE", "host", std::nullopt, nullptr);
  if (!r && !base::Is(r.error(), errRefused()) && !base::Is(r.error(), errNotRegistered())) return r;
  return forget(ctx);
}

Result<int64_t> Remote::DeleteAccount(const Ctx& ctx) {
  deletedReply d;
  auto r = relay(ctx, "DELETE", "host/account", std::nullopt, into(d));
  // Here a 404 also counts as already deleted, but errNotRegistered, unlike in Unregister, is
  // returned as an error.
  if (!r && !base::Is(r.error(), errRefused()) && !is404(r.error())) return Fail(r.error());
  if (!r) d.Desktops = 0;
  if (auto f = forget(ctx); !f) return Fail(f.error());
  return d.Desktops;
}

Result<JoinCodeResult> Remote::JoinCode(const Ctx& ctx) {
  pairingReply p;
  if (auto r = relay(ctx, "POST", "host/pairings", json::Encode(pairingBody{}), into(p)); !r) return Fail(r.error());
  std::string code = printable(p.Code);
  // A code with nothing showable in it could not be typed in, so it is treated as an unreadable
  // answer.
  if (code.empty()) return Fail(errUnreadable());
  return JoinCodeResult{std::move(code), p.ExpiresAt.t};
}

// Returns the status along with the error; status 0 means that no answer came, either because
// nothing is running or because the send failed.
Remote::pushed Remote::pushCall(const Ctx& ctx, std::string_view method, const std::optional<std::string>& body,
                                const Reader& reply) {
  auto h = running();
  if (!h) return {0, errNotEnabled()};
  auto [c, cancel] = base::WithTimeout(ctx, CallTimeout);
  auto r = send(c, method, h->base() + "host/push", h->credential(), body, CallTimeout, PushBodyMost);
  cancel();
  if (!r) return {0, retry(base::New("the relay could not be reached; check this machine's connection and try again"))};
  if (r->status >= 200 && r->status < 300) {
    if (reply && (r->cut || !reply(r->body))) return {r->status, base::New("the relay's answer could not be read")};
    return {r->status, {}};
  }
  Error e = pushRefusal(r->status);
  // 429 and 5xx may pass, so they are marked for Temporary; 400 and 404 are not. A 502 keeps its
  // own wording inside the wrapper.
  if (r->status == 429 || (r->status >= 500 && r->status <= 599)) e = retry(e);
  return {r->status, e};
}

// An empty key, not an error, is the answer when nothing is running or the relay answers 404. If
// running() ends between this check and the one in pushCall, errNotEnabled comes back instead.
Result<std::string> Remote::PushKey(const Ctx& ctx) {
  if (!running()) return std::string();
  keyReply k;
  auto p = pushCall(ctx, "GET", std::nullopt, into(k));
  if (p.status == 404) return std::string();
  if (p.err) return Fail(p.err);
  return k.VapidPublicKey;
}

// The value is the relay's "gone" flag for the endpoint. Errors pass through unchanged, so
// Temporary still works on them.
Result<bool> Remote::Push(const Ctx& ctx, const std::string& endpoint) {
  if (!running()) return Fail(errNotEnabled());
  pushReply g;
  auto p = pushCall(ctx, "POST", json::Encode(pushBody{endpoint}), into(g));
  if (p.err) return Fail(p.err);
  return g.Gone;
}

// Reads the settings file directly, and fills in the default relay when none is saved.
Result<SavedState> Saved(const std::string& dataDir, const Defaults& d) {
  settings s;
  auto found = statefile::Load(dataDir + "/" + std::string(SettingsFile), s);
  if (!found) return Fail(found.error());
  return SavedState{s.Enabled, s.Relay.empty() ? d.relay : s.Relay};
}

// Measures the round trip and how far the relay's clock is ahead of this one; a negative offset
// means it is behind.
PingResult Ping(const Ctx& ctx, std::string_view relay, const base::Clock& now) {
  auto [c, cancel] = base::WithTimeout(ctx, 10s);
  std::string url(relay);
  // Keeps a base that ends in a slash from giving "//healthz".
  if (url.ends_with('/')) url.pop_back();
  url += "/healthz";
  base::SysTime sent = now.Now();
  // The round trip is taken from the steady clock, so a wall clock set during the call does not
  // distort it.
  auto steady = now.Steady();
  auto r = send(c, "GET", url, "", std::nullopt, 10s, ErrorBodyMost);
  Duration rtt = now.Steady() - steady;
  cancel();
  PingResult out;
  if (!r) {
    out.err = r.error();
    return out;
  }
  if (r->status != 200) {
    out.err = base::Errorf("it answered %s", r->status_line);
    return out;
  }
  // Set before the date is read, so the round trip is there even when the time is missing.
  out.rtt = rtt;
  auto at = http::ParseTime(r->header.Get("Date"));
  if (!at) {
    out.err = base::Errorf("it sent no time: %w", at.error());
    return out;
  }
  // Takes the answer as stamped halfway through the round trip. Sent at 12:00:00.0 with a round
  // trip of 200 ms and a Date of 12:00:05, the offset is 5 s less 0.1 s, or 4.9 s. Date holds
  // whole seconds, so the result is no finer than that.
  out.offset = *at - (sent + std::chrono::duration_cast<base::SysTime::duration>(rtt / 2));
  return out;
}

}  // namespace qm::tunnel
