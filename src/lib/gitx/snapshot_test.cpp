/*
 * Runs snapshots against real repositories built by shell commands and checks the commit, the
 * lists and the errors that come back. The fixture gives a test a repository with two commits and
 * an open store; storeGit then reads what a snapshot wrote there. Where the user's files must stay
 * untouched, userState is taken before and after and compared. Tests on merge bases, shallow
 * clones, operations under way, sparse checkouts and size limits each bring the repository into
 * the state that leads Snapshot down one of its branches. The parser alone is tested on hand-made
 * records.
 */
#include "lib/gitx/snapshot.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lib/gitx/config.hpp"
#include "lib/gitx/privindex.hpp"
#include "lib/gitx/snapfix_test.hpp"

namespace qm::gitx {
namespace {

using namespace testing;
using namespace snapfix;

// Drops order and duplicates, for tests where only the set of paths matters.
std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = newRepo(tmp.path / "w");
    // A second commit on top of newRepo's, so that HEAD~1 exists and differs from HEAD in b.txt
    // and s.txt.
    sh("printf 'b\\n' > b.txt && printf 's\\n' > s.txt && git add . && git commit -q -m second", w);
    auto s = NewScratch(w + "/.git");
    ASSERT_TRUE(s) << s.error().Text();
    store = *s;
  }

  // git with the store's objects readable.
  std::string storeGit(const std::string& args) {
    // Takes the store's object folder as git's own; the repository's objects are still found
    // through the store's alternates entry.
    std::string out = sh("GIT_OBJECT_DIRECTORY='" + store->root() + "/obj' git " + args, w);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  Result<Snap> snap(const std::string& base, bool work) { return Snapshot(ctx, w, store, base, work); }

  // Order matters here: tmpdir is initialised from tmp, and members are destroyed in reverse, so
  // the store removes its folder while tmp still exists.
  TempDir tmp;
  EnvVar tmpdir{"TMPDIR", tmp.str().c_str()};
  std::string w;
  ScratchRef store;
  Ctx ctx = Ctx::Background();
};

TEST_F(SnapshotTest, NothingToCompare) {
  // With no base the comparison starts at HEAD, and without work it also ends there, so Snapshot
  // returns before it makes any object.
  auto s = snap("", false);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Empty);
  EXPECT_FALSE(s->Unrelated);
  EXPECT_TRUE(s->Commit.empty() && s->Tree.empty() && s->Head.empty() && s->Paths.empty());

  // Work asked for but nothing uncommitted: the snapshot has HEAD's tree.
  s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Empty);
  // A commit with HEAD's tree was made on the way, yet the result must not name it.
  EXPECT_TRUE(s->Commit.empty());
}

