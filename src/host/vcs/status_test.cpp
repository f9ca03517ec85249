// The status of real checkouts made by real git: branches, upstreams and new
// branches, subfolders, odd names, operations under way, locks, submodules and
// object formats; the edges of the change list on stand-in git steps; the
// sharing of one run by concurrent callers; the tracked files and init.
#include "host/vcs/status.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <future>
#include <optional>
#include <latch>

#include "host/api/errors.hpp"
#include "host/files/state.hpp"
#include "host/vcs/testutil_test.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/text.hpp"
#include "lib/sysproc/sysproc.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using namespace std::string_literals;

// Calls statusWith directly, past the share, so every call is a fresh run on real git. The Answer
// also keeps the fallback result beside an error, which the refusal tests look at.
Answer<StatusResult> statusOf(const std::string& folder) {
  return statusWith(Ctx::Background(), "p1", folder, defaultStatusGit());
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// An error without a code comes back as its text, so a failed comparison shows what really went
// wrong.
std::string codeOf(const Error& e) {
  auto c = api::AsCoded(e);
  return c ? c->code : "(not coded) " + e.Text();
}

}  // namespace

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of Change.
void PrintTo(const Change& c, std::ostream* os) {
  *os << "{" << c.Path << " " << c.Index << c.Worktree << (c.From.empty() ? "" : " from " + c.From)
      << (c.Conflict ? " conflict" : "") << "}";
}

namespace {

// The old path and the conflict flag come last here, unlike in Change itself, so expected values
// without them stay short.
Change change(std::string path, std::string index, std::string worktree, std::string from = {}, bool conflict = false) {
  return Change{std::move(path), std::move(from), std::move(index), std::move(worktree), conflict, {}};
}

// A bare "remote" and a clone of it, one commit on main.
struct cloned {
  std::string bare, work;
  explicit cloned(const TempDir& t) {
    // The remote is bare so that pushes to its branches are accepted. A clone does not copy the
    // seed's config, so the clone is given a user name and address of its own for the commits the
    // tests make.
    std::string seed = repoWithCommit(t, "seed");
    bare = t / "remote.git";
    work = t / "work";
    sh("git clone -q --bare " + seed + " " + bare + " && git clone -q " + bare + " " + work + " && "
       "git -C " + work + " config user.email t@example.invalid && git -C " + work + " config user.name T");
  }
};

TEST(StatusOf, BranchesAndUpstreams) {
  TempDir t;
  GitWrapper git;
  cloned c(t);

  auto clean = statusOf(c.work);
  ASSERT_FALSE(clean.err) << clean.err.Text();
  EXPECT_EQ(clean.res.Checkout.Path, c.work);
  EXPECT_EQ(clean.res.Checkout.ProjectID, "p1");
  EXPECT_EQ(clean.res.Checkout.Branch, "main");
  EXPECT_TRUE(clean.res.Changes.empty());
  EXPECT_FALSE(clean.res.Checkout.Dirty);
  EXPECT_EQ(clean.res.Head, trimmed(sh("git rev-parse HEAD", c.work)));
  EXPECT_EQ(clean.res.Operation, "");
  EXPECT_FALSE(clean.res.Progress);

  // Commits b.txt as "second" and leaves an uncommitted line in a.txt, which is what makes the
  // checkout dirty further down.
  sh("echo more > b.txt && git add b.txt && git commit -qm second && echo x >> a.txt", c.work);
  // The remote's main is moved to "second" inside the bare repository, so the clone learns of it
  // only at its next fetch.
  sh("git push -q origin HEAD:refs/heads/ahead && cd " + c.bare + " && git update-ref refs/heads/main refs/heads/ahead",
     c.work);
  // Takes main back before "second", stashes, fetches, and then commits "local" on the old base.
  // main now has one commit the remote lacks ("local") and lacks one the remote has ("second"):
  // one ahead, one behind. The edit to a.txt returns with the pop and is not committed.
  sh("git reset -q --soft HEAD~1 && git stash -q && git fetch -q && git reset -q --hard HEAD && "
     "git stash pop -q && echo y > c.txt && git add c.txt && git commit -qm local",
     c.work);
  // Forgets the git runs of the setup and of the first status, so the counts below belong to one
  // status.
  git.Forget();
  auto apart = statusOf(c.work);
  ASSERT_FALSE(apart.err) << apart.err.Text();
  EXPECT_EQ(apart.res.Checkout.Ahead, 1);
  EXPECT_EQ(apart.res.Checkout.Behind, 1);
  EXPECT_FALSE(apart.res.Checkout.NewBranch);
  EXPECT_TRUE(apart.res.Checkout.Dirty);
  EXPECT_EQ(git.Count("rev-list"), 0) << "an upstream gives its own counts";
  EXPECT_EQ(git.Count("status"), 1);
  EXPECT_EQ(git.Count("rev-parse"), 1) << "one rev-parse asks every question";

  // A branch without an upstream in a repository whose one remote is "upstream".
  sh("git remote rename origin upstream && git checkout -q -b feature && echo f > f.txt && git add f.txt && "
     "git commit -qm f1 && echo g > g.txt && git add g.txt && git commit -qm f2",
     c.work);
  // feature was branched from a local branch and has no upstream, so git prints no counts and
  // newBranchAhead supplies the number. Ahead is 3 for "local", f1 and f2.
  auto fresh = statusOf(c.work);
  ASSERT_FALSE(fresh.err) << fresh.err.Text();
  EXPECT_TRUE(fresh.res.Checkout.NewBranch);
  EXPECT_EQ(fresh.res.Checkout.Ahead, 3) << "the local commit and the two new ones are not on upstream";
  EXPECT_EQ(fresh.res.Checkout.Behind, 0);

  // Once the remote has the branch, only what it lacks counts.
  sh("git push -q upstream feature~1:refs/heads/feature && git fetch -q upstream", c.work);
  auto pushed = statusOf(c.work);
  EXPECT_TRUE(pushed.res.Checkout.NewBranch);
  EXPECT_EQ(pushed.res.Checkout.Ahead, 1);

  // Two remotes, neither named "origin": no push remote can be chosen.
  sh("git remote add second " + c.bare, c.work);
  // An unclear push remote is no error: the count is skipped and Ahead keeps its 0.
  auto two = statusOf(c.work);
  ASSERT_FALSE(two.err);
  EXPECT_FALSE(two.res.Checkout.NewBranch);
  EXPECT_EQ(two.res.Checkout.Ahead, 0);
}

TEST(StatusOf, UnbornAndDetached) {
  TempDir t;
  GitWrapper git;
  std::string unborn = t / "unborn";
  // No commit exists yet, so git reports the oid as "(initial)" and the branch by name.
  sh("git init -q -b trunk " + unborn + " && echo a > " + unborn + "/a.txt");
  auto u = statusOf(unborn);
  ASSERT_FALSE(u.err) << u.err.Text();
  EXPECT_EQ(u.res.Head, "");
  EXPECT_EQ(u.res.Checkout.Branch, "trunk");
  EXPECT_EQ(u.res.Changes, (std::vector<Change>{change("a.txt", "?", "?")}));
  // An empty Head keeps the ahead count from running; there is no commit to count from.
  EXPECT_EQ(git.Count("rev-list"), 0);

  std::string repo = repoWithCommit(t);
  sh("git checkout -q --detach", repo);
  git.Forget();
  auto d = statusOf(repo);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.res.Checkout.Branch, "");
  EXPECT_EQ(d.res.Head, trimmed(sh("git rev-parse HEAD", repo)));
  EXPECT_FALSE(d.res.Checkout.NewBranch);
  // Here it is the empty branch name that skips the count, although Head is set.
  EXPECT_EQ(git.Count("rev-list"), 0);
}

