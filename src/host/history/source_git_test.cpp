// The checkout source's questions to real git: ignored paths, contents at HEAD,
// modified files, HEAD's moves and the repositories of a folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/history/source.hpp"
#include "host/history/testutil_test.hpp"
#include "lib/base/text.hpp"
#include "lib/gitx/config.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;
using testing::Git;
using testing::NewRepo;

// Each test gets its own folder and its own Checkouts, so nothing the source remembers passes from
// one test to the next.
struct RealGit : ::testing::Test {
  testkit::TempDir tmp{"qm-srcgit"};
  // Links in the temporary path are resolved first, because git reports a work tree by its real
  // path and the two must share a prefix.
  std::string top = fs::canonical(tmp.path).string();
  Checkouts src;
  std::string at(const std::string& rel) { return top + "/" + rel; }
};

TEST_F(RealGit, IgnoredAsksTheRightCheckoutAndNeverNamesTrackedFiles) {
  // A repository at the top, and a plain folder holding two repositories.
  NewRepo(at("one"), {{".gitignore", "*.log\nbuild/\n"}, {"src/a.txt", "a"}});
  testkit::WriteFile(at("one/keep.log"), "tracked although it matches");
  // Without -f git refuses to add a path that .gitignore matches. Once committed, keep.log is
  // tracked, and that outweighs the matching pattern.
  Git(at("one"), {"add", "-f", "keep.log"});
  Git(at("one"), {"commit", "-q", "-m", "keep"});
  // Two of these match a pattern (x.log and the build folder); ":foo" and "new.txt" match none.
  // The name with a colon is there because git could take it for pathspec magic.
  for (auto p : {"one/x.log", "one/build/out.txt", "one/:foo", "one/new.txt"}) {
    fs::create_directories(fs::path(at(p)).parent_path());
    testkit::WriteFile(at(p), "x");
  }
  NewRepo(at("two/b"), {{".gitignore", "*.tmp\n"}});
  // loose.tmp lies beside the repository, not in it, so b's "*.tmp" must not reach it.
  for (auto p : {"two/b/s.tmp", "two/b/s.txt", "two/loose.tmp"}) testkit::WriteFile(at(p), "x");

  // x.log falls under "*.log" and build/out.txt under "build/". The others are tracked or match
  // nothing, so they are left out and raise no error.
  auto one = src.Ignored(at("one"), {"x.log", "build/out.txt", "keep.log", ":foo", "new.txt", "src/a.txt"});
  EXPECT_EQ(one, (std::set<std::string>{"build/out.txt", "x.log"}));

  auto two = src.Ignored(at("two"), {"b/s.tmp", "b/s.txt", "loose.tmp"});
  EXPECT_EQ(two, (std::set<std::string>{"b/s.tmp"})) << "answered in the nested checkout, stored under its path";

  // More paths than one argument list takes: every batch is asked.
  std::vector<std::string> many;
  // Each name is 95 to 97 bytes long, about 29,000 bytes for all 300, and each matches "*.log".
  for (int i = 0; i < 300; ++i) {
    many.push_back(std::string(90, 'p') + std::to_string(i) + ".log");
    testkit::WriteFile(at("one/" + many.back()), "x");
  }
  // The number in each name keeps them distinct, so equal counts mean that no batch was dropped.
  EXPECT_EQ(src.Ignored(at("one"), many).size(), many.size());
}

