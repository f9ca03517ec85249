// The host program as the benchmarks meet it: a temporary home, `quillmere
// serve` started in it with its address and token read from its first line,
// and a WebSocket client that speaks the frame (the same client code serves
// the host and any baseline server). Headers only; QM_QUILLMERE_DIR names the
// folder of the program measured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proto/frame.hpp"

extern char** environ;

namespace qm::bench::host {

namespace fs = std::filesystem;
namespace proto = qm::proto;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// QM_BENCH_QUILLMERE names another build of the program, so that two builds can
// be measured in alternating runs of one session.
inline const std::string Program = [] {
  const char* other = std::getenv("QM_BENCH_QUILLMERE");
  return other && *other ? std::string(other) : std::string(QM_QUILLMERE_DIR) + "/quillmere";
}();

inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(i), v.end());
  return v[i];
}

// ---- outside programs ----

// A temporary XDG_CONFIG_HOME; the data folder is "quillmere-ide" in it.
struct Home {
  std::string root, data;
  Home() {
    char t[] = "/tmp/qm-bench-host-XXXXXX";
    if (!mkdtemp(t)) throw std::runtime_error("mkdtemp failed");
    root = t;
    data = root + "/quillmere-ide";
    fs::create_directory(data);
    chmod(data.c_str(), 0700);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
};

// The environment with XDG_CONFIG_HOME pointing at a home of ours, and the
// given NAME=value entries in place of the process's own.
struct Env {
  std::vector<std::string> vars;
  std::vector<char*> ptrs;
  explicit Env(const std::string& xdg, std::vector<std::string> extra = {}) {
    extra.push_back("XDG_CONFIG_HOME=" + xdg);
    auto replaced = [&](const char* e) {
      for (auto& x : extra)
        if (std::strncmp(e, x.c_str(), x.find('=') + 1) == 0) return true;
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) vars.emplace_back(*e);
    for (auto& x : extra) vars.push_back(x);
    for (auto& v : vars) ptrs.push_back(v.data());
    ptrs.push_back(nullptr);
  }
};

// Starts argv in a process group of its own with the given descriptors as
// stdin (-1: /dev/null), stdout and stderr.
inline pid_t Spawn(const std::vector<std::string>& args, Env& env, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in < 0) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, &at, argv.data(), env.ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// The same with stdin from /dev/null.
inline pid_t Spawn(const std::vector<std::string>& args, Env& env, int out, int err) {
  return Spawn(args, env, -1, out, err);
}

// Waits for the exit within the limit; past it the group is killed. The exit
// code, or -1 when it did not exit by itself.
inline int WaitExit(pid_t pid, Clock::duration limit) {
  auto until = Clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0) return -1;
    if (Clock::now() > until) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(200us);
  }
}

// A program in a process group of its own whose standard output is read line
// by line and whose standard input takes lines; killed with its group at the end.
struct Lines {
  pid_t pid = -1;
  int out = -1, in = -1;
  std::string buf;
  Lines(const std::vector<std::string>& argv, Env& env, int err) {
    int o[2], i[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(i, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = Spawn(argv, env, i[0], o[1], err);
    close(o[1]);
    close(i[0]);
    out = o[0];
    in = i[1];
  }
  ~Lines() {
    close(in);
    if (pid > 0) {
      kill(-pid, SIGKILL);
      WaitExit(pid, 5s);
    }
    close(out);
  }
  void Say(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in, l.data(), l.size());
  }
  std::string Line(Clock::duration limit = 10s) {
    auto until = Clock::now() + limit;
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      if (Clock::now() >= until) throw std::runtime_error("no line in time");
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char b[4096];
      ssize_t n = read(out, b, sizeof b);
      if (n <= 0) throw std::runtime_error("the program ended");
      buf.append(b, size_t(n));
    }
  }
};

struct DevNull {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ~DevNull() { close(fd); }
};

