/*
 * Feeds hand-made status-line payloads to the usage book and checks both ways its state comes out:
 * the answer of Get and the records handed to the change callback. Time is a fake clock and
 * delayed pushes are timers fired by hand, so a test advances the clock first and fires
 * afterwards. The Book cases share a fixture on a temporary folder; the cases about damaged files
 * and about the server methods open their own.
 */
#include "host/usage/usage.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "lib/json/record.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::usage {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using proto::SessionUsage;
using proto::Usage;
using proto::UsageWindow;

// The book is declared last, so it is destroyed first, while the clock and the push list it refers
// to still exist.
struct Fixture {
  testkit::TempDir dir{"qm-usage"};
  base::FakeClock clock;
  testkit::ManualTimers timers;
  std::vector<Usage> pushed;
  std::unique_ptr<Book> book;

  // The settings file has to be in place before Open reads it. With on false there is no file, and
  // the book starts switched off.
  explicit Fixture(bool on = true) {
    if (on) testkit::WriteFile(dir / "usage.json", R"({"statusLine": true})");
    Options o;
    o.clock = &clock;
    o.afterFunc = timers.func();
    auto b = Book::Open(dir.path, [this](const Usage& u) { pushed.push_back(u); }, std::move(o));
    EXPECT_TRUE(b) << b.error().Text();
    book = std::move(*b);
  }
  // Whole seconds since the clock's epoch, the form resets_at has in the payloads; the cast drops
  // a fraction.
  int64_t in(std::chrono::seconds d) const {
    return std::chrono::duration_cast<std::chrono::seconds>((clock.Now() + d).time_since_epoch()).count();
  }
  // Lets the pacing pass, so the next change is pushed at once.
  void later() {
    // Two seconds exceed the one-second pacing. The loop runs until fire reports nothing more, so
    // a timer armed by a firing one is used up too.
    clock.Advance(2s);
    while (timers.fire()) {
    }
  }
};

// The cost key is written even when cost is null, which lets a test send a payload without a
// figure. The other parts are left out when null, and {} as an argument gives such a null.
std::string payload(std::string conv, json cost, json rate = json(), json model = json(), json ctx = json()) {
  // The doubled braces matter: a list of key-value pairs becomes a JSON object, while a single
  // pair would become a two-element array.
  json p = {{"session_id", conv}, {"cost", {{"total_cost_usd", cost}}}};
  if (!rate.is_null()) p["rate_limits"] = rate;
  if (!model.is_null()) p["model"] = model;
  if (!ctx.is_null()) p["context_window"] = ctx;
  return p.dump();
}

// Report still succeeds while the book is off: the payload is dropped, and the sender sees no
// error.
TEST(Book, OffTakesNothingAndShowsEmptyArrays) {
  Fixture f(false);
  EXPECT_FALSE(f.book->Enabled());
  ASSERT_TRUE(f.book->Report("s1", payload("c1", 1.5)));
  EXPECT_EQ(f.book->Get(), Usage{});
  EXPECT_EQ(qm::json::Encode(f.book->Get()), R"({"statusLine":false,"windows":[],"sessions":[]})");
  EXPECT_TRUE(f.pushed.empty());
}

