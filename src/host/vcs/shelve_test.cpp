// Shelving and unshelving on real repositories: exact bytes back, refusals
// that store and change nothing, hunks, a file edited between the two looks,
// a repository without commits, a checkout at a subfolder, three-way stops.
#include "host/vcs/shelve.hpp"

#include "host/vcs/diff.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

// A repository and a shelf store side by side in one temporary folder, so stored shelves do not
// show in the repository's git status. t must be declared before store, whose initializer uses it.
// With commits false the repository is initialised but has no HEAD commit.
struct shelving {
  TempDir t;
  std::string repo;
  ShelfFiles store{t / "shelf"};
  explicit shelving(bool commits = true) {
    if (commits) {
      repo = repoWithCommit(t);
    } else {
      repo = t / "repo";
      fs::create_directories(repo);
      sh("git init -q -b main . && git config user.email t@example.invalid && git config user.name T", repo);
    }
  }
  // Shelves under project p and the empty repo name, the same key that unshelve and the tests'
  // store.Get calls use. An empty dir means the top of the repository.
  Result<Shelf> shelve(std::vector<std::string> paths, std::vector<ShelfHunk> hunks = {}, std::string name = "s",
                       const std::string& dir = "") {
    ShelveParams p;
    p.Name = std::move(name);
    p.Paths = std::move(paths);
    p.Hunks = std::move(hunks);
    return Shelve(bg, dir.empty() ? repo : dir, store, "p", "", p);
  }
  Result<UnshelveResult> unshelve(const std::string& id, const std::string& dir = "") {
    return Unshelve(bg, dir.empty() ? repo : dir, store, "p", "", id);
  }
  // Lists folders as well as files below the store, so even an empty folder left by a refused
  // shelve would show.
  std::string storedFiles() {
    std::string out;
    if (fs::exists(t / "shelf"))
      for (const auto& e : fs::recursive_directory_iterator(t / "shelf")) out += e.path().string() + "\n";
    return out;
  }
};

// A ShelfHunk carries the version of the diff it was picked from, so a test must take it after its
// last edit of the file.
std::string unstagedVersion(const std::string& repo, const std::string& path) {
  auto d = Diff(bg, repo, path, diffKind::unstaged);
  EXPECT_TRUE(d);
  return d ? d->Version : "";
}

TEST(Shelve, ShelvedFilesComeBackByteForByte) {
  shelving s;
  std::string r = s.repo;
  writeFile(r + "/old.txt", "moved\n");
  writeFile(r + "/bin.dat", std::string("\0\1\2", 3));
  writeFile(r + "/nolf.txt", "x");
  sh("git add . && git commit -qm more", r);
  // The rename is staged, but only renamed.txt is chosen below. Shelving it must still bring
  // old.txt back, and unshelving must remove old.txt again, though Files does not list it.
  sh("git mv old.txt renamed.txt", r);
  std::map<std::string, std::string> want{
      {"a.txt", "hello\nmore\n"},        {"bin.dat", std::string("\0\3", 2)}, {"nolf.txt", "x\ny"},
      {"new.txt", "one\ntwo\nthree"},     {"empty.txt", ""},                  {"ü.txt", "u\n"},
      {"renamed.txt", "moved\n"},
  };
  for (const auto& [path, text] : want) writeFile(r + "/" + path, text);
  std::vector<std::string> paths;
  for (const auto& kv : want) paths.push_back(kv.first);

  // The name is trimmed before it is measured: 204 characters go in and exactly 200, the limit,
  // are kept.
  auto shelf = s.shelve(paths, {}, "  " + std::string(200, 'n') + "  ");
  ASSERT_TRUE(shelf) << shelf.error().Text();
  EXPECT_EQ(shelf->Name, std::string(200, 'n'));
  EXPECT_TRUE(shelf->Left.empty());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(shelf->Files, paths);
  EXPECT_EQ(sh("git status --porcelain", r), "");
  EXPECT_EQ(readFile(r + "/old.txt"), "moved\n");

  auto kept = s.store.Get("p", "", shelf->ID);
  ASSERT_TRUE(kept);
  // git quotes the whole prefixed path and writes non-ASCII bytes in octal: ü is the UTF-8 pair C3
  // BC, so \303\274.
  EXPECT_NE(kept->Patch.find("diff --git \"a/\\303\\274.txt\" \"b/\\303\\274.txt\"\n"), std::string::npos);
  EXPECT_NE(kept->Patch.find("+++ b/new.txt\n@@ -0,0 +1,3 @@\n+one\n+two\n+three\n\\ No newline at end of file\n"),
            std::string::npos)
      << kept->Patch;
  EXPECT_NE(kept->Patch.find("diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n"), std::string::npos);
  EXPECT_EQ(kept->Roots, std::vector<std::string>{gitSays("git rev-list --max-parents=0 HEAD", r)});
  EXPECT_EQ(kept->Prefix, std::optional<std::string>(""));

  auto back = s.unshelve(shelf->ID);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Files, paths);
  EXPECT_TRUE(back->Failed.empty());
  for (const auto& [path, text] : want) EXPECT_EQ(readFile(r + "/" + path), text) << path;
  EXPECT_FALSE(fs::exists(r + "/old.txt"));
  // Unshelving writes the working tree and not the index, so files that HEAD does not have come
  // back untracked, even renamed.txt, which was staged before.
  std::string status = sh("git status --porcelain --untracked-files=all", r);
  for (std::string untracked : {"new.txt", "empty.txt", "renamed.txt"})
    EXPECT_NE(status.find("?? " + untracked + "\n"), std::string::npos) << status;
  EXPECT_EQ(said(s.store.Get("p", "", shelf->ID).error()), "not_found: that shelf is not there any more");
}