TEST(StatusOf, ASubfolderSeesItsOwnChanges) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Sets up a rename into web from outside, a rename within web, and one new file on each side of
  // the border.
  sh("mkdir -p web/src docs && echo w > web/src/w.txt && echo d > docs/d.txt && echo o > out.txt && git add . && "
     "git commit -qm files && git mv out.txt web/moved-in.txt && git mv web/src/w.txt web/src/renamed.txt && "
     "echo n > docs/new.txt && echo n > web/new.txt",
     repo);
  auto s = statusOf(repo + "/web");
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.res.Checkout.Path, repo + "/web");
  // moved-in.txt came from out.txt, which lies outside web, so its old path is empty while the
  // rename letter stays. docs/new.txt does not appear. Tracked changes come first in git's output,
  // untracked files after them.
  EXPECT_EQ(s.res.Changes, (std::vector<Change>{change("moved-in.txt", "R", ".", ""),
                                                change("src/renamed.txt", "R", ".", "src/w.txt"),
                                                change("new.txt", "?", "?")}));
}

TEST(StatusOf, NamesAsTheyAre) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The byte e9 alone is not valid UTF-8. The name must come through byte for byte, neither quoted
  // nor replaced.
  const std::string latin1 = "caf\xe9.txt";
  writeFile(repo + "/a b.txt", "1");
  writeFile(repo + "/ lead.txt", "1");
  writeFile(repo + "/" + latin1, "1");
  // Nothing in new/ is tracked, yet the file itself is expected and not the folder, because the
  // status asks for all untracked files.
  writeFile(repo + "/new/deep/er/file.txt", "1");
  sh("git add 'a b.txt' && git commit -qm spaced && git mv 'a b.txt' 'c d.txt'", repo);
  auto s = statusOf(repo);
  ASSERT_FALSE(s.err) << s.err.Text();
  std::vector<Change> want{change("c d.txt", "R", ".", "a b.txt"), change(" lead.txt", "?", "?"),
                           change(latin1, "?", "?"), change("new/deep/er/file.txt", "?", "?")};
  // The rename stays first, as git prints tracked changes before untracked ones. The rest is
  // sorted by bytes, which is git's order.
  std::sort(want.begin() + 1, want.end(), [](const Change& a, const Change& b) { return a.Path < b.Path; });
  EXPECT_EQ(s.res.Changes, want);
}

