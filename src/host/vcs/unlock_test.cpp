// Releasing a stale index lock: only an old lock while no git runs goes, and
// only the very file that was examined.
#include "host/vcs/unlock.hpp"

#include "host/vcs/status.hpp"
#include "host/vcs/testutil_test.hpp"
#include "lib/gitx/index.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// The process table answers what the test says, not what the machine runs.
struct noGitProbe {
  gitx::runningAnswer answer{false, true};
  noGitProbe() {
    gitx::setRunningProbe([this](const std::string&) { return answer; });
  }
  ~noGitProbe() { gitx::setRunningProbe(nullptr); }
};

TEST(Unlock, OnlyAnOldLockWhileNoGitRunsIsRemoved) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string lock = repo + "/.git/index.lock";
  noGitProbe probe;
  struct {
    const char* name;
    bool present;
    std::chrono::seconds age;
    bool gitRunning;
    std::string want;
    bool kept;
  } cases[] = {
      {"no lock", false, 0s, false, "", false},
      {"5 s old", true, 5s, false, "conflict: " + std::string(MsgLockInUse), true},
      {"5 s old, git running", true, 5s, true, "conflict: " + std::string(MsgLockInUse), true},
      {"a minute old, git running", true, 60s, true, "conflict: " + std::string(MsgLockInUse), true},
      {"a minute old, no git", true, 60s, false, "", false},
  };
  for (const auto& c : cases) {
    fs::remove(lock);
    if (c.present) {
      writeFile(lock, "");
      ageFile(lock, c.age);
    }
    probe.answer = {c.gitRunning, true};
    EXPECT_EQ(said(Unlock(Ctx::Background(), repo)), c.want) << c.name;
    EXPECT_EQ(fs::exists(lock), c.kept) << c.name;
  }
  // The next status no longer reports a stale lock.
  auto s = Status(Ctx::Background(), "p", repo);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->StaleLock);
}

// Any lock a write would stop on goes: the one named, or every one when none
// is named; one still in use keeps them all, and only a lock file of the
// checkout's git folders may be named.
TEST(Unlock, EveryStaleLockOrTheNamedOne) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string stash = repo + "/.git/refs/stash.lock", head = repo + "/.git/HEAD.lock",
              branch = repo + "/.git/refs/heads/main.lock";
  noGitProbe probe;
  for (const auto& l : {stash, head, branch}) {
    writeFile(l, "");
    ageFile(l, 60s);
  }
  ASSERT_TRUE(Unlock(Ctx::Background(), repo, stash));
  EXPECT_FALSE(fs::exists(stash));
  EXPECT_TRUE(fs::exists(head) && fs::exists(branch));

  for (std::string bad : std::vector<std::string>{repo + "/a.txt", repo + "/.git/config", t / "elsewhere.lock",
                                                 "refs/heads/main.lock", repo + "/.git/refs/../../a.lock",
                                                 repo + "/.git/objects/x.lock"})
    EXPECT_EQ(said(Unlock(Ctx::Background(), repo, bad)), "invalid: not a lock file of this repository: " + bad);
  EXPECT_TRUE(fs::exists(repo + "/a.txt"));
  EXPECT_TRUE(Unlock(Ctx::Background(), repo, repo + "/.git/refs/heads/gone.lock")) << "nothing left to release";

  writeFile(stash, "");  // new: some git is at work
  EXPECT_EQ(said(Unlock(Ctx::Background(), repo)), "conflict: " + std::string(MsgLockInUse));
  EXPECT_TRUE(fs::exists(stash) && fs::exists(head) && fs::exists(branch));
  ageFile(stash, 60s);
  ASSERT_TRUE(Unlock(Ctx::Background(), repo));
  EXPECT_FALSE(fs::exists(stash) || fs::exists(head) || fs::exists(branch));
  auto s = Status(Ctx::Background(), "p", repo);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->StaleLock);
  // And the stash works again.
  writeFile(repo + "/a.txt", "changed\n");
  sh("git stash -q", repo);
}

TEST(Unlock, ALockReplacedMeanwhileIsKept) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string lock = repo + "/.git/index.lock";
  writeFile(lock, "old");
  ageFile(lock, 60s);
  // A git starts while the test runs: its lock is a new file.
  setStaleTest([&](const std::string& path) {
    EXPECT_EQ(path, lock);
    fs::remove(lock);
    writeFile(lock, "new");
    ageFile(lock, 60s);
    return true;
  });
  EXPECT_EQ(said(Unlock(Ctx::Background(), repo)), "conflict: " + std::string(MsgLockInUse));
  EXPECT_EQ(readFile(lock), "new");
  // A lock that went away meanwhile is nothing to release.
  setStaleTest([&](const std::string&) {
    fs::remove(lock);
    return true;
  });
  EXPECT_TRUE(Unlock(Ctx::Background(), repo));
  setStaleTest(nullptr);
}

TEST(Unlock, ALinkedWorktreeReleasesItsOwnLock) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string side = t / "side";
  sh("git worktree add -q " + side + " -b side", repo);
  std::string own = repo + "/.git/worktrees/side/index.lock", main = repo + "/.git/index.lock";
  for (const auto& l : {own, main}) {
    writeFile(l, "");
    ageFile(l, 60s);
  }
  noGitProbe probe;
  ASSERT_TRUE(Unlock(Ctx::Background(), side));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(main));
  EXPECT_EQ(said(Unlock(Ctx::Background(), t / "nowhere")).substr(0, 10), "not_found:");
}

}  // namespace
}  // namespace qm::vcs
