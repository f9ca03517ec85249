/*
 * Runs ApplyThreeWay on real repositories and checks three things after each kind of outcome: the
 * working tree, the real index and leftover temporary folders. Most patches come from patchOf,
 * which makes a change, takes its diff and undoes it, so a test can then alter the repository
 * before applying. Conflicts and refused patches are expected in applyErr, with err left empty.
 * The last test feeds the record builder by hand without running git.
 */
#include "lib/gitx/apply3.hpp"

#include <gtest/gtest.h>

#include "lib/gitx/errors.hpp"
#include "lib/gitx/snapfix_test.hpp"

namespace qm::gitx {
namespace {

using namespace testing;
using namespace snapfix;
using namespace std::string_literals;

class ApplyThreeWayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRepo(tmp.path / "w");
    sh("printf '1\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n' > f.txt && printf 'g1\\ng2\\n' > g.txt && git add . && "
       "git commit -q -m base",
       w);
  }
  // A patch made from a change that is then undone.
  std::string patchOf(const std::string& change) {
    sh(change, w);
    std::string p = sh("git diff", w);
    // This restores files from the index, so the change must be an unstaged edit of tracked files.
    sh("git checkout -q -- .", w);
    return p;
  }
  applied apply(const std::string& patch, const std::vector<std::string>& paths) {
    return ApplyThreeWay(w, patch, paths, {"apply", "--whitespace=nowarn"});
  }
  std::string index() { return readFile(w + "/.git/index"); }

  TempDir tmp;
  // Takes its value from tmp, so it has to be declared after it.
  EnvVar tmpdir{"TMPDIR", tmp.str().c_str()};
  std::string w;
};

TEST_F(ApplyThreeWayTest, CleanPatchLandsInTheWorkingTreeOnly) {
  std::string patch = patchOf("sed -i 's/^2$/two/' f.txt");
  const std::string before = index();
  auto r = apply(patch, {"f.txt"});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.applyErr) << r.applyErr.Text();
  EXPECT_TRUE(r.conflicted.empty());
  EXPECT_EQ(readFile(w + "/f.txt"), "1\ntwo\n3\n4\n5\n6\n7\n8\n");
  // Compared before git status runs, since status may itself rewrite the index with fresh file
  // times.
  EXPECT_EQ(index(), before);
  EXPECT_EQ(git(w, "status --porcelain"), " M f.txt");  // unstaged
  EXPECT_EQ(tempFolders(RadarPrefix), 0);
}