TEST(Book, FiguresOfAPayload) {
  struct Case {
    const char* name;
    std::string payload;
    SessionUsage want;
  };
  // In the expected records the second field is the context percentage, where {} means none was
  // given and differs from 0. Rounding takes halves up, so 42.5 gives 43, and 0.123456 dollars
  // gives 0.12. The literal "a\x07" "b" is split because \x07b would be read as one character.
  const Case cases[] = {
      {"cost rounded to cents", payload("c", 0.123456), {"s", {}, 0.12, ""}},
      {"no cost at zero", payload("c", 0), {"s", {}, 0, ""}},
      {"no cost above a million", payload("c", 2000000), {"s", {}, 0, ""}},
      {"context rounded, model by display name",
       payload("c", 0.5, {}, {{"id", "claude-x"}, {"display_name", " Opus "}}, {{"used_percentage", 42.5}}),
       {"s", 43, 0.5, "Opus"}},
      {"context clamped", payload("c", 0.5, {}, {}, {{"used_percentage", 140}}), {"s", 100, 0.5, ""}},
      {"context zero is shown", payload("c", 0.5, {}, {}, {{"used_percentage", 0}}), {"s", 0, 0.5, ""}},
      {"a display name of 61 characters falls back to the id",
       payload("c", 0.5, {}, {{"id", "claude-x"}, {"display_name", std::string(61, 'a')}}), {"s", {}, 0.5, "claude-x"}},
      {"a name with a control character is not used",
       payload("c", 0.5, {}, {{"id", "a\x07" "b"}, {"display_name", "x\ny"}}), {"s", {}, 0.5, ""}},
  };
  // A new book for each row, since a session's model name outlives a payload that has none and
  // would leak into the next row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.book->Report("s", c.payload));
    auto u = f.book->Get();
    ASSERT_EQ(u.Sessions.size(), 1u);
    EXPECT_EQ(u.Sessions[0], c.want);
  }
}

