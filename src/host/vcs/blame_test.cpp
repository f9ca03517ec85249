// Blame and the gate of file-history views on real repositories made by real
// git: lines alternating between two commits, authors' zones, edits not
// committed yet, the range limit, the size limit on both sides, a
// configuration that would run a program, and a git slower than the time-out.
#include "host/vcs/blame.hpp"

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

Result<BlameResult> blame(const std::string& folder, const std::string& path) {
  return Blame(Ctx::Background(), folder, path);
}

std::string lines(int n, const std::function<std::string(int)>& line) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += line(i) + "\n";
  return s;
}

// The zone moves only the clock, not the moment: 10:20:30 UTC reads 12:20:30 at +0200 and 00:50:30
// at -0930. A zone that does not read falls back to UTC, a time that does not gives an empty date.
TEST(BlameDate, ZonesAndWhatDoesNotRead) {
  struct {
    std::string time, zone, date;
  } cases[] = {
      {"1714558830", "+0200", "2024-05-01T12:20:30+02:00"},
      {"1714558830", "+0000", "2024-05-01T10:20:30Z"},
      {"1714558830", "-0930", "2024-05-01T00:50:30-09:30"},
      {"1714558830", "CEST", "2024-05-01T10:20:30Z"},
      {"1714558830", "", "2024-05-01T10:20:30Z"},
      {"-1", "+0000", "1969-12-31T23:59:59Z"},
      {"soon", "+0200", ""},
      {"", "+0200", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(blameDate(c.time, c.zone), c.date) << c.time << " " << c.zone;
}

TEST(ParseBlame, SkipsWhatDoesNotReadAndMapsUncommittedLines) {
  std::string a(40, 'a'), zero(40, '0'), zero64(64, '0');
  // Mixes what the parser needs with what it must pass over: the previous and filename keys,
  // details under an id of zeros, and a line that is no header at all. The id after "previous"
  // must not count as a commit.
  std::string out = a + " 1 1 2\nauthor Ann\nauthor-mail <<ann@x>>\nauthor-time 1714558830\nauthor-tz +0200\n"
                        "summary first\nprevious " + std::string(40, 'b') + " f\nfilename f\n\tone\n" +
                    a + " 2 2\n\ttwo\n" + zero + " 3 3 1\nauthor Not Committed Yet\n\tthree\n" +
                    "garbage line\n" + zero64 + " 4 4 1\n\tfour\n" + a + " 5 5 1\n\tfive\n";
  BlameResult r = parseBlame(out);
  // Three different ids head lines here, but the two of zeros add no commit.
  ASSERT_EQ(r.Commits.size(), 1u);
  EXPECT_EQ(r.Commits[0].ID, a);
  EXPECT_EQ(r.Commits[0].Author, "Ann");
  EXPECT_EQ(r.Commits[0].Email, "ann@x");
  EXPECT_EQ(r.Commits[0].Date, "2024-05-01T12:20:30+02:00");
  EXPECT_EQ(r.Commits[0].Subject, "first");
  EXPECT_TRUE(r.Commits[0].Parents.empty());
  EXPECT_EQ(r.Ranges, (std::vector<BlameRange>{{1, 2, 0}, {3, 2, -1}, {5, 1, 0}}));
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(parseBlame(""), BlameResult{});
}

// Follows one file through two commits and then edits on top of them, and ends with the two cases
// where there is nothing to annotate: a file git does not track and one that is gone.
TEST(Blame, AlternatingLinesZonesAndUncommittedEdits) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/f.txt", lines(6, [](int) { return "old"; }));
  sh("git add f.txt && GIT_AUTHOR_DATE='1714558830 +0200' git commit -qm 'all old'", repo);
  // Rewrites only the even lines, so the odd ones stay with the first commit and no two neighbours
  // share one.
  writeFile(repo + "/f.txt", lines(6, [](int i) { return i % 2 ? "old" : "new"; }));
  sh("GIT_AUTHOR_DATE='1714558900 +0000' git commit -qam 'every other'", repo);
  std::string first = gitSays("git rev-parse HEAD~1", repo), second = gitSays("git rev-parse HEAD", repo);

  auto r = blame(repo, "f.txt");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Commits.size(), 2u) << "each commit once";
  EXPECT_EQ(r->Commits[0].ID, first);
  EXPECT_EQ(r->Commits[0].Date, "2024-05-01T12:20:30+02:00");
  EXPECT_EQ(r->Commits[0].Subject, "all old");
  EXPECT_EQ(r->Commits[1].ID, second);
  // 70 seconds after the first commit's time, and at UTC, hence the "Z".
  EXPECT_EQ(r->Commits[1].Date, "2024-05-01T10:21:40Z");
  EXPECT_EQ(r->Commits[1].Email, "t@example.invalid");
  std::vector<BlameRange> want;
  // Odd lines belong to the commit at index 0, even ones to index 1.
  for (int i = 1; i <= 6; ++i) want.push_back({i, 1, i % 2 ? 0 : 1});
  EXPECT_EQ(r->Ranges, want) << "one range a line";

  // Adds one line above and two below without committing: nine lines, of which 1, 8 and 9 belong
  // to no commit.
  writeFile(repo + "/f.txt", "top\n" + lines(6, [](int i) { return i % 2 ? "old" : "new"; }) + "tail1\ntail2\n");
  r = blame(repo, "f.txt");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Commits.size(), 2u) << "no all-zero id listed";
  EXPECT_EQ(r->Ranges.front(), (BlameRange{1, 1, -1}));
  EXPECT_EQ(r->Ranges.back(), (BlameRange{8, 2, -1}));

  writeFile(repo + "/loose.txt", "x\n");
  auto untracked = blame(repo, "loose.txt");
  ASSERT_TRUE(untracked) << untracked.error().Text();
  EXPECT_EQ(*untracked, BlameResult{});
  // Empty lists are written out as [], and truncated is left out when false.
  EXPECT_EQ(json::Encode(*untracked), R"({"commits":[],"ranges":[]})");

  sh("rm a.txt", repo);
  EXPECT_FALSE(blame(repo, "a.txt")) << "tracked, but gone from the working folder";
}

