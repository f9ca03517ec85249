/*
 * Runs the store functions on real files in temporary folders and looks at contents, modes,
 * inodes, the names left behind and the start of error texts. Where the system would not fail on
 * demand, SetFault makes one step fail, and a FaultReset on the stack clears it even if an ASSERT
 * returns early. Lock timing runs on a StepClock, whose time moves only when something sleeps.
 * Other tests use threads, a forked child with another user id, or a spawned program.
 */
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Handed to posix_spawnp below; POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("store-test") {}
};

struct stat statOf(const std::string& p) {
  // Zeroed first, so when stat fails the caller compares against zeros instead of leftover memory,
  // and a check for mode 0600 fails.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

// A clock whose sleeps pass at once and are recorded.
class StepClock : public base::Clock {
 public:
  base::SysTime Now() const override { return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(t_)); }
  base::SteadyTime Steady() const override { return base::SteadyTime(std::chrono::duration_cast<base::SteadyTime::duration>(t_)); }
  // Moves the time on by exactly the pause asked for, so a loop waiting for a deadline reaches it
  // without real delay.
  bool Sleep(const Ctx&, std::chrono::nanoseconds d) const override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    t_ += d;
    return true;
  }
  // Mutable because the clock's methods are const while Sleep has to record.
  mutable std::vector<std::chrono::milliseconds> sleeps;

 private:
  // Now and Steady both read this one counter, which stands still between sleeps.
  mutable std::chrono::nanoseconds t_{std::chrono::hours(1)};
};

// Clears the fault function on every way out of a test, so a failed assertion does not leave it
// active for the next one. It also refers to locals of the test, which are gone by then.
struct FaultReset {
  ~FaultReset() { store::SetFault(nullptr); }
};

}  // namespace

TEST(StoreWriteAtomic, ReplacesWholeAndSkipsUnchangedBytes) {
  TempDir d;
  std::string p = d / "state.json";
  ASSERT_TRUE(store::writeAtomic(p, "first"));
  EXPECT_EQ(testkit::ReadFile(p), "first");
  // The mask drops the file type bits: a plain file of mode 0100600 leaves 0600.
  EXPECT_EQ(statOf(p).st_mode & 0777, 0600u);

  // Same bytes: the very same file stays (no new inode, no new mtime).
  auto before = statOf(p);
  ASSERT_TRUE(store::writeAtomic(p, "first"));
  auto after = statOf(p);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Same length, other bytes: compared and written.
  ASSERT_TRUE(store::writeAtomic(p, "fir5t"));
  EXPECT_EQ(testkit::ReadFile(p), "fir5t");
  // The old file still exists while the temporary one is created, so the two inodes must differ;
  // an equal number would mean a rewrite in place.
  EXPECT_NE(statOf(p).st_ino, before.st_ino);
  // The folder's whole listing is compared, so a forgotten temporary file would show up.
  EXPECT_EQ(testkit::Names(d.path), std::vector<std::string>{"state.json"});
}

TEST(StoreWriteAtomic, NewFileWithPrivateModeAndLinksKeepOldContents) {
  TempDir d;
  std::string p = d / "f";
  testkit::WriteFile(p, "old");
  ::chmod(p.c_str(), 0644);
  // A second name keeps the old inode reachable. Replacing by rename leaves it with the old bytes,
  // while writing in place would change both names.
  ASSERT_EQ(::link(p.c_str(), (d / "link").c_str()), 0);
  ASSERT_TRUE(store::writeAtomic(p, "new contents"));
  EXPECT_EQ(testkit::ReadFile(p), "new contents");
  // The mode comes from the newly created file, not from the 0644 of the one it replaces.
  EXPECT_EQ(statOf(p).st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::ReadFile(d / "link"), "old");
}