// Covers each way a change can sit in a worktree at once. a.txt is staged as "one" and then
// changed to "two"; the snapshot must hold "two", the content on disk.
TEST_F(SnapshotTest, StagedUnstagedAndUntrackedWorkLeavesTheUserAlone) {
  sh("printf 'staged\\n' > s.txt && git add s.txt && "                          // staged only
     "printf 'one\\n' > a.txt && git add a.txt && printf 'two\\n' > a.txt && "  // staged, then changed again
     "printf 'worked\\n' > b.txt && "                                           // unstaged
     "printf 'new\\n' > c.txt && "                                              // untracked
     "printf 'x\\0y' > bin.dat && ln -s a.txt link && mkdir -p d/e && printf 'deep\\n' > d/e/f.txt",
     w);
  // Taken after set-up, since the fingerprint includes the index file and modification times,
  // which the git commands above change.
  const std::string before = userState(w);
  const std::string head = git(w, "rev-parse HEAD");

  auto s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(userState(w), before);
  EXPECT_FALSE(s->Empty);
  EXPECT_EQ(s->Head, head);
  EXPECT_EQ(s->from(), head);
  EXPECT_NE(s->Commit, head);
  EXPECT_EQ(asSet(s->Paths),
            (std::set<std::string>{"a.txt", "b.txt", "s.txt", "c.txt", "bin.dat", "link", "d/e/f.txt"}));
  EXPECT_TRUE(s->Dirs.empty());

  EXPECT_EQ(storeGit("rev-parse " + s->Commit + "^{tree}"), s->Tree);
  EXPECT_EQ(storeGit("show " + s->Commit + ":s.txt"), "staged");
  EXPECT_EQ(storeGit("show " + s->Commit + ":a.txt"), "two");
  EXPECT_EQ(storeGit("show " + s->Commit + ":b.txt"), "worked");
  EXPECT_EQ(storeGit("show " + s->Commit + ":c.txt"), "new");
  // 120000 is git's mode for a symbolic link: the link itself is stored, not the file it points
  // to.
  EXPECT_NE(storeGit("ls-tree " + s->Commit + " link").find("120000"), std::string::npos);
  // Reads back the author, the fixed date, the message and the parent, which together with the
  // tree and the committer decide the commit id.
  EXPECT_EQ(storeGit("log -1 --format=%an%x20%ae%x20%at%x20%s%x20%P " + s->Commit),
            "Quillmere quillmere@quillmere.invalid 946684800 snapshot " + head);
  // Nothing entered the repository's own object folder.
  EXPECT_NE(sh("git cat-file -e " + s->Commit + " 2>&1 || echo missing", w).find("missing"), std::string::npos);

  // The same work snapshots to the same commit.
  auto again = snap("", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Commit, s->Commit);
  EXPECT_EQ(again->Tree, s->Tree);
  EXPECT_EQ(userState(w), before);

  // And the committed state alone is HEAD itself.
  auto committed = snap("main~1", false);
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(committed->Commit, head);
  // b.txt and s.txt came with the second commit; the uncommitted files must not appear.
  EXPECT_EQ(asSet(committed->Paths), (std::set<std::string>{"b.txt", "s.txt"}));
}

TEST_F(SnapshotTest, AgainsBaseBranchesAndKept) {
  sh("git branch other HEAD~1 && printf 'more\\n' > m.txt && git add m.txt && git commit -q -m third", w);
  auto s = snap("other", false);
  ASSERT_TRUE(s) << s.error().Text();
  // The branch "other" stays at the first commit, which HEAD descends from, so the merge base is
  // the branch tip itself.
  EXPECT_EQ(s->from(), git(w, "rev-parse other"));
  EXPECT_EQ(asSet(s->Paths), (std::set<std::string>{"b.txt", "s.txt", "m.txt"}));

  // Again rebuilds the lists from the kept record.
  auto a = Again(ctx, w, store, s->Keep());
  ASSERT_FALSE(a.err) << a.err.Text();
  EXPECT_EQ(a.snap.Commit, s->Commit);
  EXPECT_EQ(a.snap.Tree, s->Tree);
  // Compared as lists and not as sets, because Again must also give back the same order.
  EXPECT_EQ(a.snap.Paths, s->Paths);
  EXPECT_EQ(a.snap.from(), s->from());

  // A base ahead of HEAD: HEAD is the merge base, nothing to compare.
  sh("git checkout -q -b behind HEAD~2", w);
  // HEAD is now the first commit and main lies two commits ahead, so merge-base answers with HEAD.
  auto b = snap("main", false);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Empty);

  // A base that does not exist is git's failure.
  auto bad = snap("no-such-branch", false);
  // For an unknown name git merge-base ends with a status other than 1, so its error is passed on
  // and not read as unrelated history.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("git merge-base"), std::string::npos);
}