TEST(StatusOf, AMergeWithConflicts) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Both branches change a.txt, which conflicts, while s.txt exists on side alone and merges
  // without trouble. The merge exits with a failure, so the chain ends in "|| true".
  sh("git checkout -q -b side && echo side > a.txt && echo s > s.txt && git add . && git commit -qm side && "
     "git checkout -q main && echo main > a.txt && git commit -qam main && git merge side >/dev/null 2>&1 || true",
     repo);
  auto s = statusOf(repo);
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.res.Operation, "merge");
  EXPECT_TRUE(s.res.Merging);
  // Git also notes the conflicting files as comment lines in the message it prepares; just the
  // message itself is expected.
  EXPECT_EQ(s.res.MergeMessage, "Merge branch 'side'");
  EXPECT_FALSE(s.res.Progress);
  // s.txt comes before a.txt because porcelain v2 prints unmerged records after the ordinary ones.
  EXPECT_EQ(s.res.Changes, (std::vector<Change>{change("s.txt", "A", "."), change("a.txt", "U", "U", "", true)}));
}

TEST(StatusOf, TheProgressOfStoppedOperations) {
  TempDir t;
  // Every case starts from the commits "base b" and "main b". The rebase applies t1, stops on t2
  // and has t3 left: step 2 of 3, 1 left. The cherry-pick stops on p1 (picks~2) with p2 and p3
  // left. The revert of "main b" stops because "change" has since rewritten the same line.
  struct {
    std::string name, setup, operation;
    bool merging, message;
    OperationProgress progress;  // Commit: the subject's commit is looked up
    std::string stoppedAt;       // a rev whose id is the progress commit
  } cases[] = {
      {"rebase stopped at step 2 of 3",
       "git checkout -q -b topic HEAD~1 && echo 1 > t1.txt && git add t1.txt && git commit -qm t1 && "
       "echo clash > b.txt && echo 2 > t2.txt && git add . && git commit -qm t2 && echo 3 > t3.txt && "
       "git add t3.txt && git commit -qm t3 && git rebase main >/dev/null 2>&1 || true",
       "rebase", false, false, {"", "", 0, 0, 0}, ""},
      {"cherry-pick of three stopped on the first",
       "git checkout -q -b picks HEAD~1 && echo clash > b.txt && git add b.txt && git commit -qm p1 && "
       "echo 2 > p2.txt && git add p2.txt && git commit -qm p2 && echo 3 > p3.txt && git add p3.txt && "
       "git commit -qm p3 && git checkout -q main && git cherry-pick picks~2 picks~1 picks >/dev/null 2>&1 || true",
       "cherry-pick", false, true, {"", "p1", 0, 0, 2}, "picks~2"},
      {"revert stopped", "echo changed > b.txt && git commit -qam change && git revert --no-edit HEAD~1 >/dev/null 2>&1 || true",
       "revert", false, true, {"", "main b", 0, 0, 0}, "HEAD~1"},
      {"bisect", "git bisect start HEAD HEAD~1 >/dev/null", "bisect", false, false, {}, ""},
  };
  int n = 0;
  for (auto& c : cases) {
    // A repository per case, so one stopped operation cannot show up in the next.
    std::string repo = repoWithCommit(t, "r" + std::to_string(n++));
    sh("echo b > b.txt && git add b.txt && git commit -qm 'base b' && echo main > b.txt && git commit -qam 'main b'",
       repo);
    sh(c.setup, repo);
    auto s = statusOf(repo);
    ASSERT_FALSE(s.err) << c.name << ": " << s.err.Text();
    EXPECT_EQ(s.res.Operation, c.operation) << c.name;
    EXPECT_EQ(s.res.Merging, c.merging) << c.name;
    // The rebase expects no message: statusWith fills MergeMessage for a merge, a cherry-pick and
    // a revert alone.
    EXPECT_EQ(!s.res.MergeMessage.empty(), c.message) << c.name << ": " << s.res.MergeMessage;
    // A bisect is named as the operation but has no progress to report.
    if (c.operation == "bisect") {
      EXPECT_FALSE(s.res.Progress) << c.name;
      continue;
    }
    ASSERT_TRUE(s.res.Progress) << c.name;
    // The rebase is checked against the numbers here; the zeros in its table row are not used. Its
    // commit is checked by length, as the row names no rev for it.
    if (c.operation == "rebase") {
      EXPECT_EQ(s.res.Progress->Step, 2) << c.name;
      EXPECT_EQ(s.res.Progress->Total, 3) << c.name;
      EXPECT_EQ(s.res.Progress->Left, 1) << c.name;
      EXPECT_EQ(s.res.Progress->Subject, "t2") << c.name;
      EXPECT_EQ(s.res.Progress->Commit.size(), 40u) << c.name;
      continue;
    }
    EXPECT_EQ(s.res.Progress->Commit, trimmed(sh("git rev-parse " + c.stoppedAt, repo))) << c.name;
    EXPECT_EQ(s.res.Progress->Subject, c.progress.Subject) << c.name;
    EXPECT_EQ(s.res.Progress->Left, c.progress.Left) << c.name;
  }
}

