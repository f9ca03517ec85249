/*
 * Starts debug adapters for Go and Node.js programs and gets one connected socket to each. A
 * command is first parsed into a launch; Open then makes a link and returns it with the shell line
 * that starts the adapter. Delve is told to dial back, so its Endpoint is listening before the
 * line exists, while js-debug listens itself and the Dialer keeps trying its socket until it
 * answers. Unix sockets live in a fresh private folder, which the link owns and removes when it
 * closes. Close may come from another thread during Connect, which then gives up with an error.
 */
#include "host/debug/adapter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/api/errors.hpp"
#include "host/debug/dap.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/cmdline/cmdline.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::debug {

namespace {

void removeFolder(const std::string& folder) {
  // An endpoint on loopback has no folder and passes an empty string here.
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// The name needs something before the suffix, so "a.go" passes and a bare ".go" does not.
bool endsWithGo(std::string_view s) { return s.size() > 3 && s.ends_with(".go"); }

// Never negative, because poll reads a negative time-out as waiting for ever. The value is rounded
// down to whole milliseconds.
int64_t msLeft(std::chrono::steady_clock::time_point until) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return d < 0 ? 0 : d;
}

// Waits for fd to be readable (or writable) until the time; false when it passed.
Result<bool> waitFd(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each round, so signals that interrupt poll can't stretch
    // the wait past the deadline.
    int n = ::poll(&p, 1, int(msLeft(until)));
    // Any event counts as ready, an error or a hang-up too. The caller's next call on the socket
    // finds out which it was.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(base::Errno(errno));
  }
}

// Dials a Unix socket, the connection made within the time-out.
Result<base::Fd> dialUnix(const std::string& path, Duration timeout) {
  // Non-blocking from the start, so connect returns at once and the time-out is kept by waitFd
  // instead.
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(base::Errno(errno));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(base::PathErr("dial", path, errno));
    auto until = std::chrono::steady_clock::now() + timeout;
    auto ready = waitFd(fd.get(), POLLOUT, until);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(base::PathErr("dial", path, ETIMEDOUT));
    // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(base::PathErr("dial", path, err));
  }
  // Only the dial needed non-blocking mode; the caller gets a blocking descriptor.
  int fl = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// "0100007F:1F90" of /proc/net/tcp: an IPv4 address in host order hex and a port.
std::string procAddr(const sockaddr_in& a) {
  return base::Sprintf("%08X:%04X", uint32_t(a.sin_addr.s_addr), unsigned(ntohs(a.sin_port)));
}

// Delve's launch request as it goes out in JSON. Launch fills in the mode, program, arguments,
// folder and build flags; the two size limits keep their defaults. Empty build flags are left out
// of the JSON altogether.
struct DelveArgs {
  std::string Request = "launch";
  std::string Mode, Program;
  std::vector<std::string> Args;
  std::string Cwd;
  int MaxStringLen = 1000;
  int MaxArrayValues = 100;
  std::string BuildFlags;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("request", &DelveArgs::Request), json::Field("mode", &DelveArgs::Mode),
                      json::Field("program", &DelveArgs::Program), json::Field("args", &DelveArgs::Args),
                      json::Field("cwd", &DelveArgs::Cwd), json::Field("maxStringLen", &DelveArgs::MaxStringLen),
                      json::Field("maxArrayValues", &DelveArgs::MaxArrayValues),
                      json::Field("buildFlags", &DelveArgs::BuildFlags, json::OmitEmpty)};
  }
};

// The launch request for js-debug. Launch sets the paths, the runtime and its arguments, and the
// other fields go out with the defaults given here.
struct NodeArgs {
  std::string Type = "pwa-node", Request = "launch", Name = "Quillmere";
  std::string Workspace, Runtime;
  std::vector<std::string> RuntimeArgs;
  std::string Cwd, Console = "internalConsole", OutputCapture = "std";
  bool AutoAttach = true;
  std::vector<std::string> OutFiles, SourceMaps;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("type", &NodeArgs::Type),
                      json::Field("request", &NodeArgs::Request),
                      json::Field("name", &NodeArgs::Name),
                      json::Field("__workspaceFolder", &NodeArgs::Workspace),
                      json::Field("runtimeExecutable", &NodeArgs::Runtime),
                      json::Field("runtimeArgs", &NodeArgs::RuntimeArgs),
                      json::Field("cwd", &NodeArgs::Cwd),
                      json::Field("console", &NodeArgs::Console),
                      json::Field("outputCapture", &NodeArgs::OutputCapture),
                      json::Field("autoAttachChildProcesses", &NodeArgs::AutoAttach),
                      json::Field("outFiles", &NodeArgs::OutFiles),
                      json::Field("resolveSourceMapLocations", &NodeArgs::SourceMaps)};
  }
};

