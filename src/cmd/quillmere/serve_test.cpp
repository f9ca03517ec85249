// The host as a user runs it: the built program in a data folder of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "cmd/quillmere/commands.hpp"
#include "cmd/quillmere/handover.hpp"
#include "cmd/quillmere/serve.hpp"
#include "host/api/stream.hpp"
#include "lib/state/state.hpp"
#include "lib/testkit/testkit.hpp"
#include "proto/frame.hpp"

namespace qm::quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string Program = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";

struct Home {
  std::string root, data;
  Home() {
    char t[] = "/tmp/qm-serve-XXXXXX";
    root = mkdtemp(t);
    data = root + "/quillmere-ide";
  }
  ~Home() { fs::remove_all(root); }
};

// A running "quillmere serve".
struct Host {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string outText, errText;

  // env: NAME=value entries over the test's environment.
  Host(const Home& h, std::vector<std::string> args, std::vector<std::string> env = {}) {
    int o[2], e[2];
    EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      setenv("XDG_CONFIG_HOME", h.root.c_str(), 1);
      for (auto& e : env) putenv(e.data());
      std::vector<char*> argv{const_cast<char*>(Program.c_str()), const_cast<char*>("serve")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(Program.c_str(), argv.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~Host() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
    close(err);
  }
  // Reads standard output until it holds a line, within a limit.
  std::string firstLine() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (outText.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char b[4096];
        ssize_t n = read(out, b, sizeof b);
        if (n <= 0) break;
        outText.append(b, size_t(n));
      }
    }
    return outText.substr(0, outText.find('\n'));
  }
  // Waits for the exit and returns its code; reads the rest of stderr.
  int wait() {
    int st = 0;
    auto until = std::chrono::steady_clock::now() + 40s;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
    char b[4096];
    ssize_t n;
    while ((n = read(err, b, sizeof b)) > 0) errText.append(b, size_t(n));
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

struct Address {
  std::string addr, token;
};
Address parse(const std::string& line) {
  const std::string pre = "Quillmere is at http://";
  EXPECT_EQ(line.rfind(pre, 0), 0u) << line;
  auto rest = line.substr(pre.size());
  auto slash = rest.find("/#token=");
  return {rest.substr(0, slash), rest.substr(slash + 8)};
}

// One RPC call over "/ws", as the page makes it.
std::string callOverWS(const Address& a, const std::string& method) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver res(io);
  ws::stream<boost::asio::ip::tcp::socket> s(io);
  auto colon = a.addr.rfind(':');
  boost::asio::connect(s.next_layer(), res.resolve(a.addr.substr(0, colon), a.addr.substr(colon + 1)));
  s.set_option(ws::stream_base::decorator([&](ws::request_type& r) {
    r.set(beast::http::field::origin, "http://" + a.addr);
    r.set(beast::http::field::sec_websocket_protocol, "quillmere.v1, token." + a.token);
  }));
  s.handshake(a.addr, "/ws");
  s.binary(true);
  auto send = [&](const std::string& json) {
    proto::Frame f{proto::TypeControl, 0, proto::Bytes(std::string_view(json))};
    auto enc = proto::Encode(f);
    s.write(boost::asio::buffer(*enc));
  };
  auto next = [&] {
    beast::flat_buffer b;
    s.read(b);
    auto msg = beast::buffers_to_string(b.data());
    auto f = proto::Decode(msg);
    return std::string(f->Payload.view());
  };
  send(R"({"id":1,"method":"hello","params":{"major":1,"minor":0,"clientVersion":"test"}})");
  std::string hello = next();
  EXPECT_NE(hello.find("\"id\":1"), std::string::npos) << hello;
  send(R"({"id":2,"method":")" + method + R"(","params":{}})");
  std::string answer = next();
  beast::error_code ec;
  s.next_layer().close(ec);
  return answer;
}

TEST(Serve, StartsOnceWritesHostRecordAndEndsOnSignal) {
  Home h;
  Host first(h, {});
  Address a = parse(first.firstLine());
  ASSERT_EQ(a.token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat((h.data + "/host.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto rec = state::ReadHost(h.data);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Addr, a.addr);
  EXPECT_EQ(rec->Token, a.token);
  EXPECT_EQ(rec->PID, first.pid);

  Host second(h, {});
  EXPECT_EQ(second.wait(), 3);
  EXPECT_EQ(second.errText,
            "quillmere: Quillmere is already running for this user.\n"
            "quillmere: it is listening at http://" + a.addr + "/. To open it, run quillmere with no command.\n");
  EXPECT_EQ(second.errText.find(a.token), std::string::npos);

  kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.errText;
  EXPECT_FALSE(fs::exists(h.data + "/host.json"));
  EXPECT_TRUE(fs::exists(h.data + "/quit"));
  EXPECT_TRUE(state::LockHost(h.data)) << "the lock is free again";
}

TEST(Serve, RemovesOldCoverageFoldersAtStartUp) {
  Home h;
  std::string tmp = h.root + "/tmp";
  fs::create_directories(tmp + "/quillmere-coverage-old/report");
  fs::create_directories(tmp + "/quillmere-coverage-new");
  ASSERT_EQ(std::system(("touch -d '25 hours ago' " + tmp + "/quillmere-coverage-old").c_str()), 0);
  Host host(h, {}, {"TMPDIR=" + tmp});
  parse(host.firstLine());
  auto until = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(tmp + "/quillmere-coverage-old") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(tmp + "/quillmere-coverage-old"));
  EXPECT_TRUE(fs::exists(tmp + "/quillmere-coverage-new"));
  kill(host.pid, SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.errText;
}

TEST(Serve, QuitFromAClient) {
  Home h;
  Host host(h, {});
  Address a = parse(host.firstLine());
  std::string answer = callOverWS(a, "host.quit");
  EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
  EXPECT_EQ(host.wait(), 0) << host.errText;
  EXPECT_TRUE(fs::exists(h.data + "/quit"));
  EXPECT_FALSE(fs::exists(h.data + "/host.json"));
}

TEST(Serve, TakesAFreshHandoverOnly) {
  Home h;
  fs::create_directories(h.data);
  chmod(h.data.c_str(), 0700);
  // Held for the whole test, so that no test alongside takes it meanwhile.
  testkit::ReservedPort reserved;
  ASSERT_NE(reserved.Port(), 0);
  const std::string addr = reserved.Addr();
  const std::string token(40, 'c');
  ASSERT_TRUE(writeHandover(h.data, addr, token));
  {
    Host host(h, {"--addr", "127.0.0.1:0"});
    Address a = parse(host.firstLine());
    EXPECT_EQ(a.addr, addr);
    EXPECT_EQ(a.token, token);
    kill(host.pid, SIGTERM);
    EXPECT_EQ(host.wait(), 0);
  }
  EXPECT_FALSE(fs::exists(h.data + "/restart.json"));
  ASSERT_TRUE(writeHandover(h.data, addr, token));
  auto old = fs::last_write_time(h.data + "/restart.json") - 61s;
  fs::last_write_time(h.data + "/restart.json", old);
  Host host(h, {});
  Address b = parse(host.firstLine());
  EXPECT_NE(b.token, token);
  EXPECT_FALSE(fs::exists(h.data + "/restart.json"));
}

TEST(Serve, RefusedAddressesAndArguments) {
  Home h;
  auto busy = httpd::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  const std::string pick = "quillmere: pick another port with --addr, or leave --addr out to use a free one.\n";
  struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"--addr", "localhost:0"}, 1,
       "quillmere: --addr must be a loopback IP address such as 127.0.0.1, not \"localhost\".\n"},
      {{"--addr", "0.0.0.0:0"}, 1,
       "quillmere: --addr must be a loopback IP address such as 127.0.0.1, not \"0.0.0.0\".\n"},
      {{"extra"}, 2, "quillmere: serve takes no argument \"extra\". Run quillmere serve -h for its usage.\n"},
      {{"--nope"}, 2, "flag provided but not defined: -nope\n"},
  };
  for (auto& c : cases) {
    Host host(h, c.args);
    EXPECT_EQ(host.wait(), c.code);
    EXPECT_EQ(host.errText.substr(0, c.err.size()), c.err);
  }
  Host taken(h, {"--addr", busy->Addr()});
  EXPECT_EQ(taken.wait(), 1);
  EXPECT_NE(taken.errText.find("address already in use"), std::string::npos) << taken.errText;
  EXPECT_TRUE(taken.errText.ends_with(pick)) << taken.errText;
  Host help(h, {"-h"});
  EXPECT_EQ(help.wait(), 0);
  // The IPv6 loopback with port 0 is accepted.
  Host v6(h, {"--addr", "[::1]:0"});
  EXPECT_EQ(v6.firstLine().rfind("Quillmere is at http://[::1]:", 0), 0u);
}

TEST(Serve, StateFilesThatCannotBeReadEndStartUp) {
  for (std::string name : {"sessions.json", "usage.json", "providers.json"}) {
    SCOPED_TRACE(name);
    Home h;
    fs::create_directories(h.data + "/" + name);
    Host host(h, {"--addr", "127.0.0.1:0"});
    EXPECT_EQ(host.wait(), 1);
    EXPECT_NE(host.errText.find(name), std::string::npos) << host.errText;
    EXPECT_FALSE(fs::exists(h.data + "/host.json"));
  }
}

TEST(Serve, LoopbackOnlyTable) {
  struct {
    const char* addr;
    bool ok;
  } cases[] = {{"127.0.0.1:0", true}, {"[::1]:0", true}, {"127.0.0.2:0", true}, {"localhost:0", false},
               {"0.0.0.0:0", false},  {"[::]:0", false}, {"10.0.0.1:0", false}, {"127.0.0.1", false}};
  for (auto& c : cases) {
    auto l = listenLoopback(c.addr);
    EXPECT_EQ(bool(l), c.ok) << c.addr << ": " << (l ? "" : l.error().Text());
  }
}

}  // namespace
}  // namespace qm::quillmere

