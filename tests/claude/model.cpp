#include "model.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace qm::harness {

namespace {

constexpr size_t MaxHead = 64 << 10;
constexpr size_t MaxBody = 64 << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(size_t(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 529: return "Overloaded";
    default: return "Status";
  }
}

std::atomic<int> messageCount{0};

Json messageStart() {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_standin_" + std::to_string(++messageCount)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-stand-in"},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}};
}

Json messageDelta(const char* stop, int outputTokens) {
  return {{"type", "message_delta"},
          {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", outputTokens}}}};
}

}  // namespace

Reply Reply::Text(const std::string& text) {
  Reply r;
  r.events.push_back({"message_start", messageStart()});
  r.events.push_back({"content_block_start",
                      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}});
  // In pieces, as the service streams them.
  for (size_t i = 0; i < text.size();) {
    size_t n = std::min<size_t>(16, text.size() - i);
    r.events.push_back({"content_block_delta",
                        {{"type", "content_block_delta"},
                         {"index", 0},
                         {"delta", {{"type", "text_delta"}, {"text", text.substr(i, n)}}}}});
    i += n;
  }
  r.events.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}});
  r.events.push_back({"message_delta", messageDelta("end_turn", int(text.size() / 4 + 1))});
  r.events.push_back({"message_stop", {{"type", "message_stop"}}});
  return r;
}