TEST_F(RealGit, CommittedReadsEachPathLiterally) {
  NewRepo(at("r"), {{":foo", "colon\n"},
                    {"foo", "plain\n"},
                    {"sub dir/x y", "spaced\n"},
                    {"*", "star\n"},
                    {"big.txt", std::string(MaxContent + 1, 'b')},
                    {"edge.txt", std::string(MaxContent, 'e')}});
  // On disk but never added, so HEAD has nothing to give for it.
  testkit::WriteFile(at("r/untracked.txt"), "u");

  // Seven paths are asked and five come back: big.txt is one byte over the limit and untracked.txt
  // is not in HEAD. Neither makes the whole call fail.
  auto [got, err] = src.Committed(at("r"), {":foo", "foo", "sub dir/x y", "*", "big.txt", "edge.txt", "untracked.txt"});
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got[":foo"], "colon\n") << "a name beginning with a colon is not pathspec magic";
  EXPECT_EQ(got["foo"], "plain\n");
  EXPECT_EQ(got["sub dir/x y"], "spaced\n");
  EXPECT_EQ(got["*"], "star\n") << "a star is not a pattern";
  EXPECT_EQ(got["edge.txt"].size(), MaxContent);
  // Looked up with count, since [] would insert an empty entry for an absent name and upset the
  // size checked below.
  EXPECT_FALSE(got.count("big.txt")) << "contents over 1 MiB are not read";
  EXPECT_FALSE(got.count("untracked.txt"));
  EXPECT_EQ(got.size(), 5u);

  // From a folder inside the repository, paths are relative to it.
  auto [inner, e2] = src.Committed(at("r/sub dir"), {"x y"});
  // The repository's own name for this file is "sub dir/x y"; the answer has to use the name that
  // was asked.
  EXPECT_EQ(inner["x y"], "spaced\n");

  // A plain folder holding the repository: stored back under its path.
  auto [outer, e3] = src.Committed(top, {"r/:foo", "r/foo", "loose.txt"});
  // Comparing the whole map also shows that loose.txt, which belongs to no repository, is left out
  // without an entry.
  EXPECT_EQ(outer, (std::map<std::string, std::string>{{"r/:foo", "colon\n"}, {"r/foo", "plain\n"}}));

  // No commit yet: nothing, and no error.
  fs::create_directories(at("empty"));
  // After init alone HEAD names a branch that has no commit, so there is no tree to read from.
  Git(at("empty"), {"init", "-q"});
  testkit::WriteFile(at("empty/a"), "a");
  auto [none, e4] = src.Committed(at("empty"), {"a"});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(e4) << e4.Text();
}

// A modified file's signature: its size and modification time in nanoseconds.
std::string signatureOf(const std::string& path) {
  struct stat st;
  // lstat takes the entry itself, so a link would give its own size and time and not its target's.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The text must match the source's byte for byte: 11 bytes modified at 5 s and 7 ns give "11
  // 5000000007". Seconds are widened to 64 bits before they are multiplied.
  return std::to_string(st.st_size) + " " +
         std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

TEST_F(RealGit, ModifiedGivesTheSignaturesOfChangedTrackedFiles) {
  std::map<std::string, std::string> files;
  // Twenty-five files that all change, beside single files that each stand for one special case.
  for (int i = 0; i < 25; ++i) files["f" + std::to_string(i) + ".txt"] = "v1\n";
  files["sub/inner.txt"] = "v1\n";
  files["clean.txt"] = "same\n";
  files["staged.txt"] = "v1\n";
  files["to-link"] = "v1\n";
  files["gone.txt"] = "v1\n";
  files[":foo"] = "v1\n";
  NewRepo(at("r"), files);
  // The length goes from 3 bytes to 11, so the change shows in the size even when both writes fall
  // within one clock step.
  for (int i = 0; i < 25; ++i) testkit::WriteFile(at("r/f" + std::to_string(i) + ".txt"), "v2, longer\n");
  testkit::WriteFile(at("r/sub/inner.txt"), "v2\n!");
  testkit::WriteFile(at("r/staged.txt"), "v2 staged\n");
  // After this the index equals the file on disk, and only the comparison with HEAD still shows a
  // change.
  Git(at("r"), {"add", "staged.txt"});
  testkit::WriteFile(at("r/:foo"), "v2\n!");
  fs::remove(at("r/to-link"));
  fs::create_symlink("clean.txt", at("r/to-link"));  // a type change, but no regular file
  fs::remove(at("r/gone.txt"));                      // deleted: no signature
  testkit::WriteFile(at("r/untracked.txt"), "u");

  auto got = src.Modified(at("r"), "");
  ASSERT_TRUE(got) << got.error().Text();
  // The 25 numbered files, and then sub/inner.txt, staged.txt and ":foo".
  EXPECT_EQ(got->size(), 25u + 3u);
  EXPECT_EQ((*got)["f7.txt"], signatureOf(at("r/f7.txt")));
  EXPECT_EQ((*got)["sub/inner.txt"], signatureOf(at("r/sub/inner.txt")));
  EXPECT_TRUE(got->count("staged.txt"));
  EXPECT_TRUE(got->count(":foo"));
  for (auto p : {"clean.txt", "to-link", "gone.txt", "untracked.txt"}) EXPECT_FALSE(got->count(p)) << p;

  // From a folder inside: only what lies below it, relative to it.
  auto inner = src.Modified(at("r/sub"), "");
  ASSERT_TRUE(inner) << inner.error().Text();
  // The other 27 modified files lie outside sub and must not appear, and the one inside loses its
  // "sub/".
  EXPECT_EQ(*inner, (Signatures{{"inner.txt", signatureOf(at("r/sub/inner.txt"))}}));
  // The prefix is the folder's path below the top of its work tree, with a closing slash.
  EXPECT_EQ(knownPrefix(at("r/sub")), "sub/");
}

TEST_F(RealGit, ModifiedRefusesARepositoryWhoseConfigRunsPrograms) {
  NewRepo(at("r"), {{"a.txt", "a\n"}, {".gitattributes", "*.txt filter=x\n"}});
  // The filter leaves a file named "ran" behind when it runs, which gives the checks below
  // something to look for.
  Git(at("r"), {"config", "filter.x.clean", "touch " + at("ran")});
  testkit::WriteFile(at("r/a.txt"), "changed\n");

  auto got = src.Modified(at("r"), "");
  ASSERT_FALSE(got);
  // The kind of the error is checked as well as its text, so callers can tell this refusal from
  // other failures.
  EXPECT_NE(base::As<gitx::UnsafeConfigError>(got.error()), nullptr) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "its config runs programs: filter.x.clean");
  EXPECT_FALSE(fs::exists(at("ran"))) << "git must not have run the filter";

  // Held in a plain folder beside a sound repository: that one is still read.
  NewRepo(at("sound"), {{"b.txt", "b\n"}});
  testkit::WriteFile(at("sound/b.txt"), "changed\n");
  fs::create_directories(at("outer"));
  // Both repositories are moved whole into a folder that is no repository, so one question now
  // covers the two of them.
  fs::rename(at("r"), at("outer/r"));
  fs::rename(at("sound"), at("outer/sound"));
  auto both = src.Modified(at("outer"), "");
  ASSERT_TRUE(both) << both.error().Text();
  // With no repository named, the refused one is passed over and only the sound one adds its file.
  EXPECT_EQ(both->size(), 1u);
  EXPECT_TRUE(both->count("sound/b.txt"));
  // Asked for by name, the refused repository is an error again, not an empty answer.
  EXPECT_FALSE(src.Modified(at("outer"), "r"));
  EXPECT_FALSE(fs::exists(at("ran")));
}

