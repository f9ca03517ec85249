/*
 * Holds what the host connection and registration share in talking to the relay: the errors that
 * callers compare against, the check of the relay URL, the sending of a request and the reading of
 * error answers. apiBase turns the configured URL into the base that request paths are appended
 * to, send makes one request, and relayCode and retryAfterOf read the reason and the wait from its
 * answer.
 */
#include "host/tunnel/relay.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/http/addr.hpp"
#include "lib/json/record.hpp"

namespace qm::tunnel {

// One shared instance, built on first use: dialControl and control return it, and Run looks for it
// with base::Is.
const Error& errRefused() {
  static const Error e = base::New("the relay no longer accepts this machine's credential");
  return e;
}
const Error& errRestarting() {
  static const Error e = base::New("the relay is restarting");
  return e;
}
const Error& errNotRegistered() {
  static const Error e = base::New("this desktop is not registered with a relay");
  return e;
}
const Error& errNotEnabled() {
  static const Error e = base::New("remote access is not enabled");
  return e;
}
const Error& errNoSuchDesktop() {
  static const Error e = base::New("there is no such desktop");
  return e;
}

std::string hostPort(std::string_view host, std::string_view port) {
  return http::JoinHostPort(host, port.empty() ? "80" : port);
}

// Accepts only a scheme and authority, with at most a "/" after them. Plain http passes for a
// loopback host alone, since requests carry the credential. The result ends in a slash, so callers
// append paths without a leading one.
Result<std::string> apiBase(std::string_view relay) {
  auto u = boost::urls::parse_uri_reference(relay);
  if (!u) return Fail(base::Errorf("relay URL: %s", u.error().message()));
  std::string path(u->encoded_path());
  if (!u->has_authority() || u->host().empty() || u->has_userinfo() || u->has_query() || u->has_fragment() ||
      !(path.empty() || path == "/"))
    return Fail(base::New("the relay URL must look like https://relay.example.com, with no path"));
  std::string scheme = base::LowerASCII(u->scheme());
  // The host as HTTP writes it: IPv6 literals keep no brackets here.
  std::string host = u->host_address();
  std::string port = u->port();
  bool loopback = http::LoopbackHost(hostPort(host, port));
  if (!(scheme == "https" || (scheme == "http" && loopback)))
    return Fail(base::New("the relay URL must be https://"));
  return scheme + "://" + std::string(u->encoded_authority()) + "/api/ide/v1/";
}

namespace {
struct codeBody {
  struct inner {
    std::string Code;
    static constexpr auto JsonFields() { return std::tuple{json::Field("code", &inner::Code)}; }
  };
  inner Error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &codeBody::Error)}; }
};
}  // namespace

// An unreadable body gives an empty code, so a comparison with a known code simply fails.
std::string relayCode(const http::ClientResponse& r) {
  codeBody b;
  if (json::DecodeInto(r.body, b)) return {};
  return b.Error.Code;
}

// Only a whole number of seconds counts; the date form of the header gives zero, meaning no wait
// was asked for. The limit of 12 characters keeps n from overflowing, and long waits are capped:
// "120" gives 120 s and "86400" gives 300 s.
Duration retryAfterOf(const http::ClientResponse& r) {
  std::string_view v = r.header.Get("Retry-After");
  if (v.empty() || v.size() > 12) return {};
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return {};
    n = n * 10 + (c - '0');
  }
  if (n < 1) return {};
  return std::chrono::seconds(std::min<int64_t>(n, 300));
}

// An error status is still a result here, so callers must check it themselves. An empty credential
// sends no Authorization header, as when registering.
Result<http::ClientResponse> send(const Ctx& ctx, std::string_view method, const std::string& url,
                                  std::string_view credential, const std::optional<std::string>& body,
                                  Duration timeout, size_t maxBody) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.https = true;
  req.timeout = timeout;
  req.max_body = maxBody;
  if (body) {
    req.body = *body;
    req.header.Set("Content-Type", "application/json");
  }
  if (!credential.empty()) req.header.Set("Authorization", "Bearer " + std::string(credential));
  return http::Do(ctx, req);
}

}  // namespace qm::tunnel
