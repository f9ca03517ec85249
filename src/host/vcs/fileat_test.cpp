// Files at a revision on real repositories made by real git: bytes kept as
// git stores them (binary, another encoding, the size limit on both sides),
// renames the index records, folders and submodules, names with wildcard
// characters, and the refusals made before git runs.
#include "host/vcs/fileat.hpp"

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// Shortens the calls below and reaches both lookups, from the checkout folder and from the top,
// through one flag.
Result<fileContent> at(const std::string& folder, const std::string& path, const std::string& ref, bool top = false) {
  return fileAt(Ctx::Background(), folder, path, ref, top);
}

TEST(FileAt, BytesAsGitKeepsThemUpToTheLimit) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The length is given because the first byte is NUL, where a plain C string would end. The other
  // text is Latin-1 with CR LF line ends, so any decoding or line-end change would show.
  std::string binary("\x00\xff\x89PNG\r\n\x1a\n\x00", 10), latin1 = "caf\xe9 cr\xe8me\r\n";
  writeFile(repo + "/bin.dat", binary);
  writeFile(repo + "/latin1.txt", latin1);
  // Read as a wildcard this name also matches axb!.txt, so the pair shows that the path is looked
  // up literally.
  writeFile(repo + "/a*b?.txt", "wild\n");
  writeFile(repo + "/axb!.txt", "tame\n");
  writeFile(repo + "/limit.txt", std::string(FileAtCap, 'x'));
  // One byte over the limit of 5,242,880; the file above sits exactly on it and must still be
  // read.
  writeFile(repo + "/over.txt", std::string(FileAtCap + 1, 'x'));
  sh("git add -A && git commit -qm files && git tag v1", repo);
  std::string id = gitSays("git rev-parse HEAD", repo);
  // After this commit main no longer holds what v1 does, so an answer taken from the wrong commit
  // or from the working tree would fail.
  sh("git rm -q bin.dat && echo changed > latin1.txt && git commit -qam later", repo);

  struct {
    std::string path, ref, bytes;
  } cases[] = {
      {"bin.dat", "v1", binary},
      {"latin1.txt", id.substr(0, 7), latin1},
      {"a*b?.txt", "v1", "wild\n"},
      {"limit.txt", "main", std::string(FileAtCap, 'x')},
  };
  for (const auto& c : cases) {
    auto f = at(repo, c.path, c.ref);
    ASSERT_TRUE(f) << c.path << ": " << f.error().Text();
    // Compared inside EXPECT_TRUE so that a failure does not print 5 MiB of content.
    EXPECT_TRUE(f->content == c.bytes) << c.path;
    EXPECT_EQ(f->result.Commit, gitSays("git rev-parse " + c.ref + "^{commit}", repo)) << "the full id";
    EXPECT_EQ(f->result.Path, c.path);
    EXPECT_FALSE(f->result.Missing);
  }
  EXPECT_EQ(said(at(repo, "over.txt", "main").error()), "too_large: this file is too large to compare");
  // A deleted file is an answer marked missing, with the asked path and no bytes, not an error.
  auto gone = at(repo, "bin.dat", "main");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_TRUE(gone->result.Missing);
  EXPECT_EQ(gone->result.Path, "bin.dat");
  EXPECT_TRUE(gone->content.empty());
}

TEST(FileAt, RenamesInTheIndexFoldersAndSubmodules) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // The renamed file keeps 8 of its 12 bytes, above git's default similarity of 50%, so it still
  // counts as a rename. The 160000 entry records a submodule without needing a real one.
  sh("mkdir sub && echo s > sub/s.txt && printf '1\\n2\\n3\\n4\\nold\\n' > old.txt && git add -A && "
     "git update-index --add --cacheinfo 160000,$(git rev-parse HEAD),mod && git commit -qm more && "
     "git mv old.txt new.txt && sed -i s/old/new/ new.txt && git add new.txt",
     repo);
  auto renamed = at(repo, "new.txt", "HEAD");
  ASSERT_TRUE(renamed) << renamed.error().Text();
  // The last line reads "old", which only the commit holds; the index and the working tree already
  // say "new".
  EXPECT_EQ(renamed->content, "1\n2\n3\n4\nold\n") << "the old name's content";
  EXPECT_EQ(renamed->result.Path, "old.txt");
  auto byTop = at(repo, "new.txt", "HEAD", true);
  ASSERT_TRUE(byTop) << byTop.error().Text();
  EXPECT_TRUE(byTop->result.Missing) << "no rename is followed from the top";
  EXPECT_EQ(byTop->result.Path, "new.txt");

  // A folder is listed as a tree and a submodule as a commit, and both get the same refusal.
  EXPECT_EQ(said(at(repo, "sub", "HEAD").error()), "invalid: not a file at that commit: sub");
  EXPECT_EQ(said(at(repo, "mod", "HEAD").error()), "invalid: not a file at that commit: mod");

  // From a checkout folder below the top: paths relative to it, or to the top.
  auto below = at(repo + "/sub", "s.txt", "HEAD");
  ASSERT_TRUE(below) << below.error().Text();
  EXPECT_EQ(below->content, "s\n");
  // The file lies at the top, outside the sub folder the call is made from, so it is found only
  // because the path is taken from the top.
  auto fromTop = at(repo + "/sub", "a.txt", "HEAD", true);
  ASSERT_TRUE(fromTop) << fromTop.error().Text();
  EXPECT_EQ(fromTop->content, "hello\n");
  EXPECT_EQ(topOf(repo + "/sub", "sub/"), repo);
  EXPECT_EQ(topOf(repo + "/a/b", "a/b/"), repo);
  EXPECT_EQ(topOf(repo, ""), repo);
}

TEST(FileAt, RefusalsBeforeGitRuns) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  GitWrapper git;
  struct {
    std::string path, ref, said;
  } cases[] = {
      {"a.txt", "HEAD~1", "invalid: not a branch or commit: HEAD~1"},
      {"a.txt", "main^", "invalid: not a branch or commit: main^"},
      {"a.txt", "main..HEAD", "invalid: not a branch or commit: main..HEAD"},
      {"a.txt", "-p", "invalid: not a branch or commit: -p"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(at(repo, c.path, c.ref).error()), c.said) << c.ref;
  // No git command at all may have run for a ref whose form is refused.
  EXPECT_EQ(git.Runs(), std::vector<std::string>{});
  // Paths are checked once git said where the folder stands, before the commit is looked up.
  for (std::string path : {".git/config", "../a.txt", "/etc/passwd", "x/.GIT/HEAD"})
    EXPECT_EQ(said(at(repo, path, "main").error()), "invalid: not a path inside the checkout: " + path);
  // Refused paths must never get as far as the tree listing.
  EXPECT_EQ(git.Count("ls-tree"), 0);
  // The ref is well formed but names nothing, which is not_found and not invalid.
  EXPECT_EQ(said(at(repo, "a.txt", "nosuch").error()), "not_found: no commit called nosuch");
}

}  // namespace
}  // namespace qm::vcs
