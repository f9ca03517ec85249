/*
 * Checks the size and content of records, the defaults of the timing rules and the delays of the
 * reconnect backoff. Records made by encodeRecord are read back through MemStream, whose position
 * shows how much a reader took. The backoff cases swap the random source for Low and High, which
 * gives every delay an exact expected value; the last test uses the real source and can only check
 * ranges.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/secure/channel.hpp"

namespace qm::secure {
namespace {

using namespace std::chrono_literals;

// Bytes read out of a string, at most `step` a read, counting what was taken.
struct MemStream : tls13::Stream {
  std::string data;
  size_t at = 0, step = 1 << 20;
  explicit MemStream(std::string d, size_t s = 1 << 20) : data(std::move(d)), step(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the three wins; once the data is used up this is 0, which a reader takes as
    // the end of the stream.
    size_t k = std::min({n, step, data.size() - at});
    std::copy_n(data.data() + at, k, buf);
    at += k;
    return k;
  }
  Status Write(std::string_view) override { return {}; }
};

TEST(Record, SizesAndLimitsRoundTrip) {
  struct Case {
    // The 4 header bytes count towards the size: 1020 + 4 fills 1024 exactly, while 1021 + 4 =
    // 1025 takes a second unit and gives 2048.
    size_t n, limit, size;  // size 0: refused
  } cases[] = {
      {0, RegularLimit, 1024},       {1020, RegularLimit, 1024},    {1021, RegularLimit, 2048},
      {4096, PairingLimit, 5120},    {4097, PairingLimit, 0},       {RegularLimit, RegularLimit, 1049600},
      {RegularLimit + 1, RegularLimit, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string msg(c.n, 'm');
    // A changing pattern reveals misplaced bytes that a repeated letter would hide.
    for (size_t i = 0; i < msg.size(); i++) msg[i] = char(i * 7 + 1);
    auto rec = encodeRecord(msg, c.limit);
    if (c.size == 0) {
      ASSERT_FALSE(rec);
      EXPECT_TRUE(base::Is(rec.error(), ErrBadRecord()));
      EXPECT_EQ(rec.error().Text(), "secure: bad record: " + std::to_string(c.n) + " bytes is over the limit of " +
                                        std::to_string(c.limit));
      // The receiving side refuses the same length from its header alone.
      std::string head = {char(c.n >> 24), char(c.n >> 16), char(c.n >> 8), char(c.n)};
      MemStream in(head + std::string(c.n + 2000, '\0'));
      auto got = readRecord(in, c.limit);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), rec.error().Text());
      // More bytes were waiting in the stream, so a position of 4 proves that the reader stopped
      // after the header.
      EXPECT_EQ(in.at, 4u);
      continue;
    }
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(rec->size(), c.size);
    EXPECT_EQ(rec->substr(0, 4), (std::string{char(c.n >> 24), char(c.n >> 16), char(c.n >> 8), char(c.n)}));
    EXPECT_EQ(rec->find_first_not_of('\0', 4 + c.n), std::string::npos);
    // Two records back to back, read in small pieces, come out whole and in order.
    MemStream in(*rec + *encodeRecord("next", c.limit), 777);
    // Reads of at most 777 bytes do not line up with the 1024-byte units, so the reader has to
    // collect pieces. Taking even one byte too many would damage the record that follows.
    auto got = readRecord(in, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, msg);
    EXPECT_EQ(*readRecord(in, c.limit), "next");
  }
}

TEST(Record, DamagedStreams) {
  // The header and the text take 9 of the 1024 bytes. The last byte is therefore padding, and a
  // cut at 1000 falls inside the padding.
  std::string good = *encodeRecord("hello", PairingLimit);
  std::string badPad = good;
  badPad.back() = 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"last padding byte 1", badPad, "secure: bad record: padding is not zero"},
      {"ends after the header", good.substr(0, 4), base::ErrUnexpectedEOF().Text()},
      {"ends inside the padding", good.substr(0, 1000), base::ErrUnexpectedEOF().Text()},
      {"ends inside the header", good.substr(0, 2), base::ErrUnexpectedEOF().Text()},
      {"ends before a record", "", base::ErrEOF().Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemStream in(c.bytes);
    auto got = readRecord(in, PairingLimit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(Timing, ZeroFieldsTakeDefaults) {
  Timing d = Timing{}.withDefaults();
  EXPECT_EQ(d.Keepalive, 30s);
  EXPECT_EQ(d.Idle, 90s);
  EXPECT_EQ(d.MaxAge, 1h);
  EXPECT_EQ(d.MaxBytes, 1073741824);
  // Only Idle is zero, so only Idle is filled in.
  Timing set = Timing{5s, 0s, 2min, 100}.withDefaults();
  EXPECT_EQ(set.Keepalive, 5s);
  EXPECT_EQ(set.Idle, 90s);
  EXPECT_EQ(set.MaxAge, 2min);
  EXPECT_EQ(set.MaxBytes, 100);
}

// The random source at either end of its range bounds every delay.
int64_t Low(int64_t) { return 0; }
int64_t High(int64_t max) { return max; }

TEST(Backoff, Delays) {
  struct Case {
    const char* name;
    std::function<void(Backoff&)> run;
  } cases[] = {
      {"grows by half from 1 s to 60 s and stays",
       [](Backoff& b) {
         Duration want = 1s;
         for (int i = 0; i < 30; i++) {
           // Delay moves the state on, so the lower end is tried on a copy and the same step is
           // still there for the upper end.
           Backoff copy = b;
           EXPECT_EQ(copy.Delay(Low), want / 2);
           // Halving drops the remainder: the tenth delay is 38443359375 ns, an odd number, and
           // its two halves add up to one less.
           EXPECT_EQ(b.Delay(High), want / 2 + want / 2);
           want = std::min<Duration>(want * 3 / 2, 60s);
         }
         EXPECT_EQ(b.delay, 60s);
         EXPECT_EQ(b.Delay(High), 60s);
       }},
      {"a restart gives 60 quick tries, a second one none",
       [](Backoff& b) {
         b.Delay(Low);
         b.Delay(Low);
         // Two failures have raised the next whole delay to 2.25 s, which the quick tries must
         // leave alone.
         Duration before = b.delay;
         b.Restarting();
         for (int i = 0; i < 60; i++) {
           // If this second restart refilled the quick tries, the delay after the loop would still
           // be a quick one.
           if (i == 30) b.Restarting();
           EXPECT_EQ(b.Delay(i % 2 ? Low : High), i % 2 ? 500ms : 1500ms) << i;
         }
         EXPECT_EQ(b.delay, before);
         EXPECT_EQ(b.Delay(High), before);
       }},
      {"an attempt of 59.9 s changes nothing, one of 60 s resets",
       [](Backoff& b) {
         b.Restarting();
         // Uses up the 60 quick tries and then makes ten ordinary steps, so there is a grown delay
         // for the reset to clear.
         for (int i = 0; i < 70; i++) b.Delay(Low);
         Backoff kept = b;
         b.Ended(59900ms);
         EXPECT_EQ(b.delay, kept.delay);
         EXPECT_EQ(b.quick, kept.quick);
         EXPECT_EQ(b.restarting, kept.restarting);
         b.Ended(60s);
         EXPECT_EQ(b.delay, Duration{});
         EXPECT_EQ(b.quick, 0);
         EXPECT_FALSE(b.restarting);
         // After the reset a new restart counts again and brings the full 60 tries.
         b.Restarting();
         EXPECT_EQ(b.quick, 60);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b;
    c.run(b);
  }
}

TEST(Backoff, SecureUniformStaysInRange) {
  for (int i = 0; i < 2000; i++) {
    int64_t v = SecureUniform(3);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 3);
  }
  EXPECT_EQ(SecureUniform(0), 0);
  Backoff b;
  for (int i = 0; i < 50; i++) {
    // The field holds the next whole delay, with zero standing for 1 s, and must be read before
    // Delay changes it.
    Duration want = std::max<Duration>(b.delay, 1s);
    Duration d = b.Delay();
    EXPECT_GE(d, want / 2);
    EXPECT_LE(d, want);
  }
}

}  // namespace
}  // namespace qm::secure
