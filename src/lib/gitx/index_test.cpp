/*
 * Checks the index operations mostly against real git in temporary repositories, with made-up
 * error words or a replaced process probe where a real case is hard to bring about. Lock tests put
 * a lock file in place by hand and then look at the error text, at the repository afterwards or at
 * how often git was run. The waits and the probe are shared by the whole process, so a test that
 * changes them affects whatever runs beside it. Threads that remove a lock are joined before the
 * assertions that could leave the test.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "lib/proctree/proctree.hpp"

#include "lib/gitx/config.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/index.hpp"
#include "lib/gitx/repos_test.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

// The lock goes after 150 ms, well within the 5 s allowed, so the write has to fail first and then
// succeed without help from the caller.
TEST(IndexWrite, WaitsOutAHeldLockThenWrites) {
  ShortWaits w(5s);
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  writeFile(t.path / "r/b.txt", "b\n");
  std::string lock = repo + "/.git/index.lock";
  writeFile(lock, "");
  GitLog log;
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    fs::remove(lock);
  });
  auto ok = WriteIndex(repo, "", {"add", "b.txt"});
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole program.
  release.join();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(trimmed(git(repo, "diff --cached --name-only")), "b.txt");
  // More than one logged run shows that the first attempt really met the lock. A single run would
  // mean that the wait was not tested.
  EXPECT_GT(log.with("add b.txt").size(), 1u);
}

TEST(IndexWrite, LeftLockNamesItsFileAfterTheWait) {
  ShortWaits w(100ms);
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // A linked worktree keeps its index (and its lock) in its own git folder.
  git(repo, "worktree add -q -b side ../side");
  std::string side = t / "side";
  writeFile(t.path / "side/b.txt", "b\n");
  // Joining side with ".git/index.lock" would give a wrong path, since ".git" is a file there. The
  // expected text therefore also checks that git was asked for the place.
  std::string lock = repo + "/.git/worktrees/side/index.lock";
  writeFile(lock, "");
  auto res = WriteIndex(side, "", {"add", "b.txt"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            "another git command is using this repository right now; try again in a moment. If nothing is running, " +
                lock + " was left behind by one that stopped part way, and deleting it lets git go on.");
  EXPECT_TRUE(base::As<gitError>(res.error()));
}

// Every lock a write may meet is waited out and then named, in the checkout's
// own git folder or the common one: the ones git names itself and those
// behind a stash that says nothing ("index.lock") or only that it could not
// save ("refs/stash.lock").
TEST(IndexWrite, EveryLeftLockIsNamedAfterTheWait) {
  ShortWaits w(100ms);
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // Exists only to be deleted by the packed-refs case below.
  git(repo, "branch other");
  git(repo, "worktree add -q -b side ../side");
  std::string side = t / "side", common = repo + "/.git", own = common + "/worktrees/side";
  struct {
    const char* name;
    std::string folder, lock;
    Args args;
  } cases[] = {
      {"stash, index lock", repo, common + "/index.lock", {"stash", "push"}},
      {"stash, its ref's lock", repo, common + "/refs/stash.lock", {"stash", "push"}},
      {"commit, HEAD's lock", repo, common + "/HEAD.lock", {"commit", "-qam", "x"}},
      {"commit, the branch's lock", repo, common + "/refs/heads/main.lock", {"commit", "-qam", "x"}},
      {"branch deletion, packed refs", repo, common + "/packed-refs.lock", {"branch", "-D", "other"}},
      {"config, named relative", repo, common + "/config.lock", {"config", "qm.x", "y"}},
      {"linked stash, its own index", side, own + "/index.lock", {"stash", "push"}},
      {"linked stash, the common stash ref", side, common + "/refs/stash.lock", {"stash", "push"}},
      {"linked commit, its own HEAD", side, own + "/HEAD.lock", {"commit", "-qam", "x"}},
  };
  for (const auto& c : cases) {
    // Gives stash and commit a change to work on; with a clean tree they would have nothing to do
    // and might never reach the lock.
    writeFile(c.folder + "/a.txt", std::string("changed for ") + c.name + "\n");
    writeFile(c.lock, "");
    auto res = WriteIndex(c.folder, "", c.args);
    ASSERT_FALSE(res) << c.name;
    // The sentence carries the full path, so equal texts prove both that the right lock was found
    // and that it was made absolute.
    EXPECT_EQ(res.error().Text(), lockHeldError(c.lock).Text()) << c.name;
    // The lock goes before the reset, which writes the index itself and would stop on an
    // index.lock.
    fs::remove(c.lock);
    git(c.folder, "reset -q --hard");
  }
  // Shows that no stash got through in any of the stash cases, in either checkout, as both share
  // one stash list.
  EXPECT_EQ(trimmed(git(repo, "stash list")), "");
}

TEST(IndexLocks, NamedInGitsWords) {
  struct {
    std::string words, want;
  } cases[] = {
      {"fatal: Unable to create '/r/.git/index.lock': File exists.\n\nAnother git process", "/r/.git/index.lock"},
      {"error: cannot lock ref 'refs/stash': Unable to create '/r/.git/refs/stash.lock': File exists.",
       "/r/.git/refs/stash.lock"},
      {"error: could not lock config file .git/config: File exists", "/w/.git/config.lock"},
      {"fatal: Unable to create '/r/.git/index.lock': Read-only file system", ""},
      {"fatal: sha1 file '/r/.git/index.lock' write error. Out of diskspace", ""},
      {"fatal: Unable to create '/r/.git/index.lock\nwhere': File exists", ""},
      {"", ""},
  };
  // The folder "/w" differs from the "/r" in the words, so the results show that absolute paths
  // are kept and only the relative config name is joined. The path broken by a newline must give
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(lockInWords("/w", c.words), c.want) << c.words;
  // A full disk that mentions index.lock is no lock to wait for.
  EXPECT_EQ(lockInWay("/w", newCommandError("git stash: x", base::New("exit status 128"),
                                            "fatal: sha1 file '/w/.git/index.lock' write error. Out of diskspace")),
            "");
}

TEST(IndexLocks, PresentLocksOfACheckoutAndItsLinkedWorktree) {
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  git(repo, "worktree add -q -b side ../side");
  git(repo, "worktree add -q -b third ../third");
  std::string common = repo + "/.git", side = common + "/worktrees/side";
  // Mixes locks that count with near misses: a bare ".lock", a ref without the ending, and the
  // index lock of a third worktree, which neither list below may show.
  for (std::string f : {common + "/index.lock", common + "/HEAD.lock", common + "/packed-refs.lock",
                        common + "/refs/stash.lock", common + "/refs/heads/deep/er.lock", side + "/index.lock",
                        side + "/refs/bisect/bad.lock", common + "/refs/bisect/main.lock",
                        common + "/worktrees/third/index.lock", common + "/.lock",
                        common + "/refs/heads/not-a-lock"})
    writeFile(f, "");
  // A folder and a link whose names end in ".lock" must both be left out, since only regular files
  // count.
  fs::create_directories(common + "/refs/heads/folder.lock");
  fs::create_symlink(common + "/index.lock", common + "/refs/linked.lock");

  // The same folder given twice stands for the main checkout. Its refs/bisect is then its own, so
  // main.lock is listed.
  EXPECT_EQ(PresentLocks(common, common),
            (std::vector<std::string>{common + "/HEAD.lock", common + "/index.lock", common + "/packed-refs.lock",
                                      common + "/refs/bisect/main.lock", common + "/refs/heads/deep/er.lock",
                                      common + "/refs/stash.lock"}));
  // Seen from the linked worktree, the main checkout's index.lock, HEAD.lock and refs/bisect drop
  // out. Its own bad.lock comes last because refs are sorted by full path, and "refs" sorts before
  // "worktrees".
  EXPECT_EQ(PresentLocks(side, common),
            (std::vector<std::string>{side + "/index.lock", common + "/packed-refs.lock",
                                      common + "/refs/heads/deep/er.lock",
                                      common + "/refs/stash.lock", side + "/refs/bisect/bad.lock"}));
  // Several of these files do not exist, as lockPlace answers from the name alone. Each place is
  // judged from the linked worktree, so the common index.lock is refused while packed-refs.lock is
  // accepted.
  struct {
    std::string path;
    bool place;
  } places[] = {
      {common + "/packed-refs.lock", true},   {common + "/refs/heads/x.lock", true},
      {common + "/index.lock", false},        {common + "/ORIG_HEAD.lock", false},
      {common + "/refs/bisect/x.lock", false},
      {side + "/HEAD.lock", true},            {side + "/refs/bisect/bad.lock", true},
      {common + "/worktrees/third/index.lock", false},
      {common + "/refs/../../x.lock", false}, {common + "/objects/x.lock", false},
      {common + "/refs/heads/x", false},      {"refs/stash.lock", false},
      {t / "elsewhere.lock", false},
  };
  for (const auto& p : places) EXPECT_EQ(lockPlace(p.path, side, common), p.place) << p.path;
}

TEST(IndexWrite, OtherFailuresReturnAtOnce) {
  // The long wait makes a wrong retry visible: the write would be repeated for 5 s, and the count
  // of runs below would not be 1.
  ShortWaits w(5s);
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  GitLog log;
  auto res = WriteIndex(repo, "", {"add", "missing.txt"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Contains(res.error().Text(), "missing.txt"));
  EXPECT_EQ(log.with("add missing.txt").size(), 1u);
  // The error does not name index.lock, so git must not be asked where that lock is.
  EXPECT_EQ(log.with("--git-path").size(), 0u);
}

TEST(IndexWrite, InputAndPrivateIndexFile) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  writeFile(t.path / "r/b.txt", "b\n");
  // Input reaches git.
  ASSERT_TRUE(WriteIndex(repo, "b.txt\n", {"add", "--pathspec-from-file=-"}));
  EXPECT_EQ(trimmed(git(repo, "diff --cached --name-only")), "b.txt");
  // Takes b.txt out of the real index again, so the empty diff further down proves that the second
  // write went elsewhere.
  git(repo, "reset -q");
  // A private index takes the write; the real one is untouched.
  std::string priv = t / "private-index";
  // Starts from a copy of the real index. In an empty one the committed files would show up as
  // deleted and the diff would list more than b.txt.
  fs::copy_file(repo + "/.git/index", priv);
  ASSERT_TRUE(WriteIndexIn(repo, priv, "", {"add", "b.txt"}));
  EXPECT_EQ(trimmed(git(repo, "diff --cached --name-only")), "");
  EXPECT_EQ(trimmed(sh("GIT_INDEX_FILE='" + priv + "' git diff --cached --name-only", repo)), "b.txt");
}

TEST(IndexWrite, PreparedRebaseSteps) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  commitFile(repo, "b.txt", "b\n", "second");
  // Taken while "second" is the newest commit, so it is the commit before that one and serves as
  // the base of the rebase.
  std::string first = headOf(repo, "HEAD~1");
  commitFile(repo, "c.txt", "c\n", "third");
  std::string todo = t / "todo";
  // HEAD~1 is now "second", and "third" is left out of the list. The rebase therefore drops it,
  // which could not happen with the list git writes by itself.
  writeFile(todo, "pick " + headOf(repo, "HEAD~1") + "\n");
  ASSERT_TRUE(WriteIndexWithTodo(repo, todo, {"rebase", "-i", first}));
  EXPECT_EQ(trimmed(git(repo, "log --format=%s")), "second\nfirst");

  GitLog log;
  // A single quote would end the shell quoting around the path, and a newline is refused as well.
  // The folders need not exist, since only the name is tested.
  for (std::string bad : {t / "it's/todo", t / "two\nlines/todo"}) {
    auto res = WriteIndexWithTodo(repo, bad, {"rebase", "-i", first});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "the rebase's todo list is in a folder whose name git cannot be given");
  }
  // An empty log proves that the refusal came before git was started.
  EXPECT_TRUE(log.lines().empty());
}

TEST(IndexWait, WaitsForANamedLock) {
  ShortWaits w(5s);
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  std::string lock = repo + "/.git/index.lock";
  writeFile(lock, "");
  writeFile(t.path / "r/b.txt", "b\n");
  // Fails on the lock for real, so the error holds git's own words. It is used again below:
  // waitForIndex needs just the words and the state of the disk.
  auto c = run(repo, {"add", "b.txt"});
  ASSERT_TRUE(c.err);

  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    fs::remove(lock);
  });
  auto gone = waitForIndex(repo, c.err);
  release.join();
  EXPECT_EQ(gone.path, lock);
  EXPECT_FALSE(gone.held);

  writeFile(lock, "");
  // Shortens only the wait for a lock and keeps the other values as they are now, so the lock that
  // stays is given up after 50 ms.
  setWaits([] {
    Waits s = waits();
    s.lockWait = 50ms;
    return s;
  }());
  auto held = waitForIndex(repo, c.err);
  EXPECT_EQ(held.path, lock);
  EXPECT_TRUE(held.held);

  // An error that names no lock returns an empty path without waiting, although the lock file is
  // still there.
  auto none = waitForIndex(repo, base::New("something else"));
  EXPECT_EQ(none.path, "");
  EXPECT_FALSE(none.held);
}

TEST(IndexRead, RetriesOnlyTransientFailures) {
  ShortWaits w;
  struct Case {
    std::string text;
    int failures;
    int wantCalls;
    bool wantOK;
  } cases[] = {
      {"fatal: index file open failed: Permission denied", 2, 3, true},
      {"error: .git/index: Permission denied", 10, 4, false},
      {"fatal: not a git repository", 10, 1, false},
  };
  // With two failures the third call succeeds. With ten, the calls stop at four, the first and
  // three retries, and the last error comes back. An error that is not transient gets one call.
  for (const auto& c : cases) {
    int calls = 0;
    auto s = retryIndex([&]() -> Status {
      if (++calls <= c.failures) return Fail(base::New(c.text));
      return {};
    });
    EXPECT_EQ(calls, c.wantCalls) << c.text;
    EXPECT_EQ(bool(s), c.wantOK) << c.text;
  }
  EXPECT_TRUE(transientIndexError(base::New("x: index file open failed")));
  EXPECT_FALSE(transientIndexError(Error()));
}

TEST(IndexLock, StaleOnlyWhenOldAndNoGitRuns) {
  TempDir t;
  std::string lock = t / "index.lock";
  writeFile(lock, "");
  runningAnswer answer{false, true};
  // The probe reads answer by reference, so assigning to it later changes what StaleLock is told
  // without setting a new probe.
  setRunningProbe([&](const std::string& name) {
    EXPECT_EQ(name, "git");
    return answer;
  });
  // Five seconds is below the default limit of ten, so the lock is fresh although no git is said
  // to run. Sixty seconds is past it, and from there the probe's answer decides.
  ageFile(lock, 5s);
  EXPECT_FALSE(StaleLock(lock));
  ageFile(lock, 60s);
  EXPECT_TRUE(StaleLock(lock));
  answer = {true, true};
  EXPECT_FALSE(StaleLock(lock));
  answer = {false, false};  // the process table could not be read
  EXPECT_FALSE(StaleLock(lock));
  answer = {false, true};
  EXPECT_FALSE(StaleLock(t / "missing.lock"));
  // Brings back the real process table for the rest of the test. The probe also has to go before
  // the test ends, because it refers to the local answer.
  setRunningProbe(nullptr);

  // The real process table sees a git that is running now.
  int p[2];
  // Close-on-exec keeps the child from inheriting the write end. If it held that end itself, it
  // would never see the end of its input and the wait below would hang.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Reads object names from its input until that ends, so this git stays alive for as long as p[1]
  // is open.
  auto c = proctree::Cmd(RealGit, {"cat-file", "--batch"});
  c.stdinFd = p[0];
  auto tree = proctree::Start(c);
  ::close(p[0]);
  ASSERT_TRUE(tree) << tree.error().Text();
  // Asked repeatedly, since a new process may take a moment to show up under its name.
  EXPECT_TRUE(eventually([] { return proctree::Running("git").running; }));
  // The lock is still 60 s old, so only the running git keeps it from being stale.
  EXPECT_FALSE(StaleLock(lock));
  ::close(p[1]);
  (void)tree->Wait();
}

TEST(IndexCopy, WholeIndexCopiedPrivately) {
  ShortWaits w;
  TempDir t;
  // Puts the temporary folders inside the test's own, so the count at the end sees no folder left
  // by another process.
  EnvVar tmp("TMPDIR", t.str().c_str());
  std::string repo = newRepo(t.path / "r");
  // An hour-old index makes the time check meaningful: a copy that kept its own new time would
  // differ clearly.
  ageFile(repo + "/.git/index", 3600s);
  std::string folder;
  {
    auto copy = CopiedIndex(Ctx::Background(), repo);
    ASSERT_TRUE(copy) << copy.error().Text();
    folder = copy->Folder();
    EXPECT_TRUE(fs::path(folder).filename().string().starts_with("quillmere-index-"));
    EXPECT_EQ(readFile(copy->Path()), readFile(repo + "/.git/index"));
    struct stat a, b;
    ASSERT_EQ(::stat(copy->Path().c_str(), &a), 0);
    ASSERT_EQ(::stat((repo + "/.git/index").c_str(), &b), 0);
    EXPECT_EQ(a.st_mode & 0777, 0600u);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    EXPECT_TRUE(copy->Cleanup());
    EXPECT_FALSE(fs::exists(folder));
    // The second call has nothing left to delete and must still succeed, as the destructor calls
    // Cleanup again after this.
    EXPECT_TRUE(copy->Cleanup());
  }
  {
    auto copy = CopiedIndex(Ctx::Background(), repo);
    ASSERT_TRUE(copy);
    folder = copy->Folder();
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_FALSE(fs::exists(folder));  // dropped with the handle

  // Nothing staged yet: no index, and none in the copy.
  fs::create_directories(t.path / "fresh");
  // A new repository has no index file until something is staged.
  git(t / "fresh", "init -q");
  auto fresh = CopiedIndex(Ctx::Background(), t / "fresh");
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_TRUE(fs::is_directory(fresh->Folder()));
  EXPECT_FALSE(fs::exists(fresh->Path()));
  ASSERT_TRUE(fresh->Cleanup());

  // An index caught half written is refused and leaves no folder.
  std::string whole = readFile(repo + "/.git/index");
  // One missing byte shifts the trailer, so the digest no longer matches, much as when a write is
  // caught part way.
  writeFile(repo + "/.git/index", whole.substr(0, whole.size() - 1));
  auto half = CopiedIndex(Ctx::Background(), repo);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text(), "the index was not read whole");
  // The earlier copies are gone by now, so a folder found here could only come from the refused
  // copy.
  EXPECT_EQ(foldersWith(t.str(), "quillmere-index-"), 0);
}

TEST(IndexCopy, WholeIndexTest) {
  TempDir t;
  std::string sha1 = readFile(newRepo(t.path / "a") + "/.git/index");
  fs::create_directories(t.path / "b");
  sh("git init -q --object-format=sha256 -b main . && echo x > x && git add x", t / "b");
  std::string sha256 = readFile(t / "b/.git/index");
  ASSERT_GE(sha256.size(), 44u);

  auto zeroed = [](std::string s, size_t n) {
    // Overwrites the last n bytes and leaves the length as it was, so only the trailer differs
    // from a real index.
    std::fill(s.end() - long(n), s.end(), '\0');
    return s;
  };
  // The "short" case has 4 + 27 = 31 bytes, one below the least size. Its zero trailer would pass
  // otherwise, so it tests the length check alone.
  struct Case {
    std::string name, bytes;
    bool whole;
  } cases[] = {
      {"sha1", sha1, true},
      {"sha256", sha256, true},
      {"zero trailer 20", zeroed(sha1, 20), true},
      {"zero trailer 32", zeroed(sha256, 32), true},
      {"cut by a byte", sha1.substr(0, sha1.size() - 1), false},
      {"cut sha256", sha256.substr(0, sha256.size() - 1), false},
      {"one byte changed", [&] {
         std::string s = sha1;
         // Byte 12 is the first after the header. The signature and the trailer stay as they were,
         // so only the digest can notice the change.
         s[12] ^= 1;
         return s;
       }(), false},
      {"no signature", "XXXX" + sha1.substr(4), false},
      {"short", std::string("DIRC") + std::string(27, '\0'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(indexIsWhole(c.bytes), c.whole) << c.name;

  // A permission error is tried once more.
  EXPECT_TRUE(transientOpenError(base::PathErr("open", "/x", EACCES)));
  EXPECT_FALSE(transientOpenError(base::PathErr("open", "/x", ENOENT)));
  auto missing = copyIndexRetrying(t / "none", t / "copy");
  ASSERT_FALSE(missing);
  // The error number must survive the retry wrapper, because CopiedIndex uses it to recognise a
  // repository without an index.
  EXPECT_TRUE(base::HasErrno(missing.error(), ENOENT));
}

TEST(IndexRefresh, RefusesUnsafeConfig) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  EXPECT_TRUE(RefreshIndex(Ctx::Background(), repo));
  // Git runs a clean filter as a command when it reads a file's contents, and this one would leave
  // a file behind as proof that it ran.
  git(repo, "config filter.x.clean 'touch pwned'");
  forgetConfig(repo);
  auto res = RefreshIndex(Ctx::Background(), repo);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::As<UnsafeConfigError>(res.error()));
  // Shows that the refusal came before any filter was run, not only that an error was returned.
  EXPECT_FALSE(fs::exists(t.path / "r/pwned"));
}

TEST(StatusRecords, Parse) {
  using namespace std::string_literals;
  // The texts need the s suffix: a plain literal turned into a string would end at its first NUL
  // and lose the later records.
  struct Case {
    std::string text;
    std::vector<statusRecord> want;
  } cases[] = {
      {"R  new name.txt\0old name.txt\0"s, {{"R ", "new name.txt", "old name.txt"}}},
      {" M a\0?? b c\0"s, {{" M", "a", ""}, {"??", "b c", ""}}},
      {"C  copy\0orig\0 D gone\0"s, {{"C ", "copy", "orig"}, {" D", "gone", ""}}},
      {"R  last\0"s, {{"R ", "last", ""}}},
      {"M  x\0\0abc\0"s, {{"M ", "x", ""}}},
      {""s, {}},
  };
  // The cases include a rename with no source after it, which keeps an empty from, and pieces of
  // zero and three characters, which are skipped without disturbing the record before them.
  for (const auto& c : cases) EXPECT_EQ(statusRecords(c.text), c.want);
}