TEST_F(SnapshotTest, UnrelatedHistoriesAndShallowClones) {
  // An orphan branch starts without a parent, so its only commit shares nothing with main.
  sh("git checkout -q --orphan lone && git rm -rfq . && printf 'l\\n' > l.txt && git add l.txt && "
     "git commit -q -m lone && git checkout -q main",
     w);
  auto s = snap("lone", false);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Empty);
  EXPECT_TRUE(s->Unrelated);

  // Again on the kept form runs no git and keeps Unrelated.
  {
    // Set up so that a git run would fail; Again must answer from the kept flags alone.
    PathFirst none(tmp.str(), true);
    auto a = Again(ctx, w, store, s->Keep());
    ASSERT_FALSE(a.err);
    EXPECT_TRUE(a.snap.Empty);
    EXPECT_TRUE(a.snap.Unrelated);
  }

  // A shallow clone cannot tell shared history from a cut one.
  sh("git branch side HEAD~1 && git checkout -q side && printf 'x\\n' > x.txt && git add x.txt && "
     "git commit -q -m side && git checkout -q main",
     w);
  const std::string shallow = (tmp.path / "shallow").string();
  sh("git clone -q --depth 1 --no-single-branch file://" + w + " " + shallow, tmp.str());
  // The clone has its own object folder, so it needs a store whose alternates entry points there.
  auto ss = NewScratch(shallow + "/.git");
  ASSERT_TRUE(ss);
  auto r = Snapshot(ctx, shallow, *ss, "origin/side", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrShallowUnrelated()));
  EXPECT_EQ(r.error().Text(), "a shallow clone cannot say whether its history is shared with the base");
}

TEST_F(SnapshotTest, OperationsUnderWay) {
  // Both branches change the same line of a.txt, so the merge stops in a conflict and leaves
  // MERGE_HEAD behind.
  sh("git checkout -q -b x && printf 'x\\n' > a.txt && git commit -qam x && git checkout -q main && "
     "printf 'main\\n' > a.txt && git commit -qam main && (git merge -q x >/dev/null 2>&1 || true)",
     w);
  ASSERT_TRUE(fs::exists(w + "/.git/MERGE_HEAD"));
  const std::string before = userState(w);
  for (bool work : {false, true}) {
    auto s = snap("", work);
    ASSERT_FALSE(s);
    EXPECT_TRUE(base::Is(s.error(), ErrMidOperation()));
    EXPECT_EQ(s.error().Text(), "in the middle of an operation: a merge");
  }
  EXPECT_EQ(userState(w), before);

  // Unmerged entries without a marker: refused only when work is asked for.
  sh("rm -f .git/MERGE_HEAD .git/MERGE_MSG .git/MERGE_MODE .git/AUTO_MERGE", w);
  // The conflict entries are still in the index without a marker file, so only seeding the private
  // index can notice them.
  auto s = snap("", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "in the middle of an operation: unmerged files");
  // Without work the index is not read, so the conflict does not matter.
  EXPECT_TRUE(snap("", false));

  // Each marker names its operation, in order.
  TempDir g;
  EXPECT_EQ(midOperation(g.str()), "");
  const std::pair<const char*, const char*> marks[] = {
      {"BISECT_LOG", "a bisect"},  {"rebase-apply", "a rebase or am"},    {"rebase-merge", "a rebase"},
      {"REVERT_HEAD", "a revert"}, {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"MERGE_HEAD", "a merge"}};
  // Markers stay in place and are added from lowest to highest rank, so each new one must win over
  // those before it.
  for (const auto& [entry, what] : marks) {
    if (std::string(entry).starts_with("rebase"))
      fs::create_directory(g.path / entry);
    else
      writeFile(g.path / entry, "x");
    EXPECT_EQ(midOperation(g.str()), what);
  }
}

// The contents of the two files differ, so rename detection can pair each one only with its own
// new name.
TEST_F(SnapshotTest, RenamesListBothPathsAndTheFoldersLeft) {
  sh("mkdir -p a/b && printf 'x\\n' > a/b/x && printf 'y\\n' > a/y && git add a && git commit -q -m tree && "
     "mkdir c && git mv a/b/x c/x && git mv a/y a/z",
     w);
  auto s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(asSet(s->Paths), (std::set<std::string>{"a/b/x", "c/x", "a/y", "a/z"}));
  // The nearer folder comes first, then its parent. Moving a/y to a/z stays inside "a" and adds
  // nothing.
  EXPECT_EQ(s->Dirs, (std::vector<std::string>{"a/b", "a"}));
}

