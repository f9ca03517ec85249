// Registration with the relay and the e-mail verification a first
// registration may need.
#include <boost/url/parse.hpp>

#include "host/tunnel/remote.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/http/addr.hpp"
#include "lib/http/date.hpp"

namespace qm::tunnel {

using namespace std::chrono_literals;

namespace {

constexpr Duration CallTimeout = 15s;
constexpr size_t RegistrationBodyMost = 16384;

// The name is always sent, while the other three fields are left out when empty.
struct registerBody {
  std::string Name, Join, Invite, VerificationCode;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &registerBody::Name),
                      json::Field("join", &registerBody::Join, json::OmitEmpty),
                      json::Field("invite", &registerBody::Invite, json::OmitEmpty),
                      json::Field("verificationCode", &registerBody::VerificationCode, json::OmitEmpty)};
  }
};
// Holds the fields of both outcomes, because registerMachine decodes the body once, before it
// looks at the status.
struct registerReply {
  std::string Token, Error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("token", &registerReply::Token), json::Field("error", &registerReply::Error)};
  }
};
struct startBody {
  bool MatchCode = true;
  static constexpr auto JsonFields() { return std::tuple{json::Field("matchCode", &startBody::MatchCode)}; }
};
struct statusReply {
  bool Verified = false;
  static constexpr auto JsonFields() { return std::tuple{json::Field("verified", &statusReply::Verified)}; }
};
// Here the error is plain text, unlike the object with a code that relayCode reads from the host
// interface.
struct errorReply {
  std::string Error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &errorReply::Error)}; }
};

// Keeps the status inside the error, so that worthRetrying can find it later without parsing the
// message.
Error refused(int status, std::string message) {
  auto n = std::make_shared<refusedRegistration>();
  n->status = status;
  n->message = std::move(message);
  return Error(std::move(n));
}

// A page the user may be sent to: https (http to a loopback host), a host, no
// user information, printable ASCII only.
bool usablePage(std::string_view page) {
  // Bytes above 127 fail whether char is signed or not: they are either negative, and so below 33,
  // or above 126.
  for (char c : page)
    if (c < 33 || c > 126) return false;
  auto u = boost::urls::parse_uri(page);
  if (!u || !u->has_authority() || u->host().empty() || u->has_userinfo()) return false;
  std::string scheme = base::LowerASCII(u->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && http::LoopbackHost(hostPort(u->host_address(), u->port()));
}

}  // namespace

// The relay's account and registration calls: its scheme and host with "/api/v1/".
Result<std::string> accountBase(std::string_view relay) {
  auto b = apiBase(relay);
  if (!b) return Fail(b.error());
  static constexpr std::string_view ide = "/api/ide/v1/";
  // apiBase always ends its result with these 12 characters, so cutting them off leaves the scheme
  // and authority.
  return b->substr(0, b->size() - ide.size()) + "/api/v1/";
}

// Callers tell failures apart by status. Zero means no answer at all, from a bad relay URL or a
// failed request. A 2xx status with an error means the body was cut or reply rejected it. Any
// other status carries the relay's own text, which may be empty.
Called callRegistration(const Ctx& ctx, std::string_view method, std::string_view relay, std::string_view path,
                        std::string_view bearer, const std::optional<std::string>& body, const Reader& reply) {
  auto b = accountBase(relay);
  if (!b) return {0, {}, b.error()};
  auto r = send(ctx, method, *b + std::string(path), bearer, body, CallTimeout, RegistrationBodyMost);
  if (!r) return {0, {}, base::New("the relay could not be reached")};
  if (r->status >= 200 && r->status < 300) {
    if (reply && (r->cut || !reply(r->body)))
      return {r->status, r->header, base::New("the relay's answer could not be read")};
    return {r->status, r->header, {}};
  }
  errorReply e;
  (void)json::DecodeInto(r->body, e);
  return {r->status, r->header, base::New(printable(e.Error))};
}

