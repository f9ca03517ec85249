// The two debug adapters (dlv for Go, js-debug for Node.js), how a run command
// becomes an adapter's launch settings, the command line typed into a terminal
// to start the adapter, the arguments of its launch request, and the way to its
// DAP stream (a Link).
//
// dlv is started in client mode and dials the host: where the installed dlv
// takes a Unix socket address, the host listens on "dap.sock" in a private
// folder of its own (made 0700 by mkdtemp from the start); an older dlv takes
// only host:port, so the host listens on 127.0.0.1, port 0, and admits only a
// peer whose socket belongs to this user (its owner in /proc/net/tcp), closing
// any other at once and waiting on within the same 10 s. js-debug listens on a
// socket path in such a folder and the host dials it, for the parent session
// and every child session alike.
//
// Threads: an Adapter is used by one launch and its session; a Link's Connect
// and Close from any thread (Close wakes a waiting Connect).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/sync.hpp"
#include "lib/json/record.hpp"

namespace qm::debug {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view FolderPrefix = "quillmere-dap-";
inline constexpr std::string_view SocketName = "dap.sock";
// The longest path a Unix socket address holds, without its final NUL.
inline constexpr size_t MaxSocketPath = 107;
inline constexpr Duration AcceptWithin = std::chrono::seconds(10);
inline constexpr Duration DialWithin = std::chrono::seconds(10);
inline constexpr Duration DialEach = std::chrono::seconds(1);
inline constexpr Duration DialPause = std::chrono::milliseconds(100);
// The first dlv whose --client-addr takes a "unix:" address.
inline constexpr int UnixClientAddrSince[3] = {1, 22, 0};

// A go command as the go command-line reader gives it.
struct GoCommand {
  std::string Verb;  // "run" or "test"
  std::vector<std::string> Flags, Packages, Args;
};
using GoParser = std::function<Result<GoCommand>(std::string_view command)>;

struct GoLaunch {
  std::string Mode = "debug";  // "debug" or "test"
  std::string Program = ".";
  std::vector<std::string> Args, BuildFlags;
  bool operator==(const GoLaunch&) const = default;
};

struct NodeLaunch {
  std::string Program;  // node, npm, npx, pnpm, yarn, tsx or ts-node
  std::vector<std::string> Args;
  bool operator==(const NodeLaunch&) const = default;
};

// A go run or go test command read into launch settings. go run builds one
// package and passes every later word to the program, so a second package is
// the program's argument, not a refusal.
Result<GoLaunch> ParseGo(const GoParser& parse, std::string_view command);
Result<NodeLaunch> ParseNode(std::string_view command);
// Build flags as dlv's "buildFlags" text: a flag holding a blank, tab or
// quote goes inside double quotes.
std::string QuoteFlags(const std::vector<std::string>& flags);

// The way to an adapter's DAP stream.
class Link {
 public:
  virtual ~Link() = default;
  // Gives up the way: closes what listens or waits and removes the private
  // folder; an open connection is not touched.
  virtual void Close() = 0;
  // One connection.
  virtual Result<base::Fd> Connect() = 0;
};

// The host listens and dlv dials: either form of address.
class Endpoint : public Link {
 public:
  ~Endpoint() override;
  void Close() override;
  // The one connection, within 10 s. A second call fails.
  Result<base::Fd> Connect() override;
  // What dlv's --client-addr is given: "unix:" and the socket path, or
  // "127.0.0.1:" and the port.
  const std::string& Addr() const { return addr_; }
  const std::string& Folder() const { return folder_; }

  // On a Unix socket in a new private folder.
  static Result<std::unique_ptr<Endpoint>> ListenUnix();
  // On 127.0.0.1, port 0.
  static Result<std::unique_ptr<Endpoint>> ListenLoopback();

  Duration within = AcceptWithin;  // tests shorten it

 private:
  Endpoint() = default;
  void release() QM_REQUIRES(mu_);

