#include "host/history/source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "host/history/store.hpp"
#include "host/history/testutil_test.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;

struct Files : ::testing::Test {
  testkit::TempDir tmp{"qm-source"};
  std::string co = tmp / "checkout";
  Checkouts src;
  void SetUp() override { fs::create_directories(co + "/.git"); }
};

TEST_F(Files, ReadKeepsOnlyWhatTheHistoryMayKeep) {
  testkit::WriteFile(co + "/a.txt", "hello\r\n\xff");
  testkit::WriteFile(co + "/.git/config", "[core]\n");
  testkit::WriteFile(co + "/big.txt", std::string(2 << 20, 'x'));
  testkit::WriteFile(co + "/edge.txt", std::string(MaxContent, 'x'));
  fs::create_symlink(tmp / "outside.txt", co + "/out.txt");
  testkit::WriteFile(tmp / "outside.txt", "secret");

  auto a = src.Read(co, "a.txt");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, "hello\r\n\xff") << "exact bytes";
  EXPECT_TRUE(src.Read(co, "edge.txt"));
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

TEST_F(Files, WriteChecksTheVersionAndMakesFoldersForANewFile) {
  ASSERT_TRUE(src.Write(co, "deep/er/new.txt", "", "fresh"));
  EXPECT_EQ(testkit::ReadFile(co + "/deep/er/new.txt"), "fresh");
  auto again = src.Write(co, "deep/er/new.txt", "", "again");
  ASSERT_FALSE(again) << "a new file must not be there yet";
  EXPECT_EQ(testkit::ReadFile(co + "/deep/er/new.txt"), "fresh");

  auto stale = src.Write(co, "deep/er/new.txt", src.Version("not what is there"), "x");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "conflict: the file changed on disk");
  ASSERT_TRUE(src.Write(co, "deep/er/new.txt", src.Version("fresh"), "second"));
  EXPECT_EQ(testkit::ReadFile(co + "/deep/er/new.txt"), "second");
  EXPECT_FALSE(src.Write(co, ".git/hooks/pre-commit", "", "#!/bin/sh")) << "git's own files are not written";
  EXPECT_FALSE(fs::exists(co + "/.git/hooks/pre-commit"));
}

TEST_F(Files, ModTimeIsTheEntryItself) {
  testkit::WriteFile(co + "/target.txt", "t");
  fs::create_symlink("target.txt", co + "/link");
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 250000}};
  ASSERT_EQ(::lutimes((co + "/link").c_str(), old), 0);
  auto t = src.ModTime(co, "link");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time_since_epoch(), std::chrono::seconds(1000000000) + std::chrono::milliseconds(250));
  EXPECT_FALSE(src.ModTime(co, "missing"));
  EXPECT_FALSE(src.ModTime(co, "../x"));
}

}  // namespace
}  // namespace qm::history