// Only a 201 counts as success. Any other status, even a 200, becomes a refusedRegistration,
// whereas a request that got no answer stays an ordinary error.
Result<std::string> registerMachine(const Ctx& ctx, std::string_view relay, std::string_view name,
                                    std::string_view join, std::string_view invite, std::string_view verification) {
  auto b = accountBase(relay);
  if (!b) return Fail(b.error());
  registerBody body{std::string(name), std::string(join), std::string(invite), std::string(verification)};
  auto r = send(ctx, "POST", *b + "hosts", "", json::Encode(body), CallTimeout, RegistrationBodyMost);
  if (!r) return Fail(base::Errorf("registering with the relay: %w", r.error()));
  registerReply reply;
  // DecodeInto returns an error, so the negation means that it succeeded. A cut body is not
  // decoded at all.
  bool read = !r->cut && !json::DecodeInto(r->body, reply);
  if (r->status == 201) {
    if (read && !reply.Token.empty()) return reply.Token;
    return Fail(base::New("the relay registered this desktop but sent no credential"));
  }
  return Fail(refused(r->status, base::Sprintf("the relay would not register this machine (%d): %s", r->status,
                                               printable(read ? reply.Error : ""))));
}

// Posts the start request, then checks the code and page before the user gets to see them. The
// caller must check for an empty Verification, which stands for a 404 and is not reported as an
// error.
Result<Verification> startVerification(const Ctx& ctx, std::string_view relay, const base::Clock& now) {
  started st;
  auto c = callRegistration(ctx, "POST", relay, "register/start", "", json::Encode(startBody{}),
                            [&](const std::string& body) { return !json::DecodeInto(body, st); });
  if (c.status == 404) return Verification{};
  if (c.err) {
    if (c.status == 0) return Fail(base::Errorf("starting a registration: %w", c.err));
    std::string why = c.err.Text();
    if (why.empty()) why = std::string(http::StatusText(c.status));
    std::string text = base::Sprintf("the relay would not start a registration (%d): %s", c.status, why);
    // An answer that could not be read is no refusal: another try may get a better one.
    if (c.status >= 200 && c.status < 300) return Fail(base::New(std::move(text)));
    return Fail(refused(c.status, std::move(text)));
  }
  if (st.Code.empty() || !usablePage(st.VerifyURL))
    return Fail(base::New("the relay started a registration but sent back no usable code or page"));
  base::SysTime from = now.Now();
  // The lifetime is measured on the relay's clock when it sends a date, so a wrong local clock
  // does no harm. With a relay date of 12:00 and an expiry of 12:10 the result is 10 minutes, even
  // if this machine thinks it is 12:20.
  if (auto d = http::ParseTime(c.header.Get("Date"))) from = *d;
  Duration ttl = st.ExpiresAt.t - from;
  // A lifetime that is not positive or exceeds a day is not believed, and 15 minutes is used
  // instead.
  if (ttl <= Duration::zero() || ttl > 24h) ttl = 15min;
  return Verification{std::move(st), ttl};
}

// Asks every 2 s, the first time after 2 s, and ends on success, on a 401, 404 or 410, or when ctx
// ends. Other failures, such as an unreachable relay, just lead to the next try, so the caller's
// ctx is what bounds the wait.
Status awaitVerified(const Ctx& ctx, std::string_view relay, std::string_view code, const base::Clock& now) {
  while (now.Sleep(ctx, 2s)) {
    statusReply st;
    auto c = callRegistration(ctx, "GET", relay, "register/status", code, std::nullopt,
                              [&](const std::string& body) { return !json::DecodeInto(body, st); });
    if (c.status == 401 || c.status == 404 || c.status == 410)
      return Fail(base::New("the relay no longer has this registration. Run quillmere remote enable again"));
    if (!c.err && st.Verified) return {};
  }
  return Fail(ctx.Err());
}

// Removes surrounding space and all hyphens, then groups what is left: "ABCD1234" and "AB-CD-1234"
// both give "ABCD-1234". Anything but 8 capitals or digits gives an empty string, so lower case is
// refused and not converted.
std::string formatMatchCode(std::string_view code) {
  std::string s;
  for (char c : base::TrimSpace(code))
    if (c != '-') s += c;
  if (s.size() != 8) return {};
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  return s.substr(0, 4) + "-" + s.substr(4);
}

// An error that is not a refusal, such as a failed request, is worth another try. Of the refusals
// only 429 and the 5xx statuses are: a 503 gives true and a 403 false.
bool worthRetrying(const Error& e) {
  auto* r = base::As<refusedRegistration>(e);
  if (!r) return true;
  return r->status == 429 || r->status >= 500;
}

}  // namespace qm::tunnel
