// StrandWake: wakes one coroutine that waits on a strand, from any thread. A
// signal that arrives while nobody waits is kept, so the next Wait returns at once.
//
// Lifetime: a StrandWake holds its event loop's executor and a timer, so the last
// reference must go on that loop or before the loop is destroyed. Code on other
// threads reaches it through an owner that forgets it (under a lock) when the
// loop ends, never by holding it in a callback of its own.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::api {

class StrandWake : public std::enable_shared_from_this<StrandWake> {
 public:
  // ex must be a strand (or run on one thread).
  static std::shared_ptr<StrandWake> Make(boost::asio::any_io_executor ex) {
    return std::shared_ptr<StrandWake>(new StrandWake(std::move(ex)));
  }

  void Signal() {
    boost::asio::post(ex_, [self = shared_from_this()] { self->SignalHere(); });
  }

  // On the strand: the same without a post; the waiter runs as soon as the
  // current handler returns, before the thread waits for anything again.
  void SignalHere() {
    pending_ = true;
    timer_.cancel();
  }

  // On the strand: returns once signalled (at once when a signal is pending).
  boost::asio::awaitable<void> Wait() {
    if (!pending_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    pending_ = false;
  }

 private:
  explicit StrandWake(boost::asio::any_io_executor ex) : ex_(ex), timer_(ex) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;
  bool pending_ = false;  // strand only
};

}  // namespace qm::api
