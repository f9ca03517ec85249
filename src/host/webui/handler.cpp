/*
 * Turns a GET or HEAD request into an answer from a Folder. Serve picks the file and the headers
 * that depend on its path, tries a gzip twin before the redirect of index.html, and hands the
 * chosen bytes to ServeContent. That checks the entity tags first, then cuts the content down to
 * the requested ranges. Headers gather in one response passed along by move, which Failure turns
 * into an error when a later check fails. No state is kept between requests.
 */
#include "host/webui/handler.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"

namespace qm::webui {

namespace {

constexpr std::string_view FallbackPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head><meta charset=\"utf-8\"><title>Quillmere</title></head>\n"
    "<body>\n"
    "<p>The web client is not part of this build. To build it, run <code>npm ci</code> and "
    "<code>npm run build</code> in its source folder <code>web</code>, then build the host program "
    "again.</p>\n"
    "</body>\n"
    "</html>\n";

void Secure(http::Header& h) {
  h.Set("Content-Security-Policy", CSP);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Cache-Control", "no-store");
}

// An error answer that keeps the headers already decided (security, cache, Vary)
// but none that describe content.
http::Response Failure(http::Response r, int status, std::string_view text) {
  http::Response e = http::ErrorResponse(status, text);
  // These would describe the file, not the error text: a gzip encoding left in place would make
  // the client unpack plain text.
  for (const char* name : {"Content-Encoding", "ETag", "Accept-Ranges", "Content-Range", "Content-Length"})
    r.header.Del(name);
  for (const auto& f : e.header.Fields()) r.header.Set(f.name, f.value);
  r.status = status;
  r.body = std::move(e.body);
  return r;
}

std::string_view Trim(std::string_view s, std::string_view set = " \t") {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// ---- entity tags ----

struct Tag {
  std::string_view opaque;  // with its quotes
  bool weak = false;
  bool any = false;
};

// The entity tags of an If-Match / If-None-Match / If-Range value; nullopt when
// the list is malformed.
std::optional<std::vector<Tag>> ParseTags(std::string_view v) {
  std::vector<Tag> out;
  while (true) {
    // Commas are stripped along with blanks, so empty list items are skipped. From "a", W/"b" the
    // first turn takes "a" and leaves , W/"b" for the next.
    v = Trim(v, " \t,");
    if (v.empty()) return out;
    Tag t;
    if (v.front() == '*') {
      t.any = true;
      v.remove_prefix(1);
    } else {
      if (v.starts_with("W/")) {
        t.weak = true;
        v.remove_prefix(2);
      }
      if (v.empty() || v.front() != '"') return std::nullopt;
      size_t end = v.find('"', 1);
      if (end == std::string_view::npos) return std::nullopt;
      t.opaque = v.substr(0, end + 1);
      v.remove_prefix(end + 1);
    }
    out.push_back(t);
  }
}

// A malformed list matches nothing, so If-Match then fails with 412 while If-None-Match is
// ignored. The strong comparison passes over weak tags; the other compares only the quoted part,
// so W/"x" equals "x".
bool Matches(std::string_view header, std::string_view etag, bool strong) {
  auto tags = ParseTags(header);
  if (!tags) return false;
  for (const Tag& t : *tags) {
    if (t.any) return true;
    if (strong && t.weak) continue;
    if (t.opaque == etag) return true;
  }
  return false;
}

// ---- ranges ----

struct Range {
  uint64_t start = 0, length = 0;
};

struct Ranges {
  std::vector<Range> list;
  bool bad = false;        // malformed: "invalid range"
  bool noOverlap = false;  // all outside the content: "invalid range: failed to overlap"
};

// The whole string has to be digits: "12x" stops early, from_chars takes no sign for an unsigned
// type, and a number beyond 64 bits comes back as an error.
bool ParseCount(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// With size 10, "bytes=2-5" gives start 2, length 4; "bytes=8-" gives 8 and 2; "bytes=-3" gives 7
// and 3. A range beyond the end is dropped, and noOverlap is set only if none is left. "bytes="
// alone yields an empty list with no flag, which ServeContent answers with the whole content.
Ranges ParseRanges(std::string_view v, uint64_t size) {
  Ranges r;
  constexpr std::string_view Prefix = "bytes=";
  if (!v.starts_with(Prefix)) {
    r.bad = true;
    return r;
  }
  v.remove_prefix(Prefix.size());
  bool skipped = false;
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = Trim(v.substr(0, comma));
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    if (!item.empty()) {
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) {
        r.bad = true;
        return r;
      }
      std::string_view a = Trim(item.substr(0, dash)), b = Trim(item.substr(dash + 1));
      Range rg;
      uint64_t n = 0;
      if (a.empty()) {
        // The last n bytes.
        if (!ParseCount(b, &n)) {
          r.bad = true;
          return r;
        }
        if (n == 0 || size == 0) {
          skipped = true;
        } else {
          n = std::min(n, size);
          rg.start = size - n;
          rg.length = n;
          r.list.push_back(rg);
        }
      } else {
        if (!ParseCount(a, &n)) {
          r.bad = true;
          return r;
        }
        // True for any start in an empty file too, so size - 1 further down cannot wrap below
        // zero.
        if (n >= size) {
          skipped = true;
        } else {
          rg.start = n;
          if (b.empty()) {
            rg.length = size - n;
          } else {
            uint64_t e = 0;
            if (!ParseCount(b, &e) || e < n) {
              r.bad = true;
              return r;
            }
            e = std::min(e, size - 1);
            rg.length = e - n + 1;
          }
          r.list.push_back(rg);
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  if (skipped && r.list.empty()) r.noOverlap = true;
  return r;
}

// The end in the header is inclusive: start 2 and length 4 of 10 bytes give "bytes 2-5/10". The
// length must be at least 1, which ParseRanges ensures for each range it lists.
std::string ContentRange(const Range& rg, uint64_t size) {
  return "bytes " + std::to_string(rg.start) + "-" + std::to_string(rg.start + rg.length - 1) + "/" +
         std::to_string(size);
}

std::string Boundary() { return id::New(30); }

// The content of one file with what an ordinary static file server does for it:
// validators, conditional requests, byte ranges and HEAD.
http::Response ServeContent(const http::Request& req, http::Response r, std::string_view name, const File& f) {
  // f may be the gzip twin while name is the plain file's name. The tag, sizes and ranges then
  // count compressed bytes, and the type is that of the unpacked file. Quotes are added because
  // ParseTags keeps them in the tags compared.
  std::string etag = "\"" + std::string(f.etag) + "\"";
  r.header.Set("ETag", etag);

  std::string_view im = req.header.Get("If-Match");
  if (!im.empty() && !Matches(im, etag, true)) return Failure(std::move(r), 412, "Precondition Failed");
  std::string_view inm = req.header.Get("If-None-Match");
  if (!inm.empty() && Matches(inm, etag, false)) {
    r.status = 304;
    // A 304 has no body, so headers about one go; ETag, Cache-Control and Vary stay for the cached
    // copy.
    r.header.Del("Content-Type");
    r.header.Del("Content-Encoding");
    r.body.clear();
    return r;
  }

  std::string ctype(r.header.Get("Content-Type"));
  if (ctype.empty()) {
    ctype = ContentTypeOf(name);
    if (ctype.empty()) ctype = "application/octet-stream";
    r.header.Set("Content-Type", ctype);
  }
  r.header.Set("Accept-Ranges", "bytes");

  const uint64_t size = f.data.size();
  std::string_view content = f.data;
  std::string built;
  std::string_view rangeHeader = req.header.Get("Range");
  // Only a value starting with a quote can keep the range: a date, "*" or a weak tag leads to the
  // whole content.
  std::string_view ifRange = req.header.Get("If-Range");
  // A range with a validator that no longer holds gets the whole content instead.
  if (!rangeHeader.empty() && !ifRange.empty() && !(ifRange.front() == '"' && Matches(ifRange, etag, true)))
    rangeHeader = {};
  if (!rangeHeader.empty()) {
    Ranges rs = ParseRanges(rangeHeader, size);
    if (rs.bad || rs.noOverlap) {
      bool noOverlap = rs.noOverlap && !rs.bad;
      http::Response e = Failure(std::move(r), 416, noOverlap ? "invalid range: failed to overlap" : "invalid range");
      // Set after Failure, which removes any Content-Range.
      if (noOverlap) e.header.Set("Content-Range", "bytes */" + std::to_string(size));
      return e;
    }
    // Overlapping ranges count twice: "0-,0-" on 10 bytes sums to 20 and drops the list, so status
    // and body stay those of a plain answer.
    uint64_t sum = 0;
    for (const Range& rg : rs.list) sum += rg.length;
    if (sum > size) rs.list.clear();  // asking for more than all of it: send it all
    if (rs.list.size() == 1) {
      r.status = 206;
      r.header.Set("Content-Range", ContentRange(rs.list[0], size));
      content = f.data.substr(rs.list[0].start, rs.list[0].length);
    } else if (rs.list.size() > 1) {
      std::string b = Boundary();
      for (size_t i = 0; i < rs.list.size(); i++) {
        built += (i == 0 ? "--" : "\r\n--") + b + "\r\n";
        built += "Content-Range: " + ContentRange(rs.list[i], size) + "\r\n";
        built += "Content-Type: " + ctype + "\r\n\r\n";
        built += f.data.substr(rs.list[i].start, rs.list[i].length);
      }
      built += "\r\n--" + b + "--\r\n";
      r.status = 206;
      r.header.Set("Content-Type", "multipart/byteranges; boundary=" + b);
      // Taken only when built is complete, as an append could move its buffer and leave the view
      // dangling.
      content = built;
    }
  }
  r.header.Set("Content-Length", std::to_string(content.size()));
  if (req.method != "HEAD") r.body.assign(content);
  return r;
}

}  // namespace

// The first item naming gzip, x-gzip or "*" decides, and later ones are not read. In "br,
// gzip;q=0.5" br is passed over, then "q=0.5" loses its zero and dot and the "5" left means yes;
// "q=0.000" leaves nothing and means no.
bool acceptsGzip(std::string_view value) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    size_t semi = item.find(';');
    std::string coding = base::LowerASCII(Trim(item.substr(0, semi)));
    if (coding == "gzip" || coding == "x-gzip" || coding == "*") {
      std::string rest;
      if (semi != std::string_view::npos)
        for (char c : item.substr(semi + 1))
          if (c != ' ' && c != '\t') rest.push_back(c);
      if (!rest.starts_with("q=")) return true;
      return !Trim(std::string_view(rest).substr(2), "0.").empty();
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Only the last path element is searched, so a dot in a folder's name is not taken for an
// extension.
std::string_view ContentTypeOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = base::LowerASCII(base.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> Types[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : Types)
    if (e == ext) return t;
  return {};
}

http::Response Serve(const Folder& folder, const http::Request& req) {
  http::Response r;
  if (req.method != "GET" && req.method != "HEAD") {
    r = http::ErrorResponse(405, "method not allowed");
    r.header.Set("Allow", "GET, HEAD");
    Secure(r.header);
    return r;
  }
  Secure(r.header);
  std::string_view path = req.path;
  std::string_view name = path;
  if (name.starts_with('/')) name.remove_prefix(1);

  if (!name.empty()) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so last is the whole name. A file
    // whose name starts with a dot is answered as missing even if the folder holds it.
    std::string_view last = name.substr(name.rfind('/') + 1);
    if (!ValidPath(name) || folder.IsDir(name) || last.starts_with('.') || folder.Find(name) == nullptr)
      return Failure(std::move(r), 404, "404 page not found");
    // Set only once the file is known to exist, so a 404 does not carry the one-year cache.
    if (name.starts_with("assets/")) r.header.Set("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    name = "index.html";
    if (folder.Find(name) == nullptr) {
      r.header.Set("Content-Type", "text/html; charset=utf-8");
      r.header.Set("Content-Length", std::to_string(FallbackPage.size()));
      if (req.method != "HEAD") r.body.assign(FallbackPage);
      return r;
    }
  }
  if (path.ends_with(".webmanifest")) r.header.Set("Content-Type", "application/manifest+json");

  std::string twinName = std::string(name) + ".gz";
  if (const File* twin = folder.Find(twinName)) {
    // Needed even when the plain file is sent, so a shared cache does not hand one form to a
    // client that asked for the other.
    r.header.Set("Vary", "Accept-Encoding");
    if (acceptsGzip(req.header.Get("Accept-Encoding"))) {
      r.header.Set("Content-Encoding", "gzip");
      return ServeContent(req, std::move(r), name, *twin);
    }
  }
  // As a plain static file server: the page of the root answers "/", and a request
  // that names it is sent to the root.
  if (path.ends_with("/index.html")) {
    // Relative to the request's own folder: "/index.html" leads to "/", and the query goes along.
    std::string to = "./";
    if (!req.raw_query.empty()) to += "?" + req.raw_query;
    r.status = 301;
    r.header.Set("Location", to);
    r.header.Set("Content-Length", "0");
    return r;
  }
  // Find cannot return null here: both branches above return early when the file is missing.
  return ServeContent(req, std::move(r), name, *folder.Find(name));
}

http::Handler Handler(const Folder& folder) {
  return [&folder](http::Request& req) { return Serve(folder, req); };
}

http::Handler Handler() { return Handler(ClientFolder()); }

}  // namespace qm::webui
