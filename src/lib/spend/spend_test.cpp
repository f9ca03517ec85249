#include "lib/spend/spend.hpp"

#include <gtest/gtest.h>

namespace qm::spend {
namespace {

using namespace std::chrono_literals;

const base::SysTime T0 = base::SysTime(std::chrono::seconds(1699999980));  // on a whole minute

int64_t unix(base::SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

Window pct(std::string name, double used, base::SysTime resets, std::string account = "claude") {
  Window w;
  w.Account = std::move(account);
  w.Name = std::move(name);
  w.Used = used;
  w.Percent = true;
  w.ResetsAt = resets;
  return w;
}

Sample totals(std::string conv, int64_t in, int64_t out, std::optional<double> usd, std::vector<Window> ws = {}) {
  Sample s;
  s.Pane = "s1";
  s.Conv = std::move(conv);
  s.Account = "claude";
  s.Tokens.In = in;
  s.Tokens.Out = out;
  s.Totals = true;
  if (usd) {
    s.USD = *usd;
    s.Priced = true;
    s.Source = "agent";
  }
  s.Windows = std::move(ws);
  return s;
}

TEST(Book, RunningTotalsAndANewConversation) {
  Book b;
  b.Add(T0, totals("c1", 100, 20, 0.5));
  b.Add(T0, totals("c1", 300, 40, std::nullopt));  // an unpriced total keeps the cost
  auto v = b.Pane("s1", T0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Tokens, 340);
  EXPECT_EQ(v->In, 300);
  EXPECT_DOUBLE_EQ(v->USD, 0.5);
  EXPECT_EQ(v->Source, "agent");
  EXPECT_FALSE(v->Unpriced);

  // Zero counts in a total leave the tokens as they were.
  b.Add(T0, totals("c1", 0, 0, 0.75));
  v = b.Pane("s1", T0);
  EXPECT_EQ(v->Tokens, 340);
  EXPECT_DOUBLE_EQ(v->USD, 0.75);

  // Another conversation in the same pane starts from zero.
  b.Add(T0, totals("c2", 5, 1, std::nullopt));
  v = b.Pane("s1", T0);
  EXPECT_EQ(v->Tokens, 6);
  EXPECT_DOUBLE_EQ(v->USD, 0);
  EXPECT_EQ(v->Source, "");
}

TEST(Book, IncrementsAddUpAndUnpricedIsMarked) {
  Book b;
  Sample s;
  s.Pane = "p";
  s.Tokens.In = 10;
  s.Tokens.Out = 2;
  s.USD = 0.00012345;
  s.Priced = true;
  s.Source = "price list";
  b.Add(T0, s);
  b.Add(T0, s);
  Sample free = s;
  free.Priced = false;
  free.Source = "no price for this model";
  b.Add(T0, free);
  Sample nothing;
  nothing.Pane = "p";
  nothing.Source = "ignored";
  b.Add(T0, nothing);  // all counts zero: no change
  auto v = b.Pane("p", T0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->In, 30);
  EXPECT_EQ(v->Out, 6);
  EXPECT_DOUBLE_EQ(v->USD, 0.0002);  // 0.0002469 rounded to 4 decimals
  EXPECT_TRUE(v->Unpriced);
  EXPECT_EQ(v->UnpricedWhy, "no price for this model");

  Sample keyless = s;
  keyless.Pane = "";
  b.Add(T0, keyless);
  EXPECT_FALSE(b.Pane("", T0));
  EXPECT_FALSE(b.Pane("other", T0));
}

TEST(Book, WindowsKeepTheHighestFigureOfTheirLatestReset) {
  Book b;
  auto r1 = T0 + 2h, r2 = T0 + 5h;
  b.Add(T0, totals("c", 1, 1, {}, {pct("five_hour", 40, r1)}));
  b.Add(T0 + 1min, totals("c", 1, 1, {}, {pct("five_hour", 30, r1)}));  // lower, same reset: kept at 40
  auto v = b.Pane("s1", T0 + 1min);
  ASSERT_EQ(v->Windows.size(), 1u);
  EXPECT_EQ(v->Windows[0].Pct, 40);
  EXPECT_EQ(v->Windows[0].AsOf, unix(T0)) << "the lower figure did not move the time";

  // Same figure while tokens move on: the time moves on.
  b.Add(T0 + 3min, totals("c", 5, 5, {}, {pct("five_hour", 40, r1)}));
  v = b.Pane("s1", T0 + 3min);
  EXPECT_EQ(v->Windows[0].AsOf, unix(T0 + 3min));

  // A later reset replaces a higher figure (the window started again).
  b.Add(T0 + 4min, totals("c", 5, 5, {}, {pct("five_hour", 2, r2)}));
  v = b.Pane("s1", T0 + 4min);
  EXPECT_EQ(v->Windows[0].Pct, 2);
  EXPECT_EQ(v->Windows[0].ResetsAt, unix(r2));

  // A window that reset before it came in is not taken; once the reset passes
  // the book forgets the window.
  b.Add(T0 + 5min, totals("c", 5, 5, {}, {pct("seven_day", 90, T0)}));
  EXPECT_EQ(b.Pane("s1", T0 + 5min)->Windows.size(), 1u);
  v = b.Pane("s1", r2);
  EXPECT_TRUE(v->Windows.empty());
  EXPECT_EQ(v->Tokens, 10);
}

TEST(Book, WindowViewLevelsOrderAndAccounts) {
  Book b;
  auto r = T0 + 1h;
  b.Add(T0 + 30s, totals("c", 1, 0, {},
                         {pct("seven_day", 80, r), pct("five_hour", 99.6, r), pct("alpha", 80, r),
                          pct("weekly_opus", 150, r), pct("low", -3, {})}));
  Sample other;
  other.Pane = "s2";
  other.Account = "someone-else";
  other.Tokens.In = 1;
  other.Windows = {pct("theirs", 50, r, "someone-else")};
  b.Add(T0, other);

  auto v = b.Pane("s1", T0 + 30s);
  ASSERT_TRUE(v);
  std::vector<WindowView> want = {
      {"five_hour", 100, unix(r), unix(T0), "full"},
      {"weekly_opus", 100, unix(r), unix(T0), "full"},
      {"alpha", 80, unix(r), unix(T0), "warn"},
      {"seven_day", 80, unix(r), unix(T0), "warn"},
      {"low", 0, 0, unix(T0), ""},
  };
  EXPECT_EQ(v->Windows, want);
  // Another account's windows show only in its own panes.
  ASSERT_EQ(b.Pane("s2", T0)->Windows.size(), 1u);
  EXPECT_EQ(b.Pane("s2", T0)->Windows[0].Name, "theirs");
}

TEST(Book, RetainAndEmptyPanes) {
  Book b;
  b.Add(T0, totals("c", 1, 1, 0.01));
  Sample s = totals("c", 2, 2, 0.02);
  s.Pane = "s2";
  b.Add(T0, s);
  b.Retain([](const std::string& k) { return k == "s2"; });
  EXPECT_FALSE(b.Pane("s1", T0));
  EXPECT_TRUE(b.Pane("s2", T0));

  // Nothing to show: no pane.
  Sample bare;
  bare.Pane = "s3";
  bare.Totals = true;
  b.Add(T0, bare);
  EXPECT_FALSE(b.Pane("s3", T0));
}

TEST(Round, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(Round(0.125, 2), 0.13);
  EXPECT_DOUBLE_EQ(Round(-0.125, 2), -0.13);
  EXPECT_DOUBLE_EQ(Round(0.123456, 2), 0.12);
}

}  // namespace
}  // namespace qm::spend
