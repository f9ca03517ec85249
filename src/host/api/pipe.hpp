// Pipe: an in-memory transport pair. The host end is a Transport (optionally with
// WriteAll and Remote) for ServeConn; the client end is plain blocking calls for a
// test's thread. The client can hold the host's writes back to play a slow peer.
//
// Harness: one connection served over a Pipe on an event loop of its own (one
// thread, as a network thread runs it), with a small client that speaks the
// frame: for tests of the server and of services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "proto/wire.hpp"
#include "lib/base/sync.hpp"

namespace qm::api {

class Transport;
class Server;
class StrandWake;

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  struct Options {
    bool writeAll = false;   // the host end offers WriteAll
    bool hasRemote = false;  // the host end offers Remote
    bool remote = false;     // what it answers
  };
  static std::shared_ptr<Pipe> Make(Options o);
  static std::shared_ptr<Pipe> Make() { return Make(Options{}); }

  // The host end (one per pipe).
  std::shared_ptr<Transport> Host();

  // ---- the client end; any thread ----
  void Send(std::string msg);
  // The next message the host wrote; none when the host closed and everything was
  // read, or when nothing came within the limit.
  std::optional<std::string> Recv(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The client goes away: the host's Read fails.
  void Close();
  // Whether the host closed its end; WaitClosed waits for it.
  bool HostClosed() const;
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Every host write fails from now on (reads go on).
  void FailWrites();
  // Holds the host's writes (they wait) until resumed.
  void Pause(bool paused);
  // How many Write and WriteAll calls the host made.
  int Writes() const;
  int WriteAlls() const;
  // Forgets the event loop the host end ran on (once the connection has ended,
  // before that loop goes away).
  void Detach();
  // How many host writes are being held back by Pause right now.
  int Held() const;

 private:
  friend class PipeHost;
  friend class PipeAll;
  Pipe() = default;
  // Wakes whichever host call waits (the loop's own thread does the rest).
  void signalHost();

  Options o_;
  mutable base::Mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<std::string> in_ QM_GUARDED_BY(mu_);   // client to host
  std::deque<std::string> out_ QM_GUARDED_BY(mu_);  // host to client
  bool closed_ QM_GUARDED_BY(mu_) = false;          // either side closed
  bool hostClosed_ QM_GUARDED_BY(mu_) = false;
  bool paused_ QM_GUARDED_BY(mu_) = false;
  bool failWrites_ QM_GUARDED_BY(mu_) = false;
  int writes_ QM_GUARDED_BY(mu_) = 0;
  int writeAlls_ QM_GUARDED_BY(mu_) = 0;
  int held_ QM_GUARDED_BY(mu_) = 0;
  std::shared_ptr<StrandWake> readWake_ QM_GUARDED_BY(mu_);
  std::shared_ptr<StrandWake> writeWake_ QM_GUARDED_BY(mu_);
};

// A decoded frame as the client sees it.
struct ClientFrame {
  uint8_t type = 0;
  uint32_t stream = 0;
  std::string payload;
};

class Harness {
 public:
  Harness(Server& srv, wire::Role role = "owner", Pipe::Options o = {}, const Ctx& parent = Ctx::Background());
  // Closes the client end and waits for the connection to end, without a limit.
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Pipe& pipe() { return *pipe_; }

  // Sends a request (params and have left out when empty).
  void Send(uint64_t id, std::string_view method, std::string_view params = {}, std::string_view have = {});
  // Sends a raw frame.
  void SendFrame(uint8_t type, uint32_t stream, std::string_view payload);
  // The next frame from the host, of any kind (stream frames that came while
  // Response waited first).
  std::optional<ClientFrame> Next(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The response to id (events and other answers that come first are kept for
  // Events and Response).
  std::optional<std::string> Response(uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends a request with a fresh id and waits for its response's JSON.
  std::optional<std::string> Call(std::string_view method, std::string_view params = {});
  // Says hello (major 1); the hello answer's JSON.
  std::optional<std::string> Hello();
  // Notification JSONs received so far while waiting for responses, and taken.
  std::vector<std::string> TakeEvents();

  // Waits for ServeConn to return; its error (none when it has not returned yet).
  std::optional<Error> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::shared_ptr<Pipe> pipe_;
  std::unique_ptr<Impl> impl_;
  uint64_t nextID_ = 1000000;
  std::optional<ClientFrame> recv(std::chrono::milliseconds limit);
  std::deque<std::string> responses_;
  std::deque<ClientFrame> frames_;  // stream frames that came while Response waited
  std::vector<std::string> events_;
};

}  // namespace qm::api