TEST(StoreWriteAtomic, MissingFolderIsAnErrorAndNothingIsCreated) {
  TempDir d;
  // The failure comes from creating the temporary file, since writeAtomic makes no folders.
  auto r = store::writeAtomic(d / "nope/f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasErrno(r.error(), ENOENT)) << r.error().Text();
  EXPECT_FALSE(fs::exists(d / "nope"));
}

TEST(StoreWriteAtomic, EveryFailingStepKeepsTheOldFileAndLeavesNoTemp) {
  struct Case {
    store::Op op;
    int err;
    const char* text;
  } cases[] = {
      {store::Op::Create, EROFS, "open "},
      {store::Op::Write, ENOSPC, "write "},
      {store::Op::Sync, EIO, "sync "},
      {store::Op::Close, EDQUOT, "close "},
      {store::Op::Rename, EROFS, "rename "},
  };
  FaultReset reset;
  for (const auto& c : cases) {
    TempDir d;
    std::string p = d / "sessions.json";
    ASSERT_TRUE(store::writeAtomic(p, "old"));
    // Fails every call with the chosen operation, whatever the path. It has to be cleared before
    // the next round, whose first write is expected to succeed.
    store::SetFault([&](store::Op op, const std::string&) { return op == c.op ? c.err : 0; });
    auto r = store::writeAtomic(p, "new");
    store::SetFault(nullptr);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(base::HasErrno(r.error(), c.err)) << r.error().Text();
    // rfind with position 0 looks only at the start, so it asks whether the text begins with the
    // step's name.
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << r.error().Text();
    EXPECT_EQ(testkit::ReadFile(p), "old");
    EXPECT_EQ(testkit::Names(d.path), std::vector<std::string>{"sessions.json"}) << c.text;
  }
}

TEST(StoreWriteAllAtomic, WritesEachFileOnceWithTwoFlushesInAll) {
  TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  ASSERT_TRUE(store::writeAtomic(d / "a/same", "kept"));
  auto before = statOf(d / "a/same");
  // Five entries lead to three writes: "a/same" already holds its bytes and the second "a/one" is
  // dropped. "b/three" has no bytes but is still created, because a missing file does not compare
  // equal to empty contents.
  std::vector<store::FileBytes> files{{d / "a/one", "1"}, {d / "b/two", "2"}, {d / "a/same", "kept"},
                                      {d / "a/one", "1 again"}, {d / "b/three", ""}};
  int syncs = 0;
  FaultReset reset;
  store::SetFault([&](store::Op op, const std::string&) {
    // The comparison adds 1 for a flush and 0 otherwise. Returning 0 lets each operation go ahead,
    // so the function counts without disturbing.
    syncs += op == store::Op::Sync;
    return 0;
  });
  ASSERT_TRUE(store::WriteAllAtomic(files));
  store::SetFault(nullptr);
  // One flush before the renames and one after, however many files and folders are in the list.
  EXPECT_EQ(syncs, 2);
  EXPECT_EQ(testkit::ReadFile(d / "a/one"), "1") << "a path given twice is written once, as first given";
  EXPECT_EQ(testkit::ReadFile(d / "b/two"), "2");
  EXPECT_EQ(testkit::ReadFile(d / "b/three"), "");
  EXPECT_EQ(statOf(d / "b/two").st_mode & 0777, 0600u);
  EXPECT_EQ(statOf(d / "a/same").st_ino, before.st_ino) << "equal bytes are left alone";
  EXPECT_EQ(testkit::Names(d / "a"), (std::vector<std::string>{"one", "same"}));
  EXPECT_EQ(testkit::Names(d / "b"), (std::vector<std::string>{"three", "two"}));

  // Nothing to write: no flush at all.
  syncs = 0;
  store::SetFault([&](store::Op op, const std::string&) {
    syncs += op == store::Op::Sync;
    return 0;
  });
  // Both files match, so the call ends before its first flush. The list is a temporary, but it
  // lives until the call returns, which covers the pointers kept into it.
  ASSERT_TRUE(store::WriteAllAtomic({{d / "a/one", "1"}, {d / "b/two", "2"}}));
  ASSERT_TRUE(store::WriteAllAtomic({}));
  EXPECT_EQ(syncs, 0);
}

TEST(StoreWriteAllAtomic, EveryFailingStepLeavesNoTempAndNoFileHalfWritten) {
  struct Case {
    store::Op op;
    int err;
    const char* text;
    int renamedFirst;  // files that hold their new bytes after the failure
  } cases[] = {
      {store::Op::Create, EROFS, "open ", 0}, {store::Op::Write, ENOSPC, "write ", 0},
      {store::Op::Sync, EIO, "sync ", 0},     {store::Op::Close, EDQUOT, "close ", 0},
      {store::Op::Rename, EROFS, "rename ", 1},
  };
  FaultReset reset;
  for (const auto& c : cases) {
    TempDir d;
    std::vector<std::string> paths{d / "f0", d / "f1", d / "f2"};
    for (const auto& p : paths) testkit::WriteFile(p, "old");
    // The second file's step fails (for the flush: the first one).
    std::string second = paths[1];
    store::SetFault([&](store::Op op, const std::string& p) {
      if (op != c.op) return 0;
      // A prefix match is needed because writing and closing are asked about the temporary name,
      // such as ".../f1.tmp123", and renaming about ".../f1". A flush is asked about the folder,
      // so it is matched by operation alone.
      if (op == store::Op::Sync || p.find(second) == 0) return c.err;
      return 0;
    });
    auto r = store::WriteAllAtomic({{paths[0], "new"}, {paths[1], "new"}, {paths[2], "new"}});
    store::SetFault(nullptr);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(base::HasErrno(r.error(), c.err)) << r.error().Text();
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << r.error().Text();
    // With the failing rename, f0 already has its new bytes, f1 fails and f2 is not reached: new,
    // old, old. The other steps fail before any rename, so all three stay old.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(testkit::ReadFile(paths[size_t(i)]), i < c.renamedFirst ? "new" : "old") << c.text << i;
    EXPECT_EQ(testkit::Names(d.path), (std::vector<std::string>{"f0", "f1", "f2"})) << c.text;
  }
}

TEST(StoreWriteAllChecked, WritesNewAndReplacedFilesWithOneFlush) {
  TempDir d;
  fs::create_directories(d / "a");
  fs::create_directories(d / "b");
  // An existing file makes the link fail with EEXIST and so takes the path through replaceWith.
  // Its second name below shows that the old inode is not touched.
  testkit::WriteFile(d / "a/old", "damaged");
  ::chmod((d / "a/old").c_str(), 0644);
  ASSERT_EQ(::link((d / "a/old").c_str(), (d / "b/link").c_str()), 0);
  int syncs = 0;
  FaultReset reset;
  store::SetFault([&](store::Op op, const std::string&) {
    syncs += op == store::Op::Sync;
    return 0;
  });
  ASSERT_TRUE(store::WriteAllChecked(
      {{d / "a/one", "1"}, {d / "b/two", "2"}, {d / "a/old", "whole"}, {d / "a/one", "1 again"}, {d / "b/none", ""}}));
  store::SetFault(nullptr);
  // Contents and names share a single flush at the end, where WriteAllAtomic needs two.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(testkit::ReadFile(d / "a/one"), "1") << "a path given twice is written once, as first given";
  EXPECT_EQ(testkit::ReadFile(d / "b/two"), "2");
  EXPECT_EQ(testkit::ReadFile(d / "b/none"), "");
  EXPECT_EQ(testkit::ReadFile(d / "a/old"), "whole");
  EXPECT_EQ(testkit::ReadFile(d / "b/link"), "damaged") << "a replaced file is a new file, not rewritten in place";
  for (const char* p : {"a/one", "b/two", "a/old"}) EXPECT_EQ(statOf(d / p).st_mode & 0777, 0600u) << p;
  // An unnamed file starts with no links, so a count of 1 means it was linked once and no
  // temporary name is left.
  EXPECT_EQ(statOf(d / "a/one").st_nlink, 1u);
  EXPECT_EQ(testkit::Names(d / "a"), (std::vector<std::string>{"old", "one"}));
  EXPECT_EQ(testkit::Names(d / "b"), (std::vector<std::string>{"link", "none", "two"}));

  ASSERT_TRUE(store::WriteAllChecked({}));
  // ENOENT is not among the errors that mean unnamed files are unsupported, so it comes back as
  // the error of the first file. A list of one takes this same route.
  auto r = store::WriteAllChecked({{d / "nope/f", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasErrno(r.error(), ENOENT)) << r.error().Text();
  EXPECT_FALSE(fs::exists(d / "nope"));
}

// The host runs as an ordinary user: unnamed files are linked in without any
// privilege root has.
TEST(StoreWriteAllChecked, AnOrdinaryUserWritesToo) {
  TempDir d;
  // Lets the child's user create and rename names in a folder that belongs to the parent's user.
  ASSERT_EQ(::chmod(d.path.c_str(), 0777), 0);
  const std::string a = d / "a", b = d / "b";
  testkit::WriteFile(b, "old");
  // Giving a file to another user needs privilege on Linux, so the test has to run as root to get
  // past this line. The id is the one the child switches to.
  ASSERT_EQ(::chown(b.c_str(), 65534, 65534), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group ids go first: once the user id is given up, the process may no longer change them.
    // Exit code 2 means the switch failed, 1 that the write did. _exit skips the exit handlers and
    // buffers copied from the parent.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(store::WriteAllChecked({{a, "new a"}, {b, "new b"}}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testkit::ReadFile(a), "new a");
  EXPECT_EQ(testkit::ReadFile(b), "new b");
  // The owner shows that the file was made by the child after the switch.
  EXPECT_EQ(statOf(a).st_uid, 65534u);
  EXPECT_EQ(testkit::Names(d.path), (std::vector<std::string>{"a", "b"}));
}

TEST(StoreWriteAllChecked, AFailureTakesAwayTheNamesItMadeAndLeavesNoTemp) {
  struct Case {
    store::Op op;
    int err;
    const char* text;
    // The flush comes last, after f2 has been replaced, and a replacement is not undone, hence
    // "new". The other steps fail at f1, before f2 is reached.
    const char* third;  // the existing third file afterwards
  } cases[] = {
      {store::Op::Create, EROFS, "open ", "old"},   {store::Op::Write, ENOSPC, "write ", "old"},
      {store::Op::Rename, EROFS, "link ", "old"},   {store::Op::Close, EDQUOT, "close ", "old"},
      {store::Op::Sync, EIO, "sync ", "new"},
  };
  FaultReset reset;
  for (const auto& c : cases) {
    TempDir d;
    std::vector<std::string> paths{d / "f0", d / "f1", d / "f2"};
    testkit::WriteFile(paths[2], "old");
    // The second file's step fails (for the flush: the only one).
    store::SetFault([&](store::Op op, const std::string& p) {
      if (op != c.op) return 0;
      // An exact match is enough here, since the checked write asks about the target path at each
      // step except the flush, which names the folder.
      if (op == store::Op::Sync || p == paths[1]) return c.err;
      return 0;
    });
    auto r = store::WriteAllChecked({{paths[0], "new"}, {paths[1], "new"}, {paths[2], "new"}});
    store::SetFault(nullptr);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(base::HasErrno(r.error(), c.err)) << r.error().Text();
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << r.error().Text();
    // f0 was linked before f1 failed, so its absence shows that the names made by the call were
    // taken away again. f2 existed before and stays.
    EXPECT_EQ(testkit::Names(d.path), std::vector<std::string>{"f2"}) << c.text;
    EXPECT_EQ(testkit::ReadFile(paths[2]), c.third) << c.text;
  }
}

TEST(StoreWriteAtomic, ConcurrentWritersOfOnePathLeaveOneWholeVersion) {
  TempDir d;
  std::string p = d / "x.json";
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      // Each thread's letter fixes its length: thread 2 writes 4098 times 'c'. A mix of two
      // versions, or one cut short, would break that match. t is captured by value because the
      // loop goes on changing it.
      std::string body(4096 + t, char('a' + t));
      for (int i = 0; i < 20; ++i)
        if (!store::writeAtomic(p, body)) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string got = testkit::ReadFile(p);
  ASSERT_GE(got.size(), 4096u);
  EXPECT_EQ(got, std::string(got.size(), got[0]));
  // The first letter tells which thread wrote last: 'c' asks for 4096 + 2 bytes. Any of the eight
  // versions may win, as long as it is whole.
  EXPECT_EQ(got.size(), 4096u + size_t(got[0] - 'a'));
  EXPECT_EQ(testkit::Names(d.path), std::vector<std::string>{"x.json"});
}

TEST(StoreAppendLine, ClosesABrokenLastLine) {
  struct Case {
    const char* before;  // nullptr: no file
    const char* want;
  } cases[] = {
      {nullptr, "line\n"},
      {"", "line\n"},
      {"a\n", "a\nline\n"},
      {"a", "a\nline\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string p = d / "log.jsonl";
    if (c.before) testkit::WriteFile(p, c.before);
    ASSERT_TRUE(store::AppendLine(p, "line"));
    EXPECT_EQ(testkit::ReadFile(p), c.want);
    // The mode is checked only when AppendLine created the file; an existing one keeps the mode it
    // had.
    if (!c.before) {
      EXPECT_EQ(statOf(p).st_mode & 0777, 0600u);
    }
  }
}

TEST(StoreAppendLine, FailedWriteLeavesTheFileAsItWas) {
  TempDir d;
  std::string p = d / "log.jsonl";
  testkit::WriteFile(p, "a");
  FaultReset reset;
  // The fault strikes before any byte goes out. The newline that closes "a" travels in the same
  // buffer as the new line, so it must be missing too.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Write ? ENOSPC : 0; });
  auto r = store::AppendLine(p, "b");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasErrno(r.error(), ENOSPC));
  EXPECT_EQ(testkit::ReadFile(p), "a");
}

TEST(StoreAppendLine, DevFullReportsNoSpace) {
  // Writes to /dev/full fail with ENOSPC from the kernel, so a real errno passes through here
  // without a fault function. The device reports size 0, so no last byte is looked at.
  auto r = store::AppendLine("/dev/full", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasErrno(r.error(), ENOSPC)) << r.error().Text();
}

// What stands in a file's place but is no regular file is refused at once: never
// waited for (a FIFO) nor read to the cap (a link to /dev/zero).
TEST(StoreReadCapped, OnlyRegularFilesAndNeverAWait) {
  TempDir d;
  const std::string fifo = d / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening follows the link, so the check sees a character device. Without the check, reading
  // would go on up to the cap.
  ASSERT_EQ(::symlink("/dev/zero", (d / "zero").c_str()), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), (d / "to-fifo").c_str()), 0);
  for (std::string name : {"fifo", "zero", "to-fifo"}) {
    Result<std::optional<std::string>> r;
    // The cap is 256 MiB, far above what should be read: the refusal has to come from the file's
    // type and not from its size.
    EXPECT_TRUE(testkit::FinishesWithin(10s, [&] { r = store::ReadCapped(d / name, 256u << 20); }, {fifo})) << name;
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::Is(r.error(), store::ErrNotRegular())) << name << ": " << r.error().Text();
    // The text names the path that was asked for, not what a link leads to.
    EXPECT_NE(r.error().Text().find(d / name), std::string::npos) << r.error().Text();
  }
  // A folder fails as reading one does.
  ASSERT_EQ(::mkdir((d / "folder").c_str(), 0700), 0);
  // Folders are turned down before the check for regular files, so the error is EISDIR and not
  // ErrNotRegular.
  auto folder = store::ReadCapped(d / "folder", 1024);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(base::HasErrno(folder.error(), EISDIR)) << folder.error().Text();
  // A regular file over the cap is refused by its size.
  testkit::WriteFile(d / "big", std::string(4096, 'x'));
  // One byte below the size of 4096, the closest cap that must still be refused.
  auto big = store::ReadCapped(d / "big", 4095);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), store::ErrTooLarge()));

  // An atomic write over a FIFO does not wait to compare it: the FIFO is replaced.
  Status w;
  // The comparison opens the FIFO without waiting, finds no regular file and counts it as
  // different, so the rename puts a plain file in its place.
  EXPECT_TRUE(testkit::FinishesWithin(10s, [&] { w = store::writeAtomic(fifo, "{}"); }, {fifo}));
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_TRUE(S_ISREG(statOf(fifo).st_mode));
  EXPECT_EQ(testkit::ReadFile(fifo), "{}");
}

