// The host as a user runs it, for end-to-end tests: the built program started
// with "serve" in a temporary home, and clients that talk to it over the real
// "/ws" endpoint with binary control frames, as the web client does.
//
// Single-threaded: a Client is driven by the test's own thread (its reads run
// on a private io_context only while the test waits for something).
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

// A temporary home: root serves as HOME and XDG_CONFIG_HOME, so the host's data
// folder is root + "/quillmere-ide". Removed with everything in it.
struct Home {
  std::string root, data;
  Home();
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
};

// Runs a program (found on PATH) in its own process group with its output
// discarded; gives its exit code, or -1 when it failed to run or ran past the
// limit (it is then killed).
int RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = 20s);

// The whole content of a file, empty when it cannot be read.
std::string Slurp(const std::string& path);

// A content's version as the host names it: lowercase hex SHA-256.
std::string Sha256(std::string_view bytes);

// A time in seconds since the epoch as the host writes it: UTC, RFC 3339 to
// the whole second ("...Z").
std::string UTC(int64_t secs);

// An error record as "code: message".
std::string Said(const json& err);

// Checks that an answer is the coded error with this message and reason;
// `what` names the case in a table.
void ExpectError(const json& answer, const std::string& code, const std::string& message, const std::string& reason,
                 const std::string& what);

struct HostOptions {
  // The soft limit on open descriptors the host is started with; 0 leaves the
  // test's own.
  unsigned long fileLimit = 0;
  // Whether the constructor waits for the address line.
  bool waitForAddress = true;
  // More environment for the host (set after HOME and the rest, so it may
  // replace them).
  std::vector<std::pair<std::string, std::string>> env{};
  // The program to serve; empty: the built one.
  std::string program{};
};

// A running "quillmere serve" on a home. The constructor waits for the address
// line; on failure addr stays empty and a test failure has been added.
class Host {
 public:
  explicit Host(const Home& home, HostOptions options = {});
  ~Host();  // kills the host's process group if it still runs
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // SIGTERM, then waits for the exit: the exit code, or -1 (signal, time-out).
  int Stop();
  // Waits up to limit for the host to end by itself: its exit code, or -1 when
  // it still runs (it is left running).
  int Exited(std::chrono::milliseconds limit);
  // SIGKILL to the host and everything it started, then waits for it: a crash.
  void Kill();
  // What the host wrote to standard error so far.
  std::string Stderr() const;
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  std::string addr;   // host:port of the page
  std::string token;  // the page token

 private:
  pid_t pid_ = -1;
  std::string out_, err_;  // files holding the host's standard output and error
};

// One WebSocket connection over "/ws", greeted with "hello".
class Client {
 public:
  explicit Client(const Host& host);
  // To any "/ws" endpoint at host:port with its connection token.
  Client(const std::string& addr, const std::string& token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Ok() const { return ok_; }
  // The greeting's answer.
  const json& Hello() const { return hello_; }

  // Sends one request and waits for its answer: the whole response object
  // ("id" and "result" or "error"); null (and a test failure) on time-out.
  // Null params are left out of the request.
  json Call(const std::string& method, const json& params = json::object());
  // Sends one request and goes on without its answer (kept as it comes).
  void Send(const std::string& method, const json& params = json::object());
  // The same with the params as JSON text, sent as they are.
  json CallText(const std::string& method, const std::string& params);
  // Sends every request before reading any answer (the host runs them side by
  // side) and gives the answers in the order of the requests.
  std::vector<json> CallAll(const std::vector<std::pair<std::string, json>>& calls);
  // The result of a call that must succeed (null and a test failure if not).
  json Result(const std::string& method, const json& params = json::object());
  // The error record of a call that must fail (null and a test failure if not).
  json Error(const std::string& method, const json& params = json::object());
  // Narrows the pushed events to these names ("events.want").
  void Want(const std::vector<std::string>& events);
  // The data of the next pushed event of that name, taken from the events
  // received so far or waited for; null (and a test failure) on time-out.
  // Events of other names stay queued.
  json WaitEvent(const std::string& name, std::chrono::milliseconds limit = 20s);
  // The names of the events received and not yet taken, oldest first.
  std::vector<std::string> Pending() const;

  // How a stream the host opened ended, and the bytes it carried.
  struct StreamEnd {
    std::string bytes;
    bool ended = false;        // an end frame came
    json error;                // the error record of a reset frame; null otherwise
    size_t windows = 0;        // window frames the host sent on it
  };
  // Reads a download stream to its end, returning credit as the bytes come.
  StreamEnd Drain(uint32_t stream);
  // Sends the bytes of an upload within the credit the host grants, then the
  // end frame, and waits for the host's side to end.
  StreamEnd Upload(uint32_t stream, std::string_view bytes);

  // What a stream has carried so far, taken as it comes (a terminal's output).
  struct Carried {
    std::string data;
    bool ended = false;  // an end frame came
    json reset;          // the error record of a reset frame; null otherwise
  };
  // Takes the stream's frames until pred holds for what it carried (true), or the
  // limit passes or the stream ends first (false). Data is credited back as it is
  // taken; a stream that is not waited on gets no credit, like a client that
  // stopped reading.
  bool WaitStream(uint32_t stream, const std::function<bool(const Carried&)>& pred,
                  std::chrono::milliseconds limit = 20s);
  // Until the stream has carried the text (a test failure if it does not).
  bool WaitText(uint32_t stream, const std::string& text, std::chrono::milliseconds limit = 20s);
  const Carried& Taken(uint32_t stream) { return carried_[stream]; }

 private:
  struct Frame {
    uint8_t type = 0;
    std::string payload;
  };
  void send(const std::string& payload);
  void sendFrame(uint8_t type, uint32_t stream, std::string_view payload);
  // Reads frames until pred holds or the deadline passes.
  template <class Pred>
  bool pumpUntil(std::chrono::steady_clock::time_point deadline, Pred pred);
  void take();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::beast::flat_buffer in_;
  std::string outMsg_;
  bool reading_ = false, readDone_ = false, broken_ = false, ok_ = false;
  boost::beast::error_code readErr_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, json> answers_;
  std::deque<json> events_;
  std::map<uint32_t, std::deque<Frame>> streams_;  // stream frames not yet taken
  std::map<uint32_t, Carried> carried_;
  json hello_;
};

// A host on a home with a folder opened as a project, over one client.
struct Opened {
  // Starts the host and opens the folder; on failure id stays empty and a test
  // failure has been added.
  Opened(const Home& home, const std::string& folder);
  // The params with the project's id.
  json At(json params) const;

  std::unique_ptr<Host> host;
  std::unique_ptr<Client> client;
  std::string id;
};

}  // namespace qm::e2e
