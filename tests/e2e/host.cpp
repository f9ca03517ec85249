/*
 * Runs the built quillmere program for end-to-end tests and talks to it as a client would. Host
 * forks and execs it, then takes the address and token from its first output line; Client connects
 * there and exchanges framed JSON. Receiving goes through pumpUntil, which runs the private
 * io_context until a condition holds, while take sorts messages into answers by id, events, and
 * per-stream queues that the waiting methods empty. Once broken_ is set, sends do nothing and a
 * wait succeeds only on what has already been received.
 */
#include "host.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "proto/frame.hpp"

namespace qm::e2e {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

const std::string Program = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";

// Waits for a child to end within the limit; its raw wait status, or nullopt.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  int st = 0;
  for (;;) {
    // WNOHANG gives 0 while the child runs. Polling before the deadline check means even a zero
    // limit gets one look. An error, such as a child already reaped, gives the same nullopt as a
    // time-out.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0) return std::nullopt;
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Exit status 3 gives 3; death by a signal gives -1.
int codeOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

}  // namespace

Home::Home() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char t[] = "/tmp/qm-e2e-XXXXXX";
  const char* made = mkdtemp(t);
  EXPECT_NE(made, nullptr);
  root = made ? made : "/tmp";
  data = root + "/quillmere-ide";
}

Home::~Home() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

int RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both call setpgid, because either may run first after the fork. The group
    // must exist before kill(-pid) can reach the program and its children.
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails, which the parent sees as exit code 127. _exit skips the exit
    // handlers and stdio buffers copied from the test process, which would otherwise run or flush
    // twice.
    _exit(127);
  }
  if (pid < 0) return -1;
  setpgid(pid, pid);
  auto st = reap(pid, limit);
  if (!st) {
    kill(-pid, SIGKILL);
    // After SIGKILL this blocking wait collects the child, so no zombie stays behind.
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return codeOf(*st);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Sha256(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xa7 becomes "a7". The 32-byte digest becomes 64
  // characters.
  for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
  return out;
}

// For example, 0 gives "1970-01-01T00:00:00Z".
std::string UTC(int64_t secs) {
  time_t t = time_t(secs);
  struct tm u {};
  gmtime_r(&t, &u);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &u);
  return buf;
}

std::string Said(const json& err) {
  if (!err.is_object()) return "no error record: " + err.dump();
  return err.value("code", "-") + ": " + err.value("message", "-");
}

// ---- Host ----

Host::Host(const Home& home, HostOptions options) {
  // Counts hosts across the whole test process, so a second host on the same home writes
  // serve-2.out and leaves the first one's output readable.
  static int runs = 0;
  ++runs;
  out_ = home.root + "/serve-" + std::to_string(runs) + ".out";
  err_ = home.root + "/serve-" + std::to_string(runs) + ".err";
  // O_CLOEXEC closes these descriptors at exec, but the copies dup2 makes on 1 and 2 lack the flag
  // and stay open in the host.
  int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(o, 0);
  EXPECT_GE(e, 0);
  // Taken before the fork so the child can compare. If the test died before prctl took effect, no
  // death signal would come; a changed getppid reveals that and the child exits.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    // A test that dies leaves no host behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    setenv("XDG_CONFIG_HOME", home.root.c_str(), 1);
    setenv("HOME", home.root.c_str(), 1);
    setenv("QUILLMERE_NO_OPEN", "1", 1);
    if (options.fileLimit) {
      struct rlimit l {};
      // Reading the current limits first keeps the hard limit as it was; only the soft one
      // changes.
      getrlimit(RLIMIT_NOFILE, &l);
      l.rlim_cur = options.fileLimit;
      setrlimit(RLIMIT_NOFILE, &l);
    }
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    const std::string& program = options.program.empty() ? Program : options.program;
    const char* argv[] = {program.c_str(), "serve", nullptr};
    execv(program.c_str(), const_cast<char**>(argv));
    _exit(127);
  }
  if (pid_ > 0) setpgid(pid_, pid_);
  close(o);
  close(e);
  EXPECT_GT(pid_, 0);
  if (pid_ <= 0 || !options.waitForAddress) return;

  // The address line, within a limit; an early exit is a failure with its stderr.
  const std::string pre = "Quillmere is at http://";
  auto until = Clock::now() + 30s;
  std::string line;
  while (Clock::now() < until) {
    // The file is read again on each round and used only once it holds a newline, so a
    // half-written address line is never parsed.
    std::string text = Slurp(out_);
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      line = text.substr(0, nl);
      break;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused. Clearing pid_ keeps the destructor
      // from signalling an unrelated process group.
      pid_ = -1;
      ADD_FAILURE() << "the host ended (" << codeOf(st) << ") before it printed its address: " << Stderr();
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (line.rfind(pre, 0) != 0) {
    ADD_FAILURE() << "no address line from the host, got \"" << line << "\"; stderr: " << Stderr();
    return;
  }
  auto rest = line.substr(pre.size());
  auto mark = rest.find("/#token=");
  if (mark == std::string::npos) {
    ADD_FAILURE() << "no token in \"" << line << "\"";
    return;
  }
  addr = rest.substr(0, mark);
  token = rest.substr(mark + 8);
}

