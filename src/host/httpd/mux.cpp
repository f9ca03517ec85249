/*
 * Routes a request by its path: a pattern ending in a slash takes every path that starts with it,
 * another only the equal path, and the longest match wins. Except for CONNECT, a path not in clean
 * form gets a 301 to the clean one first. Serve reads the routes without a lock, so Handle calls
 * belong before serving starts.
 */
#include <vector>

#include "host/httpd/server.hpp"
#include "lib/base/path.hpp"

namespace qm::httpd {

namespace {

// Go's ServeMux cleanPath: clean, keeping a trailing slash.
std::string CleanPath(std::string_view p) {
  std::string rooted = p.empty() || p[0] != '/' ? "/" + std::string(p) : std::string(p);
  std::string np = base::Clean(rooted);
  // The slash decides which pattern matches, so it is put back: "/a//b/" becomes "/a/b/", not
  // "/a/b".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

bool HasDotDot(std::string_view p) {
  // Compares whole segments, so "/a/.." counts and "/a/..b" does not.
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

Response Redirect(const Request& req, std::string to) {
  if (!req.raw_query.empty()) to += "?" + req.raw_query;
  Response r;
  r.status = 301;
  r.header.Set("Location", to);
  if (req.method == "GET" || req.method == "HEAD") {
    r.header.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = "Moved Permanently.\n";
  }
  return r;
}

}  // namespace

void Mux::Handle(std::string pattern, Handler h) {
  routes_.push_back({std::move(pattern), std::move(h)});
}

Response Mux::Serve(Request& req) const {
  if (req.method != "CONNECT") {
    if (HasDotDot(req.path)) {
      // Never cleaned into another route: the web client's files answer it.
      for (const auto& r : routes_)
        if (r.pattern == "/") return r.h(req);
      return http::ErrorResponse(404, "404 page not found");
    }
    std::string clean = CleanPath(req.path);
    if (clean != req.path) return Redirect(req, clean);
  }
  const Route* best = nullptr;
  bool exact = false, with_slash = false;
  for (const auto& r : routes_) {
    const std::string& p = r.pattern;
    bool match = p.ends_with('/') ? req.path.starts_with(p) : req.path == p;
    // Strictly longer, so of two equal patterns the one added first keeps the route.
    if (match && (!best || p.size() > best->pattern.size())) best = &r;
    if (p == req.path) exact = true;
    if (p.size() == req.path.size() + 1 && p.ends_with('/') && p.starts_with(req.path)) with_slash = true;
  }
  // "/api/remote" goes to "/api/remote/" unless it has a route of its own.
  if (!exact && with_slash) return Redirect(req, req.path + "/");
  if (!best) return http::ErrorResponse(404, "404 page not found");
  return best->h(req);
}

Handler Mux::AsHandler() const {
  // Holds a bare pointer: the Mux must outlive the handler.
  return [this](Request& req) { return Serve(req); };
}

Handler RequireLoopback(Handler next) {
  return [next = std::move(next)](Request& req) -> Response {
    // Judges the host the request names, not the peer's address, before next runs.
    if (!LoopbackHost(req.host)) return http::ErrorResponse(403, "forbidden");
    return next(req);
  };
}

}  // namespace qm::httpd
