// Screen reading: escapes stripped, the startup phrases, the text window, the
// rules of "Interrupted" and "esc to interrupt", the shared budget, and the
// reader on a terminal's real output ring driving the session's state.
#include <gtest/gtest.h>

#include "host/claude/screen.hpp"
#include "host/claude/testutil_test.hpp"
#include "host/term/buffer.hpp"

namespace qm::claude {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace st = proto::state;

// An unterminated string swallows the rest, while "\x1b(B" loses only the bracket and leaves the
// B. DEL and the two bytes of an accented letter are kept. The title row splits its literal after
// \x07, because the a that follows would be read as one more hex digit.
TEST(Screen, StripEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text\n", "plain text\n"},
      {"a\r\n\tb", "a\nb"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link", "link"},
      {"\x1bPdevice\x1b\\x", "x"},
      {"\x1b_unterminated rest", ""},
      {"\x1b(Bkept", "Bkept"},  // only the byte after the escape goes
      {"end\x1b", "end"},
      {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripEscapes(c.in), c.out) << c.in;
}

// Spaces, a line break and a no-break space all drop out, so those rows come down to "Yes,Itrust".
// The lower-case row fails because letter case counts.
TEST(Screen, StartupPhrases) {
  struct Case {
    std::string text;
    bool shows;
  } cases[] = {
      {"Do you trust the files? \xe2\x9d\xaf 1. Yes, I trust this folder", true},
      {"Yes,   I\n   trust", true},
      {"Yes,\xc2\xa0I trust", true},
      {"yes, i trust", false},
      {"Quick safety check", true},
      {"New MCP server found", true},
      {"Yes, I accept", true},
      {"nothing to see", false},
  };
  for (const auto& c : cases) EXPECT_EQ(showsStartupPrompt(c.text), c.shows) << c.text;
  // Colour between the words does not hide them once stripped.
  EXPECT_TRUE(showsStartupPrompt(stripEscapes("Yes,\x1b[1m I\x1b[0m trust")));
}

// The first chunk is 106 bytes, of which the last 64 are carried: 58 dots and "Yes, I". With "
// trust" added the phrase is whole; after reset() the same chunk finds nothing.
TEST(Screen, TextWindowCarriesAPhraseAcrossChunks) {
  ScreenText t;
  EXPECT_FALSE(showsStartupPrompt(t.next(std::string(100, '.') + "Yes, I")));
  EXPECT_TRUE(showsStartupPrompt(t.next(" trust")));
  t.reset();
  EXPECT_FALSE(showsStartupPrompt(t.next(" trust")));
}

// With going at 1500 ms a gap may last 1000 ms. In the second case the gap of 1100 drops the first
// burst and starts another at 1100, so the approval comes at 2600 and not at 1500.
TEST(Screen, EscToInterruptMustKeepShowing) {
  using Act = ScreenRules::Act;
  // step() is given the time, so these tests need no clock and no waiting.
  base::SteadyTime t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Step {
    int ms;
    std::string text;
    Act act;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"shown 1.5 s", {{0, "esc to interrupt", Act::None}, {800, "x", Act::None}, {1500, "x", Act::ApprovedAtDesk}}},
      {"a gap over 1 s restarts",
       {{0, "esc to interrupt", Act::None},
        {1100, "esc to interrupt", Act::None},
        {1900, "x", Act::None},
        {2600, "x", Act::ApprovedAtDesk}}},
      {"never shown", {{0, "x", Act::None}, {800, "x", Act::None}, {1600, "x", Act::None}}},
  };
  for (const auto& c : cases) {
    ScreenRules r;
    for (const auto& s : c.steps) EXPECT_EQ(r.step(st::Waiting, "permission", s.text, at(s.ms), 1500ms), s.act) << c.name << " at " << s.ms;
  }
  // Another state forgets the burst.
  ScreenRules r;
  r.step(st::Waiting, "permission", "esc to interrupt", at(0), 1500ms);
  r.step(st::Working, "", "x", at(700), 1500ms);
  // Without the working step this would be an approval: the burst began at 0, and the gap since
  // 700 is only 800 ms.
  EXPECT_EQ(r.step(st::Waiting, "permission", "x", at(1500), 1500ms), Act::None);
  // "Interrupted" arms only while working.
  ScreenRules w;
  w.step(st::Working, "", "Interrupted", at(0), 1500ms);
  EXPECT_TRUE(w.armed);
  // Any state but working or waiting for permission disarms.
  w.step(st::Idle, "", "x", at(10), 1500ms);
  EXPECT_FALSE(w.armed);
}

// What arms the quiet time that ends a turn: "Interrupted" while working, or
// the input line's footer back while a permission prompt waits (a refusal at the
// terminal posts no hook), unless "esc to interrupt" shows it was approved.
TEST(Screen, WhatArmsTheQuietTime) {
  struct Case {
    std::string_view state, waitingFor;
    std::vector<std::string> texts;
    bool armed;
  } cases[] = {
      {st::Working, "", {"Interrupted by user"}, true},
      {st::Working, "", {"? for shortcuts"}, false},
      {st::Waiting, "permission", {"Rejected write \xe2\x8e\xbf \xe2\x8f\xb8 manual mode on \xc2\xb7 ?for shortcuts"}, true},
      {st::Waiting, "permission", {"? for shortcuts", "esc to interrupt"}, false},
      {st::Waiting, "permission", {"Do you want to create made.txt? 1. Yes 3. No esc to cancel"}, false},
      {st::Waiting, "question", {"? for shortcuts"}, false},
      {st::Idle, "", {"? for shortcuts"}, false},
  };
  for (const auto& c : cases) {
    ScreenRules r;
    // The same time for each step, as arming depends on the state and the text alone.
    for (const auto& t : c.texts) r.step(c.state, c.waitingFor, t, base::SteadyTime{}, 1500ms);
    EXPECT_EQ(r.armed, c.armed) << c.state << " " << c.waitingFor << " " << c.texts.front();
  }
}

// 60 and 60 would make 120, over the limit of 100. The first release is then called twice, and
// held() must be 0 and not -60. The last line shows that exactly the limit still fits.
TEST(Screen, BudgetIsSharedAndReleasedOnce) {
  ScreenBudget b(100);
  auto r1 = b.reserve(60);
  ASSERT_TRUE(r1);
  auto r2 = b.reserve(60);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "claude: the screen readers hold all they may");
  (*r1)();
  (*r1)();
  EXPECT_EQ(b.held(), 0);
  EXPECT_TRUE(b.reserve(100));
}