TEST(StatusOf, IndexLocksByAge) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("git worktree add -q ../linked -b linked", repo);
  // Replaces the check for a running git, so the result depends on the lock's age and not on what
  // else the machine runs. The probe stays set until it is replaced, so the test puts the default
  // back at its end.
  gitx::setRunningProbe([](const std::string&) { return gitx::runningAnswer{false, true}; });
  struct {
    std::string name, folder, lock;
    int age;
    bool stale;
  } cases[] = {
      {"no lock", repo, "", 0, false},
      {"5 s old", repo, repo + "/.git/index.lock", 5, false},
      {"15 s old", repo, repo + "/.git/index.lock", 15, true},
      {"a linked worktree's own lock", t / "linked", repo + "/.git/worktrees/linked/index.lock", 15, true},
  };
  for (const auto& c : cases) {
    if (!c.lock.empty()) {
      writeFile(c.lock, "");
      struct timeval tv[2];
      ::gettimeofday(&tv[0], nullptr);
      // The lock's times are moved into the past, so no case has to wait. 5 s and 15 s fall on
      // either side of the age at which a lock counts as stale.
      tv[0].tv_sec -= c.age;
      tv[1] = tv[0];
      ASSERT_EQ(::utimes(c.lock.c_str(), tv), 0);
    }
    auto s = statusOf(c.folder);
    EXPECT_FALSE(s.err) << c.name << ": " << s.err.Text();
    EXPECT_EQ(s.res.StaleLock, c.stale) << c.name;
    if (!c.lock.empty()) fs::remove(c.lock);
  }
  // Now the probe reports a running git. Even a very old lock may then belong to it, so it must
  // not be called stale.
  gitx::setRunningProbe([](const std::string&) { return gitx::runningAnswer{true, true}; });
  writeFile(repo + "/.git/index.lock", "");
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes((repo + "/.git/index.lock").c_str(), old);
  EXPECT_FALSE(statusOf(repo).res.StaleLock) << "a git process is running";
  gitx::setRunningProbe(nullptr);
}

// Every old lock a write would stop on is listed, each where git keeps it for
// this checkout: its own git folder, or the common one a linked worktree shares.
TEST(StatusOf, EveryStaleLockAWriteWouldMeet) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("git worktree add -q ../linked -b linked", repo);
  std::string common = repo + "/.git", own = common + "/worktrees/linked";
  gitx::setRunningProbe([](const std::string&) { return gitx::runningAnswer{false, true}; });
  // HEAD and the index belong to one checkout; the stash, the branches and packed-refs are shared.
  // The linked worktree has the branch "linked" checked out and still lists the lock of main.
  struct {
    std::string name, lock;
    std::vector<std::string> main, linked;  // what each checkout lists
  } cases[] = {
      {"the stash's ref", common + "/refs/stash.lock", {common + "/refs/stash.lock"}, {common + "/refs/stash.lock"}},
      {"HEAD", common + "/HEAD.lock", {common + "/HEAD.lock"}, {}},
      {"a branch", common + "/refs/heads/main.lock", {common + "/refs/heads/main.lock"},
       {common + "/refs/heads/main.lock"}},
      {"packed refs", common + "/packed-refs.lock", {common + "/packed-refs.lock"}, {common + "/packed-refs.lock"}},
      {"the linked worktree's HEAD", own + "/HEAD.lock", {}, {own + "/HEAD.lock"}},
      {"the linked worktree's index", own + "/index.lock", {}, {own + "/index.lock"}},
  };
  for (const auto& c : cases) {
    writeFile(c.lock, "");
    ageFile(c.lock, 60s);
    auto m = statusOf(repo), l = statusOf(t / "linked");
    ASSERT_FALSE(m.err) << c.name << ": " << m.err.Text();
    ASSERT_FALSE(l.err) << c.name << ": " << l.err.Text();
    EXPECT_EQ(m.res.StaleLocks, c.main) << c.name;
    EXPECT_EQ(m.res.StaleLock, !c.main.empty()) << c.name;
    EXPECT_EQ(l.res.StaleLocks, c.linked) << c.name;
    EXPECT_EQ(l.res.StaleLock, !c.linked.empty()) << c.name;
    // A young lock is some git at work.
    ageFile(c.lock, 0s);
    // The probe still says that no git runs, so the young age alone keeps the lock off the list.
    EXPECT_TRUE(statusOf(repo).res.StaleLocks.empty()) << c.name;
    fs::remove(c.lock);
  }
  gitx::setRunningProbe(nullptr);
}