TEST_F(RealGit, ReposOfAFolder) {
  NewRepo(at("plain/a"), {{"x", "x"}});
  NewRepo(at("plain/deeper/b"), {{"y", "y"}});
  NewRepo(at("solo"), {{"z", "z"}});
  // A repository holding a nested checkout (a ".git" file, as a submodule has).
  fs::create_directories(at("solo/mod"));
  // Only the .git file is made; the folder it points to does not exist.
  testkit::WriteFile(at("solo/mod/.git"), "gitdir: ../.git/modules/mod\n");
  fs::create_directories(at("nothing/here"));

  // Paths are relative to the folder asked, and repositories are found more than one level down.
  EXPECT_EQ(src.Repos(at("plain")), (std::vector<std::string>{"a", "deeper/b"}));
  EXPECT_TRUE(src.Repos(at("solo")).empty()) << "a work tree is swept as itself";
  // At the top of a work tree the prefix is empty, so paths need nothing cut off.
  EXPECT_EQ(knownPrefix(at("solo")), "");
  EXPECT_TRUE(src.Repos(at("nothing")).empty());

  testkit::WriteFile(at("plain/a/x"), "changed");
  testkit::WriteFile(at("plain/deeper/b/y"), "changed");
  // The second argument picks one repository, so the change in deeper/b must not show here.
  auto a = src.Modified(at("plain"), "a");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->size(), 1u);
  EXPECT_TRUE(a->count("a/x")) << "a repository's paths carry its path";
  auto all = src.Modified(at("plain"), "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->count("deeper/b/y"));
  EXPECT_FALSE(src.Modified(at("nothing"), "")) << "not in a work tree";
  // solo is a real repository, but the path to it leaves the folder asked.
  EXPECT_FALSE(src.Modified(at("plain"), "../solo"));
}