// Compared with the whole first word of the command, so "/usr/bin/node" is not accepted.
constexpr std::string_view NodePrograms[] = {"node", "npm", "npx", "pnpm", "yarn", "tsx", "ts-node"};

}  // namespace

// ---- reading commands ----

Result<GoLaunch> ParseGo(const GoParser& parse, std::string_view command) {
  auto c = parse(command);
  if (!c) return Fail(c.error());
  GoLaunch l;
  // Every verb other than "test" is launched in debug mode.
  l.Mode = c->Verb == "test" ? "test" : "debug";
  l.Args = c->Args;
  l.BuildFlags = c->Flags;
  // With no package named, Program stays empty; with two or more there is no single program to
  // launch.
  if (c->Packages.size() > 1) return Fail(base::New("debug one package at a time"));
  if (c->Packages.size() == 1) l.Program = c->Packages[0];
  // Catches a list of files: with Program "a.go" and a first argument "b.go" the command is
  // refused. Test mode is not checked.
  if (l.Mode == "debug" && endsWithGo(l.Program) && !l.Args.empty() && endsWithGo(l.Args[0]))
    return Fail(base::New("debug a package rather than a list of files"));
  return l;
}

// Splits the command into words and takes the first as the runtime, the rest as its arguments. An
// empty command fails like an unknown program.
Result<NodeLaunch> ParseNode(std::string_view command) {
  auto words = cmdline::Words(command);
  if (!words) return Fail(words.error());
  bool known = false;
  if (!words->empty())
    for (auto p : NodePrograms) known = known || (*words)[0] == p;
  if (!known)
    return Fail(base::New("a Node.js program is debugged from a node, npm, npx, pnpm, yarn, tsx or ts-node command"));
  NodeLaunch l;
  l.Program = (*words)[0];
  l.Args.assign(words->begin() + 1, words->end());
  return l;
}

