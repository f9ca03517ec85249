// The review of a range with real git: lock and generated files listed without
// a patch, chunks matched to files, the caps, prefixes and the pure parsers.
#include "host/vcs/reviewdiff.hpp"

#include <gtest/gtest.h>

#include "host/vcs/args.hpp"
#include "host/vcs/fileat.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// The false cases pin the limits of the match: a missing dot before "min", other letter case, text
// after the ending, and a lock file's name used as a folder.
TEST(Generated, Names) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"web/package-lock.json", true}, {"Cargo.lock", true},       {"a/bundle.min.js", true},
      {"api.pb.go", true},             {".min.js", true},          {"x_pb2.py", true},
      {"minjs.js", false},             {"PACKAGE-LOCK.JSON", false}, {"web/app.js", false},
      {"package-lock.json.bak", false}, {"go.sum/x.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(generated(c.path), c.want) << c.path;
}

TEST(ParseNumstat, RecordsRenamesBinariesAndCuts) {
  // Built by count, because a "\0" literal turned into a string would end at its first byte and be
  // empty.
  std::string z(1, '\0');
  std::string text = "3\t1\ta.txt" + z + "-\t-\timg.png" + z + "2\t0\t" + z + "old.txt" + z + "new.txt" + z;
  auto files = parseNumstat(text, false);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (ReviewFile{"a.txt", "", "", 3, 1}));
  EXPECT_EQ(files[1], (ReviewFile{"img.png", "", "", 0, 0, true}));
  // Git prints the old name first, while ReviewFile takes the new path first.
  EXPECT_EQ(files[2], (ReviewFile{"new.txt", "old.txt", "", 2, 0}));
  // Cut after a NUL keeps every record; cut inside one drops it.
  EXPECT_EQ(parseNumstat(text, true).size(), 3u);
  // The second record has no closing NUL, so of two parsed entries one is left.
  EXPECT_EQ(parseNumstat("3\t1\ta.txt" + z + "1\t1\tb.t", true).size(), 1u);
  // A rename whose names are missing ends the parse.
  EXPECT_EQ(parseNumstat("1\t1\ta" + z + "2\t0\t" + z + "old", false).size(), 1u);
  // Counts that are not numbers keep the record, with zeros.
  EXPECT_EQ(parseNumstat("x\ty\tz" + z, false)[0], (ReviewFile{"z", "", "", 0, 0}));
}

// The two "t" parts share one header and so form one chunk, and the junk before the first header
// is dropped. With over set, the last chunk goes even though it happens to be whole here.
TEST(FileChunks, SplitsAtEachFileAndKeepsATypeChangeWhole) {
  std::string a = "diff --git a/a b/a\n+1\n", t1 = "diff --git a/t b/t\ndeleted\n", t2 = "diff --git a/t b/t\nnew\n";
  auto chunks = fileChunks("junk\n" + a + t1 + t2, false);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], a);
  EXPECT_EQ(chunks[1], t1 + t2);
  EXPECT_EQ(fileChunks(a + t1, true), std::vector<std::string>{a});
  // Neither line has the space that must follow "--git", so no chunk opens.
  EXPECT_TRUE(fileChunks("diff --git\ndiff --gitx\n", false).empty());
}

// Each test commits on top of the repository made in SetUp. The base is read before that commit,
// so "base...HEAD" covers just what the test added.
class Review : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = repoWithCommit(t);
    base = gitSays("git rev-parse HEAD", repo);
  }
  Result<review> of(const std::string& dir, const std::string& prefix, const Args& args = wholeDiffArgs()) {
    return reviewDiff(Ctx::Background(), dir, prefix, args, base + "...HEAD");
  }
  TempDir t;
  std::string repo, base;
};

