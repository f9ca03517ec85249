// Commit views on real repositories made by real git: root, merge and rename
// commits, object formats, long file lists, the host's own files, the last
// commit with its remote branches, and the files that differ from a commit.
#include "host/vcs/show.hpp"

#include "host/files/state.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

std::string head(const std::string& repo, const std::string& rev = "HEAD") { return gitSays("git rev-parse " + rev, repo); }

// Takes status before from so that from can be left out; CommitFile itself is path, from, status.
CommitFile file(std::string path, std::string status, std::string from = {}) {
  return {std::move(path), std::move(from), std::move(status)};
}

TEST(ParseNameStatus, CodesPathsAndRenames) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, where a plain literal would end at the first. The empty
  // piece before A must be skipped, and the scores in R087 and C100 are dropped.
  std::string out = "M\0a.txt\0R087\0old.txt\0new.txt\0\0A\0b c.txt\0C100\0x\0y\0"s;
  EXPECT_EQ(parseNameStatus(out), (std::vector<CommitFile>{file("a.txt", "M"), file("new.txt", "R", "old.txt"),
                                                           file("b c.txt", "A"), file("y", "C", "x")}));
  EXPECT_TRUE(parseNameStatus("").empty());
}

// The formats differ in id length, 40 or 64 digits, and in the id of the empty tree a root commit
// is compared with.
TEST(Show, RootCommitsInBothObjectFormats) {
  TempDir t;
  for (std::string format : {"sha1", "sha256"}) {
    std::string repo = t / format;
    fs::create_directories(repo);
    sh("git init -q -b main --object-format=" + format +
           " . && git config user.email t@example.invalid && git config user.name T && "
           "mkdir d && echo 1 > d/one.txt && echo 2 > two.txt && git add . && "
           "git commit -q -m 'root subject' -m 'the body' -m 'and more'",
       repo);
    std::string id = head(repo);
    auto s = Show(Ctx::Background(), repo, id.substr(0, 7));
    ASSERT_TRUE(s) << format << ": " << s.error().Text();
    EXPECT_EQ(s->ID, id) << "a seven-digit abbreviation answers the full id";
    EXPECT_TRUE(s->Parents.empty());
    EXPECT_EQ(s->Subject, "root subject");
    // Body is the whole message, subject included, with a blank line between the -m parts and no
    // line feed at the end.
    EXPECT_EQ(s->Body, "root subject\n\nthe body\n\nand more");
    EXPECT_EQ(s->Files, (std::vector<CommitFile>{file("d/one.txt", "A"), file("two.txt", "A")})) << format;
    EXPECT_FALSE(s->Truncated);
  }
}

TEST(Show, MergesRenamesAndRefusals) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("git checkout -q -b side && echo s > side.txt && git add . && git commit -qm side && git checkout -q main && "
     "echo m > main.txt && git add . && git commit -qm main && git merge -q --no-edit side && "
     "git mv a.txt b.txt && git commit -qm rename",
     repo);
  std::string rename = head(repo), merge = head(repo, "HEAD~1");
  auto m = Show(Ctx::Background(), repo, merge);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Parents.size(), 2u);
  // The merge was made on main, so main.txt is already in its first parent and only side.txt
  // counts as changed.
  EXPECT_EQ(m->Files, std::vector<CommitFile>{file("side.txt", "A")}) << "against the first parent";

  auto r = Show(Ctx::Background(), repo, rename);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Files, std::vector<CommitFile>{file("b.txt", "R", "a.txt")});
  auto d = CommitDiff(Ctx::Background(), repo, rename, "b.txt");
  ASSERT_TRUE(d) << d.error().Text();
  // The rename header appears because CommitDiff asks git for the old path as well as b.txt.
  EXPECT_NE(d->Diff.find("rename from a.txt\nrename to b.txt"), std::string::npos) << d->Diff;
  EXPECT_FALSE(d->Version.empty());
  EXPECT_EQ(*CommitDiff(Ctx::Background(), repo, rename, "main.txt"), DiffResult{}) << "a file the commit leaves";

  // A branch named like the commit's first eight digits makes that abbreviation ambiguous, which
  // must be refused rather than guessed.
  sh("git branch " + rename.substr(0, 8), repo);
  // HEAD and main exist but are not ids, abc is one digit short of the minimum of four, and forty
  // f's have the right shape but name no commit.
  struct {
    std::string commit, refusal;
  } cases[] = {
      {"HEAD", "invalid: not a commit id: HEAD"},
      {"main", "invalid: not a commit id: main"},
      {"abc", "invalid: not a commit id: abc"},
      {std::string(40, 'f'), "not_found: no commit called " + std::string(40, 'f')},
      {rename.substr(0, 8), "conflict: " + rename.substr(0, 8) + " names refs/heads/" + rename.substr(0, 8) +
                                " and a commit; pick it from a list, or name it in full"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(Show(Ctx::Background(), repo, c.commit).error()), c.refusal) << c.commit;
  EXPECT_EQ(said(CommitDiff(Ctx::Background(), repo, "HEAD", "b.txt").error()), "invalid: not a commit id: HEAD");
  EXPECT_EQ(said(CommitDiff(Ctx::Background(), repo, rename, ".git/config").error()),
            "invalid: not a path inside the checkout: .git/config");
}