TEST(StatusOf, SubmodulesWorktreesAndObjectFormats) {
  TempDir t;
  std::string lib = repoWithCommit(t, "lib");
  std::string repo = repoWithCommit(t);
  // Git refuses by default to clone a submodule from a local path, so the setting is given for
  // this one command.
  sh("git -c protocol.file.allow=always submodule add -q " + lib + " lib && git commit -qm sub", repo);
  // Changes a tracked file and adds an untracked one inside the submodule. The status runs with
  // --ignore-submodules=dirty, so neither marks lib as changed.
  sh("echo dirty >> a.txt && echo new > untracked.txt", repo + "/lib");
  auto inside = statusOf(repo);
  ASSERT_FALSE(inside.err) << inside.err.Text();
  EXPECT_TRUE(inside.res.Changes.empty()) << "work inside a submodule does not count";
  // A commit inside lib moves it away from the commit the outer repository records, and that does
  // count: lib shows as modified in the worktree.
  sh("git commit -qam moved", repo + "/lib");
  auto moved = statusOf(repo);
  EXPECT_EQ(moved.res.Changes, (std::vector<Change>{change("lib", ".", "M")}));

  sh("git worktree add -q ../side -b side && echo w > ../side/w.txt", repo);
  auto linked = statusOf(t / "side");
  ASSERT_FALSE(linked.err);
  EXPECT_EQ(linked.res.Checkout.Branch, "side");
  EXPECT_EQ(linked.res.Changes, (std::vector<Change>{change("w.txt", "?", "?")}));

  std::string sha = t / "sha256";
  // SHA-256 object names have 64 digits where SHA-1 has 40. The parser splits at spaces and so
  // depends on neither length.
  sh("git init -q -b main --object-format=sha256 " + sha + " && cd " + sha +
     " && git config user.email t@example.invalid && git config user.name T && echo a > a.txt && git add a.txt && "
     "git commit -qm one && echo b >> a.txt");
  auto s256 = statusOf(sha);
  ASSERT_FALSE(s256.err) << s256.err.Text();
  EXPECT_EQ(s256.res.Head.size(), 64u);
  EXPECT_EQ(s256.res.Changes, (std::vector<Change>{change("a.txt", ".", "M")}));
}

TEST(StatusOf, RefusalsAndTheHostsOwnState) {
  TempDir t;
  // A plain folder is an error, but the fallback result still carries the path and the project id.
  auto plain = statusOf(t.str());
  EXPECT_EQ(codeOf(plain.err), "not_found");
  EXPECT_EQ(plain.res.Checkout.Path, t.str());
  EXPECT_EQ(plain.res.Checkout.ProjectID, "p1");
  EXPECT_TRUE(plain.res.Changes.empty());

  std::string filtered = repoWithCommit(t, "filtered");
  // Git could run this filter while it compares files, so the status is refused before the status
  // command starts, and the refusal names the setting.
  sh("git config filter.lint.clean 'lint %f'", filtered);
  auto f = statusOf(filtered);
  EXPECT_EQ(codeOf(f.err), "git");
  EXPECT_EQ(api::AsCoded(f.err)->message, "its config runs programs: filter.lint.clean");

  std::string repo = repoWithCommit(t, "holds-state");
  writeFile(repo + "/state/config.json", "{}");
  writeFile(repo + "/mine.txt", "1");
  sh("git mv a.txt state/moved.txt 2>/dev/null || (mkdir -p state && git mv a.txt state/moved.txt)", repo);
  // The protected folder is state for the whole process. It is cleared right after the status and
  // before the assertions, so a failing one cannot leave it set for later tests.
  files::Protect(repo + "/state");
  auto s = statusOf(repo);
  files::Protect("");
  ASSERT_FALSE(s.err) << s.err.Text();
  // The rename of a.txt into state/ vanishes as a whole, as its new path is hidden; the old name
  // is not shown as a deletion either.
  EXPECT_EQ(s.res.Changes, (std::vector<Change>{change("mine.txt", "?", "?")}));
}

