#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/temp.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

namespace {

void age(const fs::path& p, std::chrono::seconds ago) {
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= ago.count();
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

TEST(Temp, MadeUnderAPrivateParentAndDropped) {
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  auto dir = makeTemp(RadarPrefix);
  ASSERT_TRUE(dir) << dir.error().Text();
  fs::path parent = tmp.path / ("quillmere-" + std::to_string(::geteuid()));
  EXPECT_EQ(fs::path(*dir).parent_path(), parent);
  EXPECT_TRUE(fs::path(*dir).filename().string().starts_with("quillmere-radar-"));
  struct stat st;
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Dropping never follows a link out of the folder.
  TempDir outside;
  writeFile(outside.path / "keep.txt", "mine");
  writeFile(fs::path(*dir) / "objects/ab/cdef", "obj");
  fs::create_directory_symlink(outside.path, fs::path(*dir) / "link");
  ASSERT_TRUE(dropTemp(*dir));
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_EQ(readFile(outside.path / "keep.txt"), "mine");
}

TEST(Temp, AParentOthersCouldReachIsRefused) {
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  fs::path parent = tmp.path / ("quillmere-" + std::to_string(::geteuid()));
  fs::create_directory(parent);
  ::chmod(parent.c_str(), 0755);
  auto open = makeTemp(IndexPrefix);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "the temporary folder " + parent.string() + " is not private to this user");
  fs::remove(parent);
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path, parent);
  EXPECT_FALSE(makeTemp(IndexPrefix));
  EXPECT_EQ(SweepTemp(std::chrono::hours(1)), 0);
}

TEST(Temp, SweepDeletesOnlyOldLeftovers) {
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  auto recent = makeTemp(IndexPrefix);
  auto old = makeTemp(IndexPrefix);
  auto held = makeTemp(RadarPrefix);
  ASSERT_TRUE(recent && old && held);
  fs::path parent = fs::path(*old).parent_path();
  // A leftover of an earlier process (not in this one's registry).
  fs::create_directory(parent / "quillmere-radar-left");
  writeFile(parent / "quillmere-radar-left/x", "x");
  writeFile(fs::path(*recent) / "index", "i");
  writeFile(fs::path(*old) / "index", "i");
  writeFile(fs::path(*held) / "index", "i");
  for (auto p : {fs::path(*recent), fs::path(*old), fs::path(*held), parent / "quillmere-radar-left"}) age(p, std::chrono::hours(2));
  age(fs::path(*recent) / "index", std::chrono::minutes(5));
  age(fs::path(*old) / "index", std::chrono::hours(2));
  age(fs::path(*held) / "index", std::chrono::hours(2));
  age(parent / "quillmere-radar-left/x", std::chrono::hours(2));
  // A link that looks like a leftover, and an unrelated folder.
  TempDir outside;
  writeFile(outside.path / "keep", "k");
  fs::create_directory_symlink(outside.path, parent / "quillmere-radar-link");
  fs::create_directory(parent / "other");
  age(parent / "other", std::chrono::hours(2));

  // Only folders this process does not hold count as leftovers: drop "old"
  // from the registry without deleting it, as a crashed process would leave it.
  {
    // The registry forgets a path when it is dropped; a copy keeps the files.
    fs::path copy = parent / "quillmere-index-copy";
    fs::rename(*old, copy);
    ASSERT_TRUE(dropTemp(*old));  // nothing there any more, only the registry entry goes
    fs::rename(copy, *old);
    age(*old, std::chrono::hours(2));
  }
  EXPECT_EQ(SweepTemp(std::chrono::hours(1)), 2);
  EXPECT_TRUE(fs::exists(*recent));
  EXPECT_FALSE(fs::exists(*old));
  EXPECT_TRUE(fs::exists(*held));
  EXPECT_FALSE(fs::exists(parent / "quillmere-radar-left"));
  EXPECT_TRUE(fs::is_symlink(parent / "quillmere-radar-link"));
  EXPECT_EQ(readFile(outside.path / "keep"), "k");
  EXPECT_TRUE(fs::exists(parent / "other"));
  EXPECT_TRUE(dropTemp(*recent));
  EXPECT_TRUE(dropTemp(*held));
}
