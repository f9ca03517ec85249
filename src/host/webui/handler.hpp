// Serving the built-in web client at "/": security headers on every answer, the
// one-year cache for hashed assets, prepared gzip twins, ranges, HEAD, and a short
// page of its own when the client was not built in.
#pragma once

#include <string_view>

#include "host/webui/folder.hpp"
#include "lib/http/message.hpp"

namespace qm::webui {

inline constexpr std::string_view CSP =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data: blob:; manifest-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Whether an "Accept-Encoding" value takes gzip.
bool acceptsGzip(std::string_view acceptEncoding);

// The content type a file name's extension gives, "" when unknown.
std::string_view ContentTypeOf(std::string_view name);

// Answers one request from the folder.
http::Response Serve(const Folder& folder, const http::Request& req);

// The handler of the built-in client folder (or of another folder, which must
// outlive it).
http::Handler Handler();
http::Handler Handler(const Folder& folder);

}  // namespace qm::webui
