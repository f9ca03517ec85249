// Branches: the refs listing, switching, creating, renaming and deleting, and
// the name checks they share, against real repositories.
#include "host/vcs/refs.hpp"

#include "host/vcs/tags.hpp"
#include "lib/gitx/dirs.hpp"

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

// Gives names git would refuse to each call that takes a branch or tag name and checks three
// things: the same refusal text, no writing git command, and an unchanged repository at the end.
TEST(BranchNames, RefusalsRunNoGitWrite) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("git branch other && git tag v1", repo);
  std::string before = unchanged(repo) + gitSays("git for-each-ref", repo);
  GitWrapper git;
  const std::string branch = "invalid: that is not a branch name", tag = "invalid: that is not a tag name";
  const std::string object = headOf(repo);
  for (std::string name : {"", "@", "HEAD", "-x", "a..b", "x.lock", "a b"}) {
    // Mirrors the fixed refusals, which run no git. For those names the one check-ref-format
    // counted below is for "other", the valid old name in the first rename. For "a..b" each of the
    // seven branch calls and four tag calls checks the name once, which with "other" makes 12; the
    // rename to "new" stops at its bad old name, so "new" is not checked.
    bool fixed = name.empty() || name == "@" || name == "HEAD" || name[0] == '-';
    // Clears the recorded runs so that the counts below are for this name alone.
    git.Forget();
    EXPECT_EQ(said(CreateBranch(bg, repo, name, "", true)), branch) << name;
    EXPECT_EQ(said(CreateBranch(bg, repo, name, "", false)), branch) << name;
    EXPECT_EQ(said(RenameBranch(bg, repo, "other", name)), branch) << name;
    EXPECT_EQ(said(RenameBranch(bg, repo, name, "new")), branch) << name;
    EXPECT_EQ(said(Switch(bg, repo, name, false)), branch) << name;
    // A bad remote name is refused with the same words as a local one, before anything looks for
    // the remote branch.
    EXPECT_EQ(said(Switch(bg, repo, name, true)), branch) << name;
    EXPECT_EQ(said(DeleteBranch(bg, repo, name, true).err), branch) << name;
    TagCreateParams create;
    create.Name = name;
    create.Commit = "main";
    EXPECT_EQ(said(CreateTag(bg, repo, create)), tag) << name;
    EXPECT_EQ(said(RestoreTag(bg, repo, name, object)), tag) << name;
    EXPECT_EQ(said(DeleteTag(bg, repo, name, true)), tag) << name;
    EXPECT_EQ(said(PushTag(bg, repo, name)), tag) << name;
    for (const char* write : {"branch", "switch", "tag", "update-ref", "push"})
      EXPECT_EQ(git.Count(write), 0) << name << ": " << write;
    // Only the names git must judge reach its check (and "other", a renamed branch that exists).
    EXPECT_EQ(git.Count("check-ref-format"), fixed ? 1 : 12) << name;
  }
  EXPECT_EQ(unchanged(repo) + gitSays("git for-each-ref", repo), before);
}

// Git stores a loose branch as a file under refs/heads, so team cannot be both a branch and the
// folder that holds team/fix. The clash is looked for in both directions, below the new name and
// above it.
TEST(BranchNames, ABranchInTheWay) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("git branch team/fix", repo);
  struct {
    std::string name, want;
  } cases[] = {
      {"team", "invalid: the branch team/fix is in the way of team"},
      {"team/fix/one", "invalid: the branch team/fix is in the way of team/fix/one"},
      {"team/fix", "invalid: a branch with this name already exists"},
      {"team/other", ""},
      {"teams", ""},
  };
  // The cases run in order against one repository, and the two with an empty want really create
  // their branches, which is why team/other and teams are deleted afterwards. teams is accepted
  // because only whole path parts count, not a shared beginning.
  for (const auto& c : cases) EXPECT_EQ(said(CreateBranch(bg, repo, c.name, "", false)), c.want) << c.name;

  // A branch may move below its own old name.
  sh("git branch -q -D team/fix team/other teams && git branch team", repo);
  EXPECT_EQ(said(RenameBranch(bg, repo, "team", "team/x")), "");
  EXPECT_EQ(gitSays("git branch --list 'team*' --format='%(refname:short)'", repo), "team/x");
  // The name y is free, so the refusal is about the old name, which has no branch behind it.
  EXPECT_EQ(said(RenameBranch(bg, repo, "nope", "y")), "not_found: there is no branch nope");
}