// Well-formed JSON with a wrong type counts as an error just like broken text, and a refused
// payload must not leave a half-filled session behind.
TEST(Book, BadPayloadsAreErrors) {
  Fixture f;
  for (std::string bad : {"not json", R"({"cost":"x"})", R"({"context_window":{"total_input_tokens":1.5}})",
                          R"({"rate_limits":[1]})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.book->Report("s", bad));
  }
  EXPECT_TRUE(f.book->Get().Sessions.empty());
}

// The second payload does carry a display name, but an empty one and no id to fall back to, so the
// stored name is kept.
TEST(Book, ModelNameStaysWhenAPayloadHasNone) {
  Fixture f;
  ASSERT_TRUE(f.book->Report("s", payload("c", 1, {}, {{"display_name", "Sonnet"}})));
  ASSERT_TRUE(f.book->Report("s", payload("c", 1, {}, {{"display_name", ""}})));
  EXPECT_EQ(f.book->Get().Sessions[0].Model, "Sonnet");
}

TEST(Book, NewConversationStartsTheCostAgain) {
  Fixture f;
  ASSERT_TRUE(f.book->Report("s", payload("c1", 3.5)));
  // The null cost brings no figure of its own, so anything but 0 here would be the 3.5 left over
  // from c1.
  ASSERT_TRUE(f.book->Report("s", payload("c2", json())));
  EXPECT_EQ(f.book->Get().Sessions[0].CostUSD, 0);
  ASSERT_TRUE(f.book->Report("s", payload("c2", 0.25)));
  EXPECT_EQ(f.book->Get().Sessions[0].CostUSD, 0.25);
}

TEST(Book, AccountWindows) {
  Fixture f;
  int64_t r5 = f.in(2h), r7 = f.in(48h);
  // The reset time carries a fraction of 0.7 s that must be cut off, not rounded, to equal r5;
  // 87.5 percent becomes 88.
  ASSERT_TRUE(f.book->Report("s1", payload("c", 1,
                                          {{"seven_day", {{"used_percentage", 100}, {"resets_at", r7}}},
                                           {"five_hour", {{"used_percentage", 87.5}, {"resets_at", double(r5) + 0.7}}},
                                           {"opus", {{"used_percentage", 100}}}})));
  // A second session reports the same window with the same reset but a lower figure; the 88 stays.
  ASSERT_TRUE(f.book->Report("s2", payload("d", 1, {{"five_hour", {{"used_percentage", 10}, {"resets_at", r5}}}})));
  std::vector<UsageWindow> want = {{"five_hour", 88, r5}, {"seven_day", 100, r7}};
  EXPECT_EQ(f.book->Get().Windows, want) << "one window per name, five-hour first, other names not read";

  // A window whose reset has passed disappears.
  f.clock.Advance(3h);
  // Three hours on, the five-hour window's reset at 2 h has passed and the other one at 48 h has
  // not.
  want = {{"seven_day", 100, r7}};
  EXPECT_EQ(f.book->Get().Windows, want);

  // Dropping the sessions keeps the account's windows until they reset.
  f.book->Forget("s1");
  f.book->Forget("s2");
  auto u = f.book->Get();
  EXPECT_TRUE(u.Sessions.empty());
  EXPECT_EQ(u.Windows, want);
  // 3 h and 48 h make 51 h, past the last reset at 48 h.
  f.clock.Advance(48h);
  EXPECT_TRUE(f.book->Get().Windows.empty());
}

TEST(Book, PushesAtMostOnceASecondWithTheLatestState) {
  Fixture f;
  ASSERT_TRUE(f.book->Report("s", payload("c", 1)));
  ASSERT_EQ(f.pushed.size(), 1u) << "the first change goes out at once";

  // The same record again is not pushed.
  f.later();
  // The pacing second is over, so a missing push can only be due to the unchanged record.
  ASSERT_TRUE(f.book->Report("s", payload("c", 1)));
  EXPECT_EQ(f.pushed.size(), 1u);

  // Two payloads 200 ms apart, shortly after a push: one delayed push with the
  // later state, due when a second has passed since the push.
  ASSERT_TRUE(f.book->Report("s", payload("c", 2)));
  ASSERT_EQ(f.pushed.size(), 2u);
  f.clock.Advance(300ms);
  ASSERT_TRUE(f.book->Report("s", payload("c", 3)));
  f.clock.Advance(200ms);
  ASSERT_TRUE(f.book->Report("s", payload("c", 4)));
  EXPECT_EQ(f.pushed.size(), 2u);
  ASSERT_EQ(f.timers.live().size(), 1u);
  // The timer was armed 300 ms after the push, leaving 700 ms of the second. The report 200 ms
  // later neither adds a timer nor moves this one.
  EXPECT_EQ(f.timers.live()[0]->wait, 700ms);
  // 300, 200 and 500 ms complete the second, and the push then carries the cost at firing time, 4,
  // not the 3 that armed it.
  f.clock.Advance(500ms);
  ASSERT_TRUE(f.timers.fire());
  ASSERT_EQ(f.pushed.size(), 3u);
  EXPECT_EQ(f.pushed.back().Sessions[0].CostUSD, 4);

  // A delayed push that finds the state as last pushed sends nothing.
  ASSERT_TRUE(f.book->Report("s", payload("c", 5)));
  ASSERT_TRUE(f.book->Report("s", payload("c", 4)));
  f.clock.Advance(1s);
  ASSERT_TRUE(f.timers.fire());
  EXPECT_EQ(f.pushed.size(), 3u);
}

// Report succeeds in both late cases. Only Get shows whether the payload was taken, which depends
// on the time since Forget: not at 2 s, again at 2 + 8 = 10 s.
TEST(Book, LatePayloadsOfADroppedSession) {
  Fixture f;
  ASSERT_TRUE(f.book->Report("s", payload("c", 1)));
  f.book->Forget("s");
  f.clock.Advance(2s);
  ASSERT_TRUE(f.book->Report("s", payload("c", 1)));
  EXPECT_TRUE(f.book->Get().Sessions.empty()) << "2 s after: a late payload";
  f.clock.Advance(8s);
  ASSERT_TRUE(f.book->Report("s", payload("c", 1)));
  ASSERT_EQ(f.book->Get().Sessions.size(), 1u) << "10 s after: taken again";
  // Forgetting an unknown session pushes nothing.
  f.later();
  // Counted after later() has let waiting pushes out, so that a rise could only come from Forget.
  size_t n = f.pushed.size();
  f.book->Forget("never");
  EXPECT_EQ(f.pushed.size(), n);
}

TEST(Book, SwitchingAnswersTheStateAfterTheSwitch) {
  Fixture f;
  // The payload fills a session and a window, so the switch has to clear both kinds of figure.
  ASSERT_TRUE(f.book->Report("s", payload("c", 1, {{"five_hour", {{"used_percentage", 5}, {"resets_at", f.in(1h)}}}})));
  ASSERT_EQ(f.pushed.size(), 1u);

  // Within the second after a push: the push waits, the answer does not.
  auto off = f.book->SetStatusLine(false);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(*off, Usage{});
  EXPECT_EQ(f.pushed.size(), 1u);
  // Compared as parsed JSON, so the spacing of the saved file does not matter.
  EXPECT_EQ(json::parse(testkit::ReadFile(f.dir / "usage.json")), json::parse(R"({"statusLine": false})"));
  EXPECT_FALSE(f.book->Enabled());

  auto on = f.book->SetStatusLine(true);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (Usage{true, {}, {}}));
  f.clock.Advance(1s);
  ASSERT_TRUE(f.timers.fire());
  // Off and on again within one second end in a single push, which shows only the final state.
  ASSERT_EQ(f.pushed.size(), 2u);
  EXPECT_EQ(f.pushed.back(), (Usage{true, {}, {}})) << "the figures went with the switch";

  // The setting survives a new book; the figures do not.
  auto b = Book::Open(f.dir.path, nullptr);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->Enabled());
  EXPECT_TRUE((*b)->Get().Sessions.empty());
}

