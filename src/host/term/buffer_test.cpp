/*
 * Tests the ring alone, then output together with its readers. The Ring tests compare what the
 * ring returns with a plain string of everything written, which expectedContent trims by the same
 * rules. The Output tests attach readers, publish, and check what Next returns, how many readers
 * remain and what CountingBudget counted, which shows when reservations are taken and given back.
 * Calls that must block run through std::async, and the pacing test uses a fake clock, so the 16
 * ms pass only when the test advances it.
 */
#include "host/term/buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "host/api/errors.hpp"

namespace qm::term {
namespace {

using namespace std::chrono_literals;
using detail::output;
using detail::ring;

// What a ring of `size` bytes must show after the given writes: the newest
// min(total, size) bytes, without the partial first line once it has wrapped.
std::string expectedContent(const std::string& all, size_t size) {
  // A total equal to size is trimmed too, because the ring counts as full then: 64 bytes with the
  // first line feed at index 8 leave 55.
  if (all.size() < size) return all;
  std::string kept = all.substr(all.size() - size);
  size_t lf = kept.find('\n');
  // 4096 repeats PartialLine from buffer.cpp, which is local to that file; the two have to change
  // together.
  if (lf != std::string::npos && lf < std::min<size_t>(size, 4096)) return kept.substr(lf + 1);
  return kept;
}

TEST(Ring, KeepsTheNewestBytesWhateverTheWrites) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
  };
  // The totals sit around 64, where the ring turns from growing to wrapping. The writes of 30, 40,
  // 50, 7 and 13 cross the end of the buffer twice, in the 40 and in the 13.
  const Case cases[] = {
      {"below the size", {10, 20, 30}},
      {"one short of full", {63}},
      {"exactly full", {64}},
      {"one past full", {65}},
      {"wraps in pieces", {30, 40, 50, 7, 13}},
      {"one write longer than the ring", {200}},
      {"full, then longer than the ring", {64, 130}},
      {"many small", std::vector<size_t>(50, 3)},
  };
  for (const auto& c : cases) {
    ring r(64);
    std::string all;
    int n = 0;
    for (size_t w : c.writes) {
      std::string piece;
      // n runs on across the writes, so every ninth byte of the whole text is a line feed however
      // it is split up.
      for (size_t i = 0; i < w; ++i, ++n) piece += (n % 9 == 8) ? '\n' : char('a' + n % 26);
      r.write(piece);
      all += piece;
    }
    EXPECT_EQ(r.len(), std::min<size_t>(all.size(), 64)) << c.name;
    EXPECT_EQ(r.content(), expectedContent(all, 64)) << c.name;
  }
}

TEST(Ring, GrowsLazilyFrom4KiB) {
  ring r;
  EXPECT_EQ(r.capacity(), 0u);
  r.write(std::string(100, 'x'));
  EXPECT_EQ(r.capacity(), 4096u);
  r.write(std::string(4000, 'x'));
  EXPECT_EQ(r.capacity(), 8192u);
  r.write(std::string(100000, 'x'));
  // 104100 bytes in all: the capacity doubles from 8192 until it reaches 131072, the first step
  // that holds them.
  EXPECT_EQ(r.capacity(), 131072u);
  r.write(std::string(500000, 'x'));
  EXPECT_EQ(r.capacity(), RingSize);
  EXPECT_EQ(r.len(), RingSize);
}

TEST(Ring, Tail) {
  struct Case {
    const char* name;
    std::string content;
    size_t max;
    std::string want;
    bool cut;
  };
  // In the last case start is 2 and the line feed is at 4, so the tail begins at 5, the end of the
  // content: empty, yet still cut.
  const Case cases[] = {
      {"all of it", "ab\ncd", 10, "ab\ncd", false},
      {"exactly all", "ab\ncd", 5, "ab\ncd", false},
      {"cut after a line feed", "ab\ncd\nef", 5, "ef", true},
      {"cut with no line feed", "abcdefgh", 3, "fgh", true},
      {"line feed last", "abcd\n", 3, "", true},
  };
  for (const auto& c : cases) {
    ring r(64);
    r.write(c.content);
    auto [got, cut] = r.tail(c.max);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
  }
}