TEST(StoreLockWait, HeldLockTimesOutWithTheDocumentedPauses) {
  TempDir d;
  std::string p = d / "host.lock";
  // Kept in a variable for the whole test: destroying it would drop the lock and let the later
  // attempts succeed.
  auto first = store::LockWait(p, 0s);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(statOf(p).st_mode & 0777, 0600u);

  StepClock now;
  auto again = store::LockWait(p, 0s, now);  // one attempt, held by another descriptor
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), store::ErrTimedOut());
  // With a wait of 0 the deadline has already come after the first attempt, so no pause is made.
  EXPECT_TRUE(now.sleeps.empty());

  StepClock later;
  auto waited = store::LockWait(p, 100ms, later);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), store::ErrTimedOut()));
  // The first six pauses add up to 94 ms, still short of 100, so a seventh follows and the attempt
  // at 126 ms gives up. Doubling stops at 32 because it applies only below 25.
  std::vector<std::chrono::milliseconds> want{2ms, 4ms, 8ms, 16ms, 32ms, 32ms, 32ms};
  EXPECT_EQ(later.sleeps, want);

  // Closing the descriptor drops the lock, so the next attempt succeeds without waiting.
  first->Release();
  auto after = store::LockWait(p, 0s);
  EXPECT_TRUE(after);
}

