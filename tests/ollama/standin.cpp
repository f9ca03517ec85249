// A stand-in for the `ollama` program, for tests: Ollama cannot be installed on
// the machines the tests run on. Put a link named "ollama" to it in a folder of
// its own, first on PATH; it reads "scenario.json" beside the link at its start
// and again at every request, and appends what it saw to "record.jsonl" there.
//
// It takes only the argument "serve", listens on OLLAMA_HOST, prints the
// scenario's "inference compute" lines, and answers the endpoints the host uses
// ("/api/version", "/api/tags", "/api/pull" as a stream of progress lines,
// "/api/generate", "/api/ps") and "/v1/messages" as a one-line model reply. The
// scenario can make it start slowly, exit after a while, ignore a hang-up,
// start a child that stays in its session, stream slowly, break a stream, or
// exit in the middle of one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

// Set once in main, before the first connection thread starts, and only read after that, so the
// threads share it without a lock.
std::string dir;


// Parsing runs with exceptions off, so a missing or malformed file gives a discarded value, which
// is not an object, and the result is {}. Callers depend on getting an object: value() with a
// default throws on other JSON types.
Json scenario() {
  std::ifstream f(dir + "/scenario.json");
  Json j = Json::parse(f, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// Each call opens the file anew, so the lock also holds between threads of this process, and lines
// from parallel requests or a second process do not mix. Closing the descriptor releases the lock.
// If the file cannot be opened, the entry is dropped and serving goes on.
void record(const Json& j) {
  int fd = ::open((dir + "/record.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  std::string line = j.dump() + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void sleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// send may take only part of the data, so the loop goes on from the offset reached. MSG_NOSIGNAL
// turns a client that has left into a false result; without it SIGPIPE would end the whole
// process.
bool sendAll(int c, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t k = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += size_t(k);
  }
  return true;
}

// A status without a case, such as 403, still gets a valid status line with the word "Status".
std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Every answer says "Connection: close", since serve handles one request per connection.
void answer(int c, int status, const std::string& body, const std::string& type = "application/json") {
  std::ostringstream o;
  o << "HTTP/1.1 " << status << " " << reason(status) << "\r\nContent-Type: " << type
    << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
    << body;
  sendAll(c, o.str());
}

// The length is in hex and counts the data only: "abc\n" becomes "4\r\nabc\n\r\n". An empty string
// would give the zero chunk that ends a stream, so callers must pass some text; pull adds a
// newline to each line.
std::string chunk(const std::string& s) {
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", s.size());
  return head + s + "\r\n";
}

// {"status": 200, "body": …} or the default answer.
void scripted(int c, const Json& step, const Json& fallback) {
  int status = step.value("status", 200);
  // The wait comes before the first byte, so the client sees no status line until it is over.
  sleepMs(step.value("delayMs", int64_t(0)));
  // A string body is sent unquoted, which lets a scenario answer with text that is not JSON.
  Json body = step.contains("body") ? step["body"] : fallback;
  answer(c, status, body.is_string() ? body.get<std::string>() : body.dump());
}

// A status other than 200 gives an ordinary answer with a length. With 200 the lines go out as a
// chunked stream, and a failure can then only show as a line, a broken chunk or the end of the
// process.
void pull(int c, const Json& s) {
  Json p = s.value("pull", Json::object());
  int status = p.value("status", 200);
  if (status != 200) return scripted(c, p, Json{{"error", "pull failed"}});
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!sendAll(c, head)) return;
  Json lines = p.value("lines", Json::array({Json{{"status", "success"}}}));
  // "count": that many sized progress lines, then "success".
  if (int64_t count = p.value("count", int64_t(0)); count > 0) {
    // A count replaces any scripted "lines". With count 3 the total is 3000 and completed goes
    // 1000, 2000, 3000.
    lines = Json::array();
    for (int64_t i = 1; i <= count; ++i)
      lines.push_back({{"status", "pulling 6e4c38e1172f"}, {"total", count * 1000}, {"completed", i * 1000}});
    lines.push_back({{"status", "success"}});
  }
  int64_t delay = p.value("delayMs", int64_t(0));
  // Both count lines already sent: 0 acts before the first line, 2 after the second. The default
  // -1 never equals n. A value equal to the number of lines has no effect, because the loop ends
  // before the check; if both are equal, the break wins.
  int breakAfter = p.value("breakAfter", -1), exitAfter = p.value("exitAfter", -1);
  int n = 0;
  for (const auto& l : lines) {
    if (n == breakAfter) {
      // The size 40 is hex for 64 bytes and only 18 follow, so the client is still owed 46 when
      // serve's caller closes the socket.
      sendAll(c, "40\r\n{\"status\":\"pulling");  // half a chunk, then the connection goes
      return;
    }
    if (n == exitAfter) {
      std::fprintf(stderr, "%s\n", p.value("exitMessage", std::string("Error: pull interrupted")).c_str());
      std::fflush(stderr);
      // Ends the process with all its connections, without running destructors for objects other
      // threads may still use.
      std::_Exit(p.value("exitCode", 1));
    }
    sleepMs(delay);
    std::string text = l.is_string() ? l.get<std::string>() : l.dump();
    if (!sendAll(c, chunk(text + "\n"))) return;
    ++n;
  }
  // The zero chunk marks a complete stream; without it the client would take the close for a
  // cut-off.
  sendAll(c, "0\r\n\r\n");
}

// The events are joined into one body and sent at once with a length, so the client gets the event
// format but no pauses between events.
void messages(int c, const Json& s) {
  auto ev = [](const std::string& name, const Json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; };
  std::string body;
  body += ev("message_start", {{"type", "message_start"},
                               {"message", {{"id", "msg_local"}, {"type", "message"}, {"role", "assistant"},
                                            {"model", "local"}, {"content", Json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                            {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}}});
  body += ev("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                     {"content_block", {{"type", "text"}, {"text", ""}}}});
  body += ev("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", s.value("reply", std::string("Hello from the local model."))}}}});
  body += ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  body += ev("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", 5}}}});
  body += ev("message_stop", {{"type", "message_stop"}});
  answer(c, 200, body, "text/event-stream");
}