// A private X server and session bus for window programs, named in this
// process's DISPLAY and DBUS_SESSION_BUS_ADDRESS for the programs it starts.
struct PrivateDesktop {
  Env plain{fs::temp_directory_path().string()};
  Env busEnv{fs::temp_directory_path().string()};
  Lines x;
  Lines bus;
  explicit PrivateDesktop(int null)
      : x({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"}, plain, null),
        bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, busEnv, null) {
    setenv("DISPLAY", (":" + x.Line(20s)).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.Line().c_str(), 1);
  }
};

// One run of a program to its exit, in seconds; throws when it fails.
inline double TimeRun(const std::vector<std::string>& args, Env& env, int null) {
  auto t0 = Clock::now();
  pid_t pid = Spawn(args, env, null, null);
  int code = WaitExit(pid, 10s);
  auto t = Clock::now() - t0;
  if (code != 0) throw std::runtime_error(args[0] + " exited " + std::to_string(code));
  return Micros(t);
}


// One run with stdin from the file, to its exit, in microseconds.
inline double TimeFed(const std::vector<std::string>& args, Env& env, const std::string& input, int null) {
  int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + input);
  auto t0 = Clock::now();
  pid_t pid = -1;
  try {
    pid = Spawn(args, env, in, null, null);
  } catch (...) {
    close(in);
    throw;
  }
  close(in);
  int code = WaitExit(pid, 10s);
  auto t = Clock::now() - t0;
  if (code != 0) throw std::runtime_error(args[0] + " exited " + std::to_string(code));
  return Micros(t);
}

// Writes a file whole, with the mode.
inline void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// The whole of a file; "" when it cannot be read.
inline std::string Read(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    std::fclose(f);
  }
  return out;
}

// A home for a host under measure whose "claude" is a stand-in in bin (first
// on PATH in env): the first session it runs as writes the hook token and
// launch id it was given to seen; every one then waits. project is an empty
// folder.
struct StandInHome {
  Home home;
  std::string bin = home.root + "/bin", project = home.root + "/project", seen = home.root + "/seen";
  Env env{home.root, {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home.root}};

  StandInHome() {
    fs::create_directories(bin);
    fs::create_directories(project);
    Write(bin + "/claude",
          "#!/bin/sh\n"
          "case \"$1\" in --version) echo '2.1.353 (Claude Code)'; exit 0;; esac\n"
          "[ -e " + seen + " ] || { printf '%s\\n%s\\n' \"$QUILLMERE_HOOK_TOKEN\" \"$QUILLMERE_LAUNCH\" > " + seen +
              ".tmp && mv " + seen + ".tmp " + seen + "; }\n"
              "exec sleep 600\n",
          0700);
  }
  StandInHome(const StandInHome&) = delete;
  StandInHome& operator=(const StandInHome&) = delete;

  // The hook token and launch id the stand-in wrote, once it has.
  std::pair<std::string, std::string> Given() const {
    for (int i = 0; i < 2000 && Read(seen).empty(); ++i) std::this_thread::sleep_for(5ms);
    std::string said = Read(seen);
    auto nl = said.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("the session's program did not start");
    return {said.substr(0, nl), said.substr(nl + 1, said.find('\n', nl + 1) - nl - 1)};
  }
};

// The host running now, for the time-out of the whole run to end it.
inline std::atomic<pid_t> gHost{-1};

// A running `quillmere serve`, its address and token read from its first line.
struct Host {
  pid_t pid = -1;
  std::string addr, token;
  double startMicros = 0;  // start to the end of the printed line