TEST(Blame, TheRangeLimit) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/f.txt", lines(2501, [](int) { return "a"; }));
  sh("git add f.txt && git commit -qm a", repo);
  writeFile(repo + "/f.txt", lines(2501, [](int i) { return i % 2 ? "a" : "b"; }));
  sh("git commit -qam b", repo);
  auto r = blame(repo, "f.txt");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Truncated);
  ASSERT_EQ(r->Ranges.size(), MaxBlameRanges);
  EXPECT_EQ(r->Ranges.back(), (BlameRange{2500, 1, 1}));
}

TEST(ReadsVersions, SizeLimitAndConfigurationBeforeBlameRuns) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // With the line end this is one byte below the limit, the largest size let through; the next
  // file is exactly at it.
  writeFile(repo + "/limit.txt", std::string(HistoryFileCap - 2, 'x') + "\n");
  writeFile(repo + "/over.txt", std::string(HistoryFileCap - 1, 'x') + "\n");
  sh("git add -A && git commit -qm big", repo);
  GitWrapper git;
  EXPECT_EQ(said(blame(repo, "over.txt").error()), "too_large: this file is too large to annotate")
      << "exactly 5 MiB";
  auto below = blame(repo, "limit.txt");
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_EQ(below->Ranges.size(), 1u);

  // A clean filter is a program git would run on the working file while blaming it, so the gate
  // has to refuse before that.
  sh("git config filter.x.clean cat", repo);
  // Drops the runs recorded for the files above, so the count below covers the refused call alone.
  git.Forget();
  auto refused = blame(repo, "a.txt");
  EXPECT_EQ(said(refused.error()), "git: its config runs programs: filter.x.clean");
  EXPECT_EQ(git.Count("blame"), 0);
  // The gate gives the same refusal on its own, without Blame around it.
  EXPECT_EQ(said(readsVersions(Ctx::Background(), repo, "a.txt", "follow").error()),
            "git: its config runs programs: filter.x.clean");
}

// A git that answers blame and the line-range log only after a minute.
TEST(Blame, ASlowGitIsStoppedAtTheTimeOut) {
  TempDir t, bin;
  std::string repo = repoWithCommit(t);
  // Stands in for git: notes its process id and hangs on blame or -L, and passes other commands on
  // to the real git, so the checks before the blame still work.
  writeFile(bin / "git",
            "#!/bin/sh\n"
            "case \" $* \" in *' blame '*|*' -L '*) echo $$ >> '" + bin / "pids" + "'; sleep 60;; esac\n"
            "exec /usr/bin/git \"$@\"\n",
            true);
  PathFirst path(bin.str());
  auto was = historyTimeout();
  setHistoryTimeout(300ms);
  auto r = blame(repo, "a.txt");
  // The time-out belongs to the whole process, so it is put back before any check can end the test
  // early.
  setHistoryTimeout(was);
  EXPECT_EQ(said(r.error()), "too_large: annotating this file took longer than 300ms");
  std::string pid = std::string(base::TrimSpace(readFile(bin / "pids")));
  ASSERT_FALSE(pid.empty());
  // The process may take a moment to disappear after the call returns, hence the wait. It would
  // otherwise sleep for a minute.
  EXPECT_TRUE(eventually([&] { return !gitx::testing::alive(std::stoi(pid)); })) << "git is left running";
  // The sentence the host says with its own time-out.
  EXPECT_EQ(said(tookTooLong("annotating this file", HistoryTimeout)),
            "too_large: annotating this file took longer than 10s");
}

}  // namespace
}  // namespace qm::vcs
