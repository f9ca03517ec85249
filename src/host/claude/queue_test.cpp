// The prompt queue: the normal form, conditional changes from several devices,
// typing when the session comes to rest, and a failed typing put back.
#include <gtest/gtest.h>

#include "host/claude/screen.hpp"
#include "host/claude/testutil_test.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace st = proto::state;

// The third case loses ESC (27), DEL (127) and U+0085 (133) but keeps the blanks around them. The
// fourth keeps U+00A0, which is 160 and so the first character past the dropped range. The fifth
// shows that control characters alone leave an empty prompt, not an error.
TEST(Queue, NormalForm) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  one\r\ntwo\rthree\n  ", "one\rtwo\rthree"},
      {"tab\there", "tab\there"},
      {"esc\x1b[201~ and \x7f del \xc2\x85 c1", "esc[201~ and  del  c1"},
      {"caf\xc3\xa9 \xc2\xa0!", "caf\xc3\xa9 \xc2\xa0!"},
      {"\x01\x02 \n", ""},
      {"bad \xff byte", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(queuedForm(c.in), c.out) << c.in;
}

// A terminal that keeps what was typed into it, or refuses it.
class TypedTerm : public FakeTerm {
 public:
  TypedTerm() : FakeTerm(100) {}
  Status Input(std::string_view b) override {
    std::lock_guard g(mu);
    // Refused input is not recorded, so `typed` holds just what got through.
    if (refuse) return Fail(base::New("the process has ended"));
    typed.emplace_back(b);
    return {};
  }
  std::vector<std::string> inputs() {
    std::lock_guard g(mu);
    return typed;
  }
  std::mutex mu;
  std::vector<std::string> typed;
  bool refuse = false;
};

// One session "a" with a terminal that records its input. Call run first: it opens the manager,
// attaches the terminal under a fixed launch id and drains the events this caused.
struct Queued : Fixture {
  std::shared_ptr<TypedTerm> term = std::make_shared<TypedTerm>();
  void run(std::string_view state) {
    open();
    m->AddForTest(session("a", "/w", state));
    ASSERT_TRUE(m->AttachForTest("a", term, "launch0000000001"));
    takeEvents();
  }
  http::Response hook(Json e) {
    // The hook names the same launch id that run attached.
    auto r = hookRequest("session=a", e.dump(), m->HookToken(), "launch0000000001");
    return m->Hook(r);
  }
  // Fires the typing timers (those of half a second) armed so far.
  int typeNow() {
    int n = 0;
    for (auto& t : timers.live())
      if (t->wait == Manager::TypeAfter) {
        // The callback is taken out and cleared before it runs, so this timer cannot fire twice. A
        // failed typing arms a new timer while its callback runs; that one waits for the next
        // call.
        auto fn = std::move(t->fn);
        t->fn = nullptr;
        fn();
        ++n;
      }
    return n;
  }
  proto::Session now() { return m->List().at(0); }
};

TEST(Queue, TypedWhenTheSessionComesToRest) {
  Queued f;
  f.run(st::Working);
  auto q = f.m->Queue("a", "fix the\r\ntests", std::nullopt);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Queued, "fix the\rtests");
  EXPECT_EQ(f.typeNow(), 0) << "a working session takes nothing";
  // Stop moves the session from Working to Finished, one of the two states in which typeQueued
  // arms a timer.
  f.hook({{"hook_event_name", "Stop"}});
  EXPECT_EQ(f.now().State, st::Finished);
  EXPECT_EQ(f.typeNow(), 1);
  EXPECT_EQ(f.term->inputs(), (std::vector<std::string>{"\x1b[200~fix the\rtests\x1b[201~", "\r"}));
  EXPECT_EQ(f.now().Queued, "");
  EXPECT_EQ(f.typeNow(), 0) << "typed once";
}

TEST(Queue, ConditionalChanges) {
  Queued f;
  f.run(st::Working);
  ASSERT_TRUE(f.m->Queue("a", "first", std::nullopt));
  // Two devices both saw "first": the first change wins.
  ASSERT_TRUE(f.m->Queue("a", "second", "first"));
  // The queue holds "second" by now, so a change based on "first" is a conflict.
  auto late = f.m->Queue("a", "third", "first");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(),
            "conflict: the prompt queued for session a was changed on another device meanwhile, so yours was not queued: look "
            "at it, then queue again");
  // An empty text with the right `was` takes the prompt away. The next conditional change then
  // meets an empty queue and gets the other conflict message.
  ASSERT_TRUE(f.m->Queue("a", "", "second"));
  auto gone = f.m->Queue("a", "x", "second");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "conflict: the prompt queued for session a was sent or taken away meanwhile, so yours was not queued: queue it again");
  EXPECT_EQ(f.now().Queued, "");

  // 16 * 1024 is 16384 bytes, the largest prompt accepted; one byte more is refused.
  EXPECT_TRUE(f.m->Queue("a", std::string(16384, 'x'), std::nullopt));
  auto big = f.m->Queue("a", std::string(16385, 'x'), std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "invalid: a queued prompt is at most 16 KB of text");
  EXPECT_FALSE(f.m->Queue("gone", "x", std::nullopt));
}

TEST(Queue, DroppedWhenTheConversationChanges) {
  Queued f;
  f.run(st::Working);
  ASSERT_TRUE(f.m->Queue("a", "later", std::nullopt));
  // The hook names another conversation than the one the prompt was queued in.
  f.hook({{"hook_event_name", "SessionStart"}, {"source", "resume"}, {"session_id", "0b5e3c1a-8d2f-4e6a-9c7b-1f2e3d4c5b6a"}});
  EXPECT_EQ(f.now().Queued, "");
}

TEST(Queue, AFailedTypingIsPutBack) {
  Queued f;
  // Idle is already at rest, so the timer is armed without any hook.
  f.run(st::Idle);
  f.term->refuse = true;
  ASSERT_TRUE(f.m->Queue("a", "again", std::nullopt));
  EXPECT_EQ(f.typeNow(), 1);
  EXPECT_EQ(f.now().Queued, "again") << "it never reached Claude Code";
  f.term->refuse = false;
  EXPECT_EQ(f.typeNow(), 1) << "put back, it is armed again";
  // The paste and the Enter of the second try; the refused first try left nothing.
  EXPECT_EQ(f.term->inputs().size(), 2u);
  EXPECT_EQ(f.now().Queued, "");
}

}  // namespace
}  // namespace qm::claude
