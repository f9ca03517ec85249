// The merge preview and merge of a worktree branch with real git: the blocking
// reasons in their order, the counts and diffs, the forecast, and the merge of
// exactly the reviewed commits with the theirs marker named after the branch.
#include "host/vcs/merge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// A linked worktree shares its repository with the main checkout, so a commit made in either
// folder is at once visible from the other. The tests rely on that to move both sides of a merge.
class Merging : public ::testing::Test {
 protected:
  void SetUp() override {
    main = repoWithCommit(t);
    feature = t / "feature";
    // The relative path is resolved from main, which puts the worktree at the same place as the
    // feature member.
    sh("git worktree add -q ../feature -b feature", main);
  }
  Result<MergeState> summary() { return MergeSummary(ctx, feature, main); }
  std::string head(const std::string& dir) { return gitSays("git rev-parse HEAD", dir); }

  TempDir t;
  std::string main, feature;
  Ctx ctx = Ctx::Background();
};

TEST_F(Merging, TheFirstBlockingReasonWins) {
  // The rows share one repository and build on each other, so their order matters. The fourth
  // leaves both a MERGE_HEAD and a dirty a.txt, which shows that a merge under way is named before
  // uncommitted changes; the fifth removes only MERGE_HEAD and so uncovers the second reason. The
  // branch has committed e.txt, hence the clash with an untracked e.txt in main.
  struct Case {
    std::string name, setup, folder, want;
  } cases[] = {
      {"nothing yet", "", "feature", "There is nothing to merge."},
      {"own checkout", "", "main", "This is the project's own checkout."},
      {"detached", "cd ../feature && echo d > d.txt && git add d.txt && git commit -qm d && git checkout -q --detach",
       "feature", "A detached HEAD cannot be merged."},
      {"under way and dirty",
       "cd ../feature && git checkout -q feature && echo e > e.txt && git add e.txt && git commit -qm e && "
       "cd ../repo && echo dirty >> a.txt && git rev-parse HEAD > .git/MERGE_HEAD",
       "feature", "A merge is already under way in main; commit it or abort it first."},
      {"dirty", "rm .git/MERGE_HEAD", "feature", "main has uncommitted changes."},
      {"untracked in the way",
       "git checkout -q a.txt && echo mine > e.txt",
       "feature", "main has e.txt, which git does not track there, and the merge would replace it. Move it aside first."},
      {"clear", "rm e.txt", "feature", ""},
  };
  for (const auto& c : cases) {
    if (!c.setup.empty()) sh(c.setup, main);
    auto s = MergeSummary(ctx, c.folder == "main" ? main : feature, main);
    // A blocked merge is still a successful summary: the reason travels in Blocked, not as an
    // error.
    ASSERT_TRUE(s) << c.name << ": " << said(s.error());
    EXPECT_EQ(s->Blocked, c.want) << c.name;
  }
}

