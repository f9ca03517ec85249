/*
 * Speaks HTTP to an Ollama server through one replaceable client function. Plain calls go through
 * Send, which turns a status outside 2xx into an APIError and leaves the body for decode to read.
 * Pull takes its own path: the body arrives in pieces, is cut into lines, and each line is parsed
 * and reported while the transfer runs. A reason found inside those callbacks is kept in a local
 * and wins over the client's error afterwards.
 */
#include "host/ollama/api.hpp"

#include <chrono>

#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/json/first.hpp"

namespace qm::ollama {

namespace {

struct ErrorAnswer {
  std::string Error;
  static constexpr auto JsonFields() { return std::tuple{json::Field("error", &ErrorAnswer::Error)}; }
};

struct ProgressLine {
  std::string Status;
  int64_t Total = 0, Completed = 0;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("status", &ProgressLine::Status), json::Field("total", &ProgressLine::Total),
                      json::Field("completed", &ProgressLine::Completed), json::Field("error", &ProgressLine::Error)};
  }
};

bool ok(int status) { return status >= 200 && status <= 299; }

Error refused(const std::string& path, const http::ClientResponse& r, std::string_view body) {
  ErrorAnswer a;
  if (auto v = json::ParseFirst(body)) {
    json::ReadState st;
    json::Read(*v, a, st);
    // A failed read may have filled the text already; clearing it makes the message fall back to
    // the status line, as for a body that is not JSON.
    if (st.err) a.Error.clear();
  }
  auto n = std::make_shared<APIError>();
  n->path = path;
  n->status = r.status;
  n->msg = a.Error.empty() ? r.status_line : a.Error;
  return Error(n);
}

// A failure while the body was read: the cause itself, not the request's address.
Error readFailure(const Error& e) {
  if (auto* u = base::As<base::URLError>(e)) return u->err;
  return e;
}

}  // namespace

API::API(std::string base, Client client) : base_(std::move(base)), client_(std::move(client)) {
  // Calling an empty std::function throws, so a default is put in its place once, here.
  if (!client_) client_ = http::Do;
}

http::ClientRequest API::request(const std::string& method, const std::string& path, const json::Value* body) const {
  http::ClientRequest req;
  req.method = method;
  req.url = base_ + path;
  req.max_body = MaxAnswerBytes;
  if (body) {
    req.body = body->dump();
    req.header.Set("Content-Type", "application/json");
  }
  return req;
}

Result<http::ClientResponse> API::Send(const Ctx& ctx, const std::string& method, const std::string& path,
                                       const json::Value* body) const {
  auto resp = client_(ctx, request(method, path, body));
  if (!resp) return Fail(resp.error());
  if (!ok(resp->status)) return Fail(refused(path, *resp, resp->body));
  return resp;
}

Error API::decode(std::string_view body, const std::function<void(const json::Value&, json::ReadState&)>& read) const {
  auto v = json::ParseFirst(body);
  if (!v) return v.error();
  json::ReadState st;
  read(*v, st);
  return st.err;
}

Result<bool> API::Has(const Ctx& ctx, const std::string& model) const {
  ModelList list;
  if (auto st = Call(ctx, "GET", "/api/tags", nullptr, &list); !st) return Fail(st.error());
  // Either field may carry the match, and both sides get their tag first, so "qwen3" finds
  // "qwen3:latest".
  for (const auto& m : list.Models)
    if (SameModel(m.Name, model) || SameModel(m.Model, model)) return true;
  return false;
}

qm::Status API::Pull(const Ctx& ctx, const std::string& model, const Progress& progress) const {
  json::Value body = {{"model", model}, {"stream", true}};
  auto req = request("POST", "/api/pull", &body);
  std::string partial, errBody;
  Error stop;           // why the reading stopped before the end
  bool success = false;  // the last line said "success"
  bool began = false;

  // Handles one line without its newline. It returns false only after setting stop, which the
  // callers rely on to have an error to report.
  auto line = [&](std::string_view l) -> bool {
    if (l.ends_with('\r')) l.remove_suffix(1);
    auto v = json::ParseFirst(l);
    ProgressLine p;
    if (v) {
      json::ReadState st;
      json::Read(*v, p, st);
      if (st.err) v = Fail(st.err);
    }
    if (!v) {
      stop = base::Errorf("Ollama sent a progress line that is not JSON: %w", v.error());
      return false;
    }
    if (!p.Error.empty()) {
      stop = base::Errorf("Ollama could not download %s: %s", model, p.Error);
      return false;
    }
    // Overwritten by each line, so a "success" followed by further progress counts as unfinished.
    success = p.Status == "success";
    if (progress) progress(p.Status, p.Total, p.Completed);
    return true;
  };

  req.on_body = [&](int status, std::string_view piece) -> bool {
    began = true;
    if (!ok(status)) {
      // Takes only what still fits under the cap, then ends the transfer once the cap is reached.
      errBody.append(piece.substr(0, MaxAnswerBytes - std::min(MaxAnswerBytes, errBody.size())));
      return errBody.size() < MaxAnswerBytes;
    }
    partial.append(piece);
    // A line is measured whole or unfinished alike: where a piece ends must not matter.
    auto tooLong = [&] {
      stop = base::Errorf("the download of %s stopped: %w", model, base::New("a progress line is longer than 1 MiB"));
      return false;
    };
    size_t at = 0;
    // Walks the complete lines by offset and erases them together afterwards; the rest stays in
    // partial until a later piece brings its newline.
    for (size_t nl; (nl = partial.find('\n', at)) != std::string::npos; at = nl + 1) {
      if (nl - at > MaxAnswerBytes) return tooLong();
      if (!line(std::string_view(partial).substr(at, nl - at))) return false;
    }
    partial.erase(0, at);
    if (partial.size() > MaxAnswerBytes) return tooLong();
    return true;
  };

  auto resp = client_(ctx, req);
  // Before any body the client's error goes back unchanged. Later, stop comes first, because a
  // callback that returned false ended the transfer itself and the client's error would hide the
  // reason.
  if (!resp) {
    if (!began) return Fail(resp.error());
    if (stop) return Fail(stop);
    return Fail(base::Errorf("the download of %s stopped: %w", model, readFailure(resp.error())));
  }
  if (!ok(resp->status)) return Fail(refused("/api/pull", *resp, errBody));
  if (stop) return Fail(stop);
  // The last line may come without a newline, so it is still waiting in partial.
  if (!partial.empty() && !line(partial)) return Fail(stop);
  if (!success) return Fail(base::Errorf("Ollama stopped before the download of %s finished", model));
  return {};
}

qm::Status Probe(const Ctx& ctx, const std::string& base, const Client& client) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  API api(base, client);
  auto st = api.Call(c, "GET", "/api/version", nullptr);
  // Reached on success and failure alike, since Call returns its error as a value.
  cancel();
  return st;
}

std::string WithTag(std::string_view name) {
  std::string n = base::Lower(base::TrimSpace(name));
  size_t colon = n.rfind(':');
  // A colon counts as a tag only with no slash after it: "host:5000/qwen3" holds a port and
  // becomes "host:5000/qwen3:latest", while "qwen3:8b" stays as it is.
  if (colon != std::string::npos && n.find('/', colon) == std::string::npos) return n;
  return n + ":latest";
}

bool SameModel(std::string_view a, std::string_view b) { return WithTag(a) == WithTag(b); }

}  // namespace qm::ollama
