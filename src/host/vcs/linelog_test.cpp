// Line history on real repositories made by real git: a picked range carried
// over uncommitted edits, a file renamed and not committed yet, the commit
// limit, each commit's subject and diff, and the refusals before git runs.
#include "host/vcs/linelog.hpp"

#include "host/vcs/blame.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// Both ends are included, so numbered(1, 4) + "five changed\n" + numbered(6, 10) is ten lines with
// the fifth replaced.
std::string numbered(int from, int to, const std::string& tag = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += tag + std::to_string(i) + "\n";
  return s;
}

TEST(CommittedLines, CarriesARangeOverTheUncommittedDiff) {
  // The "--- a/f" and "+++ b/f" lines begin like removed and added lines; the wanted ranges hold
  // only if they are not counted as such.
  const std::string head = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n";
  struct {
    std::string name, diff;
    int64_t start, end;
    carried want;
  } cases[] = {
      {"no changes", "", 4, 6, {4, 6, 0}},
      {"three lines inserted above", head + "@@ -1,2 +1,5 @@\n l1\n+n1\n+n2\n+n3\n l2\n", 7, 9, {4, 6, 0}},
      {"two uncommitted among committed", head + "@@ -3,3 +3,5 @@\n l3\n+n1\n l4\n+n2\n l5\n", 3, 7, {3, 5, 2}},
      {"only uncommitted lines", head + "@@ -3,1 +3,4 @@\n l3\n+n1\n+n2\n+n3\n", 4, 6, {0, 0, 3}},
      {"a pure insertion", head + "@@ -5,0 +6,3 @@\n+n1\n+n2\n+n3\n", 6, 9, {6, 6, 3}},
      {"lines removed above", head + "@@ -1,4 +1,1 @@\n-l1\n-l2\n-l3\n l4\n", 2, 3, {5, 6, 0}},
      {"a replaced line in the range", head + "@@ -2,1 +2,1 @@\n-l2\n+n2\n\\ No newline at end of file\n", 1, 3,
       {1, 3, 1}},
      {"a range below every hunk", head + "@@ -1,1 +1,2 @@\n l1\n+n1\n", 10, 12, {9, 11, 0}},
      {"a header that does not read", head + "@@ nonsense @@\n", 2, 2, {2, 2, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(committedLines(c.diff, c.start, c.end), c.want) << c.name;
}

TEST(LineLog, FollowsThePickedLinesFromHead) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/f.txt", numbered(1, 10));
  sh("git add f.txt && git commit -qm 'ten lines'", repo);
  writeFile(repo + "/f.txt", numbered(1, 4) + "five changed\n" + numbered(6, 10));
  // The second -m becomes the body of the message, so the Subject check below shows that the body
  // stays out of it.
  sh("git commit -qam 'change five' -m 'with a body'", repo);
  std::string changed = gitSays("git rev-parse HEAD", repo);

  auto r = LineLog(Ctx::Background(), repo, {{{"", "", ""}, "f.txt"}, 4, 6});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Start, 4);
  EXPECT_EQ(r->End, 6);
  EXPECT_EQ(r->Uncommitted, 0);
  ASSERT_EQ(r->Commits.size(), 2u);
  EXPECT_EQ(r->Commits[0].ID, changed);
  EXPECT_EQ(r->Commits[0].Subject, "change five") << "one line";
  EXPECT_TRUE(r->Commits[0].Diff.starts_with("diff --git a/f.txt b/f.txt\n")) << r->Commits[0].Diff;
  EXPECT_NE(r->Commits[0].Diff.find("+five changed"), std::string::npos);
  EXPECT_EQ(r->Commits[1].Subject, "ten lines");
  EXPECT_FALSE(r->Truncated);

  // Three lines inserted above: the same committed lines are followed.
  writeFile(repo + "/f.txt", "n1\nn2\nn3\n" + numbered(1, 4) + "five changed\n" + numbered(6, 10));
  // Start and End come back in HEAD's numbering, not the working file's: 7 - 3 = 4 and 9 - 3 = 6.
  auto moved = LineLog(Ctx::Background(), repo, {{{"", "", ""}, "f.txt"}, 7, 9});
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(std::pair(moved->Start, moved->End), std::pair(int64_t(4), int64_t(6)));
  EXPECT_EQ(moved->Commits.size(), 2u);
  // The picked lines are n1 to n3, so there is no committed line to follow. The encoded answer
  // leaves out start and end but still writes commits as an empty list.
  auto fresh = LineLog(Ctx::Background(), repo, {{{"", "", ""}, "f.txt"}, 1, 3});
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(json::Encode(*fresh), R"({"uncommitted":3,"commits":[]})");

  // Renamed and not committed: followed under the name HEAD knows.
  sh("git mv f.txt g.txt", repo);
  auto renamed = LineLog(Ctx::Background(), repo, {{{"", "", ""}, "g.txt"}, 7, 9});
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->RenamedFrom, "f.txt");
  EXPECT_EQ(renamed->Commits.size(), 2u);
}