TEST(CreateBranch, FromAStartAndSwitchedTo) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string first = headOf(repo);
  // A second commit on main makes the start commit differ from the tip; otherwise a start that was
  // ignored would go unnoticed.
  commitFile(repo, "b.txt", "b\n");
  // The branch name is good and the start is bad, so the message names the start. The branch old
  // must not be left behind, since the next call creates it under the same name.
  EXPECT_EQ(said(CreateBranch(bg, repo, "old", "a..b", true)), "invalid: not a branch or commit: a..b");
  // A 12-character abbreviation is enough as a start; the HEAD check below compares with the full
  // id.
  ASSERT_EQ(said(CreateBranch(bg, repo, "old", first.substr(0, 12), true)), "");
  EXPECT_EQ(gitx::CurrentBranch(repo), "old");
  EXPECT_EQ(headOf(repo), first);
  // b.txt came with the second commit, so its absence shows that the working tree moved along with
  // HEAD.
  EXPECT_FALSE(fs::exists(repo + "/b.txt"));
  // git config --get exits with 1 for a key that is not set; the "|| true" turns that into plain
  // empty output.
  EXPECT_EQ(gitSays("git config --get branch.old.remote || true", repo), "") << "no upstream";
  // Without switchTo the branch is made at main's tip while old stays checked out.
  ASSERT_EQ(said(CreateBranch(bg, repo, "kept", "main", false)), "");
  EXPECT_EQ(gitx::CurrentBranch(repo), "old");
  EXPECT_EQ(headOf(repo, "kept"), headOf(repo, "main"));
}

TEST(Switch, LocalRemoteAndRefused) {
  TempDir t;
  std::string work = repoWithCommit(t, "work");
  std::string bare = bareRemote(work, t.path);
  // feature is pushed and then deleted locally, and the clone is taken from the bare repository,
  // so there it exists only as origin/feature.
  sh("git checkout -q -b feature && git commit -q --allow-empty -m f && git push -q origin feature 2>&1 && "
     "git checkout -q main && git branch -D -q feature",
     work);
  std::string repo = cloneOf(bare, t / "repo");
  std::string side = t / "side-tree";
  // side is held by a second worktree, which blocks switching to it here. linked starts at main
  // and is the branch the refused switches must leave checked out.
  sh("git branch side && git worktree add -q " + side + " side && git checkout -q -b linked main", repo);
  // "dir" is a link on this side; the branch "beyond" holds dir/f.txt as a file.
  sh("git checkout -q -b beyond && mkdir dir && echo x > dir/f.txt && git add dir && git commit -q -m d && "
     "git checkout -q linked && ln -s " + t.path.string() + " dir",
     repo);

  GitWrapper git;
  struct {
    std::string branch;
    bool remote;
    std::string want;
  } refused[] = {
      {"nope", false, "not_found: there is no branch nope"},
      {"origin/nope", true, "not_found: there is no remote branch origin/nope"},
      {"side", false,
       "conflict: side is checked out in the worktree side-tree, and a branch can be checked out in one place only. "
       "Open that worktree, or make a new branch from side"},
      {"beyond", false, "invalid: dir/f.txt is reached through a link, or is not a plain file, so git does not change it"},
  };
  // Each refusal comes before git switch is run, as the zero count below shows. For beyond that
  // means the paths a checkout would write were examined first: dir/f.txt would land behind the
  // link dir.
  for (const auto& c : refused) EXPECT_EQ(said(Switch(bg, repo, c.branch, c.remote)), c.want) << c.branch;
  EXPECT_EQ(git.Count("switch"), 0);
  EXPECT_EQ(gitx::CurrentBranch(repo), "linked");

  ASSERT_EQ(said(Switch(bg, repo, "origin/feature", true)), "");
  EXPECT_EQ(git.Count("--track"), 1);
  // The switch is the last git run. It gets the full ref name, so a local branch or tag called
  // origin/feature cannot be meant instead, and --end-of-options keeps the name from being read as
  // an option.
  EXPECT_NE(git.Runs().back().find("switch --track --end-of-options refs/remotes/origin/feature"), std::string::npos)
      << git.Runs().back();
  EXPECT_EQ(gitx::CurrentBranch(repo), "feature");
  // The new local branch takes its short name from the remote one and has it as upstream, which is
  // the effect of --track.
  EXPECT_EQ(gitSays("git rev-parse --abbrev-ref feature@{u}", repo), "origin/feature");
  ASSERT_EQ(said(Switch(bg, repo, "main", false)), "");
  EXPECT_EQ(gitx::CurrentBranch(repo), "main");
}