Host::~Host() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Host::Stop() {
  if (pid_ <= 0) return -1;
  // SIGTERM goes to the host alone. The whole group is killed only if the host outlasts the limit.
  kill(pid_, SIGTERM);
  auto st = reap(pid_, 40s);
  if (!st) {
    ADD_FAILURE() << "the host did not end within 40 s of SIGTERM";
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return codeOf(*st);
}

int Host::Exited(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto st = reap(pid_, limit);
  // Here -1 means still running, but codeOf also gives -1 for death by a signal. Running() tells
  // them apart, since pid_ is cleared only after a successful reap.
  if (!st) return -1;
  pid_ = -1;
  return codeOf(*st);
}

void Host::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Host::Stderr() const { return Slurp(err_); }

// ---- Client ----

Client::Client(const Host& host) : Client(host.addr, host.token) {}

Client::Client(const std::string& addr, const std::string& token) {
  // An empty address means the host never came up. ok_ stays false, so later calls return null
  // without touching the socket.
  if (addr.empty()) return;
  // The last colon separates the port, as an IPv6 host contains colons itself: "[::1]:4000" gives
  // "[::1]" and "4000", and the brackets then come off for the resolver.
  auto colon = addr.rfind(':');
  std::string h = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (h.size() > 1 && h.front() == '[') h = h.substr(1, h.size() - 2);
  beast::error_code ec;
  boost::asio::ip::tcp::resolver res(io_);
  auto found = res.resolve(h, port, ec);
  if (!ec) boost::asio::connect(ws_.next_layer(), found, ec);
  if (ec) {
    ADD_FAILURE() << "cannot connect to " << addr << ": " << ec.message();
    return;
  }
  const std::string origin = "http://" + addr;
  const std::string protocols = "quillmere.v1, token." + token;
  // The page token travels as a second subprotocol name beside the real one. The strings are
  // captured by value because the stream keeps the decorator beyond this statement.
  ws_.set_option(websocket::stream_base::decorator([origin, protocols](websocket::request_type& r) {
    r.set(beast::http::field::origin, origin);
    r.set(beast::http::field::sec_websocket_protocol, protocols);
  }));
  ws_.handshake(addr, "/ws", ec);
  if (ec) {
    ADD_FAILURE() << "the WebSocket handshake failed: " << ec.message();
    return;
  }
  ws_.binary(true);
  // Must be set before the greeting, since CallText, sendFrame and pumpUntil all refuse to work
  // without it. A failed hello takes it back.
  ok_ = true;
  json answer = Call("hello", {{"major", 1}, {"minor", 0}, {"clientVersion", "e2e"}});
  if (!answer.is_object() || !answer.contains("result")) {
    ADD_FAILURE() << "hello was not answered: " << answer.dump();
    ok_ = false;
    return;
  }
  hello_ = answer["result"];
}

Client::~Client() {
  beast::error_code ec;
  // Drops the TCP connection with no WebSocket close handshake. Errors are ignored because the
  // socket may never have connected.
  ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
  // Let a pending read finish (aborted) before its handler's object goes.
  io_.restart();
  io_.poll();
}

void Client::send(const std::string& payload) { sendFrame(proto::TypeControl, 0, payload); }

void Client::sendFrame(uint8_t type, uint32_t stream, std::string_view payload) {
  if (!ok_ || broken_) return;
  proto::Frame f{type, stream, proto::Bytes(payload)};
  auto enc = proto::Encode(f);
  if (!enc) {
    ADD_FAILURE() << "cannot encode a frame of " << payload.size() << " bytes";
    return;
  }
  // async_write refers to these bytes without copying them, so they live in a member rather than a
  // local.
  outMsg_ = std::move(*enc);
  bool done = false;
  beast::error_code werr;
  ws_.async_write(boost::asio::buffer(outMsg_), [&](beast::error_code e, size_t) {
    werr = e;
    done = true;
  });
  // Reads keep running while the write goes out; whatever arrives is kept.
  auto until = Clock::now() + 20s;
  while (!done && Clock::now() < until) {
    io_.restart();
    io_.run_one_for(until - Clock::now());
    // A read still pending from a wait that timed out can finish here. take files its message, and
    // the next pumpUntil starts a new read.
    if (readDone_) take();
  }
  if (!done || werr) {
    ADD_FAILURE() << "cannot send a request: " << (done ? werr.message() : "time-out");
    broken_ = true;
  }
}

// Files one received message: answers by id, events in order.
void Client::take() {
  // Clearing both flags lets pumpUntil start the next read.
  readDone_ = false;
  reading_ = false;
  if (readErr_) {
    broken_ = true;
    return;
  }
  std::string msg = beast::buffers_to_string(in_.data());
  in_.consume(in_.size());
  auto f = proto::Decode(msg);
  if (!f) {
    ADD_FAILURE() << "the host sent a frame that does not decode";
    broken_ = true;
    return;
  }
  if (f->Type != proto::TypeControl) {
    streams_[f->Stream].push_back({f->Type, f->Payload.str()});
    return;
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the next check. The connection stays usable.
  json j = json::parse(f->Payload.view(), nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "a control payload that is not a JSON object: " << f->Payload.str();
    return;
  }
  if (j.contains("event")) {
    events_.push_back(std::move(j));
  } else if (j.contains("id") && j["id"].is_number_unsigned()) {
    uint64_t id = j["id"].get<uint64_t>();
    // An answer arriving after its call timed out stays here under its own id. Ids are not reused
    // within a client, so no later call can mistake it for its own.
    answers_[id] = std::move(j);
  } else {
    ADD_FAILURE() << "a control message that is neither an answer nor an event: " << j.dump();
  }
}

// pred is tested first, so something already received counts even after the deadline or a lost
// connection. The stream allows one read at a time; reading_ stays set across calls, so a read
// left pending by a time-out is picked up again instead of doubled.
template <class Pred>
bool Client::pumpUntil(Clock::time_point deadline, Pred pred) {
  while (!pred()) {
    if (!ok_ || broken_) return false;
    if (!reading_) {
      reading_ = true;
      ws_.async_read(in_, [this](beast::error_code e, size_t) {
        readErr_ = e;
        readDone_ = true;
      });
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    // An io_context that ran out of work stays stopped until restarted. One handler may be just a
    // step of a longer read, hence the loop.
    io_.restart();
    io_.run_one_for(deadline - now);
    if (readDone_) take();
  }
  return true;
}

json Client::Call(const std::string& method, const json& params) {
  return CallText(method, params.is_null() ? std::string() : params.dump());
}

json Client::CallText(const std::string& method, const std::string& params) {
  if (!ok_) return nullptr;
  uint64_t id = nextID_++;
  json req = {{"id", id}, {"method", method}};
  std::string text = req.dump();
  // Swaps the closing brace for the params: {"id":7,"method":"m"} with [1] becomes
  // {"id":7,"method":"m","params":[1]}. The text is never parsed here, so a test can send
  // malformed JSON.
  if (!params.empty()) text = text.substr(0, text.size() - 1) + ",\"params\":" + params + "}";
  send(text);
  if (!pumpUntil(Clock::now() + 20s, [&] { return answers_.count(id) > 0; })) {
    ADD_FAILURE() << method << " was not answered" << (broken_ ? " (the connection ended)" : " within 20 s");
    return nullptr;
  }
  json a = std::move(answers_[id]);
  answers_.erase(id);
  return a;
}

void Client::Send(const std::string& method, const json& params) {
  json req = {{"id", nextID_++}, {"method", method}};
  if (!params.is_null()) req["params"] = params;
  send(req.dump());
}

std::vector<json> Client::CallAll(const std::vector<std::pair<std::string, json>>& calls) {
  std::vector<uint64_t> ids;
  for (auto& [method, params] : calls) {
    uint64_t id = nextID_++;
    json req = {{"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    send(req.dump());
    ids.push_back(id);
  }
  auto all = [&] {
    for (auto id : ids)
      if (!answers_.count(id)) return false;
    return true;
  };
  std::vector<json> out;
  if (!pumpUntil(Clock::now() + 30s, all)) {
    ADD_FAILURE() << "not every request of " << calls.size() << " was answered";
    // One null per request, so callers can still index the result by request.
    return std::vector<json>(calls.size());
  }
  for (auto id : ids) {
    out.push_back(std::move(answers_[id]));
    answers_.erase(id);
  }
  return out;
}

json Client::Result(const std::string& method, const json& params) {
  json a = Call(method, params);
  if (!a.is_object() || a.contains("error") || !a.contains("result")) {
    ADD_FAILURE() << method << " " << params.dump() << " failed: " << a.dump();
    return nullptr;
  }
  return a["result"];
}

json Client::Error(const std::string& method, const json& params) {
  json a = Call(method, params);
  if (!a.is_object() || !a.contains("error")) {
    ADD_FAILURE() << method << " " << params.dump() << " should have failed: " << a.dump();
    return nullptr;
  }
  return a["error"];
}

void Client::Want(const std::vector<std::string>& events) {
  json a = Call("events.want", {{"events", events}});
  EXPECT_TRUE(a.is_object() && !a.contains("error")) << a.dump();
}

json Client::WaitEvent(const std::string& name, std::chrono::milliseconds limit) {
  auto find = [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if ((*it)["event"] == name) return it;
    return events_.end();
  };
  if (!pumpUntil(Clock::now() + limit, [&] { return find() != events_.end(); })) {
    ADD_FAILURE() << "no \"" << name << "\" event arrived";
    return nullptr;
  }
  // Searched again because events pushed onto the deque while waiting invalidate earlier
  // iterators.
  auto it = find();
  json data = (*it).contains("data") ? (*it)["data"] : json(nullptr);
  events_.erase(it);
  return data;
}

Client::StreamEnd Client::Drain(uint32_t stream) {
  StreamEnd out;
  // A map reference stays valid while take adds other streams. Frames queued before this call are
  // drained first.
  auto& q = streams_[stream];
  for (;;) {
    // The 30 s apply to each frame, not the whole stream. On time-out the partial bytes come back
    // with ended false.
    if (!pumpUntil(Clock::now() + 30s, [&] { return !q.empty(); })) {
      ADD_FAILURE() << "stream " << stream << " did not end";
      return out;
    }
    Frame f = std::move(q.front());
    q.pop_front();
    if (f.type == proto::TypeData) {
      out.bytes += f.payload;
      // Grants back exactly what was taken: 1000 bytes of data return 1000 bytes of credit.
      auto w = proto::Window(stream, uint32_t(f.payload.size()));
      sendFrame(w.Type, w.Stream, w.Payload.view());
    } else if (f.type == proto::TypeWindow) {
      ++out.windows;
    } else if (f.type == proto::TypeEnd) {
      out.ended = true;
      return out;
    } else if (f.type == proto::TypeReset) {
      out.error = json::parse(f.payload, nullptr, false);
      return out;
    }
  }
}

Client::StreamEnd Client::Upload(uint32_t stream, std::string_view bytes) {
  StreamEnd out;
  auto& q = streams_[stream];
  // The bytes that may go out before the first window frame. An upload of 300000 sends 262144,
  // then waits for credit before the remaining 37856.
  int64_t credit = 262144;
  while (!bytes.empty()) {
    while (credit <= 0) {
      if (!pumpUntil(Clock::now() + 30s, [&] { return !q.empty(); })) {
        ADD_FAILURE() << "no credit came for stream " << stream;
        return out;
      }
      Frame f = std::move(q.front());
      q.pop_front();
      if (f.type == proto::TypeWindow) {
        ++out.windows;
        proto::Frame w{f.type, stream, proto::Bytes(std::string_view(f.payload))};
        credit += proto::Credit(w);
      } else if (f.type == proto::TypeEnd || f.type == proto::TypeReset) {
        // The host ended its side before taking everything.
        q.push_front(std::move(f));
        // The end or reset frame went back on the queue for Drain to report. With no bytes left, n
        // becomes 0 and the sending loop stops.
        bytes = {};
        break;
      }
    }
    size_t n = std::min({bytes.size(), size_t(credit), proto::MaxDataPayload});
    if (n == 0) break;
    sendFrame(proto::TypeData, stream, bytes.substr(0, n));
    credit -= int64_t(n);
    bytes.remove_prefix(n);
  }
  sendFrame(proto::TypeEnd, stream, "");
  StreamEnd rest = Drain(stream);
  // Drain counts only the window frames it takes itself, so those used up while sending are added.
  rest.windows += out.windows;
  return rest;
}

bool Client::WaitStream(uint32_t stream, const std::function<bool(const Carried&)>& pred,
                        std::chrono::milliseconds limit) {
  auto& q = streams_[stream];
  // Kept between calls, so pred sees everything WaitStream has taken from this stream, not just
  // new data. Drain takes from the same queue but does not add to this record.
  auto& c = carried_[stream];
  auto until = Clock::now() + limit;
  while (!pred(c)) {
    if (c.ended || !c.reset.is_null()) return false;
    if (!pumpUntil(until, [&] { return !q.empty(); })) return false;
    Frame f = std::move(q.front());
    q.pop_front();
    if (f.type == proto::TypeData) {
      c.data += f.payload;
      auto w = proto::Window(stream, uint32_t(f.payload.size()));
      sendFrame(w.Type, w.Stream, w.Payload.view());
    } else if (f.type == proto::TypeEnd) {
      c.ended = true;
    } else if (f.type == proto::TypeReset) {
      c.reset = json::parse(f.payload, nullptr, false);
    }
  }
  return true;
}

bool Client::WaitText(uint32_t stream, const std::string& text, std::chrono::milliseconds limit) {
  // Searching the accumulated data finds text split across frames. It also finds old text, so
  // waiting twice for the same words returns at once.
  bool ok = WaitStream(stream, [&](const Carried& c) { return c.data.find(text) != std::string::npos; }, limit);
  if (!ok) ADD_FAILURE() << "\"" << text << "\" did not arrive on stream " << stream << "; got: " << carried_[stream].data;
  return ok;
}

std::vector<std::string> Client::Pending() const {
  std::vector<std::string> names;
  // Nothing is read from the socket here; an event still on its way is not listed.
  for (auto& e : events_) names.push_back(e["event"].get<std::string>());
  return names;
}

// ---- Opened ----

Opened::Opened(const Home& home, const std::string& folder) {
  // Members are destroyed in reverse order, so the client disconnects before the host is killed.
  host = std::make_unique<Host>(home);
  if (host->addr.empty()) return;
  client = std::make_unique<Client>(*host);
  if (!client->Ok()) {
    ADD_FAILURE() << "the client could not connect";
    return;
  }
  json p = client->Result("projects.open", {{"path", folder}});
  if (p.is_object()) id = p.value("id", "");
}

json Opened::At(json params) const {
  // params is a copy, so the caller's object stays unchanged. It must be an object or null; an
  // existing projectId is replaced.
  params["projectId"] = id;
  return params;
}

void ExpectError(const json& answer, const std::string& code, const std::string& message, const std::string& reason,
                 const std::string& what) {
  // ASSERT leaves only this function, before the lookups below need an "error" key that is not
  // there; the calling test goes on.
  ASSERT_TRUE(answer.contains("error")) << what << ": " << answer.dump();
  EXPECT_EQ(answer["error"].value("code", ""), code) << what;
  EXPECT_EQ(answer["error"].value("message", ""), message) << what;
  EXPECT_EQ(answer["error"].value("reason", ""), reason) << what;
}

}  // namespace qm::e2e
