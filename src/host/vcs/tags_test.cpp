// Tags: the listing, creation, pushing, deletion and putting back, with bare
// remotes by path and one whose hook refuses every push.
#include "host/vcs/tags.hpp"

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

TEST(Tags, AThousandAtMostNewestFirst) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string id = headOf(repo);
  std::string lines;
  // These 1001 refs share one commit and go to a single update-ref run as a batch. With "newest"
  // and "blob" the repository holds 1003 tags, enough to pass the limit of 1000.
  for (int i = 0; i < 1001; ++i) lines += "create refs/tags/t" + std::to_string(i) + " " + id + "\n";
  writeFile(t / "refs", lines);
  sh("git update-ref --stdin < " + (t / "refs"), repo);
  // The committer date becomes the annotated tag's creation date, which the listing sorts by, so
  // "newest" comes first.
  sh("git tag blob $(git hash-object -w a.txt) && GIT_COMMITTER_DATE=2030-01-01T00:00:00Z git tag -a -m 'Newest\n\nbody' "
     "newest",
     repo);

  auto r = tags(bg, repo);
  ASSERT_TRUE(r) << said(r);
  EXPECT_EQ(r->tags.size(), 1000u);
  EXPECT_TRUE(r->more);
  // The commit is the one the annotation points to, not the annotation's own id, and the subject
  // stops before the body.
  EXPECT_EQ(r->tags[0], (Tag{"newest", id, true, "Newest"}));
  for (const auto& tag : r->tags) EXPECT_NE(tag.Name, "blob") << "a tag of a blob is no tag of a commit";
}

TEST(Tags, CreatedDeletedAndPutBack) {
  TempDir t;
  // A temporary folder of its own: commits in tests running beside this one
  // leave their message files in the shared one for a moment.
  TempDir tmp;
  gitx::testing::EnvVar tmpdir{"TMPDIR", tmp.str().c_str()};
  std::string repo = repoWithCommit(t);
  std::string id = headOf(repo);
  TagCreateParams p;
  p.Commit = "main";
  // The type is what the ref points at directly: "commit" means a lightweight tag, "tag" an
  // annotation. The "blank" row shows that a message of only spaces, tabs and newlines counts as
  // no message.
  struct {
    std::string name, message, type;
  } made[] = {{"light", "", "commit"}, {"blank", "  \n\t\n", "commit"}, {"annotated", "Release\n\nnotes\n", "tag"}};
  for (const auto& m : made) {
    p.Name = m.name;
    p.Message = m.message;
    ASSERT_EQ(said(CreateTag(bg, repo, p)), "") << m.name;
    EXPECT_EQ(gitSays("git cat-file -t refs/tags/" + m.name, repo), m.type) << m.name;
  }
  EXPECT_EQ(gitSays("git tag -l --format='%(contents:subject)' annotated", repo), "Release");
  // The parameters still hold the loop's last row, so this asks for "annotated" a second time.
  EXPECT_EQ(said(CreateTag(bg, repo, p)), "invalid: a tag with this name already exists");
  // An unused name gets past the existence check, so the next two refusals come from looking up
  // the commit.
  p.Name = "other";
  p.Commit = "a..b";
  EXPECT_EQ(said(CreateTag(bg, repo, p)), "invalid: not a branch or commit: a..b");
  p.Commit = "nothing";
  EXPECT_EQ(said(CreateTag(bg, repo, p)), "not_found: no commit called nothing");
  // grep -c prints 0 but exits with failure when nothing matches, hence the "|| true".
  EXPECT_EQ(gitSays("ls " + tmp.str() + " | grep -c quillmere-commit- || true", repo), "0")
      << "the message file is removed";

  // Noted before the deletion, because afterwards no ref leads to the annotation.
  std::string annotation = gitSays("git rev-parse refs/tags/annotated", repo);
  auto deleted = DeleteTag(bg, repo, "annotated", false);
  ASSERT_TRUE(deleted) << said(deleted);
  EXPECT_EQ(deleted->Object, annotation);
  EXPECT_EQ(deleted->Output, "");
  EXPECT_EQ(said(DeleteTag(bg, repo, "annotated", false)), "not_found: there is no tag annotated");

  // The rows follow the order of RestoreTag's checks. A 12-digit prefix is not a full id, forty
  // "e" digits are well formed but name no object, and "light" is still taken. Only the last row
  // passes them all and recreates the tag, which the checks after the loop rely on.
  struct {
    std::string name, object, want;
  } restores[] = {
      {"annotated", annotation.substr(0, 12), "invalid: a tag is put back by the full id it held"},
      {"annotated", std::string(40, 'e'), "not_found: git no longer has what the tag named"},
      {"light", annotation, "conflict: there is a tag light already"},
      {"annotated", annotation, ""},
  };
  for (const auto& r : restores) EXPECT_EQ(said(RestoreTag(bg, repo, r.name, r.object)), r.want) << r.object;
  EXPECT_EQ(gitSays("git rev-parse refs/tags/annotated", repo), annotation);
  EXPECT_EQ(gitSays("git cat-file -t refs/tags/annotated", repo), "tag") << "back as it was";
  // Peeling the restored annotation still arrives at the original commit.
  EXPECT_EQ(gitSays("git rev-parse refs/tags/annotated^{commit}", repo), id);
}

TEST(Tags, PushedAndDeletedOnTheRemote) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string bare = bareRemote(repo, t.path);
  // Both tags start out local only, so finding just v1 on the remote shows that a push sends the
  // named tag and leaves v2 behind.
  sh("git tag v1 && git tag v2", repo);
  auto pushed = PushTag(bg, repo, "v1");
  ASSERT_TRUE(pushed) << said(pushed);
  EXPECT_EQ(gitSays("git tag", bare), "v1");
  // Refused by the local lookup, before any contact with the remote.
  EXPECT_EQ(said(PushTag(bg, repo, "v3")), "not_found: there is no tag v3");

  auto both = DeleteTag(bg, repo, "v1", true);
  ASSERT_TRUE(both) << said(both);
  EXPECT_EQ(both->Output, "Deleted v1 on origin.");
  EXPECT_EQ(gitSays("git tag", bare), "");
  EXPECT_EQ(gitSays("git tag", repo), "v2");

  // A remote whose hook refuses: the local tag stays.
  ASSERT_TRUE(PushTag(bg, repo, "v2"));
  // Git runs pre-receive for ref deletions too, and a non-zero exit rejects them. The hook goes in
  // after v2 is pushed, as it would refuse that push as well.
  writeFile(bare + "/hooks/pre-receive", "#!/bin/sh\necho 'tags are kept here' >&2\nexit 1\n", true);
  auto refused = DeleteTag(bg, repo, "v2", true);
  // Only the code is compared, because the rest of the message is not fixed by this test.
  EXPECT_EQ(said(refused).substr(0, 4), "git:") << said(refused);
  EXPECT_EQ(gitSays("git tag", repo), "v2");
  EXPECT_EQ(gitSays("git tag", bare), "v2");
}

}  // namespace
}  // namespace qm::vcs