TEST(StoreLockWait, OpenFailureNamesTheLock) {
  TempDir d;
  auto r = store::LockWait(d / "missing/host.lock", 0s);
  ASSERT_FALSE(r);
  // The text has two layers: LockWait puts the lock's path in front, and the failed open follows
  // with its own.
  EXPECT_EQ(r.error().Text().rfind("lock " + (d / "missing/host.lock") + ": open ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(base::HasErrno(r.error(), ENOENT));
}

TEST(StoreLockWait, ChildProgramsNeverInheritTheLock) {
  TempDir d;
  std::string p = d / "host.lock";
  auto lock = store::LockWait(p, 0s);
  ASSERT_TRUE(lock);
  pid_t pid;
  // Long enough for the child to be alive while its descriptors are listed; it is killed right
  // after.
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // posix_spawn returns once the child has exec'd, so its table is final.
  std::vector<std::string> targets;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto& e : fs::directory_iterator(fdDir)) {
    // With an error code, an entry that cannot be read gives an empty path instead of an exception
    // that would skip the kill.
    std::error_code ec;
    targets.push_back(fs::read_symlink(e.path(), ec).string());
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // An empty list would let the loop below pass without having checked anything.
  EXPECT_FALSE(targets.empty());
  for (const auto& t : targets) EXPECT_EQ(t.find("host.lock"), std::string::npos) << t;
}

TEST(StoreDir, FollowsXdgThenHomeAndMakesTheFolderPrivate) {
  TempDir d;
  std::string home = d / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  ::setenv("XDG_CONFIG_HOME", (d / "xdg").c_str(), 1);
  auto x = store::Dir();
  ASSERT_TRUE(x) << x.error().Text();
  // Uses the default folder name, as this test does not call SetFolderName.
  EXPECT_EQ(*x, d / "xdg/quillmere-ide");
  EXPECT_EQ(statOf(*x).st_mode & 0777, 0700u);
  // The parent was missing too, and is created with the same private mode.
  EXPECT_EQ(statOf(d / "xdg").st_mode & 0777, 0700u);

  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  // The relative XDG value is passed over, so HOME decides. The folder exists already with 0755,
  // which Dir has to tighten to 0700.
  fs::create_directories(home + "/.config/quillmere-ide");
  ::chmod((home + "/.config/quillmere-ide").c_str(), 0755);
  auto h = store::Dir();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, home + "/.config/quillmere-ide");
  EXPECT_EQ(statOf(*h).st_mode & 0777, 0700u);
  EXPECT_TRUE(*store::Private(*h));

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no place to fall back to, so the failure comes before any
  // folder is made.
  auto none = store::Dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text().rfind("locate config dir: ", 0), 0u);

  ::setenv("XDG_CONFIG_HOME", (d / "file").c_str(), 1);
  // A plain file stands where the configuration folder should be, so creating the data folder
  // beneath it fails.
  testkit::WriteFile(d / "file", "");
  auto blocked = store::Dir();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text().rfind("create config dir: ", 0), 0u) << blocked.error().Text();
}

TEST(StorePrivate, LooksAtGroupAndOtherBits) {
  TempDir d;
  std::string p = d / "keys.json";
  testkit::WriteFile(p, "{}");
  ::chmod(p.c_str(), 0600);
  EXPECT_TRUE(*store::Private(p));
  ::chmod(p.c_str(), 0640);
  // 0640 & 077 leaves 040, the group's read bit, and one such bit is enough.
  EXPECT_FALSE(*store::Private(p));
  // No star here: the Result itself tests false because stat failed. That differs from the line
  // above, where the call succeeds and its answer is false.
  EXPECT_FALSE(store::Private(d / "missing"));
}