// When git cannot start, or will not work in the repository, the status says
// so: the folder is still a repository.
TEST(StatusOf, GitThatCannotStartOrWillNotWorkHereIsNoNewFolder) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  {
    // One git at a time (the config check answers without git): see DescriptorsUsedUp.
    statusGit steps = defaultStatusGit();
    steps.config = [](const Ctx&, const std::string&) -> qm::Status { return {}; };
    testkit::DescriptorsUsedUp full(2);
    ASSERT_TRUE(full.Ok());
    auto s = statusWith(Ctx::Background(), "p1", repo, steps);
    full.Release();
    EXPECT_EQ(said(s.err), "unavailable: " + sysproc::TooManyOpenSentence("git"));
  }
  // The same repository answers as soon as descriptors are free again, so the failure came from
  // the process and not from the folder.
  ASSERT_FALSE(statusOf(repo).err);

  // A repository of another user, without an exception in the user's config.
  TempDir home;
  // An empty home, so that no safe.directory entry of the real user lets git accept the
  // repository. SUDO_UID is unset because git run as root also accepts the owner it names.
  EnvVar h("HOME", home.str().c_str()), x("XDG_CONFIG_HOME", nullptr), sudo("SUDO_UID", nullptr);
  fs::create_directories(repo + "/sub");
  // Changing the owner needs root, so this part of the test works only when run as root.
  sh("chown -R " + std::to_string(testkit::ThrowawayUid) + " " + repo);
  std::string want = "git: git will not work in " + repo +
                     ": the repository belongs to another user. If you trust it, run \"git config --global --add "
                     "safe.directory " + repo + "\" in a terminal, then try again.";
  EXPECT_EQ(said(statusOf(repo).err), want);
  // From a subfolder the sentence still names the repository's top folder, which is the path
  // safe.directory has to hold.
  EXPECT_EQ(said(statusOf(repo + "/sub").err), want) << "a folder inside it";
  sh("chown -R 0 " + repo);
  EXPECT_FALSE(statusOf(repo).err);
}

TEST(StatusOf, GitsOwnWordsAboutTheDiskAndPermissions) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  // A full disk and a read-only one are "unavailable" with fixed sentences. A refused permission
  // stays a "git" error, and its message takes the path out of git's line.
  struct {
    std::string line, code, message;
  } cases[] = {
      {"fatal: unable to write new index file: No space left on device", "unavailable", std::string(MsgDiskFull)},
      {"fatal: Unable to create '" + repo + "/.git/index.lock': Read-only file system", "unavailable",
       std::string(MsgReadOnlyDisk)},
      {"error: open(\"secret/key.pem\"): Permission denied", "git",
       "git was not allowed to use secret/key.pem. Check its permissions, then try again."},
  };
  for (const auto& c : cases) {
    git.Fail("--porcelain=v2", c.line);
    auto s = statusOf(repo);
    ASSERT_TRUE(s.err) << c.line;
    auto coded = api::AsCoded(s.err);
    ASSERT_TRUE(coded) << s.err.Text();
    EXPECT_EQ(coded->code, c.code) << c.line;
    EXPECT_EQ(coded->message, c.message) << c.line;
    // Whatever the message says, git's own line is kept as the detail.
    EXPECT_EQ(coded->detail, c.line) << c.line;
  }
  git.Heal();
  fs::create_directories(t / "plain");
  // Init takes the same way through gitFailed, so it reports a read-only disk in the same words as
  // a status.
  git.Fail(" init ", "fatal: cannot mkdir .git: Read-only file system");
  auto r = Init(Ctx::Background(), t / "plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(api::AsCoded(r.error())->message, MsgReadOnlyDisk);
}

// Steps that answer without git, around a status output the test writes.
statusGit standIn(std::string output) {
  statusGit g = defaultStatusGit();
  // An empty prefix stands for the repository's top folder, so paths are kept as written. There
  // are no answers either, and the folder can be a plain temporary one.
  g.prefix = [](const Ctx&, const std::string&) { return Result<standing>(standing{"", {}}); };
  g.config = [](const Ctx&, const std::string&) -> qm::Status { return {}; };
  g.remotes = [](const std::string&) { return std::vector<std::string>{}; };
  g.status = [output = std::move(output)](const Ctx&, const std::string&) -> Result<std::string> { return output; };
  return g;
}

std::string untracked(size_t n) {
  // The s suffix is needed: as a plain literal the text would end at its first zero byte.
  // "(initial)" leaves Head empty, so statusWith does not count commits in a folder that is no
  // repository. For n = 2 the records "? f0" and "? f1" follow.
  std::string out = "# branch.oid (initial)\0# branch.head main\0"s;
  for (size_t i = 0; i < n; ++i) out += "? f" + std::to_string(i) + '\0';
  return out;
}