  std::string addr_, folder_;
  bool loopback_ = false;
  base::Mutex mu_;
  base::Fd ln_ QM_GUARDED_BY(mu_);
  bool taken_ QM_GUARDED_BY(mu_) = false;
  bool waiting_ QM_GUARDED_BY(mu_) = false;
  bool closed_ QM_GUARDED_BY(mu_) = false;
};

// The host dials js-debug's socket, any number of times until closed.
class Dialer : public Link {
 public:
  // Makes the private folder; the socket path is in it.
  static Result<std::unique_ptr<Dialer>> In();
  ~Dialer() override;
  void Close() override;
  Result<base::Fd> Connect() override;
  const std::string& Path() const { return path_; }

  Duration within = DialWithin;  // tests shorten it

 private:
  Dialer() = default;
  std::string folder_, path_;
  base::Mutex mu_;
  bool dialled_ QM_GUARDED_BY(mu_) = false;
  base::Event done_;
  std::once_flag once_;
};

// A new private folder in the system's temporary folder and the socket path in
// it; a path too long for a socket address removes the folder and fails.
struct SocketPlace {
  std::string folder, path;
};
Result<SocketPlace> SocketPath();

// Whether the socket behind fd belongs to uid, by the owner /proc/net/tcp gives
// the peer's end of a loopback connection.
Result<bool> PeerOwnedBy(int fd, uid_t uid);

// One kind of adapter with the launch settings of one program.
class Adapter {
 public:
  struct Opened {
    std::shared_ptr<Link> link;
    std::string line;  // what is typed into the terminal
  };
  virtual ~Adapter() = default;
  // Whether the adapter starts child sessions through "startDebugging".
  virtual bool Children() const = 0;
  virtual std::string ID() const = 0;
  // The launch request's arguments.
  virtual json::RawJSON Launch(const std::string& checkout, const std::string& runFolder) const = 0;
  virtual Duration LaunchWithin() const = 0;
  virtual Result<Opened> Open() = 0;
  virtual std::string WatchContext() const = 0;
};

class Delve : public Adapter {
 public:
  // unixSocket: the installed dlv takes a "unix:" address.
  Delve(GoLaunch launch, bool unixSocket) : launch_(std::move(launch)), unix_(unixSocket) {}
  bool Children() const override { return false; }
  std::string ID() const override { return "go"; }
  json::RawJSON Launch(const std::string& checkout, const std::string& runFolder) const override;
  Duration LaunchWithin() const override { return std::chrono::seconds(600); }
  Result<Opened> Open() override;
  std::string WatchContext() const override { return "watch"; }
  const GoLaunch& Settings() const { return launch_; }

 private:
  GoLaunch launch_;
  bool unix_;
};

class JSDebug : public Adapter {
 public:
  // start: the js-debug command words, at least one.
  JSDebug(std::vector<std::string> start, NodeLaunch launch) : start_(std::move(start)), launch_(std::move(launch)) {}
  bool Children() const override { return true; }
  std::string ID() const override { return "pwa-node"; }
  json::RawJSON Launch(const std::string& checkout, const std::string& runFolder) const override;
  Duration LaunchWithin() const override { return std::chrono::seconds(60); }
  Result<Opened> Open() override;
  std::string WatchContext() const override { return "hover"; }
  const NodeLaunch& Settings() const { return launch_; }

 private:
  std::vector<std::string> start_;
  NodeLaunch launch_;
};

// Whether the output of "dlv version" names a dlv that takes "unix:" addresses.
bool DelveTakesUnix(std::string_view versionOutput);
// Runs "dlv version" (5 s, 64 KiB) and reads it; false when dlv cannot be run.
bool ProbeDelveUnix();

// The peer check of a new connection against the terminal's shell; on Unix the
// private folder (or the owner check of the loopback form) already keeps other
// users out, so every connection passes.
Status CheckPeer(int fd, pid_t shell);

// The js-debug command words: the path from the settings (run with node when it
// ends in ".js"), or js-debug-adapter found by lookup.
using Lookup = std::function<bool(const std::string& program)>;
Result<std::vector<std::string>> FindJSDebug(const std::string& path, const Lookup& lookup);

}  // namespace qm::debug
