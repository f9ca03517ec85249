/*
 * Checks the git-backed checkout against real repositories, built by shell commands in temporary
 * folders. A typical test notes the base commit, adds commits, edits and new files on top of it,
 * and compares the report with what the commands did. The cases cover the limits on entries and
 * bytes, a base git cannot find, a set of worktrees read as one, and the hashing of links and
 * special files. No test shares a folder with another, so they may run in any order.
 */
#include "host/team/checkout.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "lib/base/text.hpp"
#include "lib/gitx/fixtures_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::team {
namespace {

using namespace gitx::testing;

// The expected hash comes straight from OpenSSL, so Hash is never checked against itself.
std::string sha(std::string_view s) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h);
  return base::Hex(h, sizeof h);
}

// rev-parse ends its output with a newline; it is trimmed so that the id can be compared and
// passed on as a base.
std::string head(const std::string& dir) { return std::string(base::TrimSpace(sh("git rev-parse HEAD", dir))); }

TEST(Checkout, NoCommitsGivesAnEmptyHeadAndOnlyNewFiles) {
  TempDir d;
  sh("git init -q -b main . && echo x > new.txt", d.str());
  Git g;
  auto h = g.Head(Ctx::Background(), d.str());
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(*h, "");
  // The base is empty because that is what Head has just answered for a folder without commits.
  Listed l = g.Changes(Ctx::Background(), d.str(), "");
  EXPECT_FALSE(l.err) << "an unborn branch is no failure to read";
  EXPECT_EQ(l.branch, "");
  EXPECT_TRUE(l.commits.empty());
  EXPECT_EQ(l.files, (std::vector<std::string>{"new.txt"}));
}

TEST(Checkout, ChangesCommitsAndFilesAreCutAt200) {
  TempDir d;
  std::string dir = newRepo(d.path);
  std::string script;
  // The names run from f1000 to f1249, all with four digits, so that their sorted order is also
  // their numeric order.
  for (int i = 0; i < 250; ++i) script += "echo 1 > f" + std::to_string(1000 + i) + ".txt; ";
  sh(script + "git add -A && git commit -q -m 'many files'", dir);
  // Taken after the bulk commit: the 250 files belong to the base, so rewriting them below makes
  // them changed files, not new ones.
  std::string base = head(dir);
  sh("git checkout -q -b helper && echo 2 > a.txt && git commit -qam 'second' && echo 3 > a.txt && git commit -qam third",
     dir);
  script.clear();
  for (int i = 0; i < 250; ++i) script += "echo 2 > f" + std::to_string(1000 + i) + ".txt; ";
  for (int i = 0; i < 10; ++i) script += "echo n > new" + std::to_string(i) + ".txt; ";
  sh(script, dir);

  Git g;
  Listed l = g.Changes(Ctx::Background(), dir, base);
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.branch, "helper");
  ASSERT_EQ(l.commits.size(), 2u);
  EXPECT_TRUE(l.commits[0].ends_with(" third")) << l.commits[0];
  EXPECT_TRUE(l.commits[1].ends_with(" second"));
  // The limit holds for each listing by itself: 251 changed files are cut to 200, then the 10
  // untracked ones follow, which makes 210. With a.txt at index 0 and f1000.txt at 1, index 199 is
  // f1198.txt.
  ASSERT_EQ(l.files.size(), 210u);
  EXPECT_EQ(l.files[0], "a.txt");
  EXPECT_EQ(l.files[199], "f1198.txt");
  EXPECT_EQ(l.files[200], "new0.txt");
  EXPECT_EQ(l.files[209], "new9.txt");

  auto made = g.Made(Ctx::Background(), dir, base);
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0], head(dir));
  // A base that git cannot resolve is an error, not an empty list, which would read as "no commits
  // made".
  EXPECT_FALSE(g.Made(Ctx::Background(), dir, "nonesuch").has_value());
}

TEST(Checkout, NumstatPastFourMiBListsNoChangedFiles) {
  TempDir d;
  std::string dir = newRepo(d.path);
  std::string base = head(dir);
  // 24000 files whose records take about 200 bytes each.
  sh("mkdir deep && cd deep && seq 1 24000 | sed 's/^/" + std::string(190, 'n') +
         "/' | xargs touch && cd .. && git add -A && git commit -q -m wide && echo extra > fresh.txt",
     dir);
  Git g;
  // 24000 records of about 200 bytes come to some 4.8 million bytes, past the limit of 4194304.
  // The changed files are then dropped as a whole instead of being cut at 200, while commits and
  // untracked files, read separately, still arrive.
  Listed l = g.Changes(Ctx::Background(), dir, base);
  EXPECT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.commits.size(), 1u);
  EXPECT_EQ(l.files, (std::vector<std::string>{"fresh.txt"}));
}

