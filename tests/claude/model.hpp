// A stand-in for Anthropic's model service on the loopback, for tests that run
// the real Claude Code: it answers "POST /v1/messages" with scripted replies
// streamed as server-sent events (text, tool use, slow streams) or with API
// errors, and keeps every request it received so a test can look at what
// Claude Code sent. Point Claude Code at it with ANTHROPIC_BASE_URL = BaseURL()
// and any ANTHROPIC_API_KEY.
//
// Replies are taken in order from the script by the requests of the
// conversation itself (those that offer tools); other requests (Claude Code's
// own side questions, such as a title) and any request once the script is used
// up get the fallback reply. A handler given with OnRequest comes first.
// Claude Code asks again after most errors (with other options, then another
// model), so an error meant to stand belongs in the fallback.
//
// Threads: one thread accepts, one thread serves each connection (one request
// per connection); every method may be called from any thread. The destructor
// closes the listener and every open connection and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::harness {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// One answer to a request.
struct Reply {
  // One server-sent event: its name and JSON data, sent after a pause.
  struct Event {
    std::string name;
    Json data;
    std::chrono::milliseconds pause{0};
  };

  int status = 200;
  std::vector<Event> events;             // the stream of a 200 answer
  Json body;                             // the JSON body of any other status
  std::chrono::milliseconds headerPause{0};  // before the status line
  std::chrono::seconds retryAfter{0};    // a "retry-after" header when set

  // An assistant message of one text block, streamed in pieces of a few words.
  static Reply Text(const std::string& text);
  // An assistant message that asks for one tool, then stops for its result.
  static Reply ToolUse(const std::string& tool, const Json& input, const std::string& id = "toolu_01");
  // An API error: status and the error's type and message, as the service sends them.
  static Reply Error(int status, const std::string& type, const std::string& message);
  // A pause before every event after the first.
  Reply& Slow(std::chrono::milliseconds between);
};

// The text of a message's content: a string, or its text blocks joined.
std::string TextOf(const Json& content);

// A request as it came.
struct Received {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (names without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
  // The body as JSON (null when it is not JSON).
  Json JSON() const;
  // Whether this request belongs to the conversation (it offers tools).
  bool Conversation() const;
  // The text of the last user message (its text blocks joined).
  std::string LastUserText() const;
  // The tool results in the last user message, as JSON blocks.
  std::vector<Json> ToolResults() const;
};

class Model {
 public:
  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  // Appends replies to the script.
  void Script(std::vector<Reply> replies);
  // The reply once the script is used up, and for side requests. By default a
  // short text.
  void Fallback(Reply r);
  // Asked first for every request; a reply given is used, none falls through.
  void OnRequest(std::function<std::optional<Reply>(const Received&)> fn);

  // The models "GET /v1/models" lists (none by default), and those requests so far.
  void ListModels(std::vector<std::string> ids);
  std::vector<Received> ModelLists() const;

  // Every "/v1/messages" request so far, oldest first.
  std::vector<Received> Requests() const;
  // Waits until at least n conversation requests came; false at the limit.
  bool WaitConversation(size_t n, std::chrono::milliseconds limit = 60s) const;
  // How many scripted replies are still waiting.
  size_t Left() const;

 private:
  void acceptLoop();
  void serve(int fd);
  Reply choose(const Received& r);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  Reply fallback_;
  std::function<std::optional<Reply>(const Received&)> hook_;
  std::vector<Received> seen_;
  std::vector<std::string> models_;
  std::vector<Received> lists_;
  std::vector<int> open_;
  bool closing_ = false;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

}  // namespace qm::harness