void serve(int c) {
  std::string in;
  char buf[65536];
  size_t headEnd;
  // The whole buffer is searched again after each read, because the blank line may arrive split
  // over two reads.
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t k = ::recv(c, buf, sizeof buf, 0);
    if (k <= 0) return;
    in.append(buf, size_t(k));
  }
  std::string head = in.substr(0, headEnd);
  std::string method = head.substr(0, head.find(' '));
  size_t s1 = head.find(' ');
  // For "POST /api/pull HTTP/1.1" the spaces are at 4 and 14, so this takes 9 characters from 5:
  // "/api/pull". A query string stays in the path.
  std::string path = head.substr(s1 + 1, head.find(' ', s1 + 1) - s1 - 1);
  size_t length = 0;
  // Each "at" is the line break before a header, which skips the request line. After the last
  // header find gives npos, and substr then runs to the end of the head.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
  }
  // The last read may have brought the start of the body along with the headers.
  std::string body = in.substr(headEnd + 4);
  while (body.size() < length) {
    ssize_t k = ::recv(c, buf, sizeof buf, 0);
    if (k <= 0) return;
    body.append(buf, size_t(k));
  }
  Json s = scenario();
  Json parsed = Json::parse(body, nullptr, false);
  // Written before the answer, so a test that has its reply can already find the entry. A body
  // that is not JSON is kept as a string.
  record({{"pid", ::getpid()}, {"method", method}, {"path", path}, {"body", parsed.is_discarded() ? Json(body) : parsed}});
  if (path == "/api/version") return scripted(c, s.value("version", Json::object()), Json{{"version", "0.0.0-standin"}});
  if (path == "/api/tags") return answer(c, 200, Json{{"models", s.value("models", Json::array())}}.dump());
  if (path == "/api/ps") return answer(c, 200, Json{{"models", s.value("ps", Json::array())}}.dump());
  if (path == "/api/pull" && method == "POST") return pull(c, s);
  if (path == "/api/generate" && method == "POST") {
    // Only the presence of keep_alive counts, not its value.
    bool unload = parsed.is_object() && parsed.contains("keep_alive");
    return scripted(c, s.value(unload ? "unload" : "generate", Json::object()), Json{{"done", true}});
  }
  if (method == "HEAD" || (method == "GET" && path == "/")) return answer(c, 200, "Ollama is running", "text/plain");
  // Must come before the next line, whose shorter prefix matches this path too. Prefixes let a
  // query string through.
  if (path.starts_with("/v1/messages/count_tokens") && method == "POST") return answer(c, 200, R"({"input_tokens":12})");
  if (path.starts_with("/v1/messages") && method == "POST") return messages(c, s);
  answer(c, 404, "404 page not found", "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "Error: the stand-in ollama only serves\n");
    return 1;
  }
  std::string self = argv[0];
  // argv[0] is not resolved, so this is the folder of the link and not of the program it points
  // to.
  dir = self.substr(0, self.rfind('/'));
  Json s = scenario();
  Json env = Json::array();
  for (char** e = environ; *e; ++e) env.push_back(*e);
  Json args = Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  record({{"pid", ::getpid()}, {"argv", args}, {"env", env}});

  // Set before the fork, since an ignored signal stays ignored across fork and exec: the child
  // then ignores the hang-up as well.
  if (s.value("ignoreHangup", false)) ::signal(SIGHUP, SIG_IGN);
  if (s.value("child", false)) {
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      // If exec fails, the child must end here, or it would go on as a second server.
      std::_Exit(127);
    }
    record({{"pid", ::getpid()}, {"child", child}});
  }
  for (const auto& line : s.value("gpu", Json::array())) std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
  std::fflush(stderr);
  // The port is not open yet, so clients are refused during this delay.
  sleepMs(s.value("startDelayMs", int64_t(0)));

  const char* host = std::getenv("OLLAMA_HOST");
  std::string hp = host && *host ? host : "127.0.0.1:11434";
  int port = std::atoi(hp.substr(hp.rfind(':') + 1).c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "Error: listen tcp %s: bind: address already in use\n", hp.c_str());
    return 1;
  }
  // The time runs from here, with the port open, so startDelayMs is not part of it. The thread
  // takes copies because these locals are gone when it wakes.
  if (int64_t after = s.value("exitAfterMs", int64_t(0)); after > 0) {
    int code = s.value("exitCode", 1);
    std::string msg = s.value("exitMessage", std::string());
    std::thread([after, code, msg] {
      sleepMs(after);
      if (!msg.empty()) std::fprintf(stderr, "%s\n", msg.c_str());
      std::fflush(stderr);
      std::_Exit(code);
    }).detach();
  }
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One thread per connection, so a slow pull does not hold up a version or status request.
    std::thread([c] {
      serve(c);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }).detach();
  }
}