// A terminal whose output is a real output ring the test prints into.
class ScreenTerm : public FakeTerm {
 public:
  explicit ScreenTerm(pid_t pid) : FakeTerm(pid) {}
  std::shared_ptr<term::detail::output> out = std::make_shared<term::detail::output>();
  bool HasOutput() const override { return true; }
  // Wraps the ring's reader in the interface the manager reads through. The replay count is passed
  // on, since the manager uses it to skip old output when it attaches again.
  Result<AttachedOutput> Output(Budget budget) override {
    auto a = out->attach(std::move(budget), false);
    if (!a) return Fail(a.error());
    struct R : OutputReader {
      std::shared_ptr<term::Reader> r;
      Result<std::string> Next(const Ctx& ctx) override { return r->Next(ctx); }
      void Close() override { r->Close(); }
    };
    auto r = std::make_unique<R>();
    r->r = a->reader;
    ++attached;
    return AttachedOutput{std::move(r), a->replay};
  }
  std::atomic<int> attached{0};
};

struct Screens : Fixture {
  std::shared_ptr<ScreenTerm> term = std::make_shared<ScreenTerm>(100);
  // Kept as a member so that a test can change the options before run() makes the manager from
  // them.
  Options o = options();
  // The output and the terminal end first, so that the screen reader can return. The manager
  // belongs to the base and would outlive term and o, so it is reset here while both still exist.
  ~Screens() {
    term->out->end();
    term->End(0);
    m.reset();
  }
  // With printFirst the text is in the ring before the attach, so the reader gets it as replay.
  void run(std::string_view state, bool printFirst = false) {
    auto made = Manager::New(o);
    ASSERT_TRUE(made) << made.error().Text();
    m = std::move(*made);
    m->AddForTest(session("a", "/w", state));
    if (printFirst) term->out->publish("Do you trust this folder?\r\n\x1b[1m Yes, I trust\x1b[0m this folder");
    ASSERT_TRUE(m->AttachForTest("a", term, "launch0000000001"));
  }
  proto::Session now() { return m->List().at(0); }
  // Sends no hold, so the call returns at once, and a status other than 204 becomes an error.
  Status hook(std::string name) {
    Json e = {{"hook_event_name", name}};
    auto r = hookRequest("session=a", e.dump(), m->HookToken(), "launch0000000001");
    auto resp = m->Hook(r);
    if (resp.status != 204) return Fail(base::Errorf("status %d", resp.status));
    return {};
  }
};

