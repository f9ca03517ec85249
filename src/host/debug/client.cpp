/*
 * Runs one debug adapter connection by pairing a reading thread with callers who wait. Call files
 * a slot under a fresh number and writes the request; the reader finds the slot by the answer's
 * request_seq and wakes the caller. Events take another way, through a bounded queue that
 * NextEvent empties. Close is where the endings meet: it records the first cause, releases the
 * waiting calls and wakes both sides of the queue.
 */
#include "host/debug/client.hpp"

#include <sys/socket.h>

#include "lib/guard/guard.hpp"

namespace qm::debug {

const Error& ErrEnded() {
  static const Error e = base::New("the debugger has ended");
  return e;
}

const Error& ErrNoAnswer() {
  static const Error e = base::New("the debugger did not answer in time");
  return e;
}

// The room for one request's answer; closed when the client ends first.
struct Client::Slot {
  std::optional<Message> answer;  // under the client's mu_
  bool closed = false;            // under the client's mu_
  std::condition_variable cv;
};

Client::Client(base::Fd conn, Children children) : conn_(std::move(conn)), children_(std::move(children)) {
  reader_ = std::thread([this] {
    if (Error e = guard::Do("reading a debug adapter", [this] { read(); })) Close(e);
    // Set only once reading is over, so NextEvent hands out what is still queued before it reports
    // the end.
    base::Lock l(qmu_);
    eventsClosed_ = true;
    qcv_.notify_all();
  });
}

Client::~Client() {
  // Shutting the socket down is what gets the reader out of a blocking read; without it the join
  // could wait for ever.
  Close();
  if (reader_.joinable()) reader_.join();
}

void Client::read() {
  Reader r(conn_.get());
  for (;;) {
    Message m;
    if (auto s = ReadMessage(r, m); !s) {
      Close(s.error());
      return;
    }
    if (m.Type == "response") {
      base::Lock l(mu_);
      auto it = waiting_.find(m.RequestSeq);
      if (it == waiting_.end()) continue;  // its caller gave up; dropped
      auto slot = it->second;
      waiting_.erase(it);
      slot->answer = std::move(m);
      slot->cv.notify_all();
    } else if (m.Type == "event") {
      base::UniqueLock l(qmu_);
      // A full queue stops all reading, answers included, until NextEvent takes an event or Close
      // sets done_.
      qcv_.wait(l.native(), [&]() QM_REQUIRES(qmu_) { return events_.size() < EventQueue || done_.IsSet(); });
      if (done_.IsSet()) continue;
      events_.push_back(std::move(m));
      qcv_.notify_all();
    } else if (m.Type == "request") {
      answer(m);
    }
  }
}

void Client::answer(const Message& req) {
  bool allow = req.Command == "startDebugging" && children_ && children_(req.Arguments);
  Message a;
  a.Type = "response";
  a.RequestSeq = req.Seq;
  a.Command = req.Command;
  a.Success = allow;
  if (!allow) a.Msg = "Quillmere does not allow " + req.Command;
  (void)Write(std::move(a));  // the next read shows whether the stream is gone
}

Status Client::Call(const Ctx& ctx, const std::string& command, const json::RawJSON& arguments,
                    json::RawJSON* body) {
  auto slot = std::make_shared<Slot>();
  Message req;
  req.Type = "request";
  req.Command = command;
  req.Arguments = arguments;
  {
    // The slot is filed before the request is written, so even an instant answer finds it.
    base::Lock l(mu_);
    if (err_) return Fail(err_);
    req.Seq = ++seq_;
    waiting_[req.Seq] = slot;
  }
  {
    base::Lock w(wmu_);
    if (auto s = WriteMessage(conn_.get(), req); !s) {
      Close(s.error());
      return Fail(Failure());
    }
  }
  auto wake = ctx.OnDone([this, slot] {
    // Taking mu_ keeps the wake from falling between the caller's check and its sleep, where it
    // would be lost.
    base::Lock l(mu_);
    slot->cv.notify_all();
  });
  base::UniqueLock l(mu_);
  slot->cv.wait(l.native(), [&]() QM_REQUIRES(mu_) { return slot->answer || slot->closed || ctx.Done(); });
  // An answer or a close that came in together with the context's end wins. Removing the slot
  // makes the reader drop a late answer.
  if (!slot->answer && !slot->closed) {
    waiting_.erase(req.Seq);
    Error e = ctx.Err();
    return Fail(base::Is(e, base::ErrDeadlineExceeded()) ? ErrNoAnswer() : e);
  }
  if (!slot->answer) return Fail(err_);
  Message a = std::move(*slot->answer);
  l.unlock();
  if (!a.Success) return Fail(base::New(a.Msg.empty() ? command + " failed" : a.Msg));
  if (body && !a.Body.text.empty()) *body = std::move(a.Body);
  return {};
}

Status Client::Write(Message m) {
  {
    base::Lock l(mu_);
    if (err_) return Fail(err_);
    m.Seq = ++seq_;
  }
  base::Lock w(wmu_);
  return WriteMessage(conn_.get(), m);
}

void Client::Close(Error cause) {
  {
    base::Lock l(mu_);
    if (err_) return;
    err_ = (!cause || base::Is(cause, base::ErrEOF())) ? ErrEnded() : cause;
    // Wakes the reader and every writer; the descriptor itself is closed once
    // the reader has left, so its number is never reused under it.
    ::shutdown(conn_.get(), SHUT_RDWR);
    for (auto& [seq, slot] : waiting_) {
      slot->closed = true;
      slot->cv.notify_all();
    }
    waiting_.clear();
  }
  base::Lock q(qmu_);
  // Set under qmu_, which the reader holds while it checks done_, so a reader about to sleep
  // cannot miss it.
  done_.Set();
  qcv_.notify_all();
}

Error Client::Failure() const {
  base::Lock l(mu_);
  return err_;
}

std::optional<Message> Client::NextEvent(const Ctx& ctx) {
  auto wake = ctx.OnDone([this] {
    base::Lock q(qmu_);
    qcv_.notify_all();
  });
  base::UniqueLock l(qmu_);
  qcv_.wait(l.native(), [&]() QM_REQUIRES(qmu_) { return !events_.empty() || eventsClosed_ || ctx.Done(); });
  if (events_.empty()) return std::nullopt;
  Message m = std::move(events_.front());
  events_.pop_front();
  qcv_.notify_all();
  return m;
}

}  // namespace qm::debug
