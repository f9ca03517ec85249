/*
 * Tests the sweep at three levels: sweepLeftovers on a table of names and entry kinds, Leftovers'
 * queue with its repeated requests, and a running file service that must sweep by itself. Ages are
 * made by setting modification times relative to a known now, so no test waits ten minutes. Sweeps
 * on another thread are awaited by polling for their effect or for a pending count of zero.
 */
#include "host/files/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "host/api/pipe.hpp"
#include "host/api/testutil_test.hpp"
#include "host/files/served_test.hpp"
#include "host/files/testutil_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Sets the entry's modification time (a final link not followed).
void setModified(const std::string& path, base::SysTime t) {
  // The time is split into whole seconds and the nanoseconds left over, as timespec needs; both
  // slots, access and modification, get the same value.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Leftovers, OnlyOldSaveFilesOfTheUserAreRemoved) {
  const std::string top = TempDir();
  const std::string co = top + "/co";
  Write(top + "/outside", "outside");
  const auto now = std::chrono::system_clock::now();
  // One second past the limit, so these entries are old without resting on the exact boundary.
  const auto old = now - LeftoverAge - 1s;
  struct {
    std::string path;
    std::string kind;  // "file", "link" (to the file outside), "dir", "other's", "fresh"
    bool removed;
  } cases[] = {
      {".quillmere-save-0123456789ab", "file", true},
      {"sub/deep/.quillmere-save-abcdef012345", "file", true},
      {".quillmere-save-000000000000", "file", true},
      {".quillmere-save-0123456789a", "file", false},
      {".quillmere-save-0123456789abc", "file", false},
      {".quillmere-save-0123456789AB", "file", false},
      {".quillmere-save-0123456789ag", "file", false},
      {".quillmere-save-", "file", false},
      {"x.quillmere-save-0123456789ab", "file", false},
      {".quillmere-save-0123456789ab.txt", "file", false},
      {"quillmere-save-0123456789ab", "file", false},
      {".Quillmere-save-0123456789ab", "file", false},
      {".git/.quillmere-save-0123456789ab", "file", false},
      {"sub/.git/.quillmere-save-0123456789ab", "file", false},
      {".quillmere-save-111111111111", "link", false},
      {"sub/.quillmere-save-222222222222", "dir", false},
      {".quillmere-save-333333333333", "other's", false},
      {".quillmere-save-444444444444", "fresh", false},
  };
  for (const auto& c : cases) {
    const std::string p = co + "/" + c.path;
    if (c.kind == "link") {
      fs::create_directories(fs::path(p).parent_path());
      fs::create_symlink(top + "/outside", p);
    } else if (c.kind == "dir") {
      // The file inside makes the folder non-empty and lets the test see that its content was left
      // alone.
      Write(p + "/inside", "in");
    } else {
      Write(p, "half a save");
    }
    // Giving a file to another user needs the privilege to do so; without it the test stops here.
    if (c.kind == "other's") {
      ASSERT_EQ(::lchown(p.c_str(), testkit::ThrowawayUid, testkit::ThrowawayUid), 0);
    }
    // Done last, because creating something inside a folder renews the folder's time. The fresh
    // entry ends up nine minutes old, one short of the limit.
    setModified(p, c.kind == "fresh" ? now - LeftoverAge + 1min : old);
  }
  // The link's target is aged as well, so its age could not be what spares it if the sweep
  // followed the link.
  setModified(top + "/outside", old);

  EXPECT_EQ(sweepLeftovers(Ctx::Background(), co, now, ::geteuid()), 3u);
  // symlink_status looks at the link itself, so a link would count as present even if its target
  // were gone.
  for (const auto& c : cases)
    EXPECT_EQ(fs::symlink_status(co + "/" + c.path).type() == fs::file_type::not_found, c.removed) << c.path;
  EXPECT_EQ(Read(co + "/sub/.quillmere-save-222222222222/inside"), "in");
  EXPECT_EQ(Read(top + "/outside"), "outside");
  // A later sweep finds the fresh one old.
  EXPECT_EQ(sweepLeftovers(Ctx::Background(), co, now + LeftoverAge, ::geteuid()), 1u);
  // At now plus ten minutes this file is nineteen minutes old. The count of one also shows that
  // the link, the folder and the other user's file are passed over again.
  EXPECT_FALSE(fs::exists(co + "/.quillmere-save-444444444444"));
  fs::remove_all(top);
}