TEST(ChangedPaths, RawDiffRecords) {
  // Builds one record as git prints it with -z: modes, two 40-digit ids and the status, then each
  // path, with a NUL after the header and after each path.
  auto rec = [](const char* status, std::vector<std::string> ps) {
    std::string r =
        std::string(":100644 100644 ") + std::string(40, '1') + " " + std::string(40, '2') + " " + status + '\0';
    for (auto& p : ps) r += p + '\0';
    return r;
  };
  // Among the cases: a copy of "x" from the top folder leaves no folder to list, a path seen twice
  // is listed once, ":odd" is a path and not a record, a header with too few fields is skipped
  // along with its path, and a rename whose second path is missing keeps the first.
  struct Case {
    std::string raw;
    std::vector<std::string> paths, dirs;
  } cases[] = {
      {rec("R100", {"a/b/x", "c/x"}), {"a/b/x", "c/x"}, {"a/b", "a"}},
      {rec("R090", {"a/x", "a/y"}), {"a/x", "a/y"}, {}},
      {rec("C075", {"x", "d/x"}), {"x", "d/x"}, {}},
      {rec("M", {"m"}) + rec("M", {"m"}) + rec("A", {":odd"}), {"m", ":odd"}, {}},
      {"junk" + std::string(1, '\0') + rec("D", {"gone"}), {"gone"}, {}},
      {":100644 100644 short" + std::string(1, '\0') + "p" + std::string(1, '\0'), {}, {}},
      {rec("R100", {"e/f/old"}), {"e/f/old"}, {}},  // cut short
  };
  for (const auto& c : cases) {
    auto l = parseRawDiff(c.raw);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->paths, c.paths);
    EXPECT_EQ(l->dirs, c.dirs);
  }

  std::string many;
  // The names f0 to f999 all differ, because repeated paths would be folded and never reach the
  // limit.
  for (int i = 0; i < 1000; ++i) many += rec("A", {"f" + std::to_string(i)});
  auto ok = parseRawDiff(many);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->paths.size(), 1000u);
  auto over = parseRawDiff(many + rec("A", {"one-more"}));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrTooManyChanged()));
  EXPECT_EQ(over.error().Text(), "too many changed files to compare");
}

TEST_F(SnapshotTest, NestedRepositoryAndSubmoduleGitlink) {
  // An untracked folder with its own repository stays out of the snapshot.
  newRepo(tmp.path / "w" / "nested");
  // A submodule staged in the real index only.
  newRepo(tmp.path / "subsrc");
  // Git refuses file transport for submodules by default, hence the setting. The command stages
  // .gitmodules and sub, and nothing is committed.
  sh("git -c protocol.file.allow=always submodule -q add " + (tmp.path / "subsrc").string() + " sub", w);
  sh("printf 'work\\n' > b.txt", w);
  const std::string before = userState(w);

  auto s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(userState(w), before);
  // "nested" must be absent although it is untracked, because it is a repository of its own.
  EXPECT_EQ(asSet(s->Paths), (std::set<std::string>{".gitmodules", "sub", "b.txt"}));
  const std::string tree = storeGit("ls-tree -r " + s->Commit);
  EXPECT_EQ(tree.find("nested"), std::string::npos) << tree;
  // Mode 160000 marks a gitlink, which holds the id of the submodule's commit instead of files.
  EXPECT_NE(tree.find("160000 commit " + git(tmp.str() + "/subsrc", "rev-parse HEAD") + "\tsub"), std::string::npos)
      << tree;
}