// Joins the flags into the one string Delve takes as buildFlags. A flag with a blank or a quote in
// it is wrapped in double quotes: -race and -ldflags=-s -w become -race "-ldflags=-s -w".
std::string QuoteFlags(const std::vector<std::string>& flags) {
  std::string out;
  for (const auto& f : flags) {
    if (!out.empty()) out += ' ';
    if (f.find_first_of(" \t'\"") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---- the private folder ----

Result<SocketPlace> SocketPath() {
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // mkdtemp replaces the six X in place, so folder holds the real name afterwards.
  std::string folder = base + "/" + std::string(FolderPrefix) + "XXXXXX";
  // mkdtemp makes it 0700 from the start: no moment where others could enter.
  if (::mkdtemp(folder.data()) == nullptr) return Fail(base::PathErr("mkdtemp", folder, errno));
  // The umask can take bits away from what mkdtemp made; this sets exactly 0700.
  if (::chmod(folder.c_str(), 0700) != 0) {
    // Kept before the clean-up, whose own system calls may overwrite errno.
    int e = errno;
    removeFolder(folder);
    return Fail(base::PathErr("chmod", folder, e));
  }
  std::string path = folder + "/" + std::string(SocketName);
  // A Unix socket address has a small fixed room for the path, so a long TMPDIR is refused here,
  // before anything binds or dials. On success the folder passes to the caller, who must remove
  // it.
  if (path.size() > MaxSocketPath) {
    removeFolder(folder);
    return Fail(base::Errorf("the socket path %s is longer than %d bytes; choose a shorter TMPDIR", path,
                             MaxSocketPath));
  }
  return SocketPlace{folder, path};
}

// ---- the endpoint ----

Result<std::unique_ptr<Endpoint>> Endpoint::ListenUnix() {
  auto place = SocketPath();
  if (!place) return Fail(place.error());
  std::unique_ptr<Endpoint> e(new Endpoint());
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies without a bound of its own: SocketPath has already refused anything longer than
  // MaxSocketPath.
  std::memcpy(a.sun_path, place->path.data(), place->path.size());
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) {
    int err = errno;
    // The endpoint has not been given the folder yet, so its destructor would leave it behind.
    removeFolder(place->folder);
    return Fail(base::PathErr("listen", place->path, err));
  }
  e->addr_ = "unix:" + place->path;
  e->folder_ = place->folder;
  base::Lock l(e->mu_);
  e->ln_ = std::move(fd);
  return e;
}

// Listens on a port of the kernel's choosing, since the port in the address is left at zero.
// getsockname then reads back the real one for Addr.
Result<std::unique_ptr<Endpoint>> Endpoint::ListenLoopback() {
  std::unique_ptr<Endpoint> e(new Endpoint());
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail(base::PathErr("listen", "127.0.0.1:0", errno));
  e->addr_ = base::Sprintf("127.0.0.1:%d", int(ntohs(a.sin_port)));
  // Makes Connect check who owns each connection, as a port has no private folder in front of it.
  e->loopback_ = true;
  base::Lock l(e->mu_);
  e->ln_ = std::move(fd);
  return e;
}

Endpoint::~Endpoint() { Close(); }

// Call with mu_ held and with no Connect waiting on the listener.
void Endpoint::release() {
  ln_.Close();
  removeFolder(folder_);
}

void Endpoint::Close() {
  base::Lock l(mu_);
  // Connect sets closed_ as well when it finishes, so a later Close, such as the destructor's,
  // does nothing.
  if (closed_) return;
  // Set before the shutdown, so a woken Connect sees it and reports the end of the session.
  closed_ = true;
  // A waiting Connect is woken and releases the listener on its way out.
  if (waiting_) ::shutdown(ln_.get(), SHUT_RDWR);
  else release();
}

// Waits for the adapter to dial in and hands over that one connection. It can be called once:
// taken_ stays set even after a failure. Whatever the outcome, the listener and its folder are
// released before it returns.
Result<base::Fd> Endpoint::Connect() {
  int ln;
  {
    base::Lock l(mu_);
    if (taken_) return Fail(base::New("the debugger asked for a second connection"));
    taken_ = true;
    if (closed_) return Fail(base::New("the debug session has ended"));
    waiting_ = true;
    // The wait runs on a plain copy of the descriptor without the lock, so Close can get in. While
    // waiting_ is set, Close doesn't close the descriptor, whose number could otherwise be reused
    // under the poll.
    ln = ln_.get();
  }
  auto out = [&]() -> Result<base::Fd> {
    // One deadline covers all rounds, so connections that are turned away don't extend it.
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto ready = waitFd(ln, POLLIN, until);
      if (!ready) return Fail(ready.error());
      if (!*ready)
        return Fail(base::New("the debugger did not start within 10 seconds; is dlv installed in the terminal's shell?"));
      {
        base::Lock l(mu_);
        if (closed_) return Fail(base::New("the debug session has ended"));
      }
      base::Fd c(::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) {
        // These concern only this attempt, for instance a caller that hung up before it was
        // accepted, so the wait goes on.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return Fail(base::Errno(errno));
      }
      if (!loopback_) return c;
      // Anyone on the machine may reach a loopback port: only our own user's
      // socket is a dlv we started.
      auto ours = PeerOwnedBy(c.get(), ::getuid());
      // A connection of another user, or one whose owner can't be read, is dropped and the loop
      // waits for the next.
      if (ours && *ours) return c;
    }
  }();
  base::Lock l(mu_);
  waiting_ = false;
  closed_ = true;
  release();
  return out;
}

// Tells whether the other end of a loopback TCP connection belongs to uid, by finding that end's
// own line in the kernel's socket table. A connection with no line there counts as not owned.
Result<bool> PeerOwnedBy(int fd, uid_t uid) {
  sockaddr_in peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0)
    return Fail(base::Errno(errno));
  if (peer.sin_family != AF_INET) return false;
  auto text = statefile::ReadFile("/proc/net/tcp", 16u << 20);
  if (!text) return Fail(text.error());
  if (!*text) return false;
  // The peer's own line: its local address is our remote and the reverse.
  const std::string local = procAddr(peer), remote = procAddr(self);
  std::string_view rest = **text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still read, and then ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      // Runs of blanks count as one separator, so the columns keep their places however they are
      // padded.
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8 || f[1] != local || f[2] != remote) continue;
    // Counting from 0, the uid is field 7. The heading line never gets here, as its second word is
    // no address.
    return f[7] == std::to_string(uid);
  }
  return false;
}

// ---- the dialer ----

Result<std::unique_ptr<Dialer>> Dialer::In() {
  // Only the folder is made now. The socket in it appears once js-debug has been started with this
  // path.
  auto place = SocketPath();
  if (!place) return Fail(place.error());
  std::unique_ptr<Dialer> d(new Dialer());
  d->folder_ = place->folder;
  d->path_ = place->path;
  return d;
}

Dialer::~Dialer() { Close(); }

void Dialer::Close() {
  std::call_once(once_, [this] {
    // Wakes a Connect that is pausing between attempts, which then ends with an error.
    done_.Set();
    removeFolder(folder_);
  });
}

// Dials until js-debug answers or the time is up. Unlike the endpoint's Connect it may be called
// again for further connections, and it leaves the folder in place for them.
Result<base::Fd> Dialer::Connect() {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto c = dialUnix(path_, DialEach);
    bool before;
    {
      base::Lock l(mu_);
      // Whether any earlier dial got through. If so, js-debug did start, and a later failure
      // reports the real dial error rather than the advice about its path.
      before = dialled_;
      if (c) dialled_ = true;
    }
    if (c) return c;
    // Checked after the dial, so at least one attempt is made.
    if (std::chrono::steady_clock::now() >= until) {
      if (before) return Fail(c.error());
      return Fail(base::New("js-debug did not start within 10 seconds; check the js-debug path in Settings"));
    }
    if (done_.WaitFor(DialPause)) return Fail(base::New("the debug session has ended"));
  }
}