TEST(StatusWith, TheEdgesOfTheList) {
  TempDir t;
  // Exactly MaxChanges entries still pass; one more is refused.
  auto atCap = statusWith(Ctx::Background(), "p", t.str(), standIn(untracked(MaxChanges)));
  ASSERT_FALSE(atCap.err) << atCap.err.Text();
  EXPECT_EQ(atCap.res.Changes.size(), MaxChanges);
  EXPECT_TRUE(atCap.res.Checkout.Dirty);

  auto over = statusWith(Ctx::Background(), "p", t.str(), standIn(untracked(MaxChanges + 1)));
  EXPECT_EQ(codeOf(over.err), "too_large");
  EXPECT_EQ(api::AsCoded(over.err)->message, MsgTooManyChanges);
  // The fallback is returned, not a list cut at the limit, so a client cannot take part of the
  // changes for the whole.
  EXPECT_TRUE(over.res.Changes.empty());

  statusGit big = standIn("");
  // Output over the byte cap ends in the same code as too many entries, though nothing was parsed.
  big.status = [](const Ctx&, const std::string&) -> Result<std::string> { return Fail(gitx::errOverLimit()); };
  auto capped = statusWith(Ctx::Background(), "p", t.str(), big);
  EXPECT_EQ(codeOf(capped.err), "too_large");

  statusGit broken = standIn("");
  // The throw happens in the task beside the rev-parse. statusWith must pass it on when it waits
  // for that task, not lose it there.
  broken.config = [](const Ctx&, const std::string&) -> qm::Status { throw std::runtime_error("config check broke"); };
  EXPECT_THROW(statusWith(Ctx::Background(), "p", t.str(), broken), std::runtime_error)
      << "an exception beside the run reaches the run";
}

TEST(ParseStatus, RecordsOfEveryKind) {
  // One literal per record, because escapes are read before literals are joined: "\0" followed by
  // a 1 in the same literal would be read as one octal escape. Four records are there to be
  // skipped: the one-letter code, the ignored file, the bare "?" and outside.txt.
  std::string out =
      "# branch.oid 1111111111111111111111111111111111111111\0"
      "# branch.head feature\0"
      "# branch.upstream origin/feature\0"
      "# branch.ab +3 -x\0"
      "1 .M N... 100644 100644 100644 aaaa bbbb web/a file.txt\0"
      "1 M N... 100644 100644 100644 aaaa bbbb web/bad\0"
      "2 R. N... 100644 100644 100644 aaaa bbbb R100 web/new name\0"
      "other/old\0"
      "2 C. N... 100644 100644 100644 aaaa bbbb C75 web/copy\0"
      "web/orig\0"
      "u UU N... 100644 100644 100644 100644 aaaa bbbb cccc web/both\0"
      "? web/untracked\0"
      "! web/ignored\0"
      "?\0"
      "1 .M N... 100644 100644 100644 aaaa bbbb outside.txt\0"s;
  StatusResult r;
  EXPECT_TRUE(parseStatus(out, "web/", r));
  EXPECT_EQ(r.Head, "1111111111111111111111111111111111111111");
  EXPECT_EQ(r.Checkout.Branch, "feature");
  EXPECT_EQ(r.Checkout.Ahead, 3);
  // "-x" is no number and reads as 0, while the line still counts as reported, hence the true
  // above.
  EXPECT_EQ(r.Checkout.Behind, 0);
  // new name was renamed from outside web/ and loses its old path; copy keeps "orig", shortened by
  // the prefix. Spaces in a path survive.
  EXPECT_EQ(r.Changes, (std::vector<Change>{change("a file.txt", ".", "M"), change("new name", "R", ".", ""),
                                            change("copy", "C", ".", "orig"), change("both", "U", "U", "", true),
                                            change("untracked", "?", "?")}));
  StatusResult detached;
  EXPECT_FALSE(parseStatus("# branch.oid (initial)\0# branch.head (detached)\0"s, "", detached));
  EXPECT_EQ(detached.Head, "");
  EXPECT_EQ(detached.Checkout.Branch, "");
  StatusResult cut;
  // All ten fields are present, but the record that should hold the old path is not, so the parser
  // must not read past the end.
  parseStatus("2 R. N... 100644 100644 100644 aaaa bbbb R100 last"s, "", cut);
  EXPECT_TRUE(cut.Changes.empty()) << "a rename without its old path is dropped";
}

// Whether HEAD holds a path, as an ordinary change record tells it by HEAD's
// object name; other records tell nothing.
TEST(ParseStatus, WhatHeadHoldsFromHeadsObjectName) {
  // Zeros in both id lengths mean that HEAD lacks the path. The third value is nearly all zeros,
  // to show that one other digit is enough for an object to exist.
  const std::string zeros(40, '0'), zeros256(64, '0'), some = "1234" + std::string(36, '0');
  // A deleted file is still in HEAD, since the sixth space-separated field after the record type
  // decides and not the index's id. For renames, conflicts and untracked files the answer stays
  // unset.
  struct {
    std::string record;
    std::optional<bool> inHead;
  } cases[] = {
      {"1 A. N... 000000 100644 100644 " + zeros + " aaaa added", false},
      {"1 A. N... 000000 100644 100644 " + zeros256 + " aaaa added", false},
      {"1 .M N... 100644 100644 100644 " + some + " " + some + " changed", true},
      {"1 D. N... 100644 000000 000000 " + some + " " + zeros + " deleted", true},
      {"2 R. N... 100644 100644 100644 " + some + " " + some + " R100 renamed", std::nullopt},
      {"u UU N... 100644 100644 100644 100644 aaaa bbbb cccc both", std::nullopt},
      {"? untracked", std::nullopt},
  };
  for (const auto& c : cases) {
    StatusResult r;
    // The extra record "old" serves as the rename's old path. After the other kinds it is a record
    // of unknown type and is skipped, so one form fits every case.
    std::string out = c.record + std::string(1, '\0') + "old" + std::string(1, '\0');
    parseStatus(out, "", r);
    ASSERT_FALSE(r.Changes.empty()) << c.record;
    EXPECT_EQ(r.Changes[0].InHead, c.inHead) << c.record;
  }
}