TEST_F(Merging, PreviewCountsDiffsAndForecast) {
  sh("printf 'one\\n' > b.txt && printf '\\0\\1\\2' > img.bin && git add . && git commit -qm 'add b' && "
     "printf 'hello\\nmore\\n' > a.txt && git commit -qam 'grow a' && echo work > w.txt",
     feature);
  // Both heads are read before the preview so that the ids it reports can be compared with git's
  // own.
  std::string into = head(main), commit = head(feature);
  auto s = MergePreview(ctx, feature, main);
  ASSERT_TRUE(s) << said(s.error());
  EXPECT_EQ(s->Branch, "feature");
  EXPECT_EQ(s->Into, "main");
  EXPECT_EQ(s->Commit, commit);
  EXPECT_EQ(s->IntoCommit, into);
  EXPECT_EQ(s->Subject, "grow a");
  EXPECT_EQ(s->Commits, 2);
  // The files are b.txt, img.bin and a.txt. Only "one" and "more" count as added lines, because
  // the NUL byte makes git treat img.bin as binary, which has no line counts.
  EXPECT_EQ(s->Files, 3);
  EXPECT_EQ(s->Added, 2);
  EXPECT_EQ(s->Removed, 0);
  EXPECT_EQ(s->Blocked, "");
  EXPECT_TRUE(s->FastForward);
  EXPECT_TRUE(s->Conflicts.empty());
  EXPECT_EQ(s->DiffFiles.size(), 3u);
  EXPECT_NE(s->Diff.find("+more"), std::string::npos);
  // Untracked work is not in the index diff; a tracked edit is.
  EXPECT_TRUE(s->UncommittedFiles.empty());
  // b.txt was committed on the branch, so this edit is tracked, unlike w.txt.
  sh("echo edit >> b.txt", feature);
  auto edited = MergePreview(ctx, feature, main);
  ASSERT_TRUE(edited);
  ASSERT_EQ(edited->UncommittedFiles.size(), 1u);
  EXPECT_EQ(edited->UncommittedFiles[0].Path, "b.txt");
  // Restores the file so that the later steps see only committed differences.
  sh("git checkout -q b.txt", feature);

  // The summary leaves the diffs out but keeps the rest.
  auto sum = summary();
  ASSERT_TRUE(sum);
  EXPECT_TRUE(sum->Diff.empty() && sum->DiffFiles.empty());
  EXPECT_EQ(sum->Files, 3);

  // Main moves on and changes the same line: no fast-forward, a forecast conflict.
  sh("printf 'hello\\nmine\\n' > a.txt && git commit -qam 'main a'", main);
  auto moved = MergePreview(ctx, feature, main);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->FastForward);
  EXPECT_EQ(moved->Conflicts, std::vector<std::string>{"a.txt"});
  ASSERT_EQ(moved->Regions.size(), 1u);
  EXPECT_EQ(moved->Regions[0], (ConflictRegion{"a.txt", 2, "mine\n", "more\n"}));
}

TEST_F(Merging, WhiteSpaceAndReadConfig) {
  sh("printf 'if x:\\n  y\\n' > p.py && git add p.py && git commit -qm p", main);
  // The branch has no commit of its own yet, so this merge fast-forwards it to main's p.py. The
  // deeper indent is then the only difference between the two.
  sh("git merge -q main && printf 'if x:\\n    y\\n' > p.py && git commit -qam indent", feature);
  auto plain = MergePreview(ctx, feature, main);
  ASSERT_TRUE(plain) << said(plain.error());
  EXPECT_NE(plain->Diff.find("+    y"), std::string::npos);
  auto ignoring = MergePreviewIgnoringSpace(ctx, feature, main);
  ASSERT_TRUE(ignoring);
  // The line changed only from two leading spaces to four, so it drops out once white space is
  // ignored.
  EXPECT_EQ(ignoring->Diff.find("+    y"), std::string::npos);

  // A worktree config that would run a filter hides the uncommitted work.
  sh("git config extensions.worktreeConfig true && git config --worktree filter.x.clean cat && echo w >> p.py",
     feature);
  auto hidden = MergePreview(ctx, feature, main);
  ASSERT_TRUE(hidden) << said(hidden.error());
  EXPECT_TRUE(hidden->UncommittedHidden.starts_with("Work not committed yet is not shown: ")) << hidden->UncommittedHidden;
  // p.py does have an uncommitted line here, so the empty list means it was withheld, not that
  // nothing had changed.
  EXPECT_TRUE(hidden->UncommittedFiles.empty());
}