TEST(Shelve, RefusalsStoreAndChangeNothing) {
  shelving s;
  std::string r = s.repo;
  sh("echo changed > a.txt && printf 'a\\0b' > zero.bin && echo u > u.txt && ln -s a.txt link && "
     "echo same > same.txt && git add same.txt && git commit -qm same",
     r);
  std::string version = unstagedVersion(r, "a.txt");
  std::vector<std::string> six(600, "a.txt");
  // With the 600 paths above, 401 hunks make 1001 items and 400 make exactly 1000. The entries
  // repeat one path and one hunk, so the refusal also shows that the count is taken before
  // duplicates are merged.
  std::vector<ShelfHunk> many(401, ShelfHunk{"a.txt", 0, version}), fewer(400, ShelfHunk{"a.txt", 0, version});
  std::string nameMsg = "invalid: a shelf's name is 1 to 200 characters on one line";
  std::string euro;
  // 67 characters of three bytes make 201 bytes: the limit counts bytes, not characters.
  for (int i = 0; i < 67; ++i) euro += "€";
  struct {
    std::string name, shelfName;
    std::vector<std::string> paths;
    std::vector<ShelfHunk> hunks;
    std::string want;
  } cases[] = {
      {"201 letters", std::string(201, 'n'), {"a.txt"}, {}, nameMsg},
      {"only spaces", "   ", {"a.txt"}, {}, nameMsg},
      {"a tab", "a\tb", {"a.txt"}, {}, nameMsg},
      {"a line feed", "a\nb", {"a.txt"}, {}, nameMsg},
      {"201 bytes of three-byte characters", euro, {"a.txt"}, {}, nameMsg},
      {"nothing chosen", "s", {}, {}, "invalid: no changes were chosen"},
      {"too many", "s", six, many, "too_large: a shelf holds at most 1000 files and hunks"},
      {"a file without changes", "s", {"same.txt"}, {}, "conflict: same.txt has no changes any more"},
      {"a new file with a zero byte", "s", {"zero.bin"}, {},
       "invalid: zero.bin is new and not text: add it to git first, or shelve the other files"},
      {"a link", "s", {"link"}, {}, "invalid: link is reached through a link, or is not a plain file, so git does not change it"},
      {"a stale hunk", "s", {}, {ShelfHunk{"a.txt", 0, std::string(32, '0')}},
       "conflict: a.txt changed since its diff was shown. Look at the diff again."},
      {"no such hunk", "s", {}, {ShelfHunk{"a.txt", 3, version}}, "invalid: the diff of a.txt has no such hunk"},
      {"a hunk of a new file", "s", {}, {ShelfHunk{"u.txt", 0, version}},
       "invalid: u.txt is not in git yet: shelve the whole file"},
      {"outside", "s", {"../x"}, {}, "invalid: not a path inside the checkout: ../x"},
  };
  std::string before = unchanged(r);
  for (const auto& c : cases) {
    auto got = s.shelve(c.paths, c.hunks, c.shelfName);
    // An unexpected success is turned into an empty error, so it fails the comparison instead of
    // being asked for an error it does not hold.
    EXPECT_EQ(said(got ? Error{} : got.error()), c.want) << c.name;
    EXPECT_EQ(unchanged(r), before) << c.name;
    EXPECT_EQ(s.storedFiles(), "") << c.name;
  }
  // 600 files and 400 hunks pass the count.
  auto counted = s.shelve(six, fewer);
  // Exactly 1000 items must get past the count; whether the shelve then succeeds is not checked.
  EXPECT_NE(said(counted ? Error{} : counted.error()), "too_large: a shelf holds at most 1000 files and hunks");
}