// A budget that counts what it holds and how often each release was called.
struct CountingBudget {
  // The counters are shared pointers so that the budget, its release functions and the test all
  // see the same numbers.
  std::shared_ptr<std::atomic<int64_t>> held = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int>> asks = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> doubleReleases = std::make_shared<std::atomic<int>>(0);
  int64_t limit = INT64_MAX;

  // limit is copied into the function here, so a test has to set it before calling fn().
  Budget fn() const {
    return [held = held, asks = asks, twice = doubleReleases, limit = limit](int64_t n)
               -> Result<std::function<void()>> {
      if (held->load() + n > limit) return Fail(api::Errorf(api::CodeUnavailable, "too much is waiting"));
      ++*asks;
      *held += n;
      // Shared between copies of the release function; a plain bool would be copied along with it
      // and miss a second call made through another copy.
      auto once = std::make_shared<bool>(false);
      return std::function<void()>([held, twice, n, once] {
        if (*once) {
          ++*twice;
          return;
        }
        *once = true;
        *held -= n;
      });
    };
  }
};

std::string lines(size_t total, size_t lineLen) {
  std::string s;
  s.reserve(total);
  for (size_t i = 0; i < total; ++i) s += (i % lineLen == lineLen - 1) ? '\n' : char('a' + i % 26);
  return s;
}

// The cancel function goes into keep, so it lives as long as the caller's vector and not just
// until this returns.
Ctx quickCtx(std::vector<CancelFunc>& keep, std::chrono::milliseconds d) {
  auto [c, cancel] = base::WithTimeout(Ctx::Background(), d);
  keep.push_back(cancel);
  return c;
}

TEST(Output, LocalReplayOfASmallTerminalIsExact) {
  auto out = std::make_shared<output>();
  std::string hundred = lines(100, 37);
  out->publish(hundred);
  auto a = out->attach({}, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->replay, 100u);
  auto got = a->reader->Next(Ctx::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hundred);
}

TEST(Output, LocalReplayAfter600KiBStartsAfterThePartialLine) {
  struct Case {
    const char* name;
    std::string all;
  };
  // Line feeds every 1000 bytes; and one long stretch without any around where
  // the ring's content begins.
  std::string noLF = lines(614400, 1000);
  // The ring's content begins at byte 614400 - 524288 = 90112. Overwriting 90012 to 95111 leaves
  // no line feed in its first 4096 bytes, so nothing may be skipped.
  for (size_t i = 614400 - RingSize - 100; i < 614400 - RingSize + 5000; ++i) noLF[i] = 'z';
  const Case cases[] = {{"line feeds every 1000 bytes", lines(614400, 1000)}, {"none in the first 4 KiB", noLF}};
  for (const auto& c : cases) {
    auto out = std::make_shared<output>();
    // The sixteenth piece fills the ring exactly and the later ones overwrite its start; substr
    // shortens the last to 24576 bytes.
    for (size_t i = 0; i < c.all.size(); i += 32768) out->publish(std::string_view(c.all).substr(i, 32768));
    auto a = out->attach({}, false);
    ASSERT_TRUE(a);
    std::string want = expectedContent(c.all, RingSize);
    auto got = a->reader->Next(Ctx::Background());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want.size()) << c.name;
    EXPECT_TRUE(*got == want) << c.name;
    EXPECT_EQ(a->replay, want.size()) << c.name;
  }
  // The second case starts at the oldest byte kept.
  EXPECT_EQ(expectedContent(noLF, RingSize).size(), RingSize);
}

TEST(Output, RemoteReplayIsTheNewest64KiBWithANotice) {
  auto out = std::make_shared<output>();
  std::string all = lines(200000, 100);
  out->publish(all);
  auto a = out->attach({}, true);
  ASSERT_TRUE(a);
  // This window opens at byte 134464 and its first line feed is at 134499, so 36 bytes go and
  // 65500 stay. With the 37 bytes of notice the replay length is 65537.
  std::string last = all.substr(all.size() - RemoteReplay);
  std::string want = std::string(EarlierNotice) + last.substr(last.find('\n') + 1);
  auto got = a->reader->Next(Ctx::Background());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == want);
  EXPECT_EQ(a->replay, want.size());
  EXPECT_EQ(EarlierNotice.size(), 37u);

  // A small ring is sent whole, without the notice.
  auto small = std::make_shared<output>();
  small->publish("hello\r\n");
  auto b = small->attach({}, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b->reader->Next(Ctx::Background()), "hello\r\n");
}

