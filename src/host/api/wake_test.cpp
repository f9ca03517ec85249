#include "host/api/wake.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace qm::api {
namespace {

namespace asio = boost::asio;

// Waits n times, noting each return in got.
asio::awaitable<void> Waiter(std::shared_ptr<StrandWake> w, int n, std::vector<std::string>* got) {
  for (int i = 0; i < n; i++) {
    co_await w->Wait();
    got->push_back("woke");
  }
}

TEST(StrandWake, SignalsKeptResumedInPlaceOrPosted) {
  asio::io_context io(1);
  auto w = StrandWake::Make(io.get_executor());
  std::vector<std::string> got;

  // A signal while nobody waits is kept: the first wait returns at once.
  w->SignalHere();
  asio::co_spawn(io, Waiter(w, 3, &got), asio::detached);
  io.poll();
  ASSERT_EQ(got.size(), 1u);

  // On the loop, the waiter runs inside SignalHere, before anything posted ahead of it.
  std::vector<std::string> order;
  asio::post(io, [&] { order.push_back("posted"); });
  asio::post(io, [&] {
    EXPECT_TRUE(w->SignalHere());
    order.push_back(got.size() == 2 ? "resumed inside" : "not yet");
  });
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"posted", "resumed inside"}));

  // From another thread's view, Signal goes through the loop.
  w->Signal();
  EXPECT_EQ(got.size(), 2u);
  io.poll();
  EXPECT_EQ(got.size(), 3u);
  // Nobody waits any more: the signal is kept, and nothing ran.
  EXPECT_FALSE(w->SignalHere());
}

// What a waiter holds is let go of when the loop is destroyed with it still
// waiting, as with any pending operation (the sanitizer's leak check sees the rest).
TEST(StrandWake, AWaiterLeftWhenTheLoopGoesIsDestroyed) {
  struct Held {
    bool* gone;
    ~Held() { *gone = true; }
  };
  bool gone = false;
  std::weak_ptr<StrandWake> weak;
  {
    asio::io_context io(1);
    auto w = StrandWake::Make(io.get_executor());
    weak = w;
    auto held = std::make_shared<Held>(&gone);
    asio::co_spawn(
        io,
        [](std::shared_ptr<StrandWake> w, std::shared_ptr<Held> h) -> asio::awaitable<void> {
          co_await w->Wait();
          (void)h;
        }(std::move(w), std::move(held)),
        asio::detached);
    io.poll();
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(weak.expired()) << "the waiter kept its wake alive past the loop";
}

}  // namespace
}  // namespace qm::api