TEST_F(RealGit, MovesAreHeadsReflogSinceATime) {
  // A fixed time in whole seconds, because git's reflog keeps no fractions and the moves are
  // compared exactly.
  base::SysTime t0(std::chrono::seconds(1800000000));
  auto s = [&](int n) { return t0 + std::chrono::seconds(n); };
  fs::create_directories(at("r"));
  Git(at("r"), {"init", "-q"});
  testkit::WriteFile(at("r/a"), "1");
  Git(at("r"), {"add", "a"});
  Git(at("r"), {"commit", "-q", "-m", "one"}, testing::CommitAt(s(0)));
  testkit::WriteFile(at("r/a"), "2");
  Git(at("r"), {"commit", "-q", "-am", "two"}, testing::CommitAt(s(10)));
  // Taken before the amend, which replaces this commit on the branch; the reset below needs its
  // hash to return to it.
  std::string two = std::string(base::TrimSpace(Git(at("r"), {"rev-parse", "HEAD"})));
  Git(at("r"), {"commit", "-q", "--amend", "-m", "two again"}, testing::CommitAt(s(15)));
  std::string amended = std::string(base::TrimSpace(Git(at("r"), {"rev-parse", "HEAD"})));
  // Back to the earlier commit: HEAD moves at 20 to a commit made at 10.
  Git(at("r"), {"reset", "-q", "--hard", two}, testing::CommitAt(s(20)));

  auto got = src.Moves(at("r"), s(10));
  ASSERT_TRUE(got) << got.error().Text();
  // Each move holds the commit, the time HEAD moved and the time the commit was made. The commit
  // "two" appears twice: first for the reset, moved at 20 but made at 10, and last for its own
  // commit.
  EXPECT_EQ(*got, (std::vector<RefMove>{{two, s(20), s(10)}, {amended, s(15), s(15)}, {two, s(10), s(10)}}))
      << "newest first; a move at the time asked is given";
  // From the start there are four moves: two commits, the amend and the reset.
  EXPECT_EQ(src.Moves(at("r"), s(0))->size(), 4u);
  // A time after the last move gives an empty list, while a folder without a repository, below, is
  // an error.
  EXPECT_TRUE(src.Moves(at("r"), s(21))->empty());

  fs::create_directories(at("norepo"));
  EXPECT_FALSE(src.Moves(at("norepo"), s(0)));
}

TEST(GitOutputs, ModifiedPaths) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes that end each entry; as a plain C string the text would stop
  // after a.txt. The last two entries are cut short and hold no path.
  std::string status = " M a.txt\0M  b.txt\0MM c\0 T link\0A  new\0 D gone\0?? u\0 M sub/in.txt\0M\0 M \0"s;
  // An M in either column or a T counts as modified. Added, deleted and untracked entries are left
  // out.
  EXPECT_EQ(modifiedPaths(status, ""), (std::vector<std::string>{"a.txt", "b.txt", "c", "link", "sub/in.txt"}));
  // A prefix both filters and shortens: sub/in.txt becomes in.txt and paths elsewhere are dropped.
  EXPECT_EQ(modifiedPaths(status, "sub/"), (std::vector<std::string>{"in.txt"}));
  EXPECT_TRUE(modifiedPaths("", "").empty());
}

TEST(GitOutputs, ParseMoves) {
  auto t = [](int64_t s) { return base::SysTime(std::chrono::seconds(s)); };
  std::string out =
      "c3\tHEAD@{300}\t290\n"
      "  c2\tHEAD@{200}\t150  \n"
      "bad line\n"
      "x\tHEAD@{abc}\t1\n"
      "y\tHEAD@{250}\t\n"
      "z\tmain@{250}\t1\n"
      "w\tHEAD@{250}\t1\textra\n"
      "c1\tHEAD@{100}\t100\n"
      "c0\tHEAD@{50}\t50\n";
  // Spaces around the c2 line are trimmed. Lines with a missing or extra field, a time that is no
  // number or a ref other than HEAD are skipped without an error, and c0 at 50 is before the time
  // asked.
  EXPECT_EQ(parseMoves(out, t(100)),
            (std::vector<RefMove>{{"c3", t(300), t(290)}, {"c2", t(200), t(150)}, {"c1", t(100), t(100)}}));
  EXPECT_EQ(parseMoves(out, t(201)).size(), 1u);
  EXPECT_TRUE(parseMoves("", t(0)).empty());
}

TEST(GitOutputs, Batches) {
  // Paths of 50 and 38 bytes with 12 extra come to 12 + 50 + 38 = 100 and share a batch; at 39 the
  // sum is 101 and they split. No paths give no batch.
  struct Case {
    std::vector<size_t> lengths;
    size_t extra, limit;
    std::vector<size_t> sizes;
  } cases[] = {
      {{}, 12, 100, {}},
      {{10, 10, 10}, 12, 100, {3}},
      {{40, 40, 40}, 12, 100, {2, 1}},  // 52 + 40 fits, 104 + 40 does not
      {{200, 5}, 12, 100, {1, 1}},      // a path longer than the limit goes alone
      {{5, 200}, 12, 100, {1, 1}},
      {{50, 38}, 12, 100, {2}},         // exactly at the limit
      {{50, 39}, 12, 100, {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    // Only the lengths count here, so each path is a run of the same letter.
    for (auto n : c.lengths) args.push_back(std::string(n, 'a'));
    std::vector<size_t> sizes;
    for (const auto& b : batches(args, c.extra, c.limit)) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << ::testing::PrintToString(c.lengths);
  }
}

}  // namespace
}  // namespace qm::history
