/*
 * Checks the audit log through the files it leaves in a temporary directory. A fake clock drives
 * the folding windows, so a minute passes without waiting and the expected lines can be compared
 * byte for byte, times included. The first tests write through the log and read the raw files; the
 * listing tests plant both generations by hand and read them through List and Download. The last
 * one makes the store fail on purpose.
 */
#include "host/trust/audit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/base/rfc3339.hpp"
#include "lib/base/text.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::trust {
namespace {

using namespace std::chrono_literals;

// Only lines ended by a newline count; text after the last newline is dropped.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::string all = testkit::ReadFile(path), cur;
  for (char c : all) {
    if (c == '\n') out.push_back(std::exchange(cur, {}));
    else cur += c;
  }
  return out;
}

// Member order matters: the log keeps a reference to the clock and may still write when destroyed,
// so the clock and the directory are declared before it and go after it.
struct AuditTest : ::testing::Test {
  testkit::TempDir dir{"qm-audit"};
  base::FakeClock clock{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  std::unique_ptr<Audit> log = Audit::Open(dir.path, base::Discard(), nullptr, clock);
  std::string path = dir / "audit.jsonl";

  // Moves the fake clock once the window timer sleeps on it.
  void Pass(std::chrono::seconds d) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d);
  }
};

TEST_F(AuditTest, RepeatsFoldIntoOneCountedLineAfterTheWindow) {
  Entry connect{.DeviceID = "0123456789abcdef", .Action = "connect", .Target = "Phone", .Outcome = "ok"};
  log->Repeated(connect);
  ASSERT_EQ(Lines(path), std::vector<std::string>{
      R"({"time":"2026-03-01T10:00:00Z","deviceId":"0123456789abcdef","action":"connect","target":"Phone","outcome":"ok"})"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // These ten only raise the window's counter in memory, which is why the file still has one line.
  for (int i = 0; i < 10; ++i) log->Repeated(connect);
  EXPECT_EQ(Lines(path).size(), 1u);
  Pass(60s);
  // The timer's own thread writes the counted line some time after the clock moves, so the test
  // polls for it. The line bears 10:01:00, when it was written, and count 10, without the first
  // event.
  ASSERT_TRUE(testkit::Eventually([&] { return Lines(path).size() == 2; }));
  EXPECT_EQ(Lines(path)[1],
            R"({"time":"2026-03-01T10:01:00Z","deviceId":"0123456789abcdef","action":"connect","target":"Phone","outcome":"ok","count":10})");
  // The window closed: the next one is written at once.
  log->Repeated(connect);
  EXPECT_EQ(Lines(path).size(), 3u);
  // A window with no repeats writes nothing when it ends.
  Pass(60s);
  // Close joins the timer thread, so the size check below cannot race with it. Whether the timer
  // fired first or Close settled the window, a counter of 0 writes nothing.
  log->Close();
  EXPECT_EQ(Lines(path).size(), 3u);
}

TEST_F(AuditTest, FullFoldMapFoldsByActionAndOutcome) {
  // The 256 different targets open 256 windows and fill the map, as the clock never moves in this
  // test.
  for (int i = 0; i < 256; ++i) log->Repeated({.Action = "refused", .Target = "claimed " + std::to_string(i), .Outcome = "bad_key"});
  // The 257th kind of event goes to the coarse key and is written without its device and target.
  // The next two differ in both but share action and outcome, so they are only counted.
  log->Repeated({.DeviceID = "d1", .Action = "refused", .Target = "devices.rename", .Outcome = "role_watch"});
  log->Repeated({.DeviceID = "d2", .Action = "refused", .Target = "devices.revoke", .Outcome = "role_watch"});
  log->Repeated({.Action = "refused", .Target = "claimed x", .Outcome = "role_watch"});
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines.back(), R"({"time":"2026-03-01T10:00:00Z","action":"refused","outcome":"role_watch"})");
  // Close settles the open windows at once, the coarse one with its two repeats.
  log->Close();
  lines = Lines(path);
  // The 256 windows without repeats add nothing, so Close writes a single line: 257 becomes 258.
  ASSERT_EQ(lines.size(), 258u);
  EXPECT_EQ(lines.back(), R"({"time":"2026-03-01T10:00:00Z","action":"refused","outcome":"role_watch","count":2})");
  // Once closed nothing folds.
  log->Repeated({.Action = "refused", .Outcome = "role_watch"});
  log->Repeated({.Action = "refused", .Outcome = "role_watch"});
  EXPECT_EQ(Lines(path).size(), 260u);
}

TEST_F(AuditTest, TargetsAreRedacted) {
  log->Write({.DeviceID = "shell", .Action = "key_set", .Target = "token=" + std::string(40, 'a') + "Z9", .Outcome = "ok"});
  EXPECT_EQ(Lines(path)[0].find(std::string(40, 'a')), std::string::npos) << Lines(path)[0];
}

TEST_F(AuditTest, RotatesPastTenMiBReplacingTheOlderGeneration) {
  testkit::WriteFile(path + ".1", "an earlier generation\n");
  // This leaves 10 bytes of room, less than any entry needs, so the write must rotate and replace
  // the planted older file.
  const std::string old(AuditMaxBytes - 10, 'x');
  testkit::WriteFile(path, old);
  log->Write({.DeviceID = "shell", .Action = "enable", .Outcome = "ok"});
  EXPECT_EQ(testkit::ReadFile(path + ".1"), old);
  ASSERT_EQ(Lines(path).size(), 1u);
  EXPECT_EQ(Lines(path)[0], R"({"time":"2026-03-01T10:00:00Z","deviceId":"shell","action":"enable","outcome":"ok"})");
  // A line that still fits goes to the current file.
  testkit::WriteFile(path + ".1", "");
  // The file holds 10485561 bytes with its newline, which leaves 199; the 83-byte entry and its
  // newline fit, and the empty older file stays empty.
  testkit::WriteFile(path, std::string(AuditMaxBytes - 200, 'x') + "\n");
  log->Write({.DeviceID = "shell", .Action = "enable", .Outcome = "ok"});
  EXPECT_EQ(testkit::ReadFile(path + ".1"), "");
}

TEST_F(AuditTest, ListReadsBothGenerationsNewestFirst) {
  std::string older, current;
  for (int i = 0; i < 3000; ++i) older += json::Encode(Entry{.Time = "t", .Action = "old", .Target = std::to_string(i), .Outcome = "ok"}) + "\n";
  older += "not json at all\n";
  for (int i = 0; i < 3000; ++i)
    current += json::Encode(Entry{.Time = "t", .DeviceID = i % 2 ? "d1" : "d2", .Action = "new", .Target = std::to_string(i), .Outcome = "ok"}) + "\n";
  testkit::WriteFile(path + ".1", older);
  testkit::WriteFile(path, current);

  // The first three are out of range and fall back to the default, which the fourth asks for
  // outright.
  for (int limit : {0, -1, 6000, 500}) {
    Listing got = log->List("", "", limit);
    EXPECT_FALSE(got.err);
    ASSERT_EQ(got.entries.size(), 500u) << limit;
    EXPECT_EQ(got.entries.front().Target, "2999");
  }
  Listing all = log->List("", "", 5000);
  // All 3000 current entries come first, then the newest 2000 older ones, so index 3000 is the
  // older file's last good line.
  ASSERT_EQ(all.entries.size(), 5000u);
  EXPECT_EQ(all.entries[2999].Action, "new");
  EXPECT_EQ(all.entries[3000].Target, "2999");  // the older file after, the bad line skipped
  EXPECT_EQ(all.entries[3000].Action, "old");

  Listing d1 = log->List("new", "d1", 2);
  // Odd numbers belong to d1, so its two newest are 2999 and 2997.
  ASSERT_EQ(d1.entries.size(), 2u);
  EXPECT_EQ(d1.entries[0].Target, "2999");
  EXPECT_EQ(d1.entries[1].Target, "2997");
  EXPECT_TRUE(log->List("old", "d1", 10).entries.empty());

  auto bytes = log->Download();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, older + current);
}

