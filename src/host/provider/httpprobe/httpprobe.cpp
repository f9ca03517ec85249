/*
 * Asks a model service over HTTP whether it answers and which models it offers. Reach and Models
 * both go through get, which sets the headers and limits and turns 401 and 403 into ErrRefused;
 * each then judges the other statuses itself. Only Models asks for a body, which firstValue parses
 * before the names are cleaned and sorted.
 */
#include "host/provider/httpprobe/httpprobe.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lib/base/gofmt.hpp"
#include "lib/json/first.hpp"
#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"

namespace qm::provider::httpprobe {

namespace {

// One record serves both list formats: Models takes the id from "data" entries and the name from
// "models" entries.
struct Named {
  std::string ID, Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Named::ID), json::Field("name", &Named::Name)};
  }
};

// The list of an Anthropic-compatible service ("data" ids) and of an Ollama
// server ("models" names).
struct ListAnswer {
  std::vector<Named> Data, Models;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("data", &ListAnswer::Data), json::Field("models", &ListAnswer::Models)};
  }
};

Error unreadable() { return base::New("the server's model list could not be read"); }

// The first JSON value of the text; what follows it is not looked at.
Result<ListAnswer> firstValue(std::string_view text) {
  auto v = json::ParseFirst(text);
  if (!v) return Fail(unreadable());
  ListAnswer a;
  json::ReadState st;
  json::Read(*v, a, st);
  // Valid JSON of the wrong shape gives the same error as text that does not parse.
  if (st.err) return Fail(unreadable());
  return a;
}

}  // namespace

Result<http::ClientResponse> Probe::get(const Ctx& ctx, const std::string& address, const std::string& token,
                                        std::function<bool(int)> readBody) const {
  http::ClientRequest req;
  req.method = "GET";
  req.url = address;
  // Without a token no Authorization header is sent at all, rather than an empty one.
  if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
  req.header.Set("anthropic-version", "2023-06-01");
  req.timeout = o_.timeout;
  req.max_body = MaxListBytes;
  req.https = true;
  req.ca_file = o_.caFile;
  // A refused sign-in never has its body read, whatever the caller wants, and a null readBody
  // means no body for any status.
  req.read_body_of = [readBody = std::move(readBody)](int status) {
    return status != 401 && status != 403 && readBody && readBody(status);
  };
  auto resp = http::Do(ctx, req);
  if (!resp) return resp;
  if (resp->status == 401 || resp->status == 403) return Fail(ErrRefused());
  return resp;
}

Status Probe::Reach(const Ctx& ctx, const std::string& address, const std::string& token) {
  auto resp = get(ctx, address, token, nullptr);
  if (!resp) return Fail(resp.error());
  // Any status below 500 except 401 and 403 counts as reached, so a 404 passes.
  if (resp->status >= 500) return Fail(base::Errorf("the server answered %s", resp->status_line));
  return {};
}

Result<std::vector<std::string>> Probe::Models(const Ctx& ctx, const std::string& address, const std::string& token) {
  auto resp = get(ctx, address, token, [](int status) { return status == 200; });
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(base::Errorf("the server answered %s", resp->status_line));
  auto answer = firstValue(resp->body);
  if (!answer) return Fail(answer.error());
  std::vector<std::string> names;
  for (const auto& d : answer->Data) names.push_back(d.ID);
  for (const auto& m : answer->Models) names.push_back(m.Name);
  std::erase_if(names, [](const std::string& n) { return n.empty() || !ValidModel(n); });
  // unique removes only neighbouring duplicates, so sorting must come first: b, a, b becomes a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Cut last, so that duplicates and invalid names do not use up places.
  if (names.size() > MaxModels) names.resize(MaxModels);
  return names;
}

}  // namespace qm::provider::httpprobe