// ---- the adapters ----

json::RawJSON Delve::Launch(const std::string&, const std::string& runFolder) const {
  // The checkout is not needed here; Delve gets only the folder to run in.
  DelveArgs a;
  a.Mode = launch_.Mode;
  a.Program = launch_.Program;
  a.Args = launch_.Args;
  a.Cwd = runFolder;
  a.BuildFlags = QuoteFlags(launch_.BuildFlags);
  return {EncodeClassicValue(a)};
}

Result<Adapter::Opened> Delve::Open() {
  auto ep = unix_ ? Endpoint::ListenUnix() : Endpoint::ListenLoopback();
  if (!ep) return Fail(ep.error());
  std::string line = cmdline::Line(cmdline::Shell::Posix, "dlv", {"dap", "--client-addr=" + (*ep)->Addr()});
  return Opened{std::shared_ptr<Link>(std::move(*ep)), line};
}

json::RawJSON JSDebug::Launch(const std::string& checkout, const std::string& runFolder) const {
  NodeArgs a;
  a.Workspace = checkout;
  a.Runtime = launch_.Program;
  a.RuntimeArgs = launch_.Args;
  a.Cwd = runFolder;
  // Matches .js, .mjs and .cjs files anywhere in the checkout, less those under node_modules.
  a.OutFiles = {checkout + "/**/*.(m|c|)js", "!**/node_modules/**"};
  a.SourceMaps = {checkout + "/**", "!**/node_modules/**"};
  return {EncodeClassicValue(a)};
}

Result<Adapter::Opened> JSDebug::Open() {
  auto d = Dialer::In();
  if (!d) return Fail(d.error());
  // start_ must hold at least the program. With {"node", "/x/dapDebugServer.js"} the line runs
  // node with that script and the socket path as its last argument.
  std::vector<std::string> rest(start_.begin() + 1, start_.end());
  rest.push_back((*d)->Path());
  std::string line = cmdline::Line(cmdline::Shell::Posix, start_[0], rest);
  return Opened{std::shared_ptr<Link>(std::move(*d)), line};
}

// Reads the version out of what "dlv version" prints and compares it with UnixClientAddrSince.
// Text that doesn't hold three numbers parted by dots gives false.
bool DelveTakesUnix(std::string_view out) {
  size_t at = out.find("Version:");
  if (at == std::string_view::npos) return false;
  // The 8 is the length of "Version:". Without a newline after it, the rest of the text is taken.
  std::string_view v = base::TrimSpace(out.substr(at + 8, out.find('\n', at) - at - 8));
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  int part[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    // At most six digits, so the number fits an int. "1.22" fails here or at the dot check, while
    // a suffix after the third number is ignored.
    if (n == 0 || n > 6) return false;
    part[i] = std::atoi(std::string(v.substr(0, n)).c_str());
    v.remove_prefix(n);
    if (i < 2) {
      if (v.empty() || v[0] != '.') return false;
      v.remove_prefix(1);
    }
  }
  // The first part that differs decides, compared as numbers: 1.10.0 is later than 1.9.5.
  for (int i = 0; i < 3; ++i)
    if (part[i] != UnixClientAddrSince[i]) return part[i] > UnixClientAddrSince[i];
  return true;
}

// A dlv that is missing, fails or takes over five seconds gives false, the same as one that is too
// old.
bool ProbeDelveUnix() {
  auto out = proctree::Output(proctree::Cmd("dlv", {"version"}), std::chrono::seconds(5), 64 << 10);
  return out && DelveTakesUnix(*out);
}

Status CheckPeer(int, pid_t) { return {}; }

// Gives the words that start js-debug, never an empty list on success, as JSDebug::Open relies on
// a first word. A path that is set decides alone: if it is wrong, the lookup is not tried.
Result<std::vector<std::string>> FindJSDebug(const std::string& path, const Lookup& lookup) {
  if (!path.empty()) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return Fail(api::Errorf(api::CodeUnavailable, "js-debug is not at %s; check the js-debug path in Settings", path));
    std::string ext = std::filesystem::path(path).extension().string();
    // A script needs node to run it; any other file is started as a program itself.
    if (base::EqualFoldASCII(ext, ".js")) return std::vector<std::string>{"node", path};
    return std::vector<std::string>{path};
  }
  if (!lookup || !lookup("js-debug-adapter"))
    return Fail(api::Errorf(api::CodeUnavailable,
                            "to debug Node.js programs, install js-debug and give the path to its dapDebugServer.js in "
                            "Settings > Editor, under Debugging"));
  return std::vector<std::string>{"js-debug-adapter"};
}

}  // namespace qm::debug