TEST(LineLog, NewestHundredOfTheCommitsThatChangedTheLines) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string s;
  for (int i = 1; i <= 101; ++i) {
    std::string msg = "c" + std::to_string(i) + "\n", body = "top\nv" + std::to_string(i) + "\nbottom\n";
    s += "commit refs/heads/main\ncommitter T <t@example.invalid> " + std::to_string(1700000000 + i) + " +0000\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    // Ties c1 to the commit the branch already holds, so that the import continues the history
    // instead of replacing it.
    if (i == 1) s += "from refs/heads/main^0\n";
    s += "M 644 inline f.txt\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
  }
  fastImport(repo, s);
  sh("git reset -q --hard", repo);
  auto r = LineLog(Ctx::Background(), repo, {{{"", "", ""}, "f.txt"}, 2, 2});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Truncated);
  ASSERT_EQ(r->Commits.size(), MaxLineCommits);
  EXPECT_EQ(r->Commits.front().Subject, "c101");
  EXPECT_EQ(r->Commits.back().Subject, "c2");
}

TEST(LineLog, RefusalsAndAnswersWithoutCommits) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  GitWrapper git;
  for (auto [start, end] : {std::pair{0, 3}, std::pair{5, 4}, std::pair{-1, -1}})
    EXPECT_EQ(said(LineLog(Ctx::Background(), repo, {{{"", "", ""}, "a.txt"}, start, end}).error()),
              "invalid: pick the lines from line 1 on")
        << start << "-" << end;
  EXPECT_EQ(git.Runs(), std::vector<std::string>{}) << "refused before git runs";
  // .git/HEAD lies under the folder, yet it gets the same refusal as a path that climbs out of it.
  for (std::string path : {".git/HEAD", "../x"})
    EXPECT_EQ(said(LineLog(Ctx::Background(), repo, {{{"", "", ""}, path}, 1, 1}).error()),
              "invalid: not a path inside the checkout: " + path);
  EXPECT_EQ(git.Runs(), std::vector<std::string>{});

  writeFile(repo + "/loose.txt", "x\n");
  auto untracked = LineLog(Ctx::Background(), repo, {{{"", "", ""}, "loose.txt"}, 1, 1});
  ASSERT_TRUE(untracked) << untracked.error().Text();
  // An untracked file is no error: the answer is all defaults, with Uncommitted 0. The staged
  // n.txt below, in a repository without commits, does have its line counted.
  EXPECT_EQ(*untracked, LineLogResult{});

  std::string empty = t / "empty";
  fs::create_directories(empty);
  sh("git init -q -b main . && echo x > n.txt && git add n.txt", empty);
  auto unborn = LineLog(Ctx::Background(), empty, {{{"", "", ""}, "n.txt"}, 1, 1});
  ASSERT_TRUE(unborn) << unborn.error().Text();
  EXPECT_TRUE(unborn->Commits.empty());
  EXPECT_EQ(unborn->Uncommitted, 1) << "every line is new before the first commit";
}

TEST(LineLog, ASlowGitIsStoppedAtTheTimeOut) {
  TempDir t, bin;
  std::string repo = repoWithCommit(t);
  // This script runs in place of git. A command line with -L as an argument notes its process id
  // and sleeps far past the limit; other runs are handed to the real git, so the steps before the
  // line log work as usual.
  writeFile(bin / "git",
            "#!/bin/sh\n"
            "case \" $* \" in *' -L '*) echo $$ >> '" + bin / "pids" + "'; sleep 60;; esac\n"
            "exec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin.str());
  auto was = historyTimeout();
  setHistoryTimeout(300ms);
  auto r = LineLog(Ctx::Background(), repo, {{{"", "", ""}, "a.txt"}, 1, 1});
  // Put back before the checks, so that a failing ASSERT cannot leave the short limit to later
  // tests.
  setHistoryTimeout(was);
  EXPECT_EQ(said(r.error()), "too_large: following these lines took longer than 300ms");
  std::string pid = std::string(base::TrimSpace(readFile(bin / "pids")));
  ASSERT_FALSE(pid.empty());
  // The refusal alone does not show that the process ended, so the noted process id is polled
  // until it is gone.
  EXPECT_TRUE(eventually([&] { return !gitx::testing::alive(std::stoi(pid)); })) << "git is left running";
  EXPECT_EQ(said(tookTooLong("following these lines", HistoryTimeout)),
            "too_large: following these lines took longer than 10s");
}

}  // namespace
}  // namespace qm::vcs