TEST(Show, LongListsAreCutAndTheHostsFilesNeverListed) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The 2001 files in many are one more than MaxCommitFiles, so both listings must be cut; state
  // plays the host's data folder.
  sh("mkdir many state && for i in $(seq 1 2001); do echo $i > many/f$i.txt; done && echo '{}' > state/s.json && "
     "git add . && git commit -qm many",
     repo);
  files::Protect(repo + "/state");
  auto s = Show(Ctx::Background(), repo, head(repo));
  auto wd = WorktreeDiffOf(Ctx::Background(), repo, "HEAD~1");
  // The protected folder stays set until it is reset, so this comes before the ASSERT lines, which
  // leave the function when they fail.
  files::Protect("");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Files.size(), MaxCommitFiles);
  EXPECT_TRUE(s->Truncated);
  ASSERT_TRUE(wd) << wd.error().Text();
  EXPECT_EQ(wd->Files.size(), MaxCommitFiles);
  for (const auto& f : wd->Files) EXPECT_FALSE(f.Path.starts_with("state/")) << f.Path;
}

TEST(Show, AListingOverItsCapListsNothing) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // 1,200 names of about 3,900 bytes each: over 4 MiB of listing.
  std::string deep;
  // Each folder name is 250 letters and a slash, so 15 make 3765 bytes; 1200 such paths are over
  // 4.5 million bytes against a cap of 4194304.
  for (int i = 0; i < 15; ++i) deep += std::string(250, char('a' + i)) + "/";
  // fast-import writes the objects without a checkout, so the long paths do not meet the file
  // system's limits. Each data count must equal the bytes that follow: 2 for x and its line feed,
  // 5 for deep and its own. One blob, mark 1, serves all the files.
  std::string s = "blob\nmark :1\ndata 2\nx\ncommit refs/heads/main\ncommitter T <t@example.invalid> 1700000000 +0000\n"
                  "data 5\ndeep\nfrom refs/heads/main^0\n";
  for (int i = 0; i < 1200; ++i) s += "M 644 :1 " + deep + "f" + std::to_string(i) + "\n";
  fastImport(repo, s + "\n");
  auto shown = Show(Ctx::Background(), repo, head(repo, "main"));
  ASSERT_TRUE(shown) << shown.error().Text();
  // The record and message come from a separate run, so they survive the over-long file listing.
  EXPECT_EQ(shown->Subject, "deep");
  EXPECT_TRUE(shown->Files.empty());
  EXPECT_TRUE(shown->Truncated);
}

