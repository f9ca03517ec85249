/*
 * Checks the state-folder tests and the watch-only limits against a real temporary tree in which
 * the project contains the data folder. The fixture builds the files, links and a link loop on
 * disk and then calls Protect; the tests ask about paths in that tree. Protect changes state
 * shared by the whole process, so the teardown unsets it before the tree is removed.
 */
#include "host/files/state.hpp"

#include <gtest/gtest.h>

#include "host/files/checkout.hpp"
#include "host/files/testutil_test.hpp"
#include "host/files/watchonly.hpp"

namespace qm::files {
namespace {

using namespace testing;

// A project that holds the host's data folder, with links and hard links into it.
class StateInProject : public ::testing::Test {
 protected:
  void SetUp() override {
    top = TempDir();
    proj = top + "/proj";
    data = proj + "/.qm";
    Write(data + "/config.json", "{}");
    Write(data + "/logs/host.log", "log");
    Write(data + "/scratch/p1/note.txt", "note");
    Write(proj + "/src/main.c", "int main;");
    Write(proj + "/plain.txt", "plain");
    Write(proj + "/.git/config", "[core]");
    // The targets are relative and so count from proj, the folder that holds the links.
    fs::create_symlink(".qm", proj + "/to-data");
    fs::create_symlink(".qm/scratch/p1", proj + "/to-scratch");
    fs::create_symlink(".git", proj + "/gitln");
    // The two links lead to each other, so resolve uses up its passes and gives no answer.
    fs::create_symlink("loopB", proj + "/loopA");
    fs::create_symlink("loopA", proj + "/loopB");
    // config.json lies directly in the data folder and host.log one folder down, both within reach
    // of the inode scan. note.txt lies under scratch, which the scan leaves out.
    fs::create_hard_link(data + "/config.json", proj + "/hard");
    fs::create_hard_link(data + "/logs/host.log", proj + "/hard-log");
    fs::create_hard_link(data + "/scratch/p1/note.txt", proj + "/hard-scratch");
    // Gives a file two names, neither in the data folder: a link count of 2 alone must not mark it
    // as a state file.
    fs::create_hard_link(proj + "/plain.txt", proj + "/plain-twin");
    // c1 leads to plain.txt and each later link to the one before it, so c20 takes 20 links to
    // resolve, which is 21 of the 41 passes.
    for (int n = 1; n <= 20; ++n)
      fs::create_symlink(n == 1 ? std::string("plain.txt") : "c" + std::to_string(n - 1),
                         proj + "/c" + std::to_string(n));
    Protect(data);
  }
  void TearDown() override {
    Protect("");
    fs::remove_all(top);
  }
  std::string top, proj, data;
};

TEST_F(StateInProject, ProtectedPaths) {
  // missing/below does not exist and is judged by proj, its nearest existing ancestor. proj itself
  // is not protected although it contains the data folder, because the climb goes up from the path
  // and never down.
  struct {
    std::string path;
    bool want;
  } cases[] = {
      {data, true},
      {data + "/config.json", true},
      {data + "/logs", true},
      {proj + "/to-data/config.json", true},
      {proj + "/to-data", true},
      {proj + "/loopA", true},  // never resolves: fails closed
      {proj + "/loopA/x", true},
      {data + "/scratch/p1/note.txt", false},
      {proj + "/to-scratch/note.txt", false},
      {proj + "/src/main.c", false},
      {proj + "/c20", false},  // a chain that the checkout accepts is no state file
      {proj + "/missing/below", false},
      {proj, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Protected(c.path), c.want) << c.path;
  // The reverse question of Protected: the data folder lies one level below proj and two below
  // top.
  EXPECT_TRUE(holds(proj));
  EXPECT_TRUE(holds(top));
  EXPECT_FALSE(holds(proj + "/src"));
  EXPECT_FALSE(holds(proj + "/to-data"));  // a link is no folder
  // x does not exist, but the climb from it meets scratch two levels up.
  EXPECT_TRUE(inScratch(data + "/scratch/p1/x"));
  EXPECT_TRUE(inScratch(proj + "/to-scratch"));
  EXPECT_FALSE(inScratch(proj + "/src"));
  // Without an answer from resolve, the loop counts as scratch here and as protected above.
  EXPECT_TRUE(inScratch(proj + "/loopA"));

  // One protected path is enough to refuse the list, even after an allowed one.
  auto r = refuse(proj, {"src/main.c", ".qm/logs"});
  ASSERT_FALSE(r);
  auto* c = base::As<base::CodedError>(r.error());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, "forbidden");
  EXPECT_EQ(c->message, MsgStateFolder);
  EXPECT_TRUE(refuse(proj, {"src/main.c", "to-scratch"}));

  // Each call reads the current setting anew, so unsetting it works at once.
  Protect("");
  EXPECT_FALSE(Protected(data + "/config.json"));
  EXPECT_FALSE(inScratch(data + "/scratch/p1"));
}

TEST_F(StateInProject, HardLinksOfStateFiles) {
  EXPECT_TRUE(LinksToState(proj + "/hard"));
  EXPECT_TRUE(LinksToState(proj + "/hard-log"));
  EXPECT_FALSE(LinksToState(proj + "/hard-scratch"));
  // Both names of this file have a link count of 2, so these two checks go through the scan
  // instead of the early return for a single name.
  EXPECT_FALSE(LinksToState(proj + "/plain-twin"));
  EXPECT_FALSE(LinksToState(proj + "/plain.txt"));
  EXPECT_FALSE(LinksToState(proj + "/missing"));
}

TEST_F(StateInProject, ShieldHidesTheStateFolder) {
  auto hides = Shielded(proj);
  // .qm/scratch/p1/note.txt is hidden although Protected allows it, because the shield passes the
  // hidden answer of .qm down. to-scratch is a link, so Protected decides and it stays visible.
  // hard is shown since the shield does not compare the inodes of plain files.
  struct {
    std::string rel;
    bool want;
  } cases[] = {
      {".qm", true},        {"to-data", true},      {".qm/config.json", true}, {".qm/scratch/p1/note.txt", true},
      {"to-scratch", false}, {"src", false},        {"src/main.c", false},     {"plain.txt", false},
      {"hard", false},      {"loopA", true},        {".git", false},           {"c20", false},
      // Other spellings of the same paths, between the clean ones.
      {"./to-data", true},  {"src//../to-data", true}, {"src/./main.c", false},  {"./.qm/config.json", true},
      {"src/main.c", false}, {"src/../.qm", true},
  };
  // Twice: the second round answers from what the shield remembered and read.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) EXPECT_EQ(hides(c.rel), c.want) << c.rel << " round " << round;

  // A listing that starts inside scratch has a root that is not protected, so its entries show;
  // one that starts at the data folder hides what is in it.
  auto inScratchFolder = Shielded(data + "/scratch/p1");
  EXPECT_FALSE(inScratchFolder("note.txt"));
  auto inState = Shielded(data);
  EXPECT_TRUE(inState("config.json"));
}

TEST_F(StateInProject, WatchOnlyLimits) {
  EXPECT_TRUE(InGit(proj, ".git/config"));
  EXPECT_TRUE(InGit(proj, ".git"));
  // The name gitln says nothing of git, so a true answer here depends on following the link.
  EXPECT_TRUE(InGit(proj, "gitln/config"));
  EXPECT_TRUE(InGit(proj, "gitln"));
  // A path that never resolves is expected to count as inside .git.
  EXPECT_TRUE(InGit(proj, "loopA"));
  EXPECT_FALSE(InGit(proj, "src/main.c"));
  EXPECT_FALSE(InGit(proj, "."));

  EXPECT_TRUE(MayRead("owner", proj, ".git/config"));
  EXPECT_TRUE(MayRead("owner", data + "/scratch/p1", "note.txt"));
  // The message tells which limit was met, git or scratch, while code and reason stay the same.
  // Each limit is tried by a direct path and through a link.
  struct {
    std::string folder, path;
    std::string_view msg;
  } refused[] = {
      {proj, ".git/config", MsgWatchGit},
      {proj, "gitln", MsgWatchGit},
      {data + "/scratch/p1", "note.txt", MsgWatchScratch},
      {proj, "to-scratch/note.txt", MsgWatchScratch},
  };
  for (const auto& c : refused) {
    auto r = MayRead("watch", c.folder, c.path);
    ASSERT_FALSE(r) << c.path;
    auto* e = base::As<base::CodedError>(r.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "forbidden");
    EXPECT_EQ(e->message, c.msg);
    EXPECT_EQ(e->reason, "watch_only");
  }
  EXPECT_TRUE(MayRead("watch", proj, "src/main.c"));
  EXPECT_TRUE(MayRead("", proj, "src/main.c"));
  EXPECT_FALSE(MayRead("", proj, ".git/config"));  // any role but "owner" only watches

  EXPECT_FALSE(watchSkips("owner", proj));
  auto skips = watchSkips("watch", proj);
  ASSERT_TRUE(skips.git && skips.scratch);
  // The second round must repeat the answers of the first.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(skips.git(".git/config"));
    EXPECT_TRUE(skips.git(".git"));
    EXPECT_TRUE(skips.git("gitln"));
    EXPECT_FALSE(skips.git("src/main.c"));
    EXPECT_FALSE(skips.git("plain.txt"));
    EXPECT_TRUE(skips.scratch("to-scratch"));
    EXPECT_TRUE(skips.scratch(".qm/scratch/p1/note.txt"));
    EXPECT_FALSE(skips.scratch("src/main.c"));
    // A match of the git test is enough for the combined one.
    EXPECT_TRUE(skips.Skip("gitln"));
  }
}

}  // namespace
}  // namespace qm::files