TEST_F(Review, LockFilesAreListedWithoutAPatch) {
  sh("mkdir -p web sub other && printf '{}\\n' > web/package-lock.json && printf 'x\\n' > web/app.js && "
     "printf 'a\\n' > sub/a.txt && printf 'b\\n' > other/b.txt && printf '\\0\\1' > img.bin && "
     "git add . && git commit -qm two",
     repo);
  auto r = of(repo, "");
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_FALSE(r->cut);
  ASSERT_EQ(r->files.size(), 5u);
  const ReviewFile* lock = nullptr;
  for (const auto& f : r->files) {
    // With the top folder as dir and an empty prefix, the relative path is the full path.
    EXPECT_EQ(f.Rel, f.Path);
    // Holds for the lock file as well: a patch left out on purpose is not a cut one.
    EXPECT_FALSE(f.Cut) << f.Path;
    if (f.Path == "web/package-lock.json") lock = &f;
    if (f.Path == "img.bin") {
      EXPECT_TRUE(f.Binary);
    }
  }
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->Generated);
  // The line count comes from the statistics run, which does not exclude lock files.
  EXPECT_EQ(lock->Added, 1);
  EXPECT_EQ(r->diff.find("package-lock"), std::string::npos);
  EXPECT_NE(r->diff.find("diff --git a/web/app.js b/web/app.js"), std::string::npos);
  // A binary file still gets a chunk, a header and this one line, so it counts when chunks are
  // matched to files.
  EXPECT_NE(r->diff.find("Binary files"), std::string::npos);

  // From a subfolder: paths stay from the top, rel only inside it.
  auto sub = of(repo + "/sub", "sub/");
  ASSERT_TRUE(sub) << said(sub.error());
  // Only sub/a.txt lies under the prefix; the other files are still listed, with an empty Rel.
  for (const auto& f : sub->files) EXPECT_EQ(f.Rel, f.Path == "sub/a.txt" ? "a.txt" : "") << f.Path;
  EXPECT_EQ(topOf(repo + "/sub", "sub/"), repo);
}

// With a plus sign and a newline for each 99 characters, a patch is about 104,500 bytes: two make
// some 209,000, under the cap of 262,144, and three some 313,000.
TEST_F(Review, PatchesPastTheCapAreCutFromThere) {
  // Three files of 100 KiB each: the third chunk does not fit in 256 KiB. The
  // runner keeps whole writes only, so the second may be cut as well.
  sh("for f in a b c; do head -c 102400 /dev/zero | tr '\\0' 'x' | fold -w 99 > $f.txt; done && "
     "git add . && git commit -qm big",
     repo);
  auto r = of(repo, "");
  ASSERT_TRUE(r) << said(r.error());
  ASSERT_EQ(r->files.size(), 3u);
  EXPECT_FALSE(r->files[0].Cut);
  EXPECT_TRUE(r->files[2].Cut);
  EXPECT_EQ(r->diff.find("diff --git a/c.txt"), std::string::npos);
  // Whether or not b.txt fitted, its flag must agree with the text.
  EXPECT_EQ(r->files[1].Cut, r->diff.find("diff --git a/b.txt") == std::string::npos);
  // Lost patches leave the list complete, so only the files' own flags are set.
  EXPECT_FALSE(r->cut);
  EXPECT_LE(r->diff.size(), size_t(ReviewPatchCap));
}

// One file more than ReviewFiles. The files are empty, which keeps the statistics far below their
// own cap, so the count alone causes the cut.
TEST_F(Review, AThousandFilesAreListedAtMost) {
  sh("mkdir many && cd many && seq 1 1001 | xargs touch && cd .. && git add . && git commit -qm many", repo);
  auto r = of(repo, "");
  ASSERT_TRUE(r) << said(r.error());
  EXPECT_EQ(r->files.size(), ReviewFiles);
  EXPECT_TRUE(r->cut);
}

// The range names an unknown revision, so the statistics run already fails and no partial review
// comes back.
TEST_F(Review, AGitFailureIsAnError) {
  auto r = reviewDiff(Ctx::Background(), repo, "", wholeDiffArgs(), "nosuch...HEAD");
  ASSERT_FALSE(r);
  EXPECT_TRUE(api::AsCoded(r.error())) << r.error().Text();
}

}  // namespace
}  // namespace qm::vcs
