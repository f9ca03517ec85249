/*
 * Calls the folder-serving code directly with requests built in memory, so status, headers and
 * body are checked without a socket. The WebuiServe tests pass a Folder and a request from Get to
 * Serve, and ExpectSecure checks the headers that errors and successes share. The twins in the
 * sample folder hold marker text instead of gzip data, so the body shows which file was chosen.
 * The remaining tests cover the Accept-Encoding parser and the release notes, from version name to
 * JSON. BuiltInFolder and BuiltInNotesAreReleaseNotes check the folders carried by the program
 * itself, so their outcome depends on the build.
 */
#include <gtest/gtest.h>

#include <string>
#include <zlib.h>

#include "host/webui/handler.hpp"
#include "host/webui/whatsnew.hpp"

namespace qm::webui {
namespace {

// A client folder as the build makes one: a page with its twin, hashed assets, the
// manifest, icons and a hidden placeholder.
Folder SampleFolder() {
  // Several entries exist for one rule each: the font has no twin, "assets/.hidden" is hidden
  // below the top level, "sub" is a directory without a page. In digits.txt each byte equals its
  // own offset, which makes range results easy to read.
  return Folder::FromMap({
      {".keep", ""},
      {"index.html", "<!doctype html><title>Quillmere</title>"},
      {"index.html.gz", "GZ-PAGE"},
      {"assets/main-ABC123.js", "console.log(1)"},
      {"assets/main-ABC123.js.gz", "GZ-JS"},
      {"assets/font-XYZ.woff2", "WOFF2"},
      {"assets/.hidden", "secret"},
      {"manifest.webmanifest", "{\"name\":\"Quillmere\"}"},
      {"manifest.webmanifest.gz", "GZ-MANIFEST"},
      {"icon.svg", "<svg/>"},
      {"icon-192.png", "PNG"},
      {"sub/file.txt", "x"},
      {"digits.txt", "0123456789"},
  });
}

http::Request Get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // The target is copied from r.path because the parameter has already been moved from. Both being
  // equal means these requests carry no query.
  r.target = r.path;
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

void ExpectSecure(const http::Response& r) {
  // Comparing with the handler's own constant proves that the policy is sent, not what it says. A
  // change to its text passes here unnoticed.
  EXPECT_EQ(r.header.Get("Content-Security-Policy"), CSP);
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header.Get("Referrer-Policy"), "no-referrer");
}

// The items are read from left to right, and the first that names gzip, x-gzip or "*" settles the
// answer. So "gzip;q=0, *" is refused although "*" would accept. A weight of zero refuses in any
// spelling, as in "0.0" or "0.000", and so does an empty "q=". "gzipx" shows that the name must
// match whole.
TEST(WebuiAcceptsGzip, FirstNamingItemDecides) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate", true},
      {"deflate, gzip", true},
      {"gzip;q=0, *", false},
      {"gzip;q=0.0", false},
      {"gzip;q=", false},
      {"gzip; q=0.5", true},
      {"gzip;q=1", true},
      {" GZIP ; Q=0 ", true},  // "Q=" is not "q=": no weight, so it accepts
      {" GZIP ; q = 0.001", true},
      {"x-gzip", true},
      {"*", true},
      {"*;q=0", false},
      {"identity", false},
      {"", false},
      {"br, zstd", false},
      {"gzipx", false},
      {"deflate;q=1, gzip;q=0.000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.want) << c.value;
}

TEST(WebuiServe, PageWithAndWithoutGzip) {
  Folder f = SampleFolder();
  http::Response gz = Serve(f, Get("/", {{"Accept-Encoding", "gzip, deflate"}}));
  EXPECT_EQ(gz.status, 200);
  // The marker proves that the twin was sent. Its Content-Type is still that of the page, because
  // the encoding is reported separately.
  EXPECT_EQ(gz.body, "GZ-PAGE");
  EXPECT_EQ(gz.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.header.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(gz.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(gz.header.Get("Cache-Control"), "no-store");
  // Content-Length counts the bytes sent: "GZ-PAGE" has 7.
  EXPECT_EQ(gz.header.Get("Content-Length"), "7");
  ExpectSecure(gz);

  http::Response plain = Serve(f, Get("/"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "<!doctype html><title>Quillmere</title>");
  EXPECT_EQ(plain.header.Get("Content-Encoding"), "");
  // The plain answer needs Vary as well. Without it a cache could reuse one form for a client that
  // asked for the other.
  EXPECT_EQ(plain.header.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.header.Get("Content-Type"), "text/html; charset=utf-8");
  ExpectSecure(plain);
}

TEST(WebuiServe, NotFoundAndHidden) {
  Folder f = SampleFolder();
  // Directories, hidden names and unclean paths are all plain misses. Serve does not tidy a path:
  // "/./index.html" is 404 here, while over HTTP the router redirects it before the handler is
  // asked.
  for (const char* p : {"/assets", "/assets/", "/assets/.hidden", "/.keep", "/missing.js",
                        "/assets/../index.html", "/./index.html", "//index.html", "/index.html/", "/sub"}) {
    http::Response r = Serve(f, Get(p));
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store") << p;
    // An error body is never labelled as gzip, or the client would fail to unpack it.
    EXPECT_EQ(r.header.Get("Content-Encoding"), "") << p;
    ExpectSecure(r);
  }
}

TEST(WebuiServe, CacheHeaders) {
  Folder f = SampleFolder();
  http::Response js = Serve(f, Get("/assets/main-ABC123.js"));
  EXPECT_EQ(js.status, 200);
  // Names under assets/ carry a hash, so a changed file gets a new name and the old one may be
  // kept for a year: 365 * 86400 = 31536000 seconds.
  EXPECT_EQ(js.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  ExpectSecure(js);
  // The request offers gzip, but the font has no twin, so the stored bytes are sent.
  http::Response font = Serve(f, Get("/assets/font-XYZ.woff2", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(font.body, "WOFF2");
  EXPECT_EQ(font.header.Get("Vary"), "");  // no twin, nothing varies
  EXPECT_EQ(font.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  http::Response icon = Serve(f, Get("/icon.svg"));
  // Files at the root keep their name when their content changes, so a cached copy could go stale.
  EXPECT_EQ(icon.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(icon.header.Get("Content-Type"), "image/svg+xml");
}

TEST(WebuiServe, ManifestTypeEitherWay) {
  Folder f = SampleFolder();
  // The type has to come from the name asked for, not from the ".gz" file that may supply the
  // bytes.
  for (bool gz : {false, true}) {
    http::Response r =
        Serve(f, Get("/manifest.webmanifest", gz ? std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", "gzip"}}
                                                 : std::vector<std::pair<std::string, std::string>>{}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/manifest+json");
    EXPECT_EQ(r.body, gz ? "GZ-MANIFEST" : "{\"name\":\"Quillmere\"}");
  }
}

TEST(WebuiServe, TwinNamedItselfIsServedAsStored) {
  Folder f = SampleFolder();
  // Asked for by its full name, the twin is an ordinary file. A Content-Encoding here would make
  // the client unpack it and end up with the script instead of the archive.
  http::Response r = Serve(f, Get("/assets/main-ABC123.js.gz", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GZ-JS");
  EXPECT_EQ(r.header.Get("Content-Encoding"), "");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/gzip");
}

TEST(WebuiServe, MethodsOtherThanGetAndHead) {
  Folder f = SampleFolder();
  for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    // The method is Get's third parameter, so an empty header list is passed before it.
    http::Response r = Serve(f, Get("/", {}, m));
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "method not allowed\n");
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    ExpectSecure(r);
  }
  http::Response head = Serve(f, Get("/icon.svg", {}, "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length GET would have, the 6 bytes of "<svg/>", while the body stays empty.
  EXPECT_EQ(head.header.Get("Content-Length"), "6");
  EXPECT_EQ(head.header.Get("Content-Type"), "image/svg+xml");
}

TEST(WebuiServe, IndexByNameGoesToTheRoot) {
  Folder f = SampleFolder();
  http::Response r = Serve(f, Get("/index.html"));
  EXPECT_EQ(r.status, 301);
  // The target is relative: from "/index.html", "./" resolves to "/".
  EXPECT_EQ(r.header.Get("Location"), "./");
  ExpectSecure(r);
  // With gzip taken, the twin answers for the name itself.
  http::Response gz = Serve(f, Get("/index.html", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.body, "GZ-PAGE");
}

TEST(WebuiServe, Ranges) {
  Folder f = SampleFolder();
  struct Case {
    const char* range;
    int status;
    // Null means that the body is not checked.
    const char* body;
    // An empty string here matches a response without the header, since Get on a missing header
    // gives "".
    const char* contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=5-2", 416, nullptr, ""},
      {"chunks=0-1", 416, nullptr, ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the whole: all of it once
  };
  for (const auto& c : cases) {
    http::Response r = Serve(f, Get("/digits.txt", {{"Range", c.range}}));
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(r.header.Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  }

  // Two ranges of 2 bytes make 4, less than the file's 10, so they are sent as parts instead of
  // the whole file.
  http::Response multi = Serve(f, Get("/digits.txt", {{"Range", "bytes=0-1,5-6"}}));
  EXPECT_EQ(multi.status, 206);
  std::string ct(multi.header.Get("Content-Type"));
  // An assertion, because the next line cuts the boundary out at the first "=", which is only
  // right with this prefix.
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  std::string b = ct.substr(ct.find('=') + 1);
  // Every delimiter after the first starts with a line break that does not belong to the part
  // before it, and the last one ends in "--". The file's own type moves into each part, since the
  // outer header now says multipart.
  EXPECT_EQ(multi.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                            "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                            "\r\n--" + b + "--\r\n");
  // The length covers boundaries and part headers too, not just the 4 bytes asked for.
  EXPECT_EQ(multi.header.Get("Content-Length"), std::to_string(multi.body.size()));

  // A range of the twin counts in the twin's bytes.
  http::Response twin = Serve(f, Get("/", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-1"}}));
  EXPECT_EQ(twin.status, 206);
  // "GZ" starts the twin; the plain page would have given "<!".
  EXPECT_EQ(twin.body, "GZ");
  EXPECT_EQ(twin.header.Get("Content-Encoding"), "gzip");
}

TEST(WebuiServe, ConditionalRequests) {
  Folder f = SampleFolder();
  http::Response first = Serve(f, Get("/icon.svg"));
  std::string etag(first.header.Get("ETag"));
  ASSERT_EQ(etag.size(), 24u);  // 22 characters in quotes

  http::Response same = Serve(f, Get("/icon.svg", {{"If-None-Match", etag}}));
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  ExpectSecure(same);
  // If-None-Match takes a list and compares weakly, so the W/ prefix does not prevent a match.
  EXPECT_EQ(Serve(f, Get("/icon.svg", {{"If-None-Match", "\"other\", W/" + etag}})).status, 304);
  EXPECT_EQ(Serve(f, Get("/icon.svg", {{"If-None-Match", "\"other\""}})).status, 200);
  // If-Match works the other way round: with no tag matching, the request is refused with 412.
  EXPECT_EQ(Serve(f, Get("/icon.svg", {{"If-Match", "\"other\""}})).status, 412);

  // The twin has a validator of its own.
  http::Response gz = Serve(f, Get("/", {{"Accept-Encoding", "gzip"}}));
  EXPECT_NE(gz.header.Get("ETag"), Serve(f, Get("/")).header.Get("ETag"));

  // If-Range that still holds keeps the range; a stale one gets the whole file.
  std::string dt(Serve(f, Get("/digits.txt")).header.Get("ETag"));
  // "bytes=0-0" is a valid range of exactly one byte.
  EXPECT_EQ(Serve(f, Get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", dt}})).status, 206);
  EXPECT_EQ(Serve(f, Get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", "\"stale\""}})).status, 200);
  // A date in If-Range does not match here either, so the range is dropped.
  EXPECT_EQ(Serve(f, Get("/digits.txt", {{"Range", "bytes=0-0"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}})).status,
            200);
}

TEST(WebuiServe, BuildWithoutClient) {
  // A folder with nothing but the placeholder stands for a build made without the client. Only "/"
  // then answers, with a page that names the build command; other paths stay 404.
  Folder f = Folder::FromMap({{".keep", ""}});
  http::Response r = Serve(f, Get("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<!doctype html>"), std::string::npos);
  EXPECT_NE(r.body.find("<title>Quillmere</title>"), std::string::npos);
  EXPECT_NE(r.body.find("npm ci"), std::string::npos);
  EXPECT_NE(r.body.find("utf-8"), std::string::npos);
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  ExpectSecure(r);
  EXPECT_EQ(Serve(f, Get("/", {}, "HEAD")).body, "");
  for (const char* p : {"/index.html", "/assets/main.js", "/.keep", "/manifest.webmanifest"})
    EXPECT_EQ(Serve(f, Get(p)).status, 404) << p;
}

// The folder this program carries: either a client with its page, hashed assets and
// twins that really are gzip, or none at all.
TEST(WebuiServe, BuiltInFolder) {
  const Folder& f = ClientFolder();
  // Find returns hidden files. It is Serve that refuses them, which is why the same name gets 404
  // elsewhere.
  ASSERT_NE(f.Find(".keep"), nullptr);
  const File* page = f.Find("index.html");
  // Without a page the remaining checks have nothing to look at, so the test makes sure that "/"
  // still answers and stops.
  if (page == nullptr) {
    EXPECT_EQ(Serve(f, Get("/")).status, 200);
    GTEST_SKIP() << "this build carries no web client";
  }
  std::string html(page->data);
  for (const char* want : {"<html lang=\"en\">", "charset=\"utf-8\"", "viewport-fit=cover",
                           "interactive-widget=resizes-content", "#17181b", "/icon.svg", "/manifest.webmanifest",
                           "/icon-180.png", "<title>Quillmere</title>", "id=\"app\"", "type=\"module\""})
    EXPECT_NE(html.find(want), std::string::npos) << want;
  size_t at = html.find("src=\"/assets/");
  ASSERT_NE(at, std::string::npos);
  // src=" takes 5 characters, so at + 5 is the slash and at + 6 the start of the name. With at =
  // 100 and src="/assets/main-ABC.js", the closing quote is at 124 and the length is 124 - 100 - 6
  // = 18, giving "assets/main-ABC.js". The slash is put back for the request.
  std::string script = html.substr(at + 6, html.find('"', at + 5) - at - 6);
  http::Response js = Serve(f, Get("/" + script));
  EXPECT_EQ(js.status, 200) << script;
  EXPECT_EQ(js.header.Get("Cache-Control"), "public, max-age=31536000, immutable");

  // The service worker at the root (its scopes lie below it), never kept by a cache,
  // and the app's identity in its manifest.
  http::Response sw = Serve(f, Get("/sw.js"));
  EXPECT_EQ(sw.status, 200);
  EXPECT_EQ(sw.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(sw.header.Get("Cache-Control"), "no-store");
  const File* manifest = f.Find("manifest.webmanifest");
  ASSERT_NE(manifest, nullptr);
  EXPECT_NE(std::string(manifest->data).find("\"id\": \"/\""), std::string::npos);

  for (const File& file : f.Files()) {
    if (!file.name.ends_with(".gz")) continue;
    // Dropping the 3 characters of ".gz" gives the original's name. A twin without an original
    // fails on the next line, before the pointer is used.
    const File* orig = f.Find(file.name.substr(0, file.name.size() - 3));
    ASSERT_NE(orig, nullptr) << file.name;
    // The buffer is exactly as long as the original. A twin that unpacks to more cannot reach
    // Z_STREAM_END and fails.
    std::string out(orig->data.size(), '\0');
    uLongf n = out.size();
    z_stream z{};
    // With 16 added, inflate accepts only the gzip wrapper, so a twin in zlib format would fail.
    ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data.data()));
    z.avail_in = file.data.size();
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = n;
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << file.name;
    // A shorter result would leave zero bytes at the end of the buffer; the count catches that
    // directly.
    EXPECT_EQ(z.total_out, orig->data.size()) << file.name;
    inflateEnd(&z);
    EXPECT_EQ(out, orig->data) << file.name;
  }
}

TEST(WebuiWhatsNew, Named) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"v1.0.38", "1.0.38"}, {"ide-v1.0.38", "1.0.38"}, {"1.0.38", "1.0.38"}, {"ide-1.2.3", "1.2.3"},
      {"1.0", ""},           {"v1.0.38-rc1", ""},       {"vv1.0.0", ""},     {"v1..0", ""},
      {"v1.0.0.0", ""},      {"dev", ""},               {"", ""},            {" v1.0.0", ""},
      {"v-1.0.0", ""},       {"ide-ide-v1.0.0", ""},   {"v１.0.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Named(c.in), c.want) << c.in;
}

TEST(WebuiWhatsNew, NotesFromFiles) {
  // The last two files sit on either side of the limit: MaxNote bytes are accepted, one more is
  // not.
  Folder fs = Folder::FromMap({
      {"v1.0.3.md", "# Quillmere v1.0.3\n\nFixes.\n"},
      {"v1.0.5.md", ""},
      {"v1.0.6.md", std::string(MaxNote, 'x')},
      {"v1.0.7.md", std::string(MaxNote + 1, 'x')},
  });
  // Files keeps a pointer to the folder, so fs has to outlive notes.
  Files notes(fs);
  EXPECT_EQ(notes.Of("v1.0.3"), "# Quillmere v1.0.3\n\nFixes.\n");
  EXPECT_EQ(notes.Of("ide-v1.0.3"), "# Quillmere v1.0.3\n\nFixes.\n");
  EXPECT_EQ(notes.Of("v1.0.4"), std::nullopt);
  EXPECT_EQ(notes.Of("v1.0.5"), std::nullopt);
  EXPECT_EQ(notes.Of("v1.0.6")->size(), MaxNote);
  EXPECT_EQ(notes.Of("v1.0.7"), std::nullopt);
  EXPECT_EQ(notes.Of("dev"), std::nullopt);

  // A release without a note still reports its version, with empty notes. Only a string that names
  // no release, such as "dev", leaves both empty.
  EXPECT_EQ(Answer("v1.0.4", notes), (WhatsNew{"1.0.4", ""}));
  EXPECT_EQ(Answer("v1.0.3", notes), (WhatsNew{"1.0.3", "# Quillmere v1.0.3\n\nFixes.\n"}));
  EXPECT_EQ(Answer("dev", notes), (WhatsNew{"", ""}));
  EXPECT_EQ(json::Encode(Answer("v1.0.4", notes)), R"({"version":"1.0.4","notes":""})");
}

TEST(WebuiWhatsNew, BuiltInNotesAreReleaseNotes) {
  for (const File& f : NotesFolder().Files()) {
    // Names starting with a dot, such as a placeholder, are not notes.
    if (f.name.starts_with(".")) continue;
    ASSERT_TRUE(f.name.starts_with("v") && f.name.ends_with(".md")) << f.name;
    // Only ".md" is cut off and the "v" stays: "v1.0.3.md" becomes "v1.0.3", which Named accepts.
    std::string version(f.name.substr(0, f.name.size() - 3));
    EXPECT_NE(Named(version), "") << f.name;
    // Of also refuses empty and oversized files, so a note longer than MaxNote fails here instead
    // of showing up as missing at run time.
    EXPECT_TRUE(Files(NotesFolder()).Of(version).has_value()) << f.name;
  }
}

}  // namespace
}  // namespace qm::webui
