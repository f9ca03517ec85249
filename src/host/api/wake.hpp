// StrandWake: wakes one coroutine that waits on a strand, from any thread. A
// signal that arrives while nobody waits is kept, so the next Wait returns at once.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm::api {

class StrandWake : public std::enable_shared_from_this<StrandWake> {
 public:
  // ex must be a strand (or run on one thread).
  static std::shared_ptr<StrandWake> Make(boost::asio::any_io_executor ex) {
    return std::shared_ptr<StrandWake>(new StrandWake(std::move(ex)));
  }

  void Signal() {
    // On the strand, a waiter is resumed right there (no further hop); with nobody
    // waiting the signal stays in the channel's one slot, and a full slot means one
    // is pending already.
    boost::asio::post(ex_, [self = shared_from_this()] { (void)self->ch_.try_send(boost::system::error_code{}); });
  }

  // On the strand: returns once signalled (at once when a signal is pending).
  boost::asio::awaitable<void> Wait() {
    co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  explicit StrandWake(boost::asio::any_io_executor ex) : ex_(ex), ch_(ex, 1) {}
  boost::asio::any_io_executor ex_;
  boost::asio::experimental::channel<void(boost::system::error_code)> ch_;  // strand only
};

}  // namespace qm::api
