/*
 * Checks the folder listing cache against the disk. The tests build a real tree in a temporary
 * folder, take a listing through Read, ask for it with Get, change the disk and ask again: a kept
 * listing must vanish once it may be out of date. Expected values come from fresh, which calls
 * Tree without going through the cache object.
 */
#include "host/files/treecache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "host/files/access.hpp"
#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using namespace testing;

// A checkout with a few folders beside a data folder, both real, removed afterwards.
class TreeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    top = TempDir();
    co = top + "/co";
    data = top + "/data";
    Write(co + "/a.txt", "a");
    Write(co + "/b.txt", "bb");
    Write(co + "/sub/s.txt", "s");
    Write(co + "/deep/x/y.txt", "y");
    fs::create_directories(data + "/scratch");
    Protect(data);
  }
  void TearDown() override {
    Protect("");
    fs::remove_all(top);
  }
  // The listing as the disk gives it now.
  std::string fresh(const std::string& path) {
    // A failure becomes text as well, so a read that fails can be compared with the disk's answer
    // in the same way as one that succeeds.
    auto t = Tree(co, path);
    return t ? json::Encode(*t) : "error " + t.error().Text();
  }
  std::string top, co, data;
};

TEST_F(TreeCache, AListingIsKeptUntilItOrTheWayToItChanges) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(const std::string& co)> change;
  } cases[] = {
      {"a new file", ".", [](const std::string& c) { Write(c + "/new.txt", "n"); }},
      {"a file removed", ".", [](const std::string& c) { fs::remove(c + "/a.txt"); }},
      {"a file grown", ".", [](const std::string& c) { std::ofstream(c + "/a.txt", std::ios::app) << "more"; }},
      {"a file emptied", ".", [](const std::string& c) { std::ofstream(c + "/b.txt", std::ios::trunc); }},
      {"a file renamed", ".", [](const std::string& c) { fs::rename(c + "/a.txt", c + "/z.txt"); }},
      {"a new folder", ".", [](const std::string& c) { fs::create_directory(c + "/made"); }},
      {"a new link", ".", [](const std::string& c) { fs::create_symlink("sub", c + "/ln"); }},
      {"a file in a subfolder", "sub", [](const std::string& c) { Write(c + "/sub/t.txt", "t"); }},
      {"the folder swapped", "sub",
       [](const std::string& c) {
         // The watch put on the folder follows it to its new name, so the path is known to have
         // changed only through the parent, where the event names "sub".
         fs::rename(c + "/sub", c + "/old");
         Write(c + "/sub/other.txt", "o");
       }},
      {"a folder on the way swapped", "deep/x",
       [](const std::string& c) {
         // Moving "deep" causes no event in "x" itself; the listing of "deep/x" can only be
         // dropped through the watches above it.
         fs::rename(c + "/deep", c + "/gone");
         Write(c + "/deep/x/w.txt", "w");
       }},
      {"the checkout swapped", "sub",
       [](const std::string& c) {
         fs::rename(c, c + ".old");
         Write(c + "/sub/q.txt", "q");
       }},
      {"a folder on the way made a link", "sub",
       [](const std::string& c) {
         // After this change the path still lists, but through a link, so Read succeeds and keeps
         // nothing.
         fs::rename(c + "/sub", c + "/real");
         Write(c + "/real/r.txt", "r");
         fs::create_symlink("real", c + "/sub");
       }},
      {"the folder closed to others", "sub", [](const std::string& c) { ::chmod((c + "/sub").c_str(), 0); }},
      {"the folder removed", "sub", [](const std::string& c) { fs::remove_all(c + "/sub"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so that tree is removed first. Each case then
    // starts from a new tree and a new cache, and the framework's own TearDown removes the last
    // one.
    TearDown();
    SetUp();
    treeCache cache;
    auto read = cache.Read(co, c.path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->json(), fresh(c.path));
    auto kept = cache.Get(co, c.path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->json(), read->json());
    // Elsewhere, off the way: the listing stays.
    Write(top + "/beside/f.txt", "f");
    // For "deep/x" this is an event in a folder on the way, but it names "elsewhere.txt" and not
    // "x", so it must not drop the listing.
    Write(co + "/deep/elsewhere.txt", "e");
    EXPECT_TRUE(cache.Get(co, c.path));

    c.change(co);
    EXPECT_FALSE(cache.Get(co, c.path));
    // Read again, it is the disk's listing, and kept once more when it may be.
    auto again = cache.Read(co, c.path);
    // Reading again may rightly fail, as when the folder was removed; then both sides must give
    // the same error text.
    EXPECT_EQ(again ? again->json() : "error " + again.error().Text(), fresh(c.path));
    // Not required to be kept: a listing that now holds a link, or is reached through one, is read
    // from the disk each time.
    if (auto k = cache.Get(co, c.path)) {
      EXPECT_EQ(k->json(), fresh(c.path));
    }
    ::chmod((co + "/sub").c_str(), 0755);
  }
}

// Requests read at once share a drain of the queue, yet one that arrived after
// a change finished sees it, however recent the last drain.
TEST_F(TreeCache, ARequestSeesEveryChangeMadeBeforeItArrived) {
  treeCache cache;
  ASSERT_TRUE(cache.Read(co, "."));
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(cache.Get(co, ".", first));
  // The same arrival time as the call before, so the drain made since then still covers it.
  EXPECT_TRUE(cache.Get(co, ".", first)) << "nothing changed";
  Write(co + "/new.txt", "n");
  // This arrival is later than the last drain, so the queue must be read again, and the event of
  // the new file is found there.
  EXPECT_FALSE(cache.Get(co, ".", std::chrono::steady_clock::now()));
  ASSERT_TRUE(cache.Read(co, "."));
  EXPECT_TRUE(cache.Get(co, ".", std::chrono::steady_clock::now()));
  fs::remove(co + "/a.txt");
  // Without an arrival time Get takes the latest time there is, which no earlier drain can cover.
  EXPECT_FALSE(cache.Get(co, ".")) << "a request of unknown arrival drains the queue";
}

TEST_F(TreeCache, LinksAndFailuresAreNeverKept) {
  fs::create_symlink("sub", co + "/via");
  Write(co + "/withlink/f.txt", "f");
  fs::create_symlink("../sub", co + "/withlink/up");
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"via", true},        // reached through a link
      {"withlink", true},   // lists a link
      {"nothing", false},   // not there
      {"a.txt", false},     // not a folder
  };
  treeCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = cache.Read(co, c.path);
    EXPECT_EQ(bool(read), c.ok);
    if (read) {
      EXPECT_EQ(read->json(), fresh(c.path));
    }
    EXPECT_FALSE(cache.Get(co, c.path));
  }
  // Neither the reads that failed nor those that met a link may leave an entry behind.
  EXPECT_EQ(cache.Size(), 0u);
  // The folder the link leads to is kept under its own path.
  ASSERT_TRUE(cache.Read(co, "sub"));
  EXPECT_TRUE(cache.Get(co, "sub"));
  EXPECT_EQ(cache.Size(), 1u);
}

TEST_F(TreeCache, KeepsAtMostItsLimitTheLeastRecentlyUsedLeavingFirst) {
  // The bound is inclusive: with a limit of 256 this makes 257 folders, d0 to d256, one more than
  // fits.
  for (size_t i = 0; i <= TreeCacheEntries; ++i) fs::create_directories(co + "/many/d" + std::to_string(i));
  treeCache cache;
  ASSERT_TRUE(cache.Read(co, "many/d0"));
  for (size_t i = 1; i <= TreeCacheEntries; ++i) {
    ASSERT_TRUE(cache.Read(co, "many/d" + std::to_string(i)));
    if (i == 1) {
      ASSERT_TRUE(cache.Get(co, "many/d0"));  // used after d1: d1 is the oldest now
    }
  }
  // Reading d255 filled the cache with 256 listings, so d256 pushed one out. The Get of d0 had
  // left d1 as the least recently used, so d1 went and d0 stayed.
  EXPECT_EQ(cache.Size(), TreeCacheEntries);
  EXPECT_TRUE(cache.Get(co, "many/d0"));
  EXPECT_FALSE(cache.Get(co, "many/d1"));
  EXPECT_TRUE(cache.Get(co, "many/d2"));
}

}  // namespace
}  // namespace qm::files
