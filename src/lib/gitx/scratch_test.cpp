/*
 * Checks what a new scratch store puts on disk and into its environment, how it hashes folder
 * names, and how it goes away. Each test that asks for a store first points TMPDIR at a TempDir of
 * its own, so the folders it looks at or counts are not shared with other runs. A store is
 * followed from creation through its layout to Close or the last dropped reference. After that the
 * snapshot and merge calls must turn it down before they run git.
 */
#include "lib/gitx/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/forecast.hpp"
#include "lib/gitx/snapfix_test.hpp"
#include "lib/gitx/snapshot.hpp"

namespace qm::gitx {
namespace {

using namespace testing;
using namespace snapfix;

// Keeps the order of the environment, so comparing the result with a full list also fails on a
// moved or extra GIT_CONFIG_ entry.
std::vector<std::string> configEntriesOf(const Scratch& s) {
  std::vector<std::string> out;
  for (const auto& e : s.env())
    if (e.starts_with("GIT_CONFIG_")) out.push_back(e);
  return out;
}

// An alternates file holds one path per line, so a folder name with a line break would be read as
// two entries.
TEST(Scratch, RefusesLineBreakBeforeMakingAnything) {
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  for (const char* bad : {"/repo/a\nb/.git", "/repo/a\rb/.git"}) {
    auto s = NewScratch(bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), base::Sprintf("the repository's folder %q has a line break in its name", bad));
  }
  // tempFolders gives -1 when it cannot find the parent folder, so 0 also shows that there was a
  // place to look.
  EXPECT_EQ(tempFolders(RadarPrefix), 0);
}

TEST(Scratch, LayoutAlternatesAndEnvironment) {
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  EnvVar c("GIT_CONFIG_COUNT", nullptr);
  auto s = NewScratch("/some/repo/.git");
  ASSERT_TRUE(s) << s.error().Text();
  const std::string root = (*s)->root();
  EXPECT_TRUE(fs::path(root).filename().string().starts_with("quillmere-radar-"));
  struct stat st;
  ASSERT_EQ(::stat((root + "/obj").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root + "/obj/info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root + "/obj/info/alternates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(root + "/obj/info/alternates"), "/some/repo/.git/objects\n");

  const auto& env = (*s)->env();
  // An assertion that stops the test, because the fixed positions read below go up to 14.
  ASSERT_GE(env.size(), 16u);
  EXPECT_EQ(env[0], "GIT_OBJECT_DIRECTORY=" + root + "/obj");
  EXPECT_EQ(env[1], "GIT_AUTHOR_NAME=Quillmere");
  EXPECT_EQ(env[2], "GIT_AUTHOR_EMAIL=quillmere@quillmere.invalid");
  EXPECT_EQ(env[4], "GIT_COMMITTER_EMAIL=quillmere@quillmere.invalid");
  EXPECT_EQ(env[5], "GIT_AUTHOR_DATE=946684800 +0000");
  EXPECT_EQ(env[7], "GIT_NO_LAZY_FETCH=1");
  EXPECT_EQ(env[14], "GIT_TERMINAL_PROMPT=0");

  auto withIndex = (*s)->envFor("/w");
  EXPECT_EQ(withIndex.size(), env.size() + 1);
  EXPECT_EQ(withIndex.back(), "GIT_INDEX_FILE=" + (*s)->index("/w"));
  EXPECT_EQ((*s)->env().size(), env.size());  // the store's own list is unchanged

  EXPECT_EQ((*s)->index("/w"), (*s)->index("/w"));
  EXPECT_NE((*s)->index("/w"), (*s)->index("/w2"));
  EXPECT_EQ((*s)->index("/w"), root + "/idx-" + fnv64Hex("/w"));
}

// Git reads entries 0 to count-1. With a host count of 2, numbers 0 and 1 are taken, so the
// store's three entries get 2, 3 and 4 and the count becomes 5.
TEST(Scratch, ConfigEntriesNumberedAfterTheHosts) {
  struct Case {
    const char* count;
    int first;
  } cases[] = {{nullptr, 0}, {"2", 2}, {"word", 0}, {"-1", 0}, {"", 0}, {"3x", 0}};
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  for (const auto& c : cases) {
    EnvVar v("GIT_CONFIG_COUNT", c.count);
    auto s = NewScratch("/r/.git");
    ASSERT_TRUE(s);
    const int n = c.first;
    std::vector<std::string> want = {
        "GIT_CONFIG_COUNT=" + std::to_string(n + 3),       base::Sprintf("GIT_CONFIG_KEY_%d=commit.gpgsign", n),
        base::Sprintf("GIT_CONFIG_VALUE_%d=false", n),     base::Sprintf("GIT_CONFIG_KEY_%d=core.splitIndex", n + 1),
        base::Sprintf("GIT_CONFIG_VALUE_%d=false", n + 1), base::Sprintf("GIT_CONFIG_KEY_%d=core.longpaths", n + 2),
        base::Sprintf("GIT_CONFIG_VALUE_%d=true", n + 2)};
    EXPECT_EQ(configEntriesOf(**s), want) << (c.count ? c.count : "unset");
  }
}

// The value for "a" also fixes the order of steps, xor before multiply; the other order gives a
// different hash.
TEST(Scratch, FnvOfKnownTexts) {
  EXPECT_EQ(fnv64Hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv64Hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv64Hex("foobar"), "85944171f73967e8");
}

TEST(Scratch, ClosedStoreRefusesEverythingWithoutGit) {
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  auto s = NewScratch("/r/.git");
  ASSERT_TRUE(s);
  const std::string root = (*s)->root();
  ASSERT_TRUE((*s)->Close());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(usable(*s));
  EXPECT_TRUE((*s)->Close());  // twice is harmless

  // With no git to be found, any run would fail differently.
  PathFirst none(tmp.str(), true);
  const Ctx ctx = Ctx::Background();
  ScratchRef missing;
  // The closed store and the null reference must give the same error, since usable covers both.
  for (const ScratchRef& store : {*s, missing}) {
    auto snap = Snapshot(ctx, tmp.str(), store, "", true);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(base::Is(snap.error(), ErrNoScratch()));
    EXPECT_EQ(snap.error().Text(), "no scratch directory to work in");
    EXPECT_TRUE(base::Is(Again(ctx, tmp.str(), store, Snap().Keep()).err, ErrNoScratch()));
    auto m = MergeTree(ctx, tmp.str(), store, "a", "b");
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrNoScratch()));
    auto mc = MergedCommit(ctx, tmp.str(), store, "a", "b");
    ASSERT_FALSE(mc);
    EXPECT_TRUE(base::Is(mc.error(), ErrNoScratch()));
    auto b = ScratchBlobs(ctx, tmp.str(), store, "t", 10, {"x"});
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), ErrNoScratch()));
  }
}

TEST(Scratch, DroppedStoreRemovesItsFolder) {
  TempDir tmp;
  EnvVar t("TMPDIR", tmp.str().c_str());
  // Declared outside the block because the path is needed after the store is gone.
  std::string root;
  {
    auto s = NewScratch("/r/.git");
    ASSERT_TRUE(s);
    root = (*s)->root();
    EXPECT_TRUE(fs::exists(root));
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace qm::gitx