TEST(Status, TenCallersDuringOneSlowRunShareOneMore) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  sh("echo x >> a.txt", repo);
  git.Hold("--porcelain=v2");
  auto first = std::async(std::launch::async, [&] { return Status(Ctx::Background(), "first", repo); });
  ASSERT_TRUE(git.WaitHeld());
  // Made while the first run is held. It must be missing from the first answer and present in the
  // ten that are asked for afterwards, which tells the two runs apart.
  sh("echo y > late.txt", repo);

  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  auto quitter = std::async(std::launch::async, [&, c = ctx] { return Status(c, "quitter", repo); });
  std::vector<std::future<Result<StatusResult>>> ten;
  // The latch shows that the ten threads have started, not that they already wait in the share;
  // the short sleep further down covers that gap.
  std::latch asking(10);
  for (int i = 0; i < 10; ++i)
    ten.push_back(std::async(std::launch::async, [&, i] {
      asking.count_down();
      return Status(Ctx::Background(), "p" + std::to_string(i), repo);
    }));
  asking.wait();
  // Give the callers a moment to join the queue behind the held run.
  std::this_thread::sleep_for(100ms);
  // Cancelled while git is still held, so get() returns only if a waiting caller can leave without
  // the run ending. The ten others must still get their answer.
  cancel();
  auto q = quitter.get();
  ASSERT_FALSE(q);
  EXPECT_TRUE(base::Is(q.error(), base::ErrCanceled()));

  git.Release();
  auto f = first.get();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Checkout.ProjectID, "first");
  EXPECT_EQ(f->Changes, (std::vector<Change>{change("a.txt", ".", "M")}));
  for (int i = 0; i < 10; ++i) {
    auto r = ten[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    // The result is shared, but each caller finds its own project id in it.
    EXPECT_EQ(r->Checkout.ProjectID, "p" + std::to_string(i));
    EXPECT_EQ(r->Changes, (std::vector<Change>{change("a.txt", ".", "M"), change("late.txt", "?", "?")}))
        << "a caller gets a run that began after it asked";
  }
  // One held run and one for everybody who asked during it; a run per caller would make far more.
  EXPECT_LE(git.Count("status"), 2);
}

TEST(TrackedUnder, LiteralPathsAndNoRepository) {
  TempDir t;
  auto none = TrackedUnder(Ctx::Background(), t.str(), "x");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::string repo = repoWithCommit(t);
  // One file is really named *.txt. Used as a pattern, the name would also match a.txt and the
  // files below d.
  sh("mkdir -p d/e && touch '*.txt' d/a.txt d/e/b.txt && git add . && git commit -qm files", repo);
  EXPECT_EQ(*TrackedUnder(Ctx::Background(), repo, "*.txt"), (std::vector<std::string>{"*.txt"}));
  EXPECT_EQ(*TrackedUnder(Ctx::Background(), repo, "d"), (std::vector<std::string>{"d/a.txt", "d/e/b.txt"}));
  // Asked from d, the path is taken relative to that folder and so are the results.
  EXPECT_EQ(*TrackedUnder(Ctx::Background(), repo + "/d", "e"), (std::vector<std::string>{"e/b.txt"}));
}

TEST(Init, MakesARepositoryOnlyOutsideOne) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir -p inner", repo);
  // inner has no .git of its own; the repository is found above it, and the refusal leaves nothing
  // behind in the folder.
  auto inside = Init(Ctx::Background(), repo + "/inner");
  ASSERT_FALSE(inside);
  EXPECT_EQ(codeOf(inside.error()), "conflict");
  EXPECT_EQ(api::AsCoded(inside.error())->message, "this folder is already in a git repository");
  EXPECT_FALSE(fs::exists(repo + "/inner/.git"));

  fs::create_directories(t / "plain");
  ASSERT_TRUE(Init(Ctx::Background(), t / "plain"));
  EXPECT_TRUE(fs::is_directory(t / "plain/.git"));
  // A new repository without a commit must already give a status without an error.
  auto s = statusOf(t / "plain");
  EXPECT_FALSE(s.err) << s.err.Text();
}

}  // namespace
}  // namespace qm::vcs