TEST(Leftovers, EachFolderIsSweptOnce) {
  const std::string top = TempDir();
  base::FakeClock clock(std::chrono::system_clock::now());
  Leftovers lo(clock, ::geteuid());
  // Four requests leave two sweeps: the trailing slash is cleaned away, and a/inner lies in a
  // folder already asked for.
  lo.Ask(top + "/a");
  lo.Ask(top + "/a/");
  lo.Ask(top + "/a/inner");
  lo.Ask(top + "/b");
  EXPECT_EQ(lo.Pending(), 2u);
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // Run starts only after the count of two was checked, as it could otherwise finish a sweep
  // first. Neither folder was created, so this also shows that a folder that cannot be opened
  // still leaves the pending count.
  std::thread run([&lo, ctx = ctx] { lo.Run(ctx); });
  EXPECT_TRUE(testkit::Eventually([&] { return lo.Pending() == 0; }));
  // A finished sweep does not make its folder new again, so nothing is queued.
  lo.Ask(top + "/a");
  EXPECT_EQ(lo.Pending(), 0u);
  // Run returns only once its context ends, and it must be joined before lo is destroyed.
  cancel();
  run.join();
  fs::remove_all(top);
}

// The file service over a repository: the data folder in top/data, the
// project in top/project, dated by a clock that reads the time of the test.
class LeftoverSweep : public ::testing::Test, protected Served {
 protected:
  void SetUp() override {
    top = TempDir();
    fs::create_directories(top + "/data");
    InitRepo(top + "/project");
    // The worktree lies beside the project, so walking the project's root cannot reach it; it has
    // to be found through the repository's list of worktrees.
    ASSERT_TRUE(Git(top + "/project", "worktree add -q ../early -b early"));
    leftover(top + "/project/src/.quillmere-save-aaaaaaaaaaaa");
    leftover(top + "/early/.quillmere-save-bbbbbbbbbbbb");
  }
  void TearDown() override {
    // The service stops before its folders are deleted under it.
    Stop();
    fs::remove_all(top);
  }
  // An old save file at the path.
  void leftover(const std::string& p) {
    Write(p, "half a save");
    setModified(p, clock.Now() - LeftoverAge - 1min);
  }
  std::string top;
  base::FakeClock clock{std::chrono::system_clock::now()};
};

TEST_F(LeftoverSweep, AtStartUpAndOnOpeningACheckout) {
  // A project the list held before the host started.
  {
    // This service is gone at the end of the block, before Start opens the same data folder.
    auto before = Service::Open({.dataDir = top + "/data"});
    ASSERT_TRUE(before);
    ASSERT_TRUE((*before)->projects().Open(top + "/project"));
  }
  Start(top + "/data", top + "/project", {.clock = &clock});
  ASSERT_FALSE(HasFatalFailure());
  // The project's folder and its linked worktree, with no request made.
  EXPECT_TRUE(testkit::Eventually([&] {
    return !fs::exists(top + "/project/src/.quillmere-save-aaaaaaaaaaaa") &&
           !fs::exists(top + "/early/.quillmere-save-bbbbbbbbbbbb");
  }));
  EXPECT_TRUE(testkit::Eventually([&] { return svc->leftovers().Pending() == 0; }));

  // A checkout made while the host runs is swept when a request first opens it.
  ASSERT_TRUE(Git(top + "/project", "worktree add -q ../late -b late"));
  leftover(top + "/late/.quillmere-save-cccccccccccc");
  // Making the worktree asks for nothing by itself, so the sweep below must come from the request.
  EXPECT_EQ(svc->leftovers().Pending(), 0u);
  api::Harness h(*srv);
  h.Hello();
  auto listed = call(h, "files.tree", params({{"path", ""}}, top + "/late"));
  ASSERT_TRUE(listed.contains("result")) << listed;
  EXPECT_TRUE(testkit::Eventually([&] { return !fs::exists(top + "/late/.quillmere-save-cccccccccccc"); }));
  // An ordinary file of the swept checkout is still there.
  EXPECT_TRUE(fs::exists(top + "/late/README"));
}

}  // namespace
}  // namespace qm::files
