// Branch summaries and compares on real repositories made by real git: a
// worktree branch with its own commits, many files, a binary file and a
// rename, a detached checkout, one side past the listing limit, a checkout
// folder below the top, and names refused before git runs.
#include "host/vcs/branches.hpp"

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// Builds a git fast-import stream of n commits with subjects such as side1, side2. The length
// after "data" must match the message's bytes, newline included, or the stream is misread.
std::string commitsOn(const std::string& branch, const std::string& from, int n,
                      const std::function<std::string(int)>& changes) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    std::string msg = branch + std::to_string(i) + "\n";
    s += "commit refs/heads/" + branch + "\ncommitter T <t@example.invalid> " + std::to_string(2000000000 + i) +
         " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg;
    // Only the first commit names its parent; each later one continues from the branch's tip in
    // the stream.
    if (i == 1) s += "from " + from + "\n";
    s += changes(i) + "\n";
  }
  return s;
}

std::string inlineFile(const std::string& path, const std::string& body) {
  return "M 644 inline " + path + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
}

std::vector<std::string> subjects(const std::vector<CommitInfo>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Subject);
  return out;
}

// The input mixes three good records with an empty one, one without tabs and one with an empty
// path. The last three must neither be listed nor count towards the maximum.
TEST(FileStats, CountsBinaryFilesAndTheCut) {
  using namespace std::string_literals;
  // The literal is split before "10" because "\010" would be read as one octal character. The s
  // suffix keeps the text past its first NUL.
  std::string out = "3\t1\ta.txt\0-\t-\tbin.dat\0\0garbage\0x\ty\t\0" "10\t0\tsp ace/b.txt\0"s;
  statFiles all = fileStats(out, 3);
  EXPECT_EQ(all.files, (std::vector<FileStat>{{"a.txt", 3, 1, false}, {"bin.dat", 0, 0, true},
                                              {"sp ace/b.txt", 10, 0, false}}));
  EXPECT_FALSE(all.cut) << "exactly the maximum";
  // The third good record comes after the list is full, which is what sets the cut.
  statFiles cut = fileStats(out, 2);
  EXPECT_EQ(cut.files.size(), 2u);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(fileStats("", 200).files.size(), 0u);
}

class branchesOf : public ::testing::Test {
 protected:
  void SetUp() override {
    // This commit is where side leaves main, and it gives the repository a folder below the top.
    sh("mkdir sub && echo k > sub/keep.txt && git add sub && git commit -qm keep", repo);
    // The first commit changes 201 files: f000 to f197 make 198, then bin.dat, the removed a.txt
    // and moved.txt. That is one more than MaxSummaryFiles. The other 24 commits rewrite f000.txt
    // only, so they add commits but no files.
    std::string side = commitsOn("side", "refs/heads/main^0", 25, [](int i) {
      if (i > 1) return inlineFile("f000.txt", "v" + std::to_string(i) + "\n");
      std::string s;
      for (int f = 0; f < 198; ++f) {
        char name[24];
        std::snprintf(name, sizeof name, "f%03d.txt", f);
        s += inlineFile(name, "one\ntwo\n");
      }
      s += "M 644 inline bin.dat\ndata 4\n" + std::string("\x00\x01\x02\x03", 4) + "\n";
      return s + "D a.txt\n" + inlineFile("moved.txt", "hello\n");
    });
    fastImport(repo, side);
    // Main gets its commit after side has left it, so a summary comparing with main's tip instead
    // of the merge base would list later.txt.
    sh("echo later > later.txt && git add later.txt && git commit -qm 'main moves on' && "
       "git worktree add -q ../wt side && git worktree add -q --detach ../det side~3",
       repo);
  }
  // Members are initialized in this order, and repo, wt and det are built from t, so it has to
  // stay first.
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string wt = t / "wt", det = t / "det";
};

