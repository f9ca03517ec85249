/*
 * Tests how the checkout source reads, stamps, dates and writes files, against real files in a
 * temporary folder. Each test lays out its files, links and folders directly, asks the source
 * about paths relative to the checkout, and compares the answers with what is on disk. Reading
 * many files is held against reading them one by one, so the single read sets the expected result.
 * Stamps depend on the real clock, so that test has to wait for its files to age before it asks.
 */
#include "host/history/source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <thread>
#include <time.h>

#include "host/history/store.hpp"
#include "host/history/testutil_test.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;

struct Files : ::testing::Test {
  testkit::TempDir tmp{"qm-source"};
  std::string co = tmp / "checkout";
  Checkouts src;
  // The .git folder starts out empty and no repository is set up; it is there so that paths into
  // it lead somewhere real.
  void SetUp() override { fs::create_directories(co + "/.git"); }
};

TEST_F(Files, ReadKeepsOnlyWhatTheHistoryMayKeep) {
  testkit::WriteFile(co + "/a.txt", "hello\r\n\xff");
  testkit::WriteFile(co + "/.git/config", "[core]\n");
  testkit::WriteFile(co + "/big.txt", std::string(2 << 20, 'x'));
  testkit::WriteFile(co + "/edge.txt", std::string(MaxContent, 'x'));
  // The link may be made before its target. The target is written next, so a failed read cannot be
  // put down to a dangling link.
  fs::create_symlink(tmp / "outside.txt", co + "/out.txt");
  testkit::WriteFile(tmp / "outside.txt", "secret");

  auto a = src.Read(co, "a.txt");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, "hello\r\n\xff") << "exact bytes";
  EXPECT_TRUE(src.Read(co, "edge.txt"));
  // sub/.git/x does not exist, yet it gets the same error as the others: the path alone is enough
  // to refuse it.
  for (auto p : {".git/config", "big.txt", "sub/.git/x"}) {
    auto r = src.Read(co, p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(base::Is(r.error(), ErrNotKeepable())) << p << ": " << r.error().Text();
  }
  EXPECT_FALSE(src.Read(co, "out.txt")) << "a link out of the checkout is not followed";
  EXPECT_FALSE(src.Read(co, "missing.txt"));

  EXPECT_TRUE(src.Exists(co, "a.txt"));
  EXPECT_FALSE(src.Exists(co, "missing.txt"));
  EXPECT_EQ(src.Version(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Reading many files at once answers as reading each would.
TEST_F(Files, ReadAllAnswersAsReadDoes) {
  testkit::WriteFile(co + "/a.txt", "hello");
  testkit::WriteFile(co + "/dir/in.txt", "inside");
  testkit::WriteFile(co + "/.git/config", "[core]\n");
  testkit::WriteFile(co + "/big.txt", std::string(2 << 20, 'x'));
  testkit::WriteFile(tmp / "outside.txt", "secret");
  fs::create_symlink(tmp / "outside.txt", co + "/out.txt");
  // The path g/config never mentions .git but ends up there, so a check of the path's text alone
  // would let it through.
  fs::create_symlink(".git", co + "/g");
  fs::create_symlink("dir", co + "/d");
  // Answers are matched to paths by position, so a.txt is asked twice and must be answered both
  // times.
  std::vector<std::string> paths{"a.txt", "dir/in.txt", ".git/config", "g/config", "d/in.txt", "big.txt",
                                 "out.txt", "missing.txt", "dir/.GIT", "a.txt"};
  // Enough files that several threads read them, each kind among every share.
  for (int i = 0; i < 120; ++i) {
    std::string p = "many/f" + std::to_string(i);
    testkit::WriteFile(co + "/" + p, "file " + std::to_string(i));
    paths.push_back(p);
    // Added for 12 of the 120 files, which makes 10 + 120 + 36 = 166 paths with refused ones
    // spread among the good.
    if (i % 10 == 0) paths.insert(paths.end(), {"g/config", "out.txt", "d/in.txt"});
  }
  auto all = src.ReadAll(co, paths);
  ASSERT_EQ(all.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    auto one = src.Read(co, paths[i]);
    // Success must agree first; after that contents are compared, or for failures only whether the
    // error is the one for files that may not be kept.
    ASSERT_EQ(bool(all[i]), bool(one)) << paths[i];
    if (one) {
      EXPECT_EQ(*all[i], *one) << paths[i];
      continue;
    }
    EXPECT_EQ(base::Is(all[i].error(), ErrNotKeepable()), base::Is(one.error(), ErrNotKeepable()))
        << paths[i] << ": " << all[i].error().Text() << " / " << one.error().Text();
  }
  // Index 3 is g/config. The loop shows only that both ways agree, so the refusal itself is
  // checked here.
  EXPECT_FALSE(all[3]) << "a file reached through a link into git's folder is not read";
}

// A stamp is given only for a plain file that has not changed just now, and
// any change to the file gives another.
TEST_F(Files, StampsOfFilesThatSettled) {
  auto settle = [&](const std::string& rel) {
    // The change time cannot be set: wait until the file is old enough.
    struct stat st;
    ASSERT_EQ(::lstat((co + "/" + rel).c_str(), &st), 0);
    for (;;) {
      struct timespec now;
      ::clock_gettime(CLOCK_REALTIME, &now);
      // Seconds and nanoseconds are joined before comparing: 1 s apart with nanoseconds
      // 950,000,000 lower is an age of 50,000,000 ns, so the loop sleeps again.
      if ((now.tv_sec - st.st_ctim.tv_sec) * 1000000000 + (now.tv_nsec - st.st_ctim.tv_nsec) > 100000000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  testkit::WriteFile(co + "/a.txt", "one");
  testkit::WriteFile(co + "/b.txt", "two");
  fs::create_directories(co + "/dir");
  fs::create_symlink("a.txt", co + "/link");
  settle("a.txt");
  settle("b.txt");
  // Written after both waits, so that it is still too young when the stamps are taken.
  testkit::WriteFile(co + "/fresh.txt", "new");
  // The order matters: the first two are settled plain files, and everything from index 2 on must
  // get no stamp.
  const std::vector<std::string> paths{"a.txt", "b.txt", "fresh.txt", "dir", "link", "missing", "/abs"};
  auto first = src.Stamps(co, paths);
  ASSERT_EQ(first.size(), paths.size());
  EXPECT_TRUE(first[0] && first[1]);
  EXPECT_NE(first[0], first[1]);
  for (size_t i = 2; i < paths.size(); ++i) EXPECT_FALSE(first[i]) << paths[i];
  EXPECT_EQ(src.Stamps(co, paths)[0], first[0]) << "unchanged, the same stamp";

  // The same size and modification time again: the change time still moves.
  struct stat before;
  ASSERT_EQ(::lstat((co + "/a.txt").c_str(), &before), 0);
  // Three bytes again, so the size gives nothing away.
  testkit::WriteFile(co + "/a.txt", "ONE");
  // Putting the old times back hides the write from the modification time, but setting times
  // itself moves the change time.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (co + "/a.txt").c_str(), times, 0), 0);
  EXPECT_FALSE(src.Stamps(co, {"a.txt"})[0]) << "changed just now";
  settle("a.txt");
  auto later = src.Stamps(co, {"a.txt"})[0];
  ASSERT_TRUE(later);
  // Size and modification time are as before, so only the change time can make this stamp differ.
  EXPECT_NE(later, first[0]);
}

TEST_F(Files, WriteChecksTheVersionAndMakesFoldersForANewFile) {
  // An empty version means that the file must not exist yet; the missing folders deep and er are
  // made on the way.
  ASSERT_TRUE(src.Write(co, "deep/er/new.txt", "", "fresh"));
  EXPECT_EQ(testkit::ReadFile(co + "/deep/er/new.txt"), "fresh");
  auto again = src.Write(co, "deep/er/new.txt", "", "again");
  ASSERT_FALSE(again) << "a new file must not be there yet";
  EXPECT_EQ(testkit::ReadFile(co + "/deep/er/new.txt"), "fresh");

  // A version is taken from contents, so one made from other text stands for a caller whose copy
  // is out of date.
  auto stale = src.Write(co, "deep/er/new.txt", src.Version("not what is there"), "x");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "conflict: the file changed on disk");
  // With the version of what is really there, the same call goes through and replaces the file.
  ASSERT_TRUE(src.Write(co, "deep/er/new.txt", src.Version("fresh"), "second"));
  EXPECT_EQ(testkit::ReadFile(co + "/deep/er/new.txt"), "second");
  EXPECT_FALSE(src.Write(co, ".git/hooks/pre-commit", "", "#!/bin/sh")) << "git's own files are not written";
  EXPECT_FALSE(fs::exists(co + "/.git/hooks/pre-commit"));
}

TEST_F(Files, ModTimeIsTheEntryItself) {
  testkit::WriteFile(co + "/target.txt", "t");
  fs::create_symlink("target.txt", co + "/link");
  // The first pair is the access time and the second the modification time. Only the second has
  // 250,000 microseconds, so mixing them up would show.
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 250000}};
  // lutimes sets the link's own times; utimes would follow it and change target.txt.
  ASSERT_EQ(::lutimes((co + "/link").c_str(), old), 0);
  auto t = src.ModTime(co, "link");
  ASSERT_TRUE(t);
  // The fraction of a second must survive, and target.txt, written just now, would give a much
  // later time.
  EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(1000000000) + std::chrono::milliseconds(250));
  EXPECT_FALSE(src.ModTime(co, "missing"));
  EXPECT_FALSE(src.ModTime(co, "../x"));
}

}  // namespace
}  // namespace qm::history