TEST(DeleteBranch, UnmergedForcedAndCheckedOut) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string side = t / "elsewhere";
  // held is checked out in the second worktree, and ahead has one commit that main lacks, so an
  // unforced deletion of ahead has something to lose.
  sh("git worktree add -q " + side + " -b held && git checkout -q -b ahead && git commit -q --allow-empty -m a && "
     "git checkout -q main",
     repo);
  std::string tip = headOf(repo, "ahead");

  // Git itself makes this refusal: its own text is kept in the detail, while the message is a
  // fixed sentence.
  auto refused = DeleteBranch(bg, repo, "ahead", false);
  EXPECT_EQ(said(refused.err), "conflict: ahead has commits that are not merged");
  EXPECT_NE(detailOf(refused.err).find("not fully merged"), std::string::npos) << detailOf(refused.err);
  EXPECT_EQ(refused.deleted.Commit, tip) << "read before the refusal";
  EXPECT_EQ(headOf(repo, "ahead"), tip);

  auto forced = DeleteBranch(bg, repo, "ahead", true);
  ASSERT_EQ(said(forced.err), "");
  EXPECT_EQ(forced.deleted.Commit, tip);
  EXPECT_TRUE(tip.starts_with(forced.deleted.Short) && forced.deleted.Short.size() >= 7);
  EXPECT_EQ(gitSays("git branch --list ahead", repo), "");

  // Force only overrides the merge check. A branch checked out here or in another worktree is
  // refused even when forced, each with its own advice.
  EXPECT_EQ(said(DeleteBranch(bg, repo, "main", true).err),
            "invalid: main is checked out here; check out another branch first");
  EXPECT_EQ(said(DeleteBranch(bg, repo, "held", true).err),
            "invalid: held is checked out in the worktree elsewhere; remove that worktree, or check out another "
            "branch there, first");
  EXPECT_EQ(said(DeleteBranch(bg, repo, "gone", true).err), "not_found: there is no branch gone");
}

TEST(Refs, TheListing) {
  TempDir t;
  std::string work = repoWithCommit(t, "work");
  std::string bare = bareRemote(work, t.path);
  std::string repo = cloneOf(bare, t / "repo");
  std::string side = t / "side-tree";
  // The fixed committer date in 2030 puts ahead first in a listing by date. main and side share
  // one commit, so their order between themselves is not fixed and the test searches for them
  // instead.
  sh("git worktree add -q " + side + " -b side && git checkout -q -b ahead && "
     "GIT_COMMITTER_DATE=2030-01-01T00:00:00Z git commit -q --allow-empty -m a && git checkout -q main && "
     "git tag -a -m 'first release' v1",
     repo);
  // Makes sure the clone has the symbolic origin/HEAD, so that its absence from the remote list
  // below means it was left out.
  ASSERT_EQ(gitSays("git symbolic-ref refs/remotes/origin/HEAD", repo), "refs/remotes/origin/main");

  auto r = Refs(bg, repo);
  ASSERT_TRUE(r) << said(r);
  EXPECT_EQ(r->Current, "main");
  // main and side are on the same commit and have true in the third field; ahead, one commit
  // further, has false. The fourth is the folder of another worktree, empty for main because that
  // is the one asked from.
  std::vector<LocalBranch> want{{"ahead", "", false, "", headOf(repo, "ahead")},
                                {"main", "origin/main", true, "", headOf(repo, "main")},
                                {"side", "", true, side, headOf(repo, "side")}};
  ASSERT_EQ(r->Local.size(), 3u);
  EXPECT_EQ(r->Local[0], want[0]) << "the newest commit first";
  for (const auto& w : want) EXPECT_NE(std::find(r->Local.begin(), r->Local.end(), w), r->Local.end()) << w.Name;
  EXPECT_EQ(r->Remote, std::vector<std::string>{"origin/main"});
  ASSERT_EQ(r->Tags.size(), 1u);
  // For an annotated tag the listing gives the commit it points to, not the id of the tag object,
  // together with the message.
  EXPECT_EQ(r->Tags[0], (Tag{"v1", headOf(repo), true, "first release"}));
  EXPECT_FALSE(r->MoreTags);

  // Seen from the linked worktree, its own branch carries no worktree and main's does.
  auto fromSide = Refs(bg, side);
  ASSERT_TRUE(fromSide) << said(fromSide);
  EXPECT_EQ(fromSide->Current, "side");
  for (const auto& b : fromSide->Local) {
    if (b.Name == "side") {
      EXPECT_EQ(b.Worktree, "");
    } else if (b.Name == "main") {
      EXPECT_EQ(b.Worktree, repo);
    }
  }

  sh("git checkout -q --detach", repo);
  auto detached = Refs(bg, repo);
  ASSERT_TRUE(detached) << said(detached);
  // With a detached HEAD there is no current branch, and the listing still succeeds with an empty
  // name.
  EXPECT_EQ(detached->Current, "");

  std::string unborn = t / "unborn";
  sh("git init -q -b main " + unborn);
  auto empty = Refs(bg, unborn);
  ASSERT_TRUE(empty) << said(empty);
  // Before the first commit HEAD already names main although no such branch exists, so current is
  // filled while local is empty. MoreTags is not written when false.
  EXPECT_EQ(json::Encode(*empty), R"({"current":"main","local":[],"remote":[],"tags":[]})");
}

}  // namespace
}  // namespace qm::vcs
