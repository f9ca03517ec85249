/*
 * Checks the two parsers on handmade text, then the forecasts on a real repository with real
 * merges. The parser tests pin path suffixes, line numbers and the exact byte at which a side is
 * cut. The fixture builds branches whose conflicts are known in advance, so the later tests can
 * count merges, files and regions exactly. One test also compares the user's repository state
 * before and after the forecasts.
 */
#include "lib/radar/radar.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/gitx/snapfix_test.hpp"

namespace qm::radar {
namespace {

using namespace gitx::testing;
using namespace gitx::snapfix;

TEST(ConflictPaths, SuffixesOfTheSidesAreCut) {
  const std::string ours(40, 'a'), theirs(40, 'b'), tree(40, 'c');
  // Four fields come down to two paths: both "dir~" forms shrink to "dir", and the second a.txt is
  // a repeat.
  auto out = tree + '\0' + "a.txt" + '\0' + "dir~" + ours + '\0' + "dir~" + theirs + '\0' + "a.txt" + '\0';
  EXPECT_EQ(conflictPaths(out, ours, theirs), (std::vector<std::string>{"a.txt", "dir"}));
  // A "~" not followed by a side's commit stays.
  EXPECT_EQ(conflictPaths(tree + '\0' + "x~1" + '\0', ours, theirs), (std::vector<std::string>{"x~1"}));
  EXPECT_TRUE(conflictPaths(tree + '\0', ours, theirs).empty());
}

std::string lines(int from, int to, const std::string& tag) {
  std::string s;
  for (int i = from; i <= to; ++i) s += tag + std::to_string(i) + "\n";
  return s;
}

TEST(RegionsOf, LinesAsIfResolvedToOurs) {
  // 10 clean lines, a conflict with 3 ours lines, 5 clean lines, a second one.
  std::string text = lines(1, 10, "c") + "<<<<<<< ours\n" + lines(1, 3, "o") + "=======\n" + lines(1, 2, "t") +
                     ">>>>>>> theirs\n" + lines(11, 15, "c") + "<<<<<<< ours\r\no\r\n=======\r\nt\r\n>>>>>>> x\r\n";
  auto r = regionsOf("f.txt", text);
  // Ten clean lines put the first region at 11. Its three ours lines and the five clean ones after
  // it bring the count to 18, so the second starts at 19; the two theirs lines add nothing. The
  // second region's CRLF endings come out as "\n".
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Region{"f.txt", 11, "o1\no2\no3\n", "t1\nt2\n"}));
  EXPECT_EQ(r[1], (Region{"f.txt", 19, "o\n", "t\n"}));

  // The diff3 base belongs to neither side; a region left open is dropped.
  std::string diff3 = "<<<<<<< a\nmine\n||||||| base\nold\n=======\nyours\n>>>>>>> b\n<<<<<<< a\nopen\n";
  EXPECT_EQ(regionsOf("g", diff3), (std::vector<Region>{{"g", 1, "mine\n", "yours\n"}}));
}

TEST(RegionsOf, SidesAreCutOnACharacterBoundary) {
  std::string big;
  while (big.size() < 5000) big += "é";  // two bytes each
  // Our side is one 5000-byte line, cut at 2000 bytes, and "later" must not follow it. Their side
  // fills up exactly, 1999 bytes and a newline, so "more" is left out.
  std::string text = "<<<<<<< a\n" + big + "\nlater\n=======\n" + std::string(1999, 'x') + "\nmore\n>>>>>>> b\n";
  auto r = regionsOf("f", text);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Ours, big.substr(0, 2000));
  EXPECT_EQ(r[0].Theirs, std::string(1999, 'x') + "\n");
  // The leading "x" moves the limit into the middle of a character: 1 + 999 * 2 is 1999, and one
  // more would make 2001.
  std::string odd = "<<<<<<< a\nx" + big + "\n=======\n>>>>>>> b\n";
  auto cut = regionsOf("f", odd)[0].Ours;
  EXPECT_EQ(cut.size(), 1999u);
  EXPECT_EQ(cut, "x" + big.substr(0, 1998));
}