Reply Reply::ToolUse(const std::string& tool, const Json& input, const std::string& id) {
  Reply r;
  r.events.push_back({"message_start", messageStart()});
  r.events.push_back({"content_block_start",
                      {{"type", "content_block_start"},
                       {"index", 0},
                       {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", Json::object()}}}}});
  r.events.push_back({"content_block_delta",
                      {{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}});
  r.events.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}});
  r.events.push_back({"message_delta", messageDelta("tool_use", 20)});
  r.events.push_back({"message_stop", {{"type", "message_stop"}}});
  return r;
}

Reply Reply::Error(int status, const std::string& type, const std::string& message) {
  Reply r;
  r.status = status;
  r.body = {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
  return r;
}

Reply& Reply::Slow(std::chrono::milliseconds between) {
  for (size_t i = 1; i < events.size(); ++i) events[i].pause = between;
  return *this;
}

std::string Received::Header(std::string_view name) const {
  std::string n = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return {};
}

Json Received::JSON() const { return Json::parse(body, nullptr, false); }

std::string TextOf(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& b : content)
      if (b.is_object() && b.value("type", "") == "text") out += b.value("text", "");
  return out;
}

bool Received::Conversation() const {
  Json j = JSON();
  return j.is_object() && j.contains("tools") && j["tools"].is_array() && !j["tools"].empty();
}

std::string Received::LastUserText() const {
  Json j = JSON();
  if (!j.is_object() || !j["messages"].is_array()) return {};
  for (auto it = j["messages"].rbegin(); it != j["messages"].rend(); ++it) {
    if ((*it)["role"] != "user") continue;
    return TextOf((*it)["content"]);
  }
  return {};
}

std::vector<Json> Received::ToolResults() const {
  Json j = JSON();
  std::vector<Json> out;
  if (!j.is_object() || !j["messages"].is_array() || j["messages"].empty()) return out;
  const Json& last = j["messages"].back();
  if (last["role"] == "user" && last["content"].is_array())
    for (const auto& b : last["content"])
      if (b.is_object() && b.value("type", "") == "tool_result") out.push_back(b);
  return out;
}

Model::Model() {
  fallback_ = Reply::Text("Done.");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listen");
  port_ = ntohs(a.sin_port);
  accept_ = std::thread([this] { acceptLoop(); });
}

Model::~Model() {
  {
    std::lock_guard l(mu_);
    closing_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  ::shutdown(listener_, SHUT_RDWR);
  accept_.join();
  ::close(listener_);
  std::vector<std::thread> conns;
  {
    std::lock_guard l(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string Model::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Model::Script(std::vector<Reply> replies) {
  std::lock_guard l(mu_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

void Model::Fallback(Reply r) {
  std::lock_guard l(mu_);
  fallback_ = std::move(r);
}

void Model::OnRequest(std::function<std::optional<Reply>(const Received&)> fn) {
  std::lock_guard l(mu_);
  hook_ = std::move(fn);
}

void Model::ListModels(std::vector<std::string> ids) {
  std::lock_guard l(mu_);
  models_ = std::move(ids);
}

std::vector<Received> Model::ModelLists() const {
  std::lock_guard l(mu_);
  return lists_;
}

std::vector<Received> Model::Requests() const {
  std::lock_guard l(mu_);
  return seen_;
}

bool Model::WaitConversation(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] {
    return size_t(std::count_if(seen_.begin(), seen_.end(), [](const Received& r) { return r.Conversation(); })) >= n;
  });
}

size_t Model::Left() const {
  std::lock_guard l(mu_);
  return script_.size();
}

void Model::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard l(mu_);
    if (fd < 0 || closing_) {
      if (fd >= 0) ::close(fd);
      if (closing_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    open_.push_back(fd);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

Reply Model::choose(const Received& r) {
  std::function<std::optional<Reply>(const Received&)> hook;
  {
    std::lock_guard l(mu_);
    hook = hook_;
  }
  if (hook)
    if (auto got = hook(r)) return *got;
  std::lock_guard l(mu_);
  if (r.Conversation() && !script_.empty()) {
    Reply next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  return fallback_;
}

void Model::serve(int fd) {
  auto done = [&] {
    std::lock_guard l(mu_);
    std::erase(open_, fd);
    ::close(fd);
  };
  std::string in;
  char buf[16384];
  size_t headEnd = std::string::npos;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > MaxHead) return done();
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return done();
    in.append(buf, size_t(n));
  }
  Received r;
  std::string head = in.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return done();
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  for (size_t p = lineEnd + 2; lineEnd != std::string::npos && p < head.size();) {
    size_t e = head.find("\r\n", p);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(p, e - p);
    if (auto c = line.find(':'); c != std::string::npos) {
      std::string k = line.substr(0, c), v = line.substr(c + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      if (lower(k) == "content-length") contentLength = std::min<size_t>(std::strtoull(v.c_str(), nullptr, 10), MaxBody);
      r.headers.emplace_back(std::move(k), std::move(v));
    }
    p = e + 2;
  }
  r.body = in.substr(headEnd + 4);
  while (r.body.size() < contentLength) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return done();
    r.body.append(buf, size_t(n));
  }

  std::string path = r.target.substr(0, r.target.find('?'));
  auto plain = [&](int status, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                      "\r\nconnection: close\r\n\r\n" + body;
    sendAll(fd, out);
  };
  if (r.method == "HEAD" || (r.method == "GET" && path == "/")) {
    sendAll(fd, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    return done();
  }
  if (r.method == "POST" && path == "/v1/messages/count_tokens") {
    plain(200, R"({"input_tokens":12})");
    return done();
  }
  if (r.method == "GET" && path == "/v1/models") {
    Json list = {{"data", Json::array()}, {"has_more", false}};
    {
      std::lock_guard l(mu_);
      lists_.push_back(r);
      for (const auto& id : models_) list["data"].push_back({{"type", "model"}, {"id", id}});
    }
    plain(200, list.dump());
    return done();
  }
  if (r.method != "POST" || path != "/v1/messages") {
    plain(404, Reply::Error(404, "not_found_error", "no such route here").body.dump());
    return done();
  }
  {
    std::lock_guard l(mu_);
    seen_.push_back(r);
    cv_.notify_all();
  }
  Reply reply = choose(r);
  auto pause = [&](std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock l(mu_);
    return !cv_.wait_for(l, d, [&] { return closing_; });
  };
  if (!pause(reply.headerPause)) return done();
  if (reply.status != 200) {
    std::string body = reply.body.dump();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    if (reply.retryAfter.count() > 0) out += "retry-after: " + std::to_string(reply.retryAfter.count()) + "\r\n";
    out += "connection: close\r\n\r\n" + body;
    sendAll(fd, out);
    return done();
  }
  if (!sendAll(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                   "connection: close\r\n\r\n"))
    return done();
  for (const auto& ev : reply.events) {
    if (!pause(ev.pause)) break;
    if (!sendAll(fd, "event: " + ev.name + "\ndata: " + ev.data.dump() + "\n\n")) break;
  }
  done();
}

}  // namespace qm::harness