TEST(Shelve, PickedHunksLeaveTheRestOfTheFile) {
  shelving s;
  std::string r = s.repo;
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += "line " + std::to_string(i) + "\n";
  writeFile(r + "/h.txt", lines);
  sh("git add h.txt && git commit -qm h && sed -i -e 's/^line 2$/two/' -e 's/^line 18$/eighteen/' h.txt && "
     "echo staged > a.txt && git add a.txt",
     r);
  std::string edited = readFile(r + "/h.txt");
  std::string v = unstagedVersion(r, "h.txt");
  auto shelf = s.shelve({}, {{"h.txt", 1, v}, {"h.txt", 1, v}});
  ASSERT_TRUE(shelf) << shelf.error().Text();
  EXPECT_EQ(shelf->Files, std::vector<std::string>{"h.txt"});
  std::string now = readFile(r + "/h.txt");
  EXPECT_NE(now.find("two\n"), std::string::npos);
  EXPECT_NE(now.find("line 18\n"), std::string::npos);
  EXPECT_EQ(sh("git diff --cached --name-only", r), "a.txt\n") << "what was staged stays staged";

  ASSERT_TRUE(s.unshelve(shelf->ID));
  EXPECT_EQ(readFile(r + "/h.txt"), edited);

  // A hunk of a file chosen whole is shelved with the file, once.
  v = unstagedVersion(r, "h.txt");
  shelf = s.shelve({"h.txt"}, {{"h.txt", 0, v}});
  ASSERT_TRUE(shelf) << shelf.error().Text();
  auto kept = s.store.Get("p", "", shelf->ID);
  ASSERT_TRUE(kept);
  size_t headers = 0;
  for (size_t at = 0; (at = kept->Patch.find("diff --git", at)) != std::string::npos; ++at) ++headers;
  EXPECT_EQ(headers, 1u);
  EXPECT_EQ(readFile(r + "/h.txt"), lines);
}

