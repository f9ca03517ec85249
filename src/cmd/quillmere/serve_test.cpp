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
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/quillmere/commands.hpp"
#include "cmd/quillmere/handover.hpp"
#include "cmd/quillmere/serve.hpp"
#include "lib/state/state.hpp"
#include "lib/testkit/testkit.hpp"
#include "proto/frame.hpp"

namespace qm::quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";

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

  Host(const Home& h, std::vector<std::string> args) {
    int o[2], e[2];
    EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      dup2(o[1], 1);
      dup2(e[1], 2);
      setenv("XDG_CONFIG_HOME", h.root.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(kProgram.c_str()), const_cast<char*>("serve")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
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