TEST_F(AuditTest, AnOverlongLineEndsTheListingWithAnError) {
  std::string text = json::Encode(Entry{.Time = "t", .Action = "before", .Outcome = "ok"}) + "\n";
  // One byte past the cap. The valid entry after it must stay out of the listing, while the one
  // before is returned together with the error.
  text += std::string(AuditLineBytes + 1, 'y') + "\n";
  text += json::Encode(Entry{.Time = "t", .Action = "after", .Outcome = "ok"}) + "\n";
  testkit::WriteFile(path, text);
  Listing got = log->List("", "", 10);
  EXPECT_TRUE(got.err);
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].Action, "before");
}

TEST_F(AuditTest, AFailedAppendIsToldToTheDiskWatchAndLost) {
  std::vector<std::string> said;
  base::FuncLogger logger([&](std::string_view l) { said.emplace_back(l); });
  diskroom::Watch disk(dir.path, logger);
  auto audit = Audit::Open(dir.path, logger, &disk, clock);
  // Only opening the log file fails, with a full disk. The watch takes that error, so the log's
  // own message must not appear.
  store::SetFault([&](store::Op op, const std::string& p) { return op == store::Op::Open && p == path ? ENOSPC : 0; });
  audit->Write({.DeviceID = "shell", .Action = "enable", .Outcome = "ok"});
  store::SetFault(nullptr);
  for (const auto& l : said) EXPECT_EQ(l.find("trust: audit:"), std::string::npos) << l;
  audit->Write({.DeviceID = "shell", .Action = "disable", .Outcome = "ok"});
  // The first entry is not kept for a later try: once the fault is gone, only the second reaches
  // the file.
  ASSERT_EQ(Lines(path).size(), 1u);
  EXPECT_NE(Lines(path)[0].find("disable"), std::string::npos);
}

}  // namespace
}  // namespace qm::trust
