/*
 * Keeps header fields, reads request bodies and query parameters, builds error answers and decodes
 * percent escapes. Headers are a plain list scanned in order, which preserves repeated names. The
 * body readers pass the call to functions set on the request and fall back when one is unset.
 * Query decodes names and values with Unescape, which relies on HexVal giving -1 for a character
 * that is no hex digit.
 */
#include "lib/http/message.hpp"

#include <algorithm>
#include "lib/base/text.hpp"

namespace qm::http {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Header::Add(std::string_view name, std::string_view value) {
  f_.push_back({std::string(name), std::string(value)});
}

// The new field goes to the end of the list, not to the place of the old one. Neither argument may
// be a view into a field of that name, since Del frees its text before Add copies it.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(f_, [&](const Field& f) { return base::EqualFoldASCII(f.name, name); });
}

// The view points into the stored field and lasts only until the header changes. An absent name
// and an empty value look alike here; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : f_)
    if (base::EqualFoldASCII(f.name, name)) return f.value;
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : f_)
    if (base::EqualFoldASCII(f.name, name)) out.push_back(f.value);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(f_.begin(), f_.end(), [&](const Field& f) { return base::EqualFoldASCII(f.name, name); });
}

const Error& ErrBodyTooLarge() {
  static const Error e = base::New("http: request body too large");
  return e;
}

Result<std::string> Request::ReadBody(size_t max) const {
  // A request without a reader counts as one with an empty body, not as an error.
  if (!read_body) return std::string();
  return read_body(max);
}

Status Request::ReadBodyTo(size_t max, const BodySink& sink) const {
  if (read_body_to) return read_body_to(max, sink);
  auto body = ReadBody(max);
  if (!body) return Fail(body.error());
  // On this path the sink is not called for an empty body.
  if (body->empty()) return {};
  return sink(*body);
}

std::string Request::Query(std::string_view key) const {
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // Moves on before the checks below, so that each continue goes to the next part.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string k, v;
    // Without "=", eq is npos and substr takes the whole part as the name, leaving the value
    // empty.
    if (!Unescape(part.substr(0, eq), true, &k)) continue;
    if (k != key) continue;
    // A value that cannot be decoded is passed over and the search goes on: "a=%zz&a=1" gives "1"
    // for a.
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), true, &v)) continue;
    return v;
  }
  return {};
}

Response ErrorResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.header.Set("Content-Type", "text/plain; charset=utf-8");
  r.header.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
  }
  return {};
}

bool Unescape(std::string_view in, bool query, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be there: in "a%4" i is 1 and 3 >= 3 fails, while "a%41" has size 4 and
      // goes on.
      if (i + 2 >= in.size()) return false;
      int h = HexVal(in[i + 1]), l = HexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out->push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && query) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace qm::http
