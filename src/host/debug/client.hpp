// One connection to a debug adapter: a reading thread, numbered requests that
// wait for their answers, events handed to one consumer through a queue of 64,
// and answers to the adapter's own requests, of which only "startDebugging"
// can be allowed (through the children callback).
//
// The client has no time-out of its own: each call waits as long as its
// context lets it. When the stream ends every waiting call fails at once with
// the client's failure, and so does every later call.
//
// Threads: Call, Write, Close, Failure and NextEvent from any thread. The
// reading thread is the client's own and is joined by the destructor; while an
// event waits for the consumer it blocks, until the event is taken or the
// client is closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/debug/dap.hpp"
#include "lib/base/ctx.hpp"
#include "lib/base/fd.hpp"
#include "lib/base/sync.hpp"

namespace qm::debug {

inline constexpr size_t EventQueue = 64;

// "the debugger has ended": the stream ended, or the client closed without a cause.
const Error& ErrEnded();
// "the debugger did not answer in time".
const Error& ErrNoAnswer();

class Client {
 public:
  // Says whether a child session asked for by "startDebugging" was taken on.
  using Children = std::function<bool(const json::RawJSON& arguments)>;

  // Owns conn (a stream socket) from here on and starts reading it.
  Client(base::Fd conn, Children children = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a request and waits for its answer; a successful answer's body is
  // put into *body when given (and untouched when the answer has none).
  Status Call(const Ctx& ctx, const std::string& command, const json::RawJSON& arguments, json::RawJSON* body);
  // A request whose arguments are encoded and whose body is decoded.
  template <class A, class R>
  Status Call(const Ctx& ctx, const std::string& command, const A& arguments, R* result);
  // Gives m the next seq and writes it (answers to the adapter's requests). A
  // failed write does not end the client.
  Status Write(Message m);
  // Ends the client; later calls do nothing. No cause, or the end of the
  // stream, is recorded as ErrEnded.
  void Close(Error cause = {});
  // The failure that ended the client; none while it is alive.
  Error Failure() const;
  // The next event, waiting for it while ctx allows; none once the queue is
  // closed and empty, or ctx ended.
  std::optional<Message> NextEvent(const Ctx& ctx);
  // Set when the client has ended.
  const base::Event& Done() const { return done_; }

 private:
  struct Slot;
  void read();
  void answer(const Message& req);

  base::Fd conn_;
  Children children_;
  base::Mutex wmu_;  // one message at a time onto the stream
  mutable base::Mutex mu_;
  int64_t seq_ QM_GUARDED_BY(mu_) = 0;
  std::map<int64_t, std::shared_ptr<Slot>> waiting_ QM_GUARDED_BY(mu_);
  Error err_ QM_GUARDED_BY(mu_);
  base::Event done_;
  // The event queue; its lock comes after mu_ and is never held with wmu_.
  base::Mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Message> events_ QM_GUARDED_BY(qmu_);
  bool eventsClosed_ QM_GUARDED_BY(qmu_) = false;
  std::thread reader_;
};

template <class A, class R>
Status Client::Call(const Ctx& ctx, const std::string& command, const A& arguments, R* result) {
  json::RawJSON args{EncodeClassicValue(arguments)};
  json::RawJSON body;
  if (auto s = Call(ctx, command, args, result ? &body : nullptr); !s) return s;
  if (result == nullptr || body.text.empty()) return {};
  if (auto e = json::DecodeInto(body.text, *result)) return Fail(e);
  return {};
}

}  // namespace qm::debug