TEST(ScreenReader, StartupPromptHoldsTheStart) {
  // Once as live output and once as replay, which the first reader of a launch does not skip.
  for (bool before : {false, true}) {
    Screens f;
    f.run(st::Starting, before);
    // One printed before the reader attached counts too.
    if (!before) f.term->out->publish("Yes, I\r\n  trust this folder");
    // The output is read on another thread, so the state has to be polled.
    ASSERT_TRUE(Eventually([&] { return f.now().State == st::Waiting; })) << before;
    EXPECT_EQ(f.now().WaitingFor, "startup");
  }
}

TEST(ScreenReader, InterruptedThenQuietTurnsIdle) {
  Screens f;
  f.run(st::Working);
  f.term->out->publish("\x1b[31mInterrupted\x1b[0m by user");
  // The armed read waits on the clock: the quiet time passing ends the turn.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // The word alone does not end the turn; the quiet after it does.
  EXPECT_EQ(f.now().State, st::Working);
  f.clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return f.now().State == st::Idle; }));
}

TEST(ScreenReader, APromptRefusedAtTheTerminalThenQuietTurnsIdle) {
  Screens f;
  f.run(st::Working);
  // Puts the session in the wait for permission without opening a card. An open card would keep
  // the quiet time from ending the turn.
  ASSERT_TRUE(f.hook("PermissionRequest"));
  ASSERT_EQ(f.now().State, st::Waiting);
  ASSERT_EQ(f.now().WaitingFor, "permission");
  // The gap in "for shortcuts" is a cursor move and not a space. Once stripped it reads
  // "forshortcuts", which is why the footer is compared without white space.
  f.term->out->publish("\x1b[2K\xe2\x8e\xbf  Rejected\x1b[3;1H? for\x1b[1Cshortcuts");
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  EXPECT_EQ(f.now().State, st::Waiting);
  f.clock.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return f.now().State == st::Idle; }));
  // Turning idle also empties the reason for waiting.
  EXPECT_EQ(f.now().WaitingFor, "");
}

TEST(ScreenReader, OutputIsASignOfLifeThatClearsStuckMarks) {
  Screens f;
  // The same figures come back at each check, so the process shows no progress.
  std::map<pid_t, std::map<pid_t, procstat::Metric>> trees = {{100, {{100, procstat::Metric{1s, 1, 5}}}}};
  f.o.trees = [&](const std::vector<pid_t>&) { return trees; };
  f.run(st::Working);
  // Two checks, after 5 and 7 minutes with no output, and the session is marked by the second.
  f.clock.Advance(5min);
  f.m->CheckStuck();
  f.clock.Advance(2min);
  f.m->CheckStuck();
  ASSERT_FALSE(f.now().StuckSince.empty());
  // Drops the events so far, so that those read below come from the output.
  f.takeEvents();
  f.term->out->publish("still here");
  ASSERT_TRUE(Eventually([&] { return f.now().StuckSince.empty(); }));
  auto ev = f.takeEvents();
  ASSERT_FALSE(ev.empty());
  // A cleared mark is left out of the event and not sent as an empty text.
  EXPECT_FALSE(ev.back().second.contains("stuckSince"));
}

// The count goes 1, 2, 1, 0, stays at 0 on the extra close, and then goes to 1. That last question
// would not show if the extra close had taken the count below 0 and the state hung on it.
TEST(Asking, HelperQuestionsHoldAWorkingSession) {
  Fixture f;
  f.open();
  f.m->AddForTest(session("a", "/w", st::Working));
  auto state = [&] { return f.m->List()[0].State + "/" + f.m->List()[0].WaitingFor; };
  f.m->Asking("a", true);
  EXPECT_EQ(state(), "waiting/spawn");
  f.m->Asking("a", true);
  f.m->Asking("a", false);
  EXPECT_EQ(state(), "waiting/spawn") << "one question is still open";
  f.m->Asking("a", false);
  EXPECT_EQ(state(), "working/");
  f.m->Asking("a", false);
  EXPECT_EQ(state(), "working/") << "closing with none open keeps the count at 0";
  f.m->Asking("a", true);
  EXPECT_EQ(state(), "waiting/spawn");
  // An id that is not listed is ignored.
  f.m->Asking("gone", true);
}

}  // namespace
}  // namespace qm::claude