TEST(Checkout, ACleanFilterLimitsTheFilesToCommits) {
  TempDir d;
  std::string dir = newRepo(d.path);
  std::string base = head(dir);
  sh("echo c > committed.txt && git add committed.txt && git commit -q -m c && echo changed > a.txt && echo u > "
     "untracked.txt && git config filter.strip.clean cat",
     dir);
  Git g;
  // a.txt is edited but not committed, and with a clean filter configured it must stay out of the
  // list; the committed and the untracked file remain.
  Listed l = g.Changes(Ctx::Background(), dir, base);
  EXPECT_FALSE(l.err);
  EXPECT_EQ(l.files, (std::vector<std::string>{"committed.txt", "untracked.txt"}));
}

TEST(Checkout, ABrokenBaseIsTheError) {
  TempDir d;
  std::string dir = newRepo(d.path);
  Git g;
  // A well-formed id that names no object. The branch is still reported next to the error.
  Listed l = g.Changes(Ctx::Background(), dir, "0000000000000000000000000000000000000001");
  EXPECT_TRUE(l.err);
  EXPECT_EQ(l.branch, "main");
}

TEST(Checkout, WorktreeSetPrefixesEachMember) {
  TempDir d;
  std::string api = newRepo(d.path / "set" / "api");
  std::string web = newRepo(d.path / "set" / "web");
  // Both bases are read before any work is done. The map sorts by key, so api is handled before
  // web although web is written first.
  std::map<std::string, std::string> bases{{"web", head(web)}, {"api", head(api)}};
  sh("git checkout -q -b wide && echo w > page.html && git add page.html && git commit -q -m 'add a page'", web);
  sh("echo x > a.txt", api);
  Git g;
  SetListed s = setChanges(g, Ctx::Background(), d / "set", bases);
  EXPECT_FALSE(s.err);
  // web is on "wide" by now; the set reports the branch of its first member.
  EXPECT_EQ(s.branch, "main");  // api comes first
  ASSERT_EQ(s.commits.size(), 1u);
  EXPECT_TRUE(s.commits[0].starts_with("web: ")) << s.commits[0];
  EXPECT_TRUE(s.commits[0].ends_with(" add a page"));
  EXPECT_EQ(s.files, (std::vector<std::string>{"api/a.txt", "web/page.html"}));
  // Commits to credit are full ids without the repository prefix. api adds none, as its edit was
  // never committed.
  EXPECT_EQ(s.made, (std::vector<std::string>{head(web)}));
  EXPECT_EQ(worktrees(d / "set", bases), (std::vector<std::string>{d / "set/api", d / "set/web"}));
}

TEST(Checkout, HashNeverFollowsALink) {
  TempDir d;
  writeFile(d.path / "f.txt", "content");
  sh("ln -s f.txt link && mkdir sub && mkfifo pipe", d.str());
  Git g;
  struct Row {
    std::string path, want;
  };
  // The link must hash as the text "f.txt", not as "content". Opening the pipe for a blocking read
  // would hang the test, since nothing ever writes to it.
  const Row rows[] = {
      {"f.txt", sha("content")}, {"link", sha("f.txt")}, {"sub", ""}, {"pipe", ""}, {"missing", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(g.Hash(d.str(), r.path), r.want) << r.path;
  // A link whose target text changes hashes differently, its target's bytes alike.
  sh("cp f.txt g.txt && ln -sfn g.txt link", d.str());
  EXPECT_EQ(g.Hash(d.str(), "link"), sha("g.txt"));
  // A file its user may not read has no hash; one beside it still does. As
  // an ordinary user, whom the modes bind.
  sh("chmod 755 . && chmod 644 f.txt && cp f.txt closed.txt && chmod 000 closed.txt", d.str());
  // Both hashes come back in one string, in brackets so that an empty one shows as [].
  auto seen = testkit::AsThrowawayUser(
      [&] { return "[" + g.Hash(d.str(), "closed.txt") + "] [" + g.Hash(d.str(), "f.txt") + "]"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "[] [" + sha("content") + "]");
  // Holds only when the test itself runs as root, which mode 000 does not stop. It also shows that
  // the empty hash above came from the permissions and not from the content.
  EXPECT_EQ(g.Hash(d.str(), "closed.txt"), sha("content")) << "root reads it";
}

}  // namespace
}  // namespace qm::team