TEST_F(Merging, MergesExactlyTheReviewedCommits) {
  sh("echo f > f.txt && git add f.txt && git commit -qm f", feature);
  auto s = summary();
  ASSERT_TRUE(s);
  // Copies of the reviewed ids, needed again below to repeat the request after main has moved.
  std::string into = s->IntoCommit, commit = s->Commit;
  // Each row gets one id wrong by passing the other side's real commit, so the refusal comes from
  // the comparison and not from an unknown id.
  struct Case {
    std::string name, commit, into;
    bool ff;
    std::string want;
  } refusals[] = {
      {"stale commit", into, into, false, "conflict: the branch has new commits; review it again"},
      {"stale into", commit, commit, false, "conflict: main has new commits since the review; review it again"},
  };
  for (const auto& c : refusals) {
    auto r = MergeSummarised(ctx, main, c.commit, c.into, c.ff, *s);
    EXPECT_EQ(said(r), c.want) << c.name;
  }
  // Neither refusal moved main.
  EXPECT_EQ(head(main), into);

  auto ff = MergeSummarised(ctx, main, commit, into, true, *s);
  ASSERT_TRUE(ff) << said(ff);
  EXPECT_EQ(ff->Commit, commit);
  // Main had no commit of its own, so the fast-forward makes no merge commit and main's head is
  // the branch's commit itself.
  EXPECT_EQ(head(main), commit);

  // Merged already: the same request again.
  auto again = summary();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Blocked, "There is nothing to merge.");
  // The old ids are sent with a fresh summary, as a client repeating its request would do. The
  // answer names the finished merge instead of complaining about new commits.
  EXPECT_EQ(said(MergeSummarised(ctx, main, commit, into, false, *again)),
            "conflict: the branch is already merged into main, so nothing was merged again");

  // A merge commit when main moved on; a fast-forward is then refused.
  sh("echo g > g.txt && git add g.txt && git commit -qm g", feature);
  // Each side now has a commit the other lacks, in different files, so a fast-forward is
  // impossible but the merge has no conflict.
  sh("echo m > m.txt && git add m.txt && git commit -qm m", main);
  auto moved = summary();
  ASSERT_TRUE(moved);
  EXPECT_EQ(said(MergeSummarised(ctx, main, moved->Commit, moved->IntoCommit, true, *moved)),
            "conflict: main has moved on since the branch started, so it cannot be fast-forwarded; merge it with "
            "a merge commit");
  auto merged = MergeSummarised(ctx, main, moved->Commit, moved->IntoCommit, false, *moved);
  ASSERT_TRUE(merged) << said(merged);
  EXPECT_EQ(merged->Commit, head(main));
  EXPECT_EQ(gitSays("git log -1 --format=%s", main), "Merge branch 'feature' into main");
  // The second parent of a merge commit is the side merged in, so this proves that the reviewed
  // commit was taken.
  EXPECT_EQ(gitSays("git rev-parse HEAD^2", main), moved->Commit);
}

TEST_F(Merging, AStopNamesTheirsAfterTheBranch) {
  // A small conflicted file and one over 8 MiB.
  sh("head -c 9000000 /dev/zero | tr '\\0' 'z' | fold -w 100 > big.txt && echo x >> big.txt && "
     "git add big.txt && git commit -qm big",
     main);
  // The fast-forward gives both sides the same big.txt as a base. Its 9,000,000 letters alone
  // exceed 8 MiB, which is 8,388,608 bytes. Each side then changes both files differently, so both
  // conflict.
  sh("git merge -q main && echo theirs > a.txt && echo theirs >> big.txt && git commit -qam t", feature);
  sh("echo ours > a.txt && echo ours >> big.txt && git commit -qam o", main);
  auto s = summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Conflicts, (std::vector<std::string>{"a.txt", "big.txt"}));
  struct stat before;
  // The mode is kept to show below that putting the branch name in the marker does not change the
  // file's permissions.
  ASSERT_EQ(::stat((main + "/a.txt").c_str(), &before), 0);
  auto r = MergeSummarised(ctx, main, s->Commit, s->IntoCommit, false, *s);
  ASSERT_TRUE(r) << said(r);
  // A merge stopped by conflicts is a successful result with an empty Commit and the conflicted
  // files listed.
  EXPECT_TRUE(r->Commit.empty());
  ASSERT_EQ(r->Conflicts.size(), 2u);
  std::string a = readFile(main + "/a.txt");
  EXPECT_NE(a.find(">>>>>>> feature\n"), std::string::npos) << a;
  EXPECT_EQ(a.find(">>>>>>> " + s->Commit), std::string::npos);
  std::string big = readFile(main + "/big.txt");
  // The file over the limit keeps the commit id in its marker; only the small one gets the branch
  // name.
  EXPECT_NE(big.find(">>>>>>> " + s->Commit), std::string::npos);
  struct stat after;
  ASSERT_EQ(::stat((main + "/a.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
  // No temporary file is left beside it.
  EXPECT_EQ(gitSays("ls -a | grep -c tmp- || true", main), "0");
}

}  // namespace
}  // namespace qm::vcs
