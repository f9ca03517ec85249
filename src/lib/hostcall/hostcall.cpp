#include "lib/hostcall/hostcall.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cstdlib>

#include <boost/url/parse.hpp>

#include "lib/http/addr.hpp"

namespace qm::hostcall {

bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool LoopbackEndpoint(std::string_view address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return false;
  if (u->scheme() != "http") return false;
  if (!u->has_authority() || u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  std::string hostport(u->encoded_host_and_port());
  auto hp = http::SplitHostPort(hostport);
  if (!hp) return false;
  if (hp->host != "127.0.0.1" && hp->host != "::1") return false;
  int port = 0;
  const char* b = hp->port.data();
  const char* e = b + hp->port.size();
  auto [p, ec] = std::from_chars(b, e, port);
  if (hp->port.empty() || ec != std::errc() || p != e || port < 1 || port > 65535) return false;
  std::string back = hp->host == "::1" ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
  return back == hostport;
}

std::optional<HostTarget> ToHost(std::string_view endpoint, std::string_view session) {
  if (!ValidSessionID(session)) return std::nullopt;
  if (!LoopbackEndpoint(endpoint)) return std::nullopt;
  HostTarget t;
  const char* tok = std::getenv("QUILLMERE_HOOK_TOKEN");
  const char* launch = std::getenv("QUILLMERE_LAUNCH");
  t.token = tok ? tok : "";
  t.launch = launch ? launch : "";
  t.url = std::string(endpoint) + "?session=" + std::string(session);
  return t;
}

Result<http::ClientResponse> HostTarget::Post(const Ctx& ctx, std::string_view query, std::string_view body,
                                              size_t max_body, std::chrono::nanoseconds limit) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url + std::string(query);
  req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("Quillmere-Launch", launch);
  req.body = std::string(body);
  req.max_body = max_body;
  req.timeout = limit;
  return http::Do(ctx, req);
}

bool HasBearer(const http::Request& req, std::string_view token) {
  if (token.empty()) return false;
  std::string want = "Bearer " + std::string(token);
  std::string_view got = req.header.Get("Authorization");
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace qm::hostcall
