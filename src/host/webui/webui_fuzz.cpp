// Outside input of the client server: the path and the headers that steer it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/webui/handler.hpp"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const webui::Folder folder = webui::Folder::FromMap({
      {".keep", ""},
      {"index.html", "<!doctype html>"},
      {"index.html.gz", "gz"},
      {"assets/a-1.js", "0123456789abcdef"},
      {"manifest.webmanifest", "{}"},
  });
  // Fields separated by newlines: method, path, Range, Accept-Encoding, If-None-Match, If-Range.
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string f[6];
  size_t at = 0;
  for (int i = 0; i < 6 && at <= in.size(); i++) {
    size_t nl = in.find('\n', at);
    f[i] = in.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? in.size() + 1 : nl + 1;
  }
  http::Request req;
  req.method = f[0].empty() ? "GET" : f[0];
  req.path = f[1];
  req.target = f[1];
  if (!f[2].empty()) req.header.Add("Range", f[2]);
  if (!f[3].empty()) req.header.Add("Accept-Encoding", f[3]);
  if (!f[4].empty()) req.header.Add("If-None-Match", f[4]);
  if (!f[5].empty()) req.header.Add("If-Range", f[5]);
  http::Response r = webui::Serve(folder, req);
  if (r.status == 206 && r.header.Get("Content-Type").find("multipart") == std::string_view::npos &&
      r.body.size() > 16)
    __builtin_trap();  // a single range never holds more than the file
  webui::acceptsGzip(in);
  return 0;
}
