/*
 * Drives the watch with a fake clock, so that the ten-second interval is tested without waiting,
 * and collects log lines and notices in vectors to count and compare them. Most errors are built
 * from error numbers; one test takes them from the real store code, to show that its wrapping
 * keeps the number the watch looks for.
 */
#include "lib/diskroom/diskroom.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"

using namespace qm;
using namespace std::chrono_literals;

namespace {

// The watch keeps references to the clock and the log, so both are declared before it and outlive
// it.
struct Fixture {
  base::FakeClock clock;
  std::vector<std::string> lines;
  base::FuncLogger log{[this](std::string_view l) { lines.emplace_back(l); }};
  std::vector<diskroom::Notice> notices;
  diskroom::Watch watch{"/home/u/.config/quillmere-ide", log, clock};
  Fixture() {
    // The receiver captures this, so a Fixture must stay where it was built.
    watch.Tell([this](const diskroom::Notice& n) { notices.push_back(n); });
  }
};

// Written out in full instead of being built from parts, so a change of wording in the watch fails
// here.
const std::string Full =
    "The disk holding /home/u/.config/quillmere-ide is full, so Quillmere could not save the session list. Free some "
    "space: Quillmere saves again once there is room.";
const std::string ReadOnly =
    "The disk holding /home/u/.config/quillmere-ide is read-only, so Quillmere could not save the device list. It "
    "goes on, and saves again once the disk takes writes.";

}  // namespace

TEST(DiskroomWatch, OneNoticeEveryTenSecondsUntilASaveSucceeds) {
  Fixture f;
  Error full = base::Errorf("write /x.tmp1: %w", base::Errno(ENOSPC));
  EXPECT_TRUE(f.watch.Refused("the session list", full));
  ASSERT_EQ(f.lines.size(), 1u);
  // The log line carries the cause in brackets, which the notice to the user leaves out.
  EXPECT_EQ(f.lines[0], "diskroom: " + Full + " (write /x.tmp1: no space left on device)");
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_EQ(f.notices[0], (diskroom::Notice{"diskFull", Full}));

  f.clock.Advance(3s);
  // At 3 s the repeat is not yet due: the failure is taken care of (true) but neither logged nor
  // told.
  EXPECT_TRUE(f.watch.Refused("the device list", base::Errno(EDQUOT)));
  EXPECT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.notices.size(), 1u);

  f.clock.Advance(9s);  // 12 s after the first: told again, with the first phrase
  // The read-only error does not change the notice: the cause stored first, a full disk, holds
  // until a save succeeds. The repeat is also not logged again.
  EXPECT_TRUE(f.watch.Refused("the device list", base::Errno(EROFS)));
  EXPECT_EQ(f.lines.size(), 1u);
  ASSERT_EQ(f.notices.size(), 2u);
  EXPECT_EQ(f.notices[1].Message, Full);

  f.watch.Wrote();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1], "diskroom: the disk holding /home/u/.config/quillmere-ide takes writes again");
  ASSERT_EQ(f.notices.size(), 3u);
  // An empty message under the same kind withdraws the notice.
  EXPECT_EQ(f.notices[2], (diskroom::Notice{"diskFull", ""}));
  // With no refusal in force a successful save is silent, so stores can report each one.
  f.watch.Wrote();
  EXPECT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.notices.size(), 3u);
}

TEST(DiskroomWatch, ReadOnlyDiskHasItsOwnSentence) {
  Fixture f;
  EXPECT_TRUE(f.watch.Refused("the device list", base::PathErr("open", "/x", EROFS)));
  ASSERT_EQ(f.notices.size(), 1u);
  EXPECT_EQ(f.notices[0].Message, ReadOnly);
}

TEST(DiskroomWatch, OtherFailuresAreLeftToTheStore) {
  Fixture f;
  // Rights, a missing file and an I/O error are not about room on the disk; false tells the store
  // to deal with them itself.
  for (int e : {EACCES, ENOENT, EIO}) EXPECT_FALSE(f.watch.Refused("the audit log", base::Errno(e)));
  // An empty error carries no number and is not a refusal either.
  EXPECT_FALSE(f.watch.Refused("the audit log", Error()));
  EXPECT_TRUE(f.lines.empty());
  EXPECT_TRUE(f.notices.empty());
}

TEST(DiskroomWatch, ANewReceiverHearsARefusalInForceAtOnce) {
  base::FakeClock clock;
  diskroom::Watch w("/d", base::Discard(), clock);
  EXPECT_TRUE(w.Refused("local history", base::Errno(ENOSPC)));  // no receiver yet
  std::vector<diskroom::Notice> got;
  // No second failure is needed: Tell itself passes on the stored refusal.
  w.Tell([&](const diskroom::Notice& n) { got.push_back(n); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].Message.find("could not save local history"), std::string::npos);
}

TEST(DiskroomWatch, AnAbsentWatchDoesNothing) {
  EXPECT_FALSE(diskroom::Refused(nullptr, "x", base::Errno(ENOSPC)));
  diskroom::Wrote(nullptr);
  // The receiver would fail the test if it were called.
  diskroom::Tell(nullptr, [](const diskroom::Notice&) { FAIL(); });
}

TEST(DiskroomWatch, RealFailuresOfTheStoreAreRecognised) {
  // /dev/full fails every write with "no space left on device".
  Fixture f;
  auto appended = store::AppendLine("/dev/full", "{\"who\":\"shell\"}");
  ASSERT_FALSE(appended);
  EXPECT_TRUE(f.watch.Refused("the session list", appended.error()));

  // A read-only file system, through the write-error seam.
  Fixture g;
  std::string t = (std::filesystem::temp_directory_path() / "diskroom-test-XXXXXX").string();
  std::string dir = ::mkdtemp(t.data());
  // Only the Create step fails, with the number of a read-only disk; 0 lets the other steps go on.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Create ? EROFS : 0; });
  // Notice serves here just as a small record that can be encoded.
  auto saved = statefile::Save(dir + "/devices.json", diskroom::Notice{"a", "b"});
  // Taken away before the assertions, since a failed ASSERT leaves the test at once and the fault
  // would stay set for later tests.
  store::SetFault(nullptr);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(g.watch.Refused("the device list", saved.error()));
  ASSERT_EQ(g.notices.size(), 1u);
  EXPECT_EQ(g.notices[0].Message, ReadOnly);
  std::filesystem::remove_all(dir);
}

TEST(DiskroomDiskTests, FullQuotaAndReadOnly) {
  // The number is found through two layers of wrapping.
  EXPECT_TRUE(diskroom::DiskFull(base::Errorf("save: %w", base::PathErr("write", "/x", ENOSPC))));
  EXPECT_TRUE(diskroom::DiskFull(base::Errno(EDQUOT)));
  // The two checks do not overlap: each cause has its own sentence.
  EXPECT_FALSE(diskroom::DiskFull(base::Errno(EROFS)));
  EXPECT_TRUE(diskroom::ReadOnly(base::Errno(EROFS)));
  EXPECT_FALSE(diskroom::ReadOnly(base::Errno(ENOSPC)));
  EXPECT_FALSE(diskroom::DiskFull(base::Errorf("%v", base::Errno(ENOSPC))));  // flattened to text: not the error
}
