// The one client of an Ollama server's local HTTP interface: JSON requests, every
// answer read to at most 1 MiB, a refusal as an APIError, the streamed progress
// of a download, the liveness probe, and the rule by which two model names are
// the same model. Knows nothing of providers.
//
// Threads: no state between calls; any number of callers at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/http/client.hpp"
#include "lib/json/record.hpp"

namespace qm::ollama {

inline constexpr size_t MaxAnswerBytes = 1u << 20;

// Sends one request; http::Do unless a test gives another.
using Client = std::function<Result<http::ClientResponse>(const Ctx&, const http::ClientRequest&)>;

// An answer outside 2xx: "Ollama refused /api/pull: <Ollama's text or the status line>".
struct APIError : base::ErrorNode {
  std::string path;
  int status = 0;
  std::string msg;
  std::string Text() const override { return "Ollama refused " + path + ": " + msg; }
};

struct ModelEntry {
  std::string Name, Model;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &ModelEntry::Name), json::Field("model", &ModelEntry::Model)};
  }
};
struct ModelList {
  std::vector<ModelEntry> Models;
  static constexpr auto JsonFields() { return std::tuple{json::Field("models", &ModelList::Models)}; }
};
struct Loaded {
  std::string Name, Model;
  uint64_t Size = 0, SizeVRAM = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Loaded::Name), json::Field("model", &Loaded::Model),
                      json::Field("size", &Loaded::Size), json::Field("size_vram", &Loaded::SizeVRAM)};
  }
};
struct LoadedList {
  std::vector<Loaded> Models;
  static constexpr auto JsonFields() { return std::tuple{json::Field("models", &LoadedList::Models)}; }
};

// One line of a download's progress: its status and byte counts.
using Progress = std::function<void(const std::string& status, int64_t total, int64_t completed)>;

class API {
 public:
  API(std::string base, Client client);

  const std::string& Base() const { return base_; }

  // The request's answer (2xx), its body capped at 1 MiB; an APIError for any
  // other status; the client's error, unchanged, when it could not be sent.
  Result<http::ClientResponse> Send(const Ctx& ctx, const std::string& method, const std::string& path,
                                    const json::Value* body) const;
  // Send, the answer thrown away.
  qm::Status Call(const Ctx& ctx, const std::string& method, const std::string& path, const json::Value* body) const {
    auto resp = Send(ctx, method, path, body);
    if (!resp) return Fail(resp.error());
    return {};
  }
  // Send, then the answer's JSON into out.
  template <class T>
  qm::Status Call(const Ctx& ctx, const std::string& method, const std::string& path, const json::Value* body,
                  T* out) const {
    auto resp = Send(ctx, method, path, body);
    if (!resp) return Fail(resp.error());
    if (auto e = decode(resp->body, [&](const json::Value& v, json::ReadState& st) { json::Read(v, *out, st); }))
      return Fail(base::Errorf("Ollama's reply to %s is not what was expected: %w", path, e));
    return {};
  }
  // Whether the server has the model, by the model-name rule.
  Result<bool> Has(const Ctx& ctx, const std::string& model) const;
  // Downloads a model, its progress lines handed on one at a time.
  qm::Status Pull(const Ctx& ctx, const std::string& model, const Progress& progress) const;

 private:
  Error decode(std::string_view body, const std::function<void(const json::Value&, json::ReadState&)>& read) const;
  http::ClientRequest request(const std::string& method, const std::string& path, const json::Value* body) const;
  std::string base_;
  Client client_;
};

// Whether an Ollama server answers at the address (GET /api/version, 1 s).
qm::Status Probe(const Ctx& ctx, const std::string& base, const Client& client);

// The name with its tag: trimmed, lower-cased, ":latest" unless it ends in a tag.
std::string WithTag(std::string_view name);
bool SameModel(std::string_view a, std::string_view b);

}  // namespace qm::ollama