TEST_F(branchesOf, ASummaryAgainstTheMainCheckout) {
  auto s = BranchSummaryOf(Ctx::Background(), wt, repo, SummaryCommits);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Branch, "side");
  EXPECT_EQ(s->Commit, gitSays("git rev-parse side", repo));
  EXPECT_EQ(s->Into, "main");
  EXPECT_EQ(s->IntoCommit, gitSays("git rev-parse main", repo));
  EXPECT_EQ(s->Total, 25);
  ASSERT_EQ(s->Commits.size(), 20u);
  EXPECT_EQ(s->Commits.front().Subject, "side25") << "newest first";
  // Twenty of 25 commits are listed, so the oldest shown is number 25 - 19 = 6.
  EXPECT_EQ(s->Commits.back().Subject, "side6");
  ASSERT_EQ(s->Files.size(), MaxSummaryFiles);
  EXPECT_TRUE(s->FilesCut) << "201 files changed";
  std::map<std::string, FileStat> byPath;
  // Looking up a missing path in the map yields an empty FileStat, so the comparisons below also
  // fail when a file was not listed.
  for (const auto& f : s->Files) byPath[f.Path] = f;
  EXPECT_FALSE(byPath.contains("later.txt")) << "main's own change since the branch left";
  EXPECT_EQ(byPath["a.txt"], (FileStat{"a.txt", 0, 1, false})) << "a rename is a removal";
  EXPECT_EQ(byPath["bin.dat"], (FileStat{"bin.dat", 0, 0, true}));
  EXPECT_EQ(byPath["f001.txt"], (FileStat{"f001.txt", 2, 0, false}));

  auto detached = BranchSummaryOf(Ctx::Background(), det, repo, SummaryCommits);
  ASSERT_TRUE(detached) << detached.error().Text();
  EXPECT_EQ(detached->Branch, "");
  EXPECT_EQ(detached->Commit, gitSays("git rev-parse side~3", repo));
  // The detached checkout sits three commits behind side's tip, leaving 25 - 3 = 22.
  EXPECT_EQ(detached->Total, 22);

  // A checkout against itself has no commits of its own and takes the early return, with both
  // lists empty.
  auto self = BranchSummaryOf(Ctx::Background(), repo, repo, SummaryCommits);
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->Total, 0);
  EXPECT_EQ(self->Commit, self->IntoCommit);
  EXPECT_EQ(json::Encode(self->Commits) + json::Encode(self->Files), "[][]");
}

TEST_F(branchesOf, ComparesBothWaysUpToTheLimit) {
  // The commit before main's last one, so main keeps exactly one commit that the new branch lacks.
  std::string before = gitSays("git rev-parse main~1", repo);
  // 501 commits are one past the limit. Only the seventh touches sub, for the compare made from
  // that folder below.
  fastImport(repo, commitsOn("many", before, 501, [](int i) {
               return inlineFile(i == 7 ? "sub/x.txt" : "f.txt", std::to_string(i) + "\n");
             }));
  auto r = CompareBranches(Ctx::Background(), repo, "many", "main");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->OnlyA.size(), MaxCompared);
  EXPECT_TRUE(r->MoreA);
  EXPECT_EQ(r->OnlyA.front().Subject, "many501");
  EXPECT_EQ(subjects(r->OnlyB), std::vector<std::string>{"main moves on"});
  EXPECT_FALSE(r->MoreB);

  // Leaving out the newest commit makes exactly 500. The id is resolved first because a name with
  // "~1" is refused.
  auto exact = CompareBranches(Ctx::Background(), repo, "main", gitSays("git rev-parse many~1", repo));
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->OnlyB.size(), MaxCompared);
  EXPECT_FALSE(exact->MoreB) << "exactly 500";
  EXPECT_EQ(subjects(exact->OnlyA), std::vector<std::string>{"main moves on"});

  // Both ranges are empty, and the two false flags are left out of the JSON.
  auto same = CompareBranches(Ctx::Background(), repo, "side", "side");
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(json::Encode(*same), R"({"onlyA":[],"onlyB":[]})");

  // Asked from below the top, the prefix is not empty, so the log is limited to that folder.
  auto below = CompareBranches(Ctx::Background(), repo + "/sub", "many", "main");
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_EQ(subjects(below->OnlyA), std::vector<std::string>{"many7"}) << "only commits touching the folder";
  EXPECT_TRUE(below->OnlyB.empty()) << "main's own commit touches no file there";
}

TEST_F(branchesOf, NamesRefusedBeforeGitRuns) {
  GitWrapper git;
  // The refused name stands on either side, in the form of a suffix, a range or an option.
  struct {
    std::string a, b, said;
  } cases[] = {
      {"side~1", "main", "invalid: not a branch or commit: side~1"},
      {"main", "side^", "invalid: not a branch or commit: side^"},
      {"main..side", "main", "invalid: not a branch or commit: main..side"},
      {"main", "--all", "invalid: not a branch or commit: --all"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(said(CompareBranches(Ctx::Background(), repo, c.a, c.b).error()), c.said) << c.a << " " << c.b;
  // This has to be checked before the last compare: "nosuch" is well formed, so it passes the name
  // check and is refused only on lookup.
  EXPECT_EQ(git.Runs(), std::vector<std::string>{});
  EXPECT_EQ(said(CompareBranches(Ctx::Background(), repo, "main", "nosuch").error()),
            "not_found: no commit called nosuch");
}

}  // namespace
}  // namespace qm::vcs
