/*
 * Runs the guard against a machine with chosen figures, then the real System against this very
 * process, then the median by itself. In the table each case lists session sizes in MiB, which the
 * loop turns into process ids from 100 up and into bytes in the fake. An empty message means the
 * start must be allowed; otherwise code and sentence must match exactly.
 */
#include "host/memguard/memguard.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"

namespace qm::memguard {
namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;

// A machine with fixed figures; Used answers by process id.
class FakeMachine : public Machine {
 public:
  Result<uint64_t> free = uint64_t(0);
  // An id absent from this map is answered with 0, as Machine promises for a process that is gone.
  std::map<pid_t, uint64_t> used;
  std::vector<pid_t> asked;
  Result<uint64_t> Free() override { return free; }
  std::vector<uint64_t> Used(const std::vector<pid_t>& pids) override {
    asked = pids;
    std::vector<uint64_t> out;
    for (pid_t p : pids) out.push_back(used.count(p) ? used[p] : 0);
    return out;
  }
};

TEST(Guard, RefusesBelowNeedPlusHeadRoom) {
  struct Case {
    const char* name;
    uint64_t free;
    std::vector<uint64_t> sessions;  // MiB, one per running session
    std::string message;             // empty: allowed
  };
  // Need plus head-room with no session is 400 + 1536 = 1936 MiB, so exactly that much passes and
  // one byte less is refused, printed as 1.9 GB. A 1024 MiB session asks for 2560 MiB, so 2 GiB is
  // too little for it.
  const Case cases[] = {
      {"none running, 1.8 GiB", uint64_t(1.8 * double(GiB)), {},
       "This machine has 1.8 GB free. Each Claude Code session uses about 400 MB."},
      {"none running, 2 GiB", 2 * GiB, {}, ""},
      {"exactly need plus head-room", DefaultNeed + HeadRoom, {}, ""},
      {"one byte short", DefaultNeed + HeadRoom - 1, {},
       "This machine has 1.9 GB free. Each Claude Code session uses about 400 MB."},
      {"odd count: median", 1 * GiB, {900, 300, 500},
       "This machine has 1.0 GB free. Each Claude Code session uses about 500 MB."},
      {"even count: mean of the middle two", 1 * GiB, {300, 900, 500, 700},
       "This machine has 1.0 GB free. Each Claude Code session uses about 600 MB."},
      {"gone sessions ignored", 1 * GiB, {0, 700, 0},
       "This machine has 1.0 GB free. Each Claude Code session uses about 700 MB."},
      {"514 MiB rounds down", 0, {514}, "This machine has 0.0 GB free. Each Claude Code session uses about 510 MB."},
      {"515 MiB rounds up", 0, {515}, "This machine has 0.0 GB free. Each Claude Code session uses about 520 MB."},
      {"big sessions need more room", 2 * GiB, {1024}, "This machine has 2.0 GB free. Each Claude Code session uses about 1020 MB."},
      {"plenty", 64 * GiB, {4096, 8192}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = std::make_shared<FakeMachine>();
    m->free = c.free;
    std::vector<pid_t> pids;
    for (size_t i = 0; i < c.sessions.size(); ++i) {
      pid_t p = pid_t(100 + i);
      pids.push_back(p);
      // A size of 0 is left out of the map, so the fake reports that session as gone.
      if (c.sessions[i]) m->used[p] = c.sessions[i] * MiB;
    }
    Guard g(m, [] { return true; });
    auto st = g.BeforeStart(pids);
    // Checked before the allowed cases leave the loop body, so an allowed start too must have
    // measured the very ids it was given.
    EXPECT_EQ(m->asked, pids);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    auto* coded = api::AsCoded(st.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code, "low_memory");
    EXPECT_EQ(coded->message, c.message);
  }
}

TEST(Guard, SwitchAndUnmeasurableMachineLetStartsGo) {
  auto m = std::make_shared<FakeMachine>();
  // With nothing free, the switch alone decides between the two results below.
  m->free = uint64_t(0);
  // The user's switch is asked at every start: off lets every start go.
  bool on = false;
  Guard g(m, [&] { return on; });
  EXPECT_TRUE(g.BeforeStart({}));
  on = true;
  EXPECT_FALSE(g.BeforeStart({}));
  // A free-memory figure that cannot be read never blocks a start.
  m->free = Fail(base::New("not known"));
  EXPECT_TRUE(g.BeforeStart({}));
}

TEST(Guard, SystemMeasuresThisProcess) {
  System s;
  auto free = s.Free();
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_GT(*free, 0u);
  // The second id is far above those a kernel hands out, so it stands for a process that is gone
  // and must still get its place in the answer.
  auto used = s.Used({::getpid(), 0x7ffffff0});
  ASSERT_EQ(used.size(), 2u);
  EXPECT_GT(used[0], 0u);
  EXPECT_EQ(used[1], 0u);
}

TEST(Need, MedianOfNonZero) {
  EXPECT_EQ(Need({}), DefaultNeed);
  EXPECT_EQ(Need({0, 0}), DefaultNeed);
  EXPECT_EQ(Need({3}), 3u);
  EXPECT_EQ(Need({4, 1}), 2u);  // (1 + 4) / 2 rounded down
  // The plain sum would wrap here; adding half the difference gives UINT64_MAX - 2 + 1.
  EXPECT_EQ(Need({UINT64_MAX, UINT64_MAX - 2}), UINT64_MAX - 1);
}

}  // namespace
}  // namespace qm::memguard
