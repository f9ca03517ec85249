/*
 * Checks pruning at two levels: fitSize on hand-made entries with exact byte sums, and a whole
 * Book over a temporary folder with a clock moved by hand. A book prunes when it opens, so the
 * tests set the clock and limits, call reopen() and look at what is left. What one book knows
 * reaches the next only through "log.jsonl" and "past-age.json", which is how restarts are
 * covered.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "host/history/book.hpp"
#include "host/history/testutil_test.hpp"
#include "lib/expiry/expiry.hpp"
#include "lib/store/store.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string F = "/w";
const proto::HistoryAuthor You{"you", ""};

// Entries of files named by one letter in folder "/d": each 203 bytes of
// overhead plus its content once.
Entry e(std::string id, std::string path, std::string hash, int64_t size) {
  // The id doubles as the time in seconds. fitSize goes by position and not by time, so a list
  // must be built oldest first.
  return Entry{id, "/d", path, base::SysTime(std::chrono::seconds(std::stoll(id))), {}, hash, size, false};
}

std::string ids(const std::vector<Entry>& es) {
  std::string out;
  for (auto& x : es) out += (out.empty() ? "" : " ") + x.ID;
  return out;
}

TEST(FitSize, DropsTheOldestAndSparesEachFilesTwoNewest) {
  // a: 1 2 3 4 (oldest to newest), b: 5 6; each content 1000 bytes.
  std::vector<Entry> all{e("1", "a", "h1", 1000), e("2", "a", "h2", 1000), e("3", "b", "h3", 1000),
                         e("4", "a", "h4", 1000), e("5", "a", "h5", 1000), e("6", "b", "h6", 1000)};
  // Each record costs 200 + 2 + 1 = 203 bytes, plus 1000 of content no other entry shares. Entries
  // 1, 2, 4 and 5 are versions of a, 3 and 6 of b, so the first pass may take only 1 and 2. A
  // budget of full - 1203 is met exactly by dropping 1; one byte less costs 2 as well.
  const int64_t full = 6 * 1203;
  EXPECT_EQ(historySize(all), full);
  struct {
    int64_t budget;
    std::string want;
  } cases[] = {
      {full, "1 2 3 4 5 6"},
      {full - 1, "2 3 4 5 6"},
      {full - 1203, "2 3 4 5 6"},
      {full - 1204, "3 4 5 6"},
      {4 * 1203, "3 4 5 6"},  // a's two newest and b's two are all that is left
      {4 * 1203 - 1, "4 5 6"},  // then those go too, oldest first
      {1203, "6"},
      {0, ""},
  };
  for (auto& c : cases) EXPECT_EQ(ids(fitSize(all, c.budget)), c.want) << c.budget;
}

TEST(FitSize, SharedContentCountsOnce) {
  std::vector<Entry> all{e("1", "a", "same", 5000), e("2", "b", "same", 5000), e("3", "c", "other", 10),
                         e("4", "c", "new", 10)};
  EXPECT_EQ(historySize(all), 5000 + 10 + 10 + 4 * 203);
  // Dropping the first "same" frees only its record; the second takes the content with it.
  EXPECT_EQ(ids(fitSize(all, 5000 + 20 + 3 * 203)), "2 3 4");
  // The whole is 5832 bytes. Without "1" it is 5629, one over this budget; "2" is then the last to
  // name "same", so 203 + 5000 bytes go at once and 426 remain.
  EXPECT_EQ(ids(fitSize(all, 5000 + 20 + 3 * 203 - 1)), "3 4");
}

struct Retention : ::testing::Test {
  testing::World w;
  std::unique_ptr<Book> book;
  std::string seen() { return w.dir + "/past-age.json"; }
  // The fault hook belongs to the store library and not to the fixture, so one left set would
  // reach into the next test.
  void TearDown() override { store::SetFault(nullptr); }
  void reopen() {
    // The old book goes first; with a plain assignment the new one would open the folder while the
    // old one still had it.
    book.reset();
    book = w.Open();
  }
  void keep(const std::string& path, const std::string& content) {
    w.src->Put(F, path, content);
    book->Record(F, path, You);
  }
  // Lists each file as path, "x" and its number of versions, most recently changed first: "youngx1
  // oldx1".
  std::string paths() {
    std::string out;
    for (auto& f : book->Folder(F, "")) out += (out.empty() ? "" : " ") + f.Latest.Path + "x" + std::to_string(f.Count);
    return out;
  }
  // A rewritten log is a new file renamed into place, so a changed inode tells a rewrite from an
  // append. 0 means there is no such file.
  ino_t inode(const std::string& p) {
    struct stat s {};
    return ::stat(p.c_str(), &s) == 0 ? s.st_ino : 0;
  }
};

TEST_F(Retention, OldVersionsGoTwelveHoursAfterAPruneFirstFindsThem) {
  w.limits.Age = 24h;
  book = w.Open();
  keep("old", "1");
  w.clock.Advance(20h);
  keep("young", "1");
  w.clock.Advance(5h);  // "old" is 25 h old, "young" 5 h

  // This prune, 25 hours in, finds "old" past the limit for the first time; it only notes the time
  // and drops nothing.
  reopen();
  EXPECT_EQ(paths(), "youngx1 oldx1");
  auto found = expiry::Load(seen());
  ASSERT_EQ(found.size(), 1u) << "only the old version is past the limit";
  EXPECT_EQ(found.begin()->second,
            std::chrono::duration_cast<std::chrono::seconds>(w.clock.Now().time_since_epoch()).count());

  // The first-found time survives a restart; the version goes 12 hours after it.
  w.clock.Advance(11h + 59min);
  // 11 h 59 min after the finding is too early; the minute added below makes it exactly 12 hours,
  // which is enough.
  reopen();
  EXPECT_EQ(paths(), "youngx1 oldx1");
  EXPECT_EQ(expiry::Load(seen()), found) << "the first-found time is not moved";
  w.clock.Advance(1min);
  reopen();
  EXPECT_EQ(paths(), "youngx1");
  EXPECT_FALSE(fs::exists(seen())) << "an empty record is no file";

  w.clock.Advance(8h);  // "young" is 25 h old
  reopen();
  EXPECT_EQ(expiry::Load(seen()).size(), 1u);
  // Limits that grow take versions out of the record again.
  w.limits.Age = 24h * 30;
  // With a limit of 30 days "young" is no longer past it, so its first-found time is dropped, and
  // the record, now empty, is removed from disk.
  reopen();
  EXPECT_EQ(paths(), "youngx1");
  EXPECT_FALSE(fs::exists(seen()));
}

TEST_F(Retention, PrunesAfterEveryFiftyAdditions) {
  // The first 26 names have one letter, the other 23 have two, and ten contents are shared, so the
  // 49 files take 26 * 203 + 23 * 204 + 20 = 9990 of 10045 bytes. The 50th adds 206, which is too
  // much; dropping "A" frees 203 and leaves 9993.
  w.limits.Bytes = 49 * (200 + 1 + 1 + 1 + 2);  // room for 49 one-letter files of 2 bytes in "/w"
  book = w.Open();
  for (int i = 0; i < 49; ++i) keep(std::string(1, char('A' + i % 26)) + (i < 26 ? "" : "2"), "c" + std::to_string(i % 10));
  EXPECT_EQ(book->Folder(F, "").size(), 49u);
  ino_t before = inode(w.dir + "/log.jsonl");
  keep("Z9", "zz");  // the 50th: over budget, the oldest goes
  EXPECT_EQ(book->Folder(F, "").size(), 49u);
  EXPECT_TRUE(book->File(F, "A").empty());
  EXPECT_NE(inode(w.dir + "/log.jsonl"), before) << "the log was rewritten";
  reopen();
  EXPECT_EQ(book->Folder(F, "").size(), 49u) << "memory and log agree";
}

TEST_F(Retention, NothingToDropTouchesNoFile) {
  book = w.Open();
  keep("a", "1");
  keep("a", "2");
  ino_t log = inode(w.dir + "/log.jsonl");
  std::atomic<int> writes{0};
  // The hook returns the error number an operation is to fail with; 0 lets it go ahead, so this
  // one only counts.
  store::SetFault([&](store::Op op, const std::string&) {
    if (op == store::Op::Create || op == store::Op::Remove) ++writes;
    return 0;
  });
  reopen();
  reopen();
  EXPECT_EQ(writes.load(), 0);
  EXPECT_EQ(inode(w.dir + "/log.jsonl"), log);
  EXPECT_FALSE(fs::exists(seen()));
}

TEST_F(Retention, ARewrittenLogIsTheTruthEvenWhenABlobStays) {
  w.limits.Age = 1h;
  book = w.Open();
  keep("a", "dropped");
  w.clock.Advance(2h);
  keep("b", "kept");
  reopen();  // "a" is first found past the limit
  w.clock.Advance(12h);
  // By now "b" is 12 hours old and past the limit too, but this prune is the first to find it, so
  // only "a" goes. The log is rewritten before the blob's removal is refused.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Remove ? EACCES : 0; });
  reopen();
  store::SetFault(nullptr);
  EXPECT_FALSE(book->WaitLoadedForTest()) << "a blob left behind does not fail the load";
  EXPECT_EQ(paths(), "bx1");
  auto lines = w.log.All();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("history: pruning: remove ", 0), 0u) << lines[0];
  reopen();
  EXPECT_EQ(paths(), "bx1");
  keep("b", "kept again");
  EXPECT_EQ(book->File(F, "b").size(), 2u);
}

TEST_F(Retention, AFailedRewriteKeepsEverythingAndFailsTheLoad) {
  w.limits.Age = 1h;
  book = w.Open();
  keep("a", "1");
  w.clock.Advance(2h);
  reopen();
  w.clock.Advance(12h);
  // Only the rename that puts the new log in place fails, so the old log stays whole and still
  // names "a".
  store::SetFault([](store::Op op, const std::string& p) {
    return op == store::Op::Rename && p.ends_with("log.jsonl") ? ENOSPC : 0;
  });
  reopen();
  store::SetFault(nullptr);
  EXPECT_TRUE(book->WaitLoadedForTest());
  EXPECT_TRUE(book->File(F, "a").empty()) << "a failed load lists nothing";
  // The clock has not moved since the failure, so "a" can go now only because its first-found time
  // was kept.
  reopen();
  EXPECT_TRUE(book->File(F, "a").empty()) << "the next start prunes it";
  EXPECT_FALSE(book->WaitLoadedForTest());
}

TEST_F(Retention, AFailedSaveOfThePastAgeRecordIsReportedAndPruningGoesOn) {
  w.limits.Age = 1h;
  book = w.Open();
  keep("a", "1");
  keep("b", "1");
  w.clock.Advance(2h);
  // Only the creation of "past-age.json" fails. Both versions are in that one record, hence a
  // single log line.
  store::SetFault([](store::Op op, const std::string& p) {
    return op == store::Op::Create && p.find("past-age") != p.npos ? EIO : 0;
  });
  reopen();
  store::SetFault(nullptr);
  EXPECT_EQ(book->Folder(F, "").size(), 2u);
  auto lines = w.log.All();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("history: keeping which versions are past the age limit: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace qm::history