TEST(Output, RemoteReaderSkipsAheadInsteadOfFallingBehind) {
  auto out = std::make_shared<output>();
  auto a = out->attach({}, true);
  ASSERT_TRUE(a);
  std::string first = lines(100 * 1024, 50);
  std::string more = lines(40 * 1024, 70);
  out->publish(first);
  // 102400 bytes were within RemoteBehind, but 143360 are not, so this publish replaces everything
  // pending with the notice and the newest output.
  out->publish(more);
  auto got = a->reader->Next(Ctx::Background());
  ASSERT_TRUE(got);
  std::string all = first + more;
  std::string newest = all.substr(all.size() - RemoteSkipTo);
  std::string want = std::string(SkippedNotice) + newest.substr(newest.find('\n') + 1);
  EXPECT_TRUE(*got == want);
  EXPECT_EQ(SkippedNotice.size(), 48u);
  EXPECT_EQ(out->readersForTest(), 1u);  // still attached
}

TEST(Output, LocalReaderIsCutOffPast4MiB) {
  struct Case {
    const char* name;
    bool budget;
  };
  for (const Case& c : {Case{"with a budget", true}, Case{"with no budget", false}}) {
    auto out = std::make_shared<output>();
    CountingBudget b;
    auto a = out->attach(c.budget ? b.fn() : Budget{}, false);
    ASSERT_TRUE(a);
    std::string mib(1 << 20, 'x');
    for (int i = 0; i < 4; ++i) out->publish(mib);
    EXPECT_EQ(out->readersForTest(), 1u) << c.name;  // exactly 4 MiB is still kept
    // The size limit is tested before the budget is asked, so this byte cuts the reader off
    // without a further reservation, and the four of 1 MiB stay held.
    out->publish("y");
    EXPECT_EQ(out->readersForTest(), 0u) << c.name;
    auto got = a->reader->Next(Ctx::Background());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrFellBehind())) << c.name;
    EXPECT_EQ(got.error().Text(), "term: reader fell too far behind");
    // What it held stays held until it is closed.
    if (c.budget) {
      EXPECT_GE(b.held->load(), int64_t(4 << 20)) << c.name;
    }
    a->reader->Close();
    EXPECT_EQ(b.held->load(), 0) << c.name;
  }
}

TEST(Output, BudgetRefusals) {
  // At attach: the refusal is the answer and no reader is left behind.
  auto out = std::make_shared<output>();
  out->publish("some replay");
  CountingBudget tight;
  tight.limit = 1000;
  // The replay is only 11 bytes, but the budget is asked for a whole step of 262144, which is over
  // 1000.
  auto a = out->attach(tight.fn(), false);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "unavailable: too much is waiting");
  EXPECT_EQ(out->readersForTest(), 0u);

  // While publishing: that reader falls behind, another one goes on.
  CountingBudget small;
  // Enough for the one step asked at attach. The publish brings the pending bytes to 400011, and a
  // second step would make 524288.
  small.limit = 300000;
  auto cut = out->attach(small.fn(), false);
  auto free = out->attach({}, false);
  ASSERT_TRUE(cut);
  ASSERT_TRUE(free);
  out->publish(std::string(400000, 'x'));
  EXPECT_EQ(out->readersForTest(), 1u);
  auto c = cut->reader->Next(Ctx::Background());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrFellBehind()));
  auto f = free->reader->Next(Ctx::Background());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 11u + 400000u);
}