  Host(const Home& h, Env& env) {
    int o[2];
    if (pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string errPath = h.root + "/stderr";
    int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto t0 = Clock::now();
    pid = Spawn({Program, "serve", "--addr", "127.0.0.1:0"}, env, o[1], e);
    gHost.store(pid);
    close(o[1]);
    close(e);
    std::string text;
    auto until = t0 + 20s;
    while (text.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{o[0], POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char b[4096];
        ssize_t n = read(o[0], b, sizeof b);
        if (n <= 0) break;
        text.append(b, size_t(n));
      }
    }
    startMicros = Micros(Clock::now() - t0);
    close(o[0]);
    const std::string pre = "Quillmere is at http://", mark = "/#token=";
    auto line = text.substr(0, text.find('\n'));
    auto slash = line.find(mark);
    if (line.rfind(pre, 0) != 0 || slash == std::string::npos) {
      Stop();
      std::string err;
      if (FILE* f = std::fopen(errPath.c_str(), "r")) {
        char b[2048];
        err.assign(b, std::fread(b, 1, sizeof b, f));
        std::fclose(f);
      }
      throw std::runtime_error("quillmere serve printed no address: \"" + line + "\"; stderr: " + err);
    }
    addr = line.substr(pre.size(), slash - pre.size());
    token = line.substr(slash + mark.size());
  }
  ~Host() { Stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (WaitExit(pid, 15s) != 0) std::fprintf(stderr, "note: quillmere serve did not end cleanly on SIGTERM\n");
    gHost.store(-1);
    pid = -1;
  }
};

// ---- the client, the same code for the host and the baselines ----

class Client {
 public:
  Client(const std::string& addr, const std::string& token) : s_(io_) {
    auto colon = addr.rfind(':');
    tcp::resolver res(io_);
    net::connect(s_.next_layer(), res.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
    s_.next_layer().set_option(tcp::no_delay(true));
    s_.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      r.set(beast::http::field::origin, "http://" + addr);
      r.set(beast::http::field::sec_websocket_protocol, "quillmere.v1, token." + token);
    }));
    s_.handshake(addr, "/ws");
    s_.binary(true);
    Send(R"({"id":1,"method":"hello","params":{"major":1,"minor":0,"clientVersion":"bench"}})");
    for (;;) {
      auto f = Next();
      if (f.Type == proto::TypeControl && IDOf(f.Payload.view()) == 1) break;
    }
  }
  ~Client() {
    beast::error_code ec;
    s_.next_layer().close(ec);
  }

  void Send(std::string_view json) { SendFrame({proto::TypeControl, 0, proto::Bytes(json)}); }
  void SendFrame(const proto::Frame& f) {
    auto enc = proto::Encode(f);
    if (!enc) throw std::runtime_error("encode: " + enc.error().Text());
    s_.write(net::buffer(*enc));
  }
  // The next frame; its payload views the client's buffer until the next call.
  proto::Frame Next() {
    buf_.consume(buf_.size());
    s_.read(buf_);
    auto d = buf_.cdata();
    auto f = proto::Decode(std::string_view(static_cast<const char*>(d.data()), d.size()));
    if (!f) throw std::runtime_error("decode: " + f.error().Text());
    return *f;
  }

  // The id of a control message; 0 for one without (an event).
  static uint64_t IDOf(std::string_view json) {
    auto at = json.find("\"id\":");
    if (at == std::string_view::npos) return 0;
    uint64_t id = 0;
    std::from_chars(json.data() + at + 5, json.data() + json.size(), id);
    return id;
  }

  // Sends one request and gives its answer's text; events and stream frames
  // that come first are passed over.
  std::string Call(std::string_view method, std::string_view params) {
    uint64_t id = nextID++;
    Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"params\":" +
         std::string(params) + "}");
    for (;;) {
      auto f = Next();
      if (f.Type == proto::TypeControl && IDOf(f.Payload.view()) == id) return std::string(f.Payload.view());
    }
  }

  uint64_t nextID = 1000;

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> s_;
  beast::flat_buffer buf_;
};


// Makes the folder a git repository with every file in it added; throws when
// git fails.
// Makes folder/src/pkgNNN/<kind> for each package and kind, and hands each to
// fill with its package's number.
inline void EachPackage(const std::string& folder, int packages, std::span<const char* const> kinds,
                        const std::function<void(const std::string& dir, int package)>& fill) {
  for (int p = 0; p < packages; ++p)
    for (const char* kind : kinds) {
      char dir[64];
      std::snprintf(dir, sizeof dir, "/src/pkg%03d/%s", p, kind);
      std::string made = folder + dir;
      fs::create_directories(made);
      fill(made, p);
    }
}

inline void AddAll(const std::string& folder, Env& env, int null) {
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"}, {"add", "-A"}}) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", folder});
    pid_t pid = Spawn(args, env, null, null);
    if (WaitExit(pid, 100s) != 0) throw std::runtime_error("git " + args[3] + " failed");
  }
}