namespace qm::quillmere {
namespace {

size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A start-up that fails half-way (here the keys file cannot be read: a folder
// stands in its place) undoes everything it did: the lock is free, there is no
// host record, and no thread it started is left running.
TEST(ServeInProcess, HalfFailedStartUpLeavesNothingBehind) {
  Home h;
  std::filesystem::create_directories(h.data + "/keys.json");
  const char* old = getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", h.root.c_str(), 1);
  const size_t before = threadsOfThisProcess();

  std::ostringstream out, err;
  ServeOutcome r = serve(Ctx::Background(), {}, out, err);

  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(r.restart);
  EXPECT_NE(err.str().find("keys.json"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(h.data + "/host.json"));
  auto lock = state::LockHost(h.data);
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().Text());
  // Threads that were joined are gone from the task list at once; allow the
  // kernel a moment to reap any that only just returned.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (threadsOfThisProcess() != before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threadsOfThisProcess(), before);
}

}  // namespace
}  // namespace qm::quillmere

namespace qm::quillmere {
namespace {

// A WebSocket connection to a host in this process, read by the test alone:
// a stream's credit is returned only when the test says so.
class Client {
 public:
  Client(const std::string& addr, const std::string& token) : res_(io_), s_(io_) {
    namespace ws = boost::beast::websocket;
    auto colon = addr.rfind(':');
    boost::asio::connect(s_.next_layer(), res_.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
    s_.set_option(ws::stream_base::decorator([&](ws::request_type& r) {
      r.set(boost::beast::http::field::origin, "http://" + addr);
      r.set(boost::beast::http::field::sec_websocket_protocol, "quillmere.v1, token." + token);
    }));
    s_.handshake(addr, "/ws");
    s_.binary(true);
    call("hello", R"({"major":1,"minor":0,"clientVersion":"test"})");
  }
  ~Client() {
    boost::beast::error_code ec;
    s_.next_layer().close(ec);
  }

  // The answer to one call; frames of streams that come meanwhile are kept.
  std::string call(const std::string& method, const std::string& params) {
    int id = ++seq_;
    send({proto::TypeControl, 0,
          proto::Bytes(std::string_view(R"({"id":)" + std::to_string(id) + R"(,"method":")" + method +
                                        R"(","params":)" + params + "}"))});
    const std::string want = R"("id":)" + std::to_string(id) + ",";
    for (;;) {
      auto [type, stream, payload] = next();
      if (type == proto::TypeControl && payload.find(want) != std::string::npos) return payload;
      if (type != proto::TypeControl) kept(type, stream, payload);
    }
  }
  // Reads until each of the streams has had n bytes.
  void readUntil(const std::vector<uint32_t>& streams, size_t n) {
    auto all = [&] {
      for (uint32_t s : streams)
        if (got_[s].size() < n && !ended_.count(s)) return false;
      return true;
    };
    while (!all()) {
      auto [type, stream, payload] = next();
      if (type != proto::TypeControl) kept(type, stream, payload);
    }
  }
  // Gives the streams credit for everything they send, until each has ended.
  void drain(const std::vector<uint32_t>& streams) {
    for (uint32_t s : streams) grant(s, uint32_t(got_[s].size()));
    auto all = [&] {
      for (uint32_t s : streams)
        if (!ended_.count(s)) return false;
      return true;
    };
    while (!all()) {
      auto [type, stream, payload] = next();
      if (type == proto::TypeControl) continue;
      kept(type, stream, payload);
      if (type == proto::TypeData) grant(stream, uint32_t(payload.size()));
    }
  }
  const std::string& bytes(uint32_t stream) { return got_[stream]; }
  // How the stream ended: "end", "reset …", or "" while it goes on.
  std::string ending(uint32_t stream) const {
    auto it = ended_.find(stream);
    return it == ended_.end() ? "" : it->second;
  }

 private:
  void send(const proto::Frame& f) {
    auto enc = proto::Encode(f);
    ASSERT_TRUE(enc);
    s_.write(boost::asio::buffer(*enc));
  }
  void grant(uint32_t stream, uint32_t n) {
    if (n > 0) send(proto::Window(stream, n));
  }
  std::tuple<uint8_t, uint32_t, std::string> next() {
    boost::beast::flat_buffer b;
    s_.read(b);
    auto msg = boost::beast::buffers_to_string(b.data());
    auto f = proto::Decode(msg);
    if (!f) throw std::runtime_error("a bad frame from the host");
    return {f->Type, f->Stream, std::string(f->Payload.view())};
  }
  void kept(uint8_t type, uint32_t stream, const std::string& payload) {
    if (type == proto::TypeData) got_[stream] += payload;
    else if (type == proto::TypeEnd) ended_[stream] = "end";
    else if (type == proto::TypeReset) ended_[stream] = "reset " + payload;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::resolver res_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> s_;
  int seq_ = 0;
  std::map<uint32_t, std::string> got_;
  std::map<uint32_t, std::string> ended_;
};

std::string field(const std::string& json, const std::string& name) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.contains("result") || !j["result"].contains(name)) return "";
  auto& v = j["result"][name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// One pool serves every service, so no call waits behind blocked ones: while
// 32 searches are each held mid-way by the credit the test keeps back (their
// hits need more than one window), a terminal takes input and "vcs.status"
// answers, and the searches end once credit comes. Once serve has returned
// after that, no thread the host started is left.
TEST(ServeInProcess, CallsGoOnBesideHeldSearchesAndNoThreadOutlivesServe) {
  Home h;
  const std::string project = h.root + "/project";
  // Hits with a long path and a long line, so that 500 of them outgrow a window.
  std::string dir = project;
  for (char c : {'a', 'b', 'c', 'd'}) dir += "/" + std::string(200, c);
  fs::create_directories(dir);
  {
    std::ofstream f(dir + "/hits.txt");
    for (int i = 0; i < 600; ++i) f << "needle " << std::string(300, 'x') << "\n";
  }
  ASSERT_EQ(std::system(("cd '" + project + "' && git init -q && git add -A && git -c user.name=t -c "
                         "user.email=t@t commit -qm one")
                            .c_str()),
            0);

  const char* old = getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", h.root.c_str(), 1);
  // The deadline thread of contexts serves the whole process and is started
  // by the first deadline: start it before counting.
  base::WithTimeout(Ctx::Background(), 1h).second();
  const size_t before = threadsOfThisProcess();

  auto made = base::WithCancel(Ctx::Background());
  CancelFunc stop = made.second;
  std::ostringstream out, err;
  // The client on a thread of its own, which ends the host when it is done;
  // serve on this one, as the program runs it (its crash handlers take the
  // thread's signal stack).
  auto talk = [&] {
    auto until = std::chrono::steady_clock::now() + 30s;
    Result<state::HostInfo> rec = Fail(base::New("no host record yet"));
    while (!(rec = state::ReadHost(h.data)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(rec);
    Client control(rec->Addr, rec->Token);
    std::string opened = control.call("projects.open", R"({"path":")" + project + R"("})");
    const std::string pid = field(opened, "id");
    ASSERT_FALSE(pid.empty()) << opened;
    std::string term = control.call("term.open", R"({"projectId":")" + pid + R"(","cols":80,"rows":24})");
    const std::string tid = field(term, "id");
    ASSERT_FALSE(tid.empty()) << term;

    // Four connections of eight searches: one connection may hold the memory of fewer.
    std::vector<std::unique_ptr<Client>> searchers;
    std::vector<std::vector<uint32_t>> streams;
    for (int c = 0; c < 4; ++c) {
      searchers.push_back(std::make_unique<Client>(rec->Addr, rec->Token));
      streams.emplace_back();
      for (int i = 0; i < 8; ++i) {
        std::string a = searchers.back()->call(
            "files.search", R"({"projectId":")" + pid + R"(","query":"needle","caseSensitive":true})");
        std::string id = field(a, "stream");
        ASSERT_FALSE(id.empty()) << a;
        streams.back().push_back(uint32_t(std::stoul(id)));
      }
    }
    // Every search has used up its window and waits in the middle of its hits.
    for (int c = 0; c < 4; ++c) {
      searchers[size_t(c)]->readUntil(streams[size_t(c)], size_t(api::StreamWindow));
      for (uint32_t s : streams[size_t(c)]) {
        ASSERT_EQ(searchers[size_t(c)]->ending(s), "") << "a search ended without credit";
        ASSERT_EQ(searchers[size_t(c)]->bytes(s).size(), size_t(api::StreamWindow));
      }
    }

    std::string typed = control.call("term.input", R"({"id":")" + tid + R"(","data":"echo hi\n"})");
    EXPECT_NE(typed.find("\"result\""), std::string::npos) << typed;
    std::string status = control.call("vcs.status", R"({"projectId":")" + pid + R"("})");
    EXPECT_NE(status.find("\"result\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"path\""), std::string::npos) << status;

    // Still held: no search got a byte more or ended while those were answered.
    for (int c = 0; c < 4; ++c)
      for (uint32_t s : streams[size_t(c)]) {
        EXPECT_EQ(searchers[size_t(c)]->ending(s), "");
        EXPECT_EQ(searchers[size_t(c)]->bytes(s).size(), size_t(api::StreamWindow));
      }
    for (int c = 0; c < 4; ++c) {
      searchers[size_t(c)]->drain(streams[size_t(c)]);
      for (uint32_t s : streams[size_t(c)]) {
        EXPECT_EQ(searchers[size_t(c)]->ending(s), "end");
        const std::string& b = searchers[size_t(c)]->bytes(s);
        EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 500) << "every search has all its hits";
      }
    }
  };

  std::thread client([&] {
    talk();
    stop();
  });
  ServeOutcome r = serve(made.first, {"--addr", "127.0.0.1:0"}, out, err);
  client.join();
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(r.code, 0) << err.str();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (threadsOfThisProcess() != before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(threadsOfThisProcess(), before) << "a thread of the host outlived serve";
}

}  // namespace
}  // namespace qm::quillmere