TEST(Output, BudgetIsAskedInStepsAndGivenBackOnce) {
  auto out = std::make_shared<output>();
  CountingBudget b;
  auto a = out->attach(b.fn(), false);
  ASSERT_TRUE(a);
  EXPECT_EQ(*b.asks, 0);  // an empty replay asks nothing
  out->publish("0123456789");
  EXPECT_EQ(b.held->load(), BudgetStep);
  out->publish("abc");
  EXPECT_EQ(*b.asks, 1);
  auto got = a->reader->Next(Ctx::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "0123456789abc");
  // The bytes just handed out are covered until the reader comes back for more.
  EXPECT_EQ(b.held->load(), BudgetStep);
  std::vector<CancelFunc> keep;
  // Nothing is pending, so this call runs into its timeout, but it gives back the previous chunk's
  // reservation before it starts to wait.
  auto none = a->reader->Next(quickCtx(keep, 50ms));
  EXPECT_FALSE(none);
  EXPECT_EQ(b.held->load(), 0);

  out->publish(std::string(300000, 'q'));
  // Handing out the last chunk set held_ back to 0, so all 300000 are asked for at once, being
  // more than a step.
  EXPECT_EQ(b.held->load(), 300000);
  a->reader->Close();
  a->reader->Close();
  EXPECT_EQ(b.held->load(), 0);
  EXPECT_EQ(*b.doubleReleases, 0);
}

TEST(Output, CloseWakesAWaitingNext) {
  auto out = std::make_shared<output>();
  CountingBudget b;
  out->publish("x");
  auto a = out->attach(b.fn(), false);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->reader->Next(Ctx::Background()));  // the replay
  // The lambda copies the shared pointer, so the reader outlives the call running on the other
  // thread.
  auto waiting = std::async(std::launch::async, [r = a->reader] { return r->Next(Ctx::Background()); });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  a->reader->Close();
  // 20 s is only an upper bound for slow machines; the wait ends as soon as Next returns.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF()));
  EXPECT_EQ(b.held->load(), 0);
  // The waiting Next and Close both empty the list of releases under the lock, so whichever comes
  // second finds nothing to run.
  EXPECT_EQ(*b.doubleReleases, 0);
}

TEST(Output, EndGivesPendingThenEndOfOutput) {
  auto out = std::make_shared<output>();
  auto live = out->attach({}, false);
  ASSERT_TRUE(live);
  out->publish("last words");
  out->end();
  // Leaves the replay alone as well, which is why the late reader below gets just "last words".
  out->publish("dropped");
  auto got = live->reader->Next(Ctx::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "last words");
  auto eof = live->reader->Next(Ctx::Background());
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), base::ErrEOF()));

  // Attaching after the end: the replay, then end of output.
  auto late = out->attach({}, false);
  ASSERT_TRUE(late);
  EXPECT_EQ(out->readersForTest(), 0u);
  EXPECT_EQ(*late->reader->Next(Ctx::Background()), "last words");
  EXPECT_FALSE(late->reader->Next(Ctx::Background()));
}

TEST(Output, NextPacedBatchesAtMostOncePer16ms) {
  base::FakeClock clock;
  auto out = std::make_shared<output>(clock);
  auto a = out->attach({}, false);
  ASSERT_TRUE(a);
  out->publish("one");
  // No chunk was taken before, so the first call does not sleep.
  auto first = a->reader->NextPaced(Ctx::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "one");
  out->publish("two");
  auto second = std::async(std::launch::async, [r = a->reader] { return r->NextPaced(Ctx::Background()); });
  // Once the call sleeps on the fake clock, "three" is certain to arrive during the pause and has
  // to come out together with "two".
  ASSERT_TRUE(clock.WaitForSleepers(1));
  out->publish("three");
  EXPECT_EQ(second.wait_for(10ms), std::future_status::timeout);
  clock.Advance(10ms);
  EXPECT_EQ(second.wait_for(10ms), std::future_status::timeout);
  // 10 ms and 6 ms make exactly the 16 ms of Pace.
  clock.Advance(6ms);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(*second.get(), "twothree");

  // A context that ends while it waits out the pace ends the call.
  out->publish("four");
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  auto third = std::async(std::launch::async, [r = a->reader, ctx = ctx] { return r->NextPaced(ctx); });
  // The clock has not moved since the last chunk, so the full 16 ms are still ahead when cancel
  // ends the sleep; the call returns without taking "four".
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
  auto t = third.get();
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace qm::term