// A git that, while the shelve asks for the root commits (between the two
// looks at the files), appends a line to one chosen file.
TEST(Shelve, AFileEditedMeanwhileIsLeftWithItsEdit) {
  shelving s;
  std::string r = s.repo;
  sh("echo b > b.txt && git add b.txt && git commit -qm b && echo a2 > a.txt && echo b2 > b.txt", r);
  TempDir bin;
  // The spaces around $* let the pattern match a whole argument, even the first or last. The real
  // git is called by its absolute path, because a lookup through PATH would find this script
  // again.
  writeFile(bin / "git",
            "#!/bin/sh\n"
            "case \" $* \" in *' --max-parents=0 '*) echo meanwhile >> '" + r + "/b.txt';; esac\n"
            "exec /usr/bin/git \"$@\"\n",
            true);
  PathFirst first(bin.str());
  auto shelf = s.shelve({"a.txt", "b.txt"});
  ASSERT_TRUE(shelf) << shelf.error().Text();
  EXPECT_EQ(shelf->Left, std::vector<std::string>{"b.txt"});
  // Files still names b.txt: the stored patch holds its b2 content from the first look, while the
  // checkout keeps b2 and the later line.
  EXPECT_EQ(shelf->Files, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(readFile(r + "/a.txt"), "hello\n");
  EXPECT_EQ(readFile(r + "/b.txt"), "b2\nmeanwhile\n");
  EXPECT_TRUE(s.store.Get("p", "", shelf->ID));
}

TEST(Shelve, ARepositoryWithoutCommits) {
  shelving s(false);
  std::string r = s.repo;
  // With no HEAD both files are new against the empty tree, whether staged or not.
  sh("echo staged > staged.txt && git add staged.txt && echo new > new.txt", r);
  auto shelf = s.shelve({"new.txt", "staged.txt"});
  ASSERT_TRUE(shelf) << shelf.error().Text();
  auto kept = s.store.Get("p", "", shelf->ID);
  ASSERT_TRUE(kept);
  // git's refusal to list roots here counts as no roots, not as a failed shelve.
  EXPECT_TRUE(kept->Roots.empty());
  EXPECT_EQ(sh("git status --porcelain --untracked-files=all", r), "");
  EXPECT_FALSE(fs::exists(r + "/staged.txt"));
  ASSERT_TRUE(s.unshelve(shelf->ID));
  EXPECT_EQ(readFile(r + "/staged.txt"), "staged\n");
  EXPECT_EQ(readFile(r + "/new.txt"), "new\n");
}

TEST(Shelve, ACheckoutAtASubfolderUnshelvesOnlyThere) {
  shelving s;
  std::string r = s.repo;
  sh("mkdir sub && echo x > sub/x.txt && git add sub && git commit -qm sub && echo x2 > sub/x.txt", r);
  std::string sub = r + "/sub";
  auto shelf = s.shelve({"x.txt"}, {}, "s", sub);
  ASSERT_TRUE(shelf) << shelf.error().Text();
  auto kept = s.store.Get("p", "", shelf->ID);
  // The patch names paths from the checkout folder, so x.txt and not sub/x.txt; the prefix holds
  // the rest.
  EXPECT_NE(kept->Patch.find("diff --git a/x.txt b/x.txt"), std::string::npos) << kept->Patch;
  EXPECT_EQ(kept->Prefix, std::optional<std::string>("sub/"));
  EXPECT_EQ(readFile(sub + "/x.txt"), "x\n");

  // From the top, x.txt would mean a different file, so the unshelve is refused and the shelf
  // stays.
  auto elsewhere = s.unshelve(shelf->ID);
  EXPECT_EQ(said(elsewhere ? Error{} : elsewhere.error()),
            "conflict: the shelf was made in the folder sub of the repository; unshelve it from a checkout opened "
            "there");
  EXPECT_TRUE(s.store.Get("p", "", shelf->ID));
  auto there = s.unshelve(shelf->ID, sub);
  ASSERT_TRUE(there) << there.error().Text();
  EXPECT_EQ(readFile(sub + "/x.txt"), "x2\n");
  EXPECT_FALSE(fs::exists(r + "/x.txt"));

  // A shelf of an older host, without the place, applies where it is asked.
  Shelved old = *kept;
  old.ID = "00000000000000aa";
  old.Prefix.reset();
  sh("git checkout -q -- .", r);
  ASSERT_TRUE(s.store.Put("p", "", old));
  ASSERT_TRUE(s.unshelve(old.ID, sub));
  EXPECT_EQ(readFile(sub + "/x.txt"), "x2\n");
}

TEST(Shelve, AThreeWayStopKeepsTheShelf) {
  shelving s;
  std::string r = s.repo;
  sh("printf 'hello\\nmine\\n' > a.txt", r);
  auto shelf = s.shelve({"a.txt"});
  ASSERT_TRUE(shelf) << shelf.error().Text();
  // Both versions add a different second line after hello, so the patch no longer applies plainly
  // and the three-way merge stops on a conflict.
  sh("printf 'hello\\ntheirs\\n' > a.txt && git commit -qam theirs", r);
  auto stopped = s.unshelve(shelf->ID);
  // A stop is an answered result with the file in Failed, not an error, and the checkout keeps the
  // conflict markers.
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->Failed, std::vector<std::string>{"a.txt"});
  EXPECT_NE(readFile(r + "/a.txt").find("<<<<<<<"), std::string::npos);
  EXPECT_NE(sh("git ls-files --unmerged", r), "");
  EXPECT_TRUE(s.store.Get("p", "", shelf->ID));

  // The unmerged index entry from the first try blocks a second one until it is resolved.
  auto again = s.unshelve(shelf->ID);
  EXPECT_EQ(said(again ? Error{} : again.error()), "conflict: a.txt has an unresolved merge conflict; resolve it first");
}

TEST(Shelve, ADamagedOrMissingShelf) {
  shelving s;
  // An empty repo name is stored in the folder _, and a lone brace is JSON cut short. The error
  // must name the damaged file.
  writeFile(s.t / "shelf/p/_/00000000000000ab.json", "{");
  auto damaged = s.unshelve("00000000000000ab");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().Text().find("00000000000000ab.json is damaged"), std::string::npos)
      << damaged.error().Text();
  auto missing = ShelfDiff(s.store, "p", "", "00000000000000ac");
  EXPECT_EQ(said(missing.error()), "not_found: that shelf is not there any more");
  auto none = Shelves(s.store, "p", "web");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qm::vcs