inline double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

// The text value of a key in a small JSON answer.
inline std::string Text(std::string_view json, std::string_view key) {
  std::string k = "\"" + std::string(key) + "\":\"";
  auto at = json.find(k);
  if (at == std::string_view::npos) return {};
  auto end = json.find('"', at + k.size());
  return std::string(json.substr(at + k.size(), end - at - k.size()));
}



struct Pulled {
  size_t bytes = 0;
  double micros = 0;
};

// A program's output into a pipe, drained here: bytes and microseconds, from
// the start to its exit; throws when it fails.
inline Pulled Drain(const std::vector<std::string>& args, Env& env, int err) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto t0 = Clock::now();
  pid_t pid = Spawn(args, env, p[1], err);
  close(p[1]);
  Pulled r;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(p[0], buf.data(), buf.size());
    if (n <= 0) break;
    r.bytes += size_t(n);
  }
  close(p[0]);
  if (WaitExit(pid, 10s) != 0) throw std::runtime_error(args[0] + " failed");
  r.micros = Micros(Clock::now() - t0);
  return r;
}

// Asks for a download stream and reads it to its end, returning credit as it
// reads. Nothing when the answer names no stream (why then holds the answer).
inline std::optional<Pulled> Pull(Client& c, std::string_view method, std::string_view params, std::string* why) {
  uint64_t id = c.nextID++;
  auto t0 = Clock::now();
  c.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\",\"params\":" +
         std::string(params) + "}");
  uint32_t sid = 0;
  std::vector<std::pair<uint32_t, size_t>> early;  // data that overtook the response, by stream
  for (;;) {
    auto f = c.Next();
    if (f.Type == proto::TypeData) early.emplace_back(f.Stream, f.Payload.size());
    if (f.Type != proto::TypeControl) continue;
    std::string_view p = f.Payload.view();
    if (Client::IDOf(p) != id) continue;
    auto at = p.find("\"stream\":");
    if (p.find("\"error\"") != std::string_view::npos || at == std::string_view::npos) {
      *why = std::string(p);
      return std::nullopt;
    }
    std::from_chars(p.data() + at + 9, p.data() + p.size(), sid);
    break;
  }
  Pulled r;
  uint32_t owed = 0;
  for (auto [stream, n] : early)
    if (stream == sid) r.bytes += n, owed += uint32_t(n);
  for (;;) {
    auto f = c.Next();
    if (f.Stream != sid) continue;
    if (f.Type == proto::TypeData) {
      r.bytes += f.Payload.size();
      owed += uint32_t(f.Payload.size());
      if (owed >= proto::MaxDataPayload) {
        c.SendFrame(proto::Window(sid, owed));
        owed = 0;
      }
    } else if (f.Type == proto::TypeEnd) {
      break;
    } else if (f.Type == proto::TypeReset) {
      throw std::runtime_error("the stream was reset: " + std::string(f.Payload.view()));
    }
  }
  r.micros = Micros(Clock::now() - t0);
  return r;
}

// The name the program reports its failures under, and its longest run.
inline std::string gName;
inline unsigned gLimit = 120;

inline void OnTimeOut(int) {
  if (pid_t p = gHost.load(); p > 0) kill(-p, SIGKILL);
  const std::string msg = gName + ": no end after " + std::to_string(gLimit) + " s\n";
  [[maybe_unused]] auto n = write(2, msg.data(), msg.size());
  _exit(1);
}

// A benchmark program's main: SIGPIPE ignored, the whole run bounded at 120 s
// unless it says otherwise (the host killed with it), the program measured checked, and a failure of
// body reported as "name: what" with exit code 1.
template <class F>
int Main(const char* name, F body, unsigned limitSeconds = 120) {
  gName = name;
  gLimit = limitSeconds;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, OnTimeOut);
  alarm(limitSeconds);
  if (access(Program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: %s is not built\n", name, Program.c_str());
    return 1;
  }
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
  return 0;
}

}  // namespace qm::bench::host