class Merges : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRepo(tmp.path / "w");
    // 30 files of 30 lines; left and right change lines 1, 12 and 24 of each.
    sh("for i in $(seq 1 30); do seq 1 30 > f$i.txt; done && git add . && git commit -qm base && "
       "git checkout -qb left && for i in $(seq 1 30); do sed -i '1s/.*/L/;12s/.*/L/;24s/.*/L/' f$i.txt; done && "
       "git commit -qam left && git checkout -qb right main && "
       "for i in $(seq 1 30); do sed -i '1s/.*/R/;12s/.*/R/;24s/.*/R/' f$i.txt; done && git commit -qam right && "
       "git checkout -qb one main && for i in $(seq 1 30); do sed -i '1s/.*/O/' f$i.txt; done && "
       "git commit -qam one && git checkout -qb side main && sed -i '1s/.*/S/' f1.txt && git commit -qam side && "
       "git checkout -qb other main && echo new > new.txt && git add new.txt && git commit -qm other && "
       "git checkout -q main",
       w);
    auto s = gitx::NewScratch(w + "/.git");
    ASSERT_TRUE(s);
    store = *s;
  }
  std::string rev(const std::string& r) { return git(w, "rev-parse " + r); }

  // The order matters: tmpdir is initialised from tmp, and TMPDIR is set before SetUp makes the
  // scratch store. Destruction runs backwards, so store goes before tmp.
  TempDir tmp;
  EnvVar tmpdir{"TMPDIR", tmp.str().c_str()};
  std::string w;
  gitx::ScratchRef store;
  Ctx ctx = Ctx::Background();
};

TEST_F(Merges, PredictAsksGitOncePerOrderedPair) {
  std::atomic<int> runs = 0;
  // Wraps the real merge with a counter, which tells a cached answer from a second git run.
  Cache cache([&](const Ctx& c, const std::string& f, const gitx::ScratchRef& s, const std::string& a,
                  const std::string& b) {
    ++runs;
    return gitx::MergeTree(c, f, s, a, b);
  });
  const std::string before = userState(w);
  auto p = cache.Predict(ctx, w, store, rev("left"), rev("other"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->clean);
  EXPECT_TRUE(p->paths.empty());
  ASSERT_TRUE(cache.Predict(ctx, w, store, rev("left"), rev("other")));
  EXPECT_EQ(runs, 1);
  auto q = cache.Predict(ctx, w, store, rev("side"), rev("right"));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->clean);
  EXPECT_EQ(q->paths, std::vector<std::string>{"f1.txt"});
  // The reversed pair is a key of its own, so this is the third run and not a hit.
  ASSERT_TRUE(cache.Predict(ctx, w, store, rev("right"), rev("side")));
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(userState(w), before);

  // A closed store is an error, and nothing is kept.
  ASSERT_TRUE(store->Close());
  // The pair has to be a new one: a cached pair would be answered without touching the closed
  // store.
  auto gone = cache.Predict(ctx, w, store, rev("main"), rev("left"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "no scratch directory to work in");
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(Merges, ExplainReadsTheFirstTwentyFilesAndFiftyRegions) {
  auto e = Explain(ctx, w, store, rev("left"), rev("right"));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_FALSE(e->clean);
  EXPECT_EQ(e->paths.size(), 30u);
  // Three regions a file: the first 50 come from the first 17 files.
  ASSERT_EQ(e->regions.size(), 50u);
  EXPECT_EQ(e->regions[0], (Region{"f1.txt", 1, "L\n", "R\n"}));
  EXPECT_EQ(e->regions[1], (Region{"f1.txt", 12, "L\n", "R\n"}));
  // Sixteen files give regions 0 to 47, so 48 and 49 come from the seventeenth, whose third region
  // is dropped. The name is looked up because git sorts by bytes, with f10.txt right after f1.txt.
  EXPECT_EQ(e->regions[49].Path, e->paths[16]);

  // One region a file: only the first 20 files are read.
  auto firsts = Explain(ctx, w, store, rev("left"), rev("one"));
  ASSERT_TRUE(firsts);
  EXPECT_EQ(firsts->paths.size(), 30u);
  ASSERT_EQ(firsts->regions.size(), 20u);
  EXPECT_EQ(firsts->regions[19].Path, firsts->paths[19]);

  auto clean = Explain(ctx, w, store, rev("left"), rev("other"));
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->clean);
  EXPECT_TRUE(clean->paths.empty() && clean->regions.empty());
}

}  // namespace
}  // namespace qm::radar