TEST(LastCommitOf, MessagesAndRemoteBranches) {
  TempDir t;
  fs::create_directories(t / "empty");
  sh("git init -q -b main .", t / "empty");
  EXPECT_EQ(said(LastCommitOf(Ctx::Background(), t / "empty").error()), "not_found: nothing is committed yet");

  std::string remote = repoWithCommit(t, "remote");
  // The seven branches and main sit on the shared commit, so the clone has eight remote branches
  // that hold it, three more than MaxPushed.
  sh("git commit -q --allow-empty -m 'shared' -m 'with a body' && "
     "for b in b1 b2 b3 b4 b5 b6 b7; do git branch $b; done",
     remote);
  sh("git clone -q " + remote + " clone", t.str());
  std::string clone = t / "clone";
  sh("git config user.email t@example.invalid && git config user.name T", clone);
  auto shared = LastCommitOf(Ctx::Background(), clone);
  ASSERT_TRUE(shared) << shared.error().Text();
  EXPECT_EQ(shared->Subject, "shared");
  EXPECT_EQ(shared->Message, "shared\n\nwith a body");
  EXPECT_EQ(shared->Pushed, (std::vector<std::string>{"origin/b1", "origin/b2", "origin/b3", "origin/b4", "origin/b5"}))
      << "origin/HEAD is not listed; the first five by name";

  sh("git commit -q --allow-empty -m 'mine alone'", clone);
  auto mine = LastCommitOf(Ctx::Background(), clone);
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->Message, "mine alone");
  // The new commit sits on top of shared but is in no remote branch, so the list is empty.
  EXPECT_EQ(mine->Pushed, std::vector<std::string>{});
  EXPECT_EQ(mine->Parents, std::vector<std::string>{shared->ID});
}

TEST(WorktreeDiff, AgainstTheWorkingTreeOrAnotherCommit) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = head(repo);
  sh("mkdir web && echo w > web/w.txt && echo b > b.txt && git add . && git commit -qm second && "
     "echo changed >> a.txt && git mv b.txt web/b.txt && touch -d 2001-01-01 web/w.txt",
     repo);
  std::string second = head(repo);
  auto wd = WorktreeDiffOf(Ctx::Background(), repo, "main");
  ASSERT_TRUE(wd) << wd.error().Text();
  EXPECT_EQ(wd->Commit, second);
  EXPECT_EQ(wd->From, "");
  EXPECT_EQ(wd->Files, (std::vector<CommitFile>{file("a.txt", "M"), file("web/b.txt", "R", "b.txt")}))
      << "a file whose stat alone changed is not listed";

  // Paths start at web, and the changed a.txt outside it is left out. b.txt counts as added, not
  // renamed, because the first commit has no such file.
  auto sub = WorktreeDiffOf(Ctx::Background(), repo + "/web", first);
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(sub->Files, (std::vector<CommitFile>{file("b.txt", "A"), file("w.txt", "A")})) << "the subfolder's own";

  auto two = CommitsDiff(Ctx::Background(), repo, first, "main");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->From, first);
  EXPECT_EQ(two->Commit, second);
  // The uncommitted move and edit do not show: b.txt is still at the top and a.txt is missing from
  // the list.
  EXPECT_EQ(two->Files, (std::vector<CommitFile>{file("b.txt", "A"), file("web/w.txt", "A")}));

  const std::string shape = "invalid: not a branch, tag or commit";
  EXPECT_EQ(said(WorktreeDiffOf(Ctx::Background(), repo, std::string(256, 'a')).error()), shape);
  EXPECT_EQ(said(WorktreeDiffOf(Ctx::Background(), repo, "a\tb").error()), shape);
  EXPECT_EQ(said(WorktreeDiffOf(Ctx::Background(), repo, "").error()), shape);
  EXPECT_EQ(said(CommitsDiff(Ctx::Background(), repo, "a\x7f", "main").error()), shape);
  EXPECT_EQ(said(WorktreeDiffOf(Ctx::Background(), repo, "nothing").error()), "not_found: no commit called nothing");
  EXPECT_TRUE(WorktreeDiffOf(Ctx::Background(), repo, std::string(255, 'a')).error())
      << "255 bytes pass the shape check";
  // A clean filter would run on working-tree files, so WorktreeDiffOf refuses once one is
  // configured, before it compares anything.
  sh("git config filter.lint.clean 'lint %f'", repo);
  EXPECT_EQ(said(WorktreeDiffOf(Ctx::Background(), repo, "main").error()), "git: its config runs programs: filter.lint.clean");
  EXPECT_TRUE(CommitsDiff(Ctx::Background(), repo, first, "main")) << "two commits read no working-tree file";
}

}  // namespace
}  // namespace qm::vcs
