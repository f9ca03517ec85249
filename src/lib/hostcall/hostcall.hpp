// Calls from the short-lived commands that Claude Code runs inside a session
// ("hook", "statusline", "mcp") to the host's loopback endpoints, and the host's
// side of the same contract (HasBearer). The host hands a session its endpoint
// and id on the command line and the hook token and launch id in its environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/http/client.hpp"
#include "lib/http/message.hpp"
#include "lib/json/record.hpp"

namespace qm::hostcall {

// Where one command posts.
struct HostTarget {
  std::string url;     // the endpoint, "?session=" and the session id
  std::string token;   // QUILLMERE_HOOK_TOKEN when the target was made (may be empty)
  std::string launch;  // QUILLMERE_LAUNCH when the target was made (may be empty)

  bool HasToken() const { return !token.empty(); }

  // One POST to url + query (empty, or more parameters beginning with "&") with
  // "Authorization: Bearer <token>" and "Quillmere-Launch: <launch>", on a fresh
  // connection; bounded by the context and, when given, the limit (which needs no
  // deadline thread). Any HTTP status is an answer; at most max_body bytes of its
  // body are kept (the answer says when it was cut).
  Result<http::ClientResponse> Post(const Ctx& ctx, std::string_view query, std::string_view body,
                                    size_t max_body = 16u << 20, std::chrono::nanoseconds limit = {}) const;
};

// 1 to 64 bytes of ASCII letters, digits, "-" and "_", not beginning with "-".
bool ValidSessionID(std::string_view id);

// An endpoint a target accepts: "http://127.0.0.1:<port><path>" or
// "http://[::1]:<port><path>", the port in plain decimal from 1 to 65535, no user,
// query (not even a bare "?") or fragment.
bool LoopbackEndpoint(std::string_view address);

// The target for a session id and an endpoint; none when either is not acceptable.
std::optional<HostTarget> ToHost(std::string_view endpoint, std::string_view session);

// One helper tool call as "mcp" posts it to "/spawn".
struct ToolCall {
  std::string tool;         // "spawn", "wait" or "result"
  json::RawJSON arguments;  // the tool call's arguments as the model wrote them; "{}" when none

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("tool", &ToolCall::tool), json::Field("arguments", &ToolCall::arguments)};
  }
};

// The answer of "/spawn" to a ToolCall.
struct ToolReply {
  std::string text;
  bool isError = false;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("text", &ToolReply::text),
                      json::Field("isError", &ToolReply::isError, json::OmitEmpty)};
  }
};

// Whether the request's "Authorization" is exactly "Bearer " and the expected,
// non-empty token; compared in constant time.
bool HasBearer(const http::Request& req, std::string_view token);

}  // namespace qm::hostcall
