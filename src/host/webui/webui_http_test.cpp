// The handler behind a real HTTP server on loopback, asked by curl: what a browser
// sees on the wire, gzip decoding included.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "host/httpd/server.hpp"
#include "host/webui/handler.hpp"

namespace qm::webui {
namespace {

// Compresses the whole input in one deflate call, which can only end in Z_STREAM_END if the buffer
// holds the complete result. The tests use it both to fill the folder's twins and to work out the
// Content-Length a HEAD answer must carry.
std::string Gzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer. Without it the output
  // would be in zlib format, which is not what "Content-Encoding: gzip" announces.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound depends on the settings given to deflateInit2, so it can only be asked after it.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = in.size();
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = out.size();
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Cutting it to total_out drops the unused zero bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The host's own HTTP server on loopback with the handler mounted at "/", behind
// the loopback guard, as the host mounts it.
class TestServer {
 public:
  explicit TestServer(http::Handler h) {
    mux_.Handle("/", std::move(h));
    srv_ = std::make_unique<httpd::Server>(httpd::Options{}, httpd::RequireLoopback(mux_.AsHandler()));
    // Port 0 lets the system pick a free port, so test runs do not collide on a fixed one.
    auto l = httpd::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    // The port is read here because the next line moves the listener into the thread.
    port_ = l->Port();
    // The lambda owns the listener and moves it on into Serve, which is why it has to be mutable.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  ~TestServer() {
    // Close comes first because it is what ends Serve. Joining before it would block, and
    // destroying a thread still joinable would terminate the program.
    srv_->Close();
    thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httpd::Mux mux_;
  std::unique_ptr<httpd::Server> srv_;
  int port_ = 0;
  std::thread thread_;
};

struct Answer {
  long status = 0;
  // A repeated header keeps its last value. Reading with [] adds an empty entry for a missing
  // name, so absent and empty look the same that way; use find where the difference matters.
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any other count
// than the one received would make curl abort the transfer.
size_t OnBody(char* p, size_t n, size_t m, void* u) {
  static_cast<Answer*>(u)->body.append(p, n * m);
  return n * m;
}
// libcurl calls this for each header line, line end included. "Content-Type: text/html\r\n" is
// stored as "content-type" with "text/html".
size_t OnHeader(char* p, size_t n, size_t m, void* u) {
  std::string line(p, n * m);
  size_t colon = line.find(':');
  // The status line "HTTP/1.1 200 OK" and the blank line that ends the headers have no colon and
  // are skipped.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Answer*>(u)->headers[name] = value;
  }
  return n * m;
}

// method, URL, extra request headers; decode: let curl offer and undo the encodings it knows;
// asIs: send the path without removing its dot segments.
Answer Curl(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
            bool decode = false, bool asIs = false) {
  // Both callbacks write into this object through its address, so it has to stay in place until
  // the transfer is done.
  Answer a;
  CURL* e = curl_easy_init();
  curl_slist* hs = nullptr;
  // curl_slist_append copies the string and returns the list's head. With no extra headers the
  // list stays null.
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &a);
  // "*" turns proxies off for every host, so a proxy set in the environment cannot take the
  // loopback requests.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT, 20L);
  if (decode) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (asIs) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // NOBODY makes curl send HEAD and expect no body. Setting HEAD as a custom verb would leave it
  // waiting for the bytes Content-Length announces.
  if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  else if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  CURLcode rc = curl_easy_perform(e);
  // This checks the transfer only. A 404 or 405 is still CURLE_OK, and the caller judges the
  // status.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << url;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.status);
  // curl does not copy the header list, so it may only be freed after the transfer.
  curl_slist_free_all(hs);
  curl_easy_cleanup(e);
  return a;
}

// The long run of spaces compresses to far fewer bytes, so a Content-Length tells the twin from
// the plain page.
const std::string Page = "<!doctype html>\n<html lang=\"en\"><title>Quillmere</title>" + std::string(400, ' ') + "</html>\n";
const std::string Icon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
const std::string Script = "export const x = 1;\n" + std::string(300, '/') + "\n";

// A path with a ".." segment is not cleaned into another file by the router: the
// client's files answer it as not found, with their security headers.
TEST(WebuiHTTP, DotDotPathsAreNotFoundWithTheClientHeaders) {
  Folder f = Folder::FromMap({{"index.html", Page}, {"assets/main-Q1W2E3.js", Script}});
  TestServer srv(Handler(f));
  for (const char* p : {"/assets/../index.html", "/../index.html", "/x/..", "/ws/../assets/main-Q1W2E3.js"}) {
    // The last argument keeps curl from resolving the dots itself. Otherwise
    // "/assets/../index.html" would leave as "/index.html" and the server would never see the
    // "..".
    Answer a = Curl("GET", srv.URL(p), {}, false, true);
    EXPECT_EQ(a.status, 404) << p;
    EXPECT_EQ(a.headers["cache-control"], "no-store") << p;
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff") << p;
    EXPECT_FALSE(a.headers["content-security-policy"].empty()) << p;
    EXPECT_EQ(a.body.find("Quillmere"), std::string::npos) << p;
  }
  // Other unclean paths are still redirected to their clean form.
  EXPECT_EQ(Curl("GET", srv.URL("/./index.html"), {}, false, true).status, 301);
}

TEST(WebuiHTTP, HeaderAndEncodingTable) {
  // Only the page and the script have twins. The manifest and the icon have none, so the manifest
  // row expects no Content-Encoding even though it offers gzip.
  Folder f = Folder::FromMap({
      {".keep", ""},
      {"index.html", Page},
      {"index.html.gz", Gzip(Page)},
      {"assets/main-Q1W2E3.js", Script},
      {"assets/main-Q1W2E3.js.gz", Gzip(Script)},
      {"manifest.webmanifest", "{\"name\":\"Quillmere\"}"},
      {"icon.svg", Icon},
  });
  TestServer srv(Handler(f));

  // Each row is one request and the headers that matter for it. In "gzip;q=0, *" the refusal of
  // gzip wins over the later "*", while "GZIP ; q=0.001" shows that case, spaces and a tiny weight
  // do not stop gzip. "bytes=0-3" includes both ends, hence a length of 4.
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
    std::map<std::string, std::string> want;  // "" means: absent
  } cases[] = {
      {"GET", "/", {"Accept-Encoding: gzip, deflate"}, 200,
       {{"content-encoding", "gzip"}, {"vary", "Accept-Encoding"}, {"content-type", "text/html; charset=utf-8"},
        {"cache-control", "no-store"}}},
      {"GET", "/", {}, 200,
       {{"content-encoding", ""}, {"vary", "Accept-Encoding"}, {"content-type", "text/html; charset=utf-8"}}},
      {"GET", "/", {"Accept-Encoding: gzip;q=0, *"}, 200, {{"content-encoding", ""}}},
      {"GET", "/", {"Accept-Encoding: GZIP ; q=0.001"}, 200, {{"content-encoding", "gzip"}}},
      {"GET", "/", {"Accept-Encoding: identity"}, 200, {{"content-encoding", ""}}},
      {"HEAD", "/", {"Accept-Encoding: gzip"}, 200,
       {{"content-encoding", "gzip"}, {"content-length", std::to_string(Gzip(Page).size())}}},
      {"GET", "/assets/main-Q1W2E3.js", {"Accept-Encoding: gzip"}, 200,
       {{"cache-control", "public, max-age=31536000, immutable"}, {"content-encoding", "gzip"},
        {"content-type", "text/javascript; charset=utf-8"}}},
      {"GET", "/assets", {}, 404, {{"cache-control", "no-store"}}},
      {"GET", "/assets/", {}, 404, {{"cache-control", "no-store"}}},
      {"GET", "/.keep", {}, 404, {{"cache-control", "no-store"}}},
      {"GET", "/icon.svg", {}, 200, {{"cache-control", "no-store"}, {"content-type", "image/svg+xml"}}},
      {"GET", "/manifest.webmanifest", {"Accept-Encoding: gzip"}, 200,
       {{"content-type", "application/manifest+json"}, {"content-encoding", ""}}},
      {"GET", "/assets/main-Q1W2E3.js.gz", {"Accept-Encoding: gzip"}, 200,
       {{"content-encoding", ""}, {"content-type", "application/gzip"}}},
      {"POST", "/", {}, 405, {{"cache-control", "no-store"}}},
      {"GET", "/icon.svg", {"Range: bytes=0-3"}, 206, {{"content-range", "bytes 0-3/" + std::to_string(Icon.size())}, {"content-length", "4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer a = Curl(c.method, srv.URL(c.path), c.headers);
    EXPECT_EQ(a.status, c.status);
    // The three security headers are due on every row, errors and partial content included.
    EXPECT_EQ(a.headers["content-security-policy"], CSP);
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(a.headers["referrer-policy"], "no-referrer");
    for (const auto& [k, v] : c.want) {
      // find leaves the map unchanged and keeps a missing header apart from an empty one, which []
      // would not.
      auto it = a.headers.find(k);
      if (v.empty()) {
        EXPECT_TRUE(it == a.headers.end()) << k << ": " << (it == a.headers.end() ? "" : it->second);
      } else {
        EXPECT_EQ(it == a.headers.end() ? "(absent)" : it->second, v) << k;
      }
    }
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(a.body, "");
    }
  }

  // curl offering every coding it knows gets the twin and unpacks it to the page.
  Answer dec = Curl("GET", srv.URL("/"), {}, true);
  // curl unpacks the body but reports the headers as they arrived, so the encoding is still
  // visible here.
  EXPECT_EQ(dec.headers["content-encoding"], "gzip");
  EXPECT_EQ(dec.body, Page);
  EXPECT_EQ(Curl("POST", srv.URL("/")).body, "method not allowed\n");
}

TEST(WebuiHTTP, BuiltInClientOrItsAbsence) {
  // Handler without a folder serves what the program carries. The checks hold whether that is a
  // real client or the page shown in its place.
  TestServer srv(Handler());
  // Decoding is on so that the title can be searched for as text even when a gzip twin is sent.
  Answer a = Curl("GET", srv.URL("/"), {}, true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("<title>Quillmere</title>"), std::string::npos);
  EXPECT_EQ(a.headers["cache-control"], "no-store");
  EXPECT_EQ(Curl("GET", srv.URL("/.keep")).status, 404);
}

}  // namespace
}  // namespace qm::webui