TEST(Book, FailedSaveChangesNothing) {
  Fixture f;
  ASSERT_TRUE(f.book->Report("s", payload("c", 1)));
  std::filesystem::remove(f.dir / "usage.json");
  // A folder in the file's place makes the save fail without depending on permission bits.
  std::filesystem::create_directory(f.dir / "usage.json");
  auto r = f.book->SetStatusLine(false);
  EXPECT_FALSE(r);
  // Setting and figures must both be as before, so SetStatusLine may not change the state in
  // memory when the save fails.
  EXPECT_TRUE(f.book->Enabled());
  EXPECT_EQ(f.book->Get().Sessions.size(), 1u);
}

TEST(Open, DamagedAndUnreadableFiles) {
  testkit::TempDir d("qm-usage");
  testkit::WriteFile(d / "usage.json", "{not json");
  auto b = Book::Open(d.path, nullptr);
  ASSERT_TRUE(b);
  EXPECT_FALSE((*b)->Enabled());
  auto names = testkit::Names(d.path);
  // One name in the folder means the damaged file was moved aside, not copied, and no new settings
  // file was written.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("usage.json.damaged-", 0), 0u) << names[0];

  // A folder in the file's place cannot be read: the host does not start.
  testkit::TempDir e("qm-usage");
  std::filesystem::create_directory(e / "usage.json");
  EXPECT_FALSE(Book::Open(e.path, nullptr));
}

TEST(Register, MethodsOverTheServer) {
  testkit::TempDir d("qm-usage");
  base::FakeClock clock;
  // The server gets plain pointers to the pool and the clock, so both are declared before it and
  // outlive it.
  api::BlockingPool pool{api::BlockingPool::Options{2, 64, std::chrono::seconds(60)}};
  api::Options o;
  o.clock = &clock;
  o.pool = &pool;
  auto srv = api::Server::New(o);
  std::vector<Usage> pushed;
  auto svc = Service::Open({.dataDir = d.path, .changed = [&](const Usage& u) { pushed.push_back(u); }});
  ASSERT_TRUE(svc);
  (*svc)->Register(*srv);
  Book* book = &(*svc)->book();

  api::Harness h(*srv, "owner");
  h.Hello();
  // A call without an answer parses as JSON null, so the comparison fails instead of the parse
  // throwing.
  auto call = [&](std::string_view m, std::string_view p = {}) { return json::parse(h.Call(m, p).value_or("null")); };
  EXPECT_EQ(call("usage.get")["result"], json::parse(R"({"statusLine":false,"windows":[],"sessions":[]})"));
  EXPECT_EQ(call("usage.setStatusLine", R"({"on":true})")["result"]["statusLine"], true);
  EXPECT_EQ(call("usage.setStatusLine", R"({"on":"yes"})")["error"]["message"], "bad params");
  EXPECT_TRUE(book->Enabled());

  api::Harness w(*srv, "watch");
  w.Hello();
  auto r = json::parse(w.Call("usage.get").value_or("null"));
  EXPECT_EQ(r["result"]["statusLine"], true);
  // A watch connection may read the usage but not switch it.
  r = json::parse(w.Call("usage.setStatusLine", R"({"on":false})").value_or("null"));
  EXPECT_EQ(r["error"]["code"], "forbidden");
}

}  // namespace
}  // namespace qm::usage