TEST_F(SnapshotTest, UnsafeConfigOfRepositoryOrSubmodule) {
  newRepo(tmp.path / "subsrc");
  // The filter is set only in the submodule's config, so the check of the repository's own config
  // passes and the later submodule check has to refuse.
  sh("git -c protocol.file.allow=always submodule -q add " + (tmp.path / "subsrc").string() +
         " sub && "
         "git commit -q -m sub && git -C sub config filter.x.clean cat",
     w);
  sh("printf 'work\\n' > b.txt", w);
  auto s = snap("", true);
  ASSERT_FALSE(s);
  auto* u = base::As<UnsafeConfigError>(s.error());
  ASSERT_TRUE(u) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "its config runs programs: a submodule's config");

  sh("git config filter.y.clean cat", w);
  // Called between the change of config and the next snapshot, which has to see the new filter.
  forgetConfig(w);
  s = snap("", true);
  ASSERT_FALSE(s);
  ASSERT_TRUE(base::As<UnsafeConfigError>(s.error()));
  // The submodule's filter is still there, but the repository's config is checked first and so
  // names the key.
  EXPECT_EQ(s.error().Text(), "its config runs programs: filter.y.clean");
}

TEST_F(SnapshotTest, SparseCheckoutAndTornIndex) {
  sh("mkdir -p in out && printf 'i\\n' > in/i.txt && printf 'o\\n' > out/o.txt && git add . && "
     "git commit -q -m dirs && git sparse-checkout set in",
     w);
  // Confirms that out/o.txt really is missing from disk; otherwise the next check would prove
  // nothing.
  ASSERT_FALSE(fs::exists(w + "/out/o.txt"));
  auto s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Empty);  // files outside the cone are not deletions

  sh("printf 'changed\\n' > in/i.txt && printf 'n\\n' > in/new.txt", w);
  s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(asSet(s->Paths), (std::set<std::string>{"in/i.txt", "in/new.txt"}));

  // A real index caught cut short cannot seed a sparse snapshot.
  const std::string index = w + "/.git/index";
  std::string bytes = readFile(index);
  // An index file ends in a checksum, so losing the last byte is enough to make it invalid.
  writeFile(index, bytes.substr(0, bytes.size() - 1));
  const std::string before = userState(w);
  s = snap("", true);
  ASSERT_FALSE(s);
  // Rebuilding from HEAD would report out/o.txt as deleted, so an error is the right answer here.
  EXPECT_TRUE(base::Is(s.error(), ErrSparseIndex()));
  EXPECT_EQ(userState(w), before);

  // Without sparse checkout the snapshot falls back to HEAD's tree.
  sh("git sparse-checkout disable 2>/dev/null || true; git config core.sparseCheckout false", w);
  // Writes the cut bytes again, in case the commands above replaced the index; the snapshot must
  // still start from a broken one.
  writeFile(index, bytes.substr(0, bytes.size() - 1));
  s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(storeGit("show " + s->Commit + ":in/i.txt"), "changed");
  EXPECT_EQ(storeGit("show " + s->Commit + ":in/new.txt"), "n");
}

TEST_F(SnapshotTest, SizeCaps) {
  // 26214400 is 25 × 1024 × 1024, the largest size that passes. The link to /dev/zero is stored as
  // a link, so its endless target is never read.
  sh("truncate -s 26214400 exact.bin && ln -s /dev/zero zero-link", w);
  auto s = snap("", true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(asSet(s->Paths), (std::set<std::string>{"exact.bin", "zero-link"}));

  // One byte over the limit is refused, though the message still gives the size as 25 MB.
  sh("truncate -s 26214401 exact.bin", w);
  s = snap("", true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrTooLarge()));
  EXPECT_EQ(s.error().Text(), "the changed files are too large to compare: exact.bin is 25 MB");
}

TEST_F(SnapshotTest, UnbornHeadIsGitsFailure) {
  const std::string empty = (tmp.path / "empty").string();
  sh("mkdir -p " + empty + " && git init -q " + empty, tmp.str());
  // The fixture's store belongs to another repository, which does not matter here: HEAD cannot be
  // resolved, so the call fails before it uses the store's environment.
  auto s = Snapshot(ctx, empty, store, "", true);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("git rev-parse"), std::string::npos) << s.error().Text();
}

}  // namespace
}  // namespace qm::gitx