TEST_F(ApplyThreeWayTest, ConflictGoesIntoTheRealIndex) {
  std::string patch = patchOf("sed -i 's/^1$/one/' f.txt && sed -i 's/^g1$/G1/' g.txt");
  sh("sed -i 's/^1$/uno/' f.txt && git commit -qam uno", w);
  auto r = apply(patch, {"f.txt", "g.txt"});
  EXPECT_FALSE(r.err) << r.err.Text();
  // The conflict is reported as the command's failure although the merge result was carried over.
  EXPECT_TRUE(r.applyErr);
  EXPECT_EQ(r.conflicted, std::vector<std::string>{"f.txt"});
  EXPECT_NE(readFile(w + "/f.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_EQ(readFile(w + "/g.txt"), "G1\ng2\n");
  // Each line ends in stage, tab and path. Stage 1 is the common base, 2 the current side and 3
  // the patch's side; a leftover stage 0 would mean the old entry was not replaced.
  const std::string stages = git(w, "ls-files -s f.txt");
  EXPECT_NE(stages.find(" 1\tf.txt"), std::string::npos) << stages;
  EXPECT_NE(stages.find(" 2\tf.txt"), std::string::npos) << stages;
  EXPECT_NE(stages.find(" 3\tf.txt"), std::string::npos) << stages;
  EXPECT_EQ(stages.find(" 0\tf.txt"), std::string::npos) << stages;
  const std::string status = git(w, "status --porcelain");
  EXPECT_NE(status.find("UU f.txt"), std::string::npos) << status;
  EXPECT_NE(status.find(" M g.txt"), std::string::npos) << status;  // the clean file is not staged
  EXPECT_EQ(tempFolders(RadarPrefix), 0);
}

TEST_F(ApplyThreeWayTest, PatchThatCannotApply) {
  // The path is not tracked, so the refresh step has nothing to list and the failure comes from
  // git apply itself.
  auto r = apply("diff --git a/nope b/nope\n--- a/nope\n+++ b/nope\n@@ -1 +1 @@\n-x\n+y\n", {"nope"});
  EXPECT_FALSE(r.err);
  ASSERT_TRUE(r.applyErr);
  EXPECT_NE(ErrorOutput(r.applyErr).find("nope"), std::string::npos) << ErrorOutput(r.applyErr);
  EXPECT_TRUE(r.conflicted.empty());
  EXPECT_EQ(tempFolders(RadarPrefix), 0);
}

TEST_F(ApplyThreeWayTest, NamedPathsAreRefreshedFromTheWorkingTree) {
  // f.txt holds an unstaged change away from the patch's hunk.
  std::string patch = patchOf("sed -i 's/^8$/eight/' f.txt");
  sh("sed -i 's/^1$/uno/' f.txt", w);
  const std::string before = index();
  auto r = apply(patch, {"f.txt"});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.applyErr) << r.applyErr.Text();
  EXPECT_EQ(readFile(w + "/f.txt"), "uno\n2\n3\n4\n5\n6\n7\neight\n");
  EXPECT_EQ(index(), before);

  // A named path deleted on disk leaves the private index too.
  sh("git checkout -q -- .", w);
  patch = patchOf("sed -i 's/^g2$/G2/' g.txt");
  // The refresh drops g.txt from the private index only, so git has nothing to patch while the
  // real index still lists the file.
  sh("rm g.txt", w);
  const std::string before2 = index();
  r = apply(patch, {"g.txt"});
  EXPECT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.applyErr);
  EXPECT_NE(ErrorOutput(r.applyErr).find("g.txt"), std::string::npos) << ErrorOutput(r.applyErr);
  EXPECT_TRUE(r.conflicted.empty());
  EXPECT_EQ(index(), before2);
}

TEST_F(ApplyThreeWayTest, MissingIndexFile) {
  // The new file needs no earlier entry, and without conflicts nothing is written back, so the
  // real index stays absent.
  sh("rm .git/index", w);
  std::string patch =
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+n\n";
  auto r = apply(patch, {"new.txt"});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(r.applyErr) << r.applyErr.Text();
  EXPECT_EQ(readFile(w + "/new.txt"), "n\n");
  EXPECT_FALSE(fs::exists(w + "/.git/index"));
  EXPECT_EQ(tempFolders(RadarPrefix), 0);
}

TEST_F(ApplyThreeWayTest, FailuresLeaveNoFolder) {
  // The top folder is looked up before the temporary one is made, so this failure comes before
  // there is anything to remove.
  auto r = ApplyThreeWay((tmp.path / "not-a-repo").string(), "x", {}, {"apply"});
  EXPECT_TRUE(r.err);
  EXPECT_EQ(tempFolders(RadarPrefix), 0);
}

TEST(UnmergedIndexInfo, Records) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // The s suffix keeps the embedded NUL bytes. "bad record" has no tab and is skipped; "sp ace"
  // survives because only the part before the tab is split at spaces. The three stages of f share
  // one deleting record, while the lone stage of "sp ace" gets its own.
  std::string listing = "100644 " + a + " 1\tf\0"s + "100644 " + b + " 2\tf\0"s + "100644 " + c + " 3\tf\0"s +
                        "bad record\0"s + "100755 " + a + " 2\tsp ace\0"s;
  EXPECT_EQ(unmergedIndexInfo(listing), "0 " + std::string(40, '0') + "\tf\0"s + "100644 " + a + " 1\tf\0"s +
                                            "100644 " + b + " 2\tf\0"s + "100644 " + c + " 3\tf\0"s + "0 " +
                                            std::string(40, '0') + "\tsp ace\0"s + "100755 " + a + " 2\tsp ace\0"s);
  EXPECT_EQ(unmergedIndexInfo(""), "");
}

}  // namespace
}  // namespace qm::gitx
