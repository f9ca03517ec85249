// "/spawn": where the "mcp" bridge of a session forwards the helper tools. The
// caller is told by the hook token, its session and its launch; only a session
// whose role may start helpers is let through. A held wait keeps its request
// open on the host's blocking pool; the request's context ends when the bridge
// goes away and when the host stops.
#include "host/api/errors.hpp"
#include "host/team/team.hpp"
#include "lib/hostcall/hostcall.hpp"

namespace qm::team {

namespace {

constexpr size_t MaxCall = size_t(1) << 20;

struct waitArgs {
  std::vector<std::string> ids{};
  int64_t timeout = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("ids", &waitArgs::ids), json::Field("timeout", &waitArgs::timeout)};
  }
};

struct resultArgs {
  std::string id{};
  static constexpr auto JsonFields() { return std::tuple{json::Field("id", &resultArgs::id)}; }
};

Error badArguments() { return base::New("bad arguments"); }

// What the model reads of a failure.
std::string sentence(const Error& e) {
  if (const auto* c = api::AsCoded(e)) return c->message;
  return api::Plain(e);
}

}  // namespace

Result<std::string> Team::tool(const Ctx& ctx, const std::string& caller, const StartFunc& start,
                               const std::string& name, std::string_view arguments) {
  if (arguments.empty()) arguments = "{}";
  if (name == "spawn") {
    SpawnArgs a;
    if (json::DecodeInto(arguments, a)) return Fail(badArguments());
    auto id = start(a);
    if (!id) return Fail(id.error());
    return "Started helper " + *id;
  }
  if (name == "wait") {
    waitArgs a;
    if (json::DecodeInto(arguments, a)) return Fail(badArguments());
    std::chrono::nanoseconds limit{0};  // none: the longest wait
    if (a.timeout > 0) limit = std::min<std::chrono::nanoseconds>(std::chrono::seconds(a.timeout), MaxWait);
    return Wait(ctx, caller, a.ids, limit);
  }
  if (name == "result") {
    resultArgs a;
    if (json::DecodeInto(arguments, a)) return Fail(badArguments());
    return ResultOf(caller, a.id);
  }
  return Fail(base::New("no such tool"));
}

http::Handler Team::Handler(std::string hookToken) {
  return [this, token = std::move(hookToken)](http::Request& req) -> http::Response {
    auto forbidden = [] { return http::ErrorResponse(403, "forbidden"); };
    if (req.method != "POST" || !hostcall::HasBearer(req, token)) return forbidden();
    Sessions* sessions = sessions_.load();
    if (!sessions) return forbidden();
    auto caller = sessions->Caller(req.Query("session"), std::string(req.header.Get("Quillmere-Launch")));
    if (!caller || !MaySpawn(caller->RoleID)) return forbidden();
    auto body = req.ReadBody(MaxCall);
    hostcall::ToolCall call;
    if (!body || json::DecodeInto(*body, call)) return http::ErrorResponse(400, "bad request");

    const Ctx& ctx = req.ctx;
    const proto::Session& who = *caller;
    auto out = tool(ctx, who.ID, [&](const SpawnArgs& a) { return Spawn(ctx, who, a); }, call.tool,
                    call.arguments.text);
    hostcall::ToolReply reply;
    if (out) {
      reply.text = std::move(*out);
    } else {
      reply.text = sentence(out.error());
      reply.isError = true;
    }
    http::Response r;
    r.status = 200;
    r.header.Set("Content-Type", "application/json");
    r.body = json::Encode(reply);
    return r;
  };
}

}  // namespace qm::team
