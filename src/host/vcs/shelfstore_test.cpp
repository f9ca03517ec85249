// The shelf store on a real folder: folder names, the id checks before any
// path is built, listing order and what it passes over, drop, move, forget.
#include "host/vcs/shelfstore.hpp"

#include "host/vcs/testutil_test.hpp"
#include "lib/base/path.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// Builds a record with one file and a patch that is a bare diff header. Prefix and Left are not
// set, and Roots is empty unless given, so tests that depend on those fields set them themselves.
Shelved shelf(const std::string& id, const std::string& date, std::vector<std::string> roots = {}) {
  Shelved s;
  s.ID = id;
  s.Name = "n " + id;
  s.Date = date;
  s.Files = {"a.txt"};
  s.Patch = "diff --git a/a.txt b/a.txt\n";
  s.Roots = std::move(roots);
  return s;
}

// Zero padding gives ids of one length: 200 becomes 00000000000000c8. The buffer holds those 16
// digits and the closing NUL.
std::string hex16(int i) {
  char b[17];
  std::snprintf(b, sizeof b, "%016x", unsigned(i));
  return b;
}

// Lists all paths below dir, relative to it, one a line. The answer is "" both for a missing
// folder and for an empty one.
std::string stored(const std::string& dir) {
  std::string out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out += e.path().string().substr(dir.size()) + "\n";
  return out;
}

TEST(ShelfFiles, RepositoryFolderNamesAndBack) {
  // An empty folder field means the name itself is not compared, only that it leads back to the
  // path. For "web" the 24 bits split into five-bit groups 14, 29, 18, 22 and, with one zero bit
  // added, 4, which gives "o5swe".
  struct {
    std::string repo, folder;
  } cases[] = {{"", "_"}, {"web", "r-o5swe"}, {"services/api", "r-onsxe5tjmnsxgl3bobuq"}, {"ü/x y", ""}};
  TempDir t;
  ShelfFiles store(t / "shelf");
  for (const auto& c : cases) {
    std::string name = repoFolderName(c.repo);
    if (!c.folder.empty()) {
      EXPECT_EQ(name, c.folder) << c.repo;
    }
    std::string back;
    EXPECT_TRUE(repoOfFolder(name, back)) << name;
    EXPECT_EQ(back, c.repo);
    ASSERT_TRUE(store.Put("p", c.repo, shelf("0123456789abcdef", "2026-01-01T00:00:00Z")));
  }
  // Three folders that stand for no repository: one has neither name form, one has characters
  // outside the base32 alphabet, and one has nothing after "r-". Repos must leave them all out.
  fs::create_directories(t / "shelf/p/tmp");
  fs::create_directories(t / "shelf/p/r-!!");
  fs::create_directories(t / "shelf/p/r-");
  auto repos = store.Repos("p");
  ASSERT_TRUE(repos);
  // Sorted here so the check does not rest on the order of the directory listing. "ü" begins with
  // a byte above ASCII, so that path comes last.
  std::sort(repos->begin(), repos->end());
  EXPECT_EQ(*repos, (std::vector<std::string>{"", "services/api", "web", "ü/x y"}));
  EXPECT_EQ(fs::status(t / "shelf/p").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ShelfFiles, BadIdsNeverReachTheDisk) {
  TempDir t;
  std::string dir = t / "shelf";
  ShelfFiles store(dir);
  // This folder lies beside the store, where the project id "../x" would lead if it were joined to
  // dir. Forget deletes whole folders, so an unchecked id would take the keep file with it.
  fs::create_directories(t / "x");
  writeFile(t / "x/keep", "");
  std::string sixtyFive(65, 'a');
  for (std::string project : {sixtyFive, std::string("-p"), std::string("a.b"), std::string("a/b"),
                              std::string("../x"), std::string("")}) {
    std::string want = "invalid: that is not a project id";
    EXPECT_EQ(said(store.List(project, "").error()), want) << project;
    EXPECT_EQ(said(store.Get(project, "", "abc").error()), want) << project;
    EXPECT_EQ(said(store.Put(project, "", shelf("abc", "d")).error()), want) << project;
    EXPECT_EQ(said(store.Drop(project, "", "abc").error()), want) << project;
    EXPECT_EQ(said(store.Repos(project).error()), want) << project;
    EXPECT_EQ(said(store.Move(project, "", "web").error()), want) << project;
    // Forget returns nothing to compare; the two checks at the end of the test show that it
    // touched nothing.
    store.Forget(project);
  }
  // A malformed shelf id is answered like a missing shelf, even by Put, while a malformed project
  // id is called invalid.
  for (std::string id : {std::string(".."), std::string("a/b"), std::string("../../x/keep"), std::string("")}) {
    std::string want = "not_found: that shelf is not there any more";
    EXPECT_EQ(said(store.Get("p", "", id).error()), want) << id;
    EXPECT_EQ(said(store.Put("p", "", shelf(id, "d")).error()), want) << id;
    EXPECT_EQ(said(store.Drop("p", "", id).error()), want) << id;
  }
  // The refused Put calls must not leave so much as an empty project folder behind.
  EXPECT_EQ(stored(dir), "");
  EXPECT_TRUE(fs::exists(t / "x/keep"));
}

TEST(ShelfFiles, ListingIsNewestFirstAndPassesOverWhatIsNoShelf) {
  TempDir t;
  std::string dir = t / "shelf";
  ShelfFiles store(dir);
  // A project without any folder is an empty result, not an error.
  EXPECT_EQ(store.List("p", "")->size(), 0u);
  EXPECT_EQ(store.Repos("p")->size(), 0u);
  // One shelf more than a listing returns, dated a minute apart: number 200 gets 03:20 and is the
  // newest, and number 0 is the one that drops off the end.
  for (int i = 0; i < 201; ++i) {
    char date[32];
    std::snprintf(date, sizeof date, "2026-01-01T%02d:%02d:00Z", i / 60, i % 60);
    ASSERT_TRUE(store.Put("p", "", shelf(hex16(i), date)));
  }
  std::string folder = dir + "/p/_";
  // The id inside differs from the file name, so this is no shelf. Its 2027 date would put it
  // first if the listing took it.
  writeFile(folder + "/x.json", R"({"id":"y","name":"n","date":"2027-01-01T00:00:00Z","files":[],"patch":""})");
  writeFile(folder + "/damaged.json", "{not json");
  // A folder and a symbolic link can also carry a .json name; the link even leads to a readable
  // shelf, yet neither may appear.
  fs::create_directories(folder + "/b.json");
  fs::create_symlink(folder + "/" + hex16(5) + ".json", folder + "/a.json");
  auto list = store.List("p", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().ID, hex16(200));
  EXPECT_EQ(list->back().ID, hex16(1));
  EXPECT_EQ(said(store.Get("p", "", "x").error()), "not_found: that shelf is not there any more");
  auto damaged = store.Get("p", "", "damaged");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().Text().find("damaged.json"), std::string::npos) << damaged.error().Text();
  EXPECT_TRUE(fs::exists(folder + "/damaged.json")) << "a damaged shelf stays in place";

  // What is kept: no "left", "roots" only when there are some.
  Shelved s = shelf("00000000000000aa", "2026-02-01T00:00:00Z");
  // Left belongs to the answer of one shelving, so Put must not write it even when the record
  // passed in has it.
  s.Left = {"a.txt"};
  ASSERT_TRUE(store.Put("p", "", s));
  std::string text = readFile(folder + "/00000000000000aa.json");
  EXPECT_EQ(text.find("\"left\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"roots\""), std::string::npos) << text;
  s.Roots = {"r1"};
  ASSERT_TRUE(store.Put("p", "", s));
  EXPECT_NE(readFile(folder + "/00000000000000aa.json").find("\"roots\": [\n    \"r1\"\n  ]"), std::string::npos);
}

// A listing reads each shelf's header and stops before its patch: a shelf whose
// patch was cut off is listed (unshelving it then says it is damaged), while a
// header that does not read still hides the shelf.
TEST(ShelfFiles, ListingReadsHeadersAlone) {
  TempDir t;
  std::string dir = t / "shelf";
  ShelfFiles store(dir);
  std::string folder = dir + "/p/_";
  Shelved big = shelf(hex16(1), "2026-01-01T00:00:01Z");
  big.Files = {"a.txt", "b.txt"};
  big.Patch = "diff --git a/a.txt b/a.txt\n" + std::string(4 << 20, 'x');
  big.Roots = {"r1"};
  ASSERT_TRUE(store.Put("p", "", big));
  // The patch alone is 4 MiB, so cutting the file at 1 MiB ends it inside the patch, with the
  // header before it intact.
  fs::resize_file(folder + "/" + hex16(1) + ".json", 1 << 20);
  // Hand-written files: the header after the patch, keys in another case.
  writeFile(folder + "/" + hex16(2) + ".json",
            R"({"patch":"p","ID":")" + hex16(2) + R"(","name":"late","date":"2026-01-01T00:00:02Z","files":["c"]})");
  // The name is a number instead of a string, so the header itself does not read and the listing
  // passes over this shelf.
  writeFile(folder + "/" + hex16(3) + ".json",
            R"({"id":")" + hex16(3) + R"(","name":7,"date":"2026-01-01T00:00:03Z","files":[],"patch":"p"})");
  writeFile(folder + "/" + hex16(4) + ".json",
            R"({"id":")" + hex16(4) + R"(","name":"cut","date":"2026-01-01T00:00:04Z","files":["d"],"patch":"p)");

  auto list = store.List("p", "");
  ASSERT_TRUE(list);
  std::vector<std::string> ids, names;
  for (const auto& s : *list) ids.push_back(s.ID), names.push_back(s.Name);
  EXPECT_EQ(ids, (std::vector<std::string>{hex16(4), hex16(2), hex16(1)}));
  EXPECT_EQ(names, (std::vector<std::string>{"cut", "late", "n " + hex16(1)}));
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->back().Files, big.Files);
  EXPECT_EQ(list->back().Date, big.Date);
  EXPECT_TRUE(list->back().Left.empty());
  // Get reads the whole record, so it refuses the two cut files that the listing accepts as well
  // as the one with the bad name.
  for (int damaged : {1, 3, 4}) {
    auto s = store.Get("p", "", hex16(damaged));
    ASSERT_FALSE(s) << damaged;
    EXPECT_NE(s.error().Text().find("is damaged"), std::string::npos) << s.error().Text();
  }
  EXPECT_TRUE(store.Get("p", "", hex16(2)));
}

TEST(ShelfFiles, DropMoveAndForget) {
  TempDir t;
  std::string dir = t / "shelf";
  ShelfFiles store(dir);
  ASSERT_TRUE(store.Put("p", "old", shelf("000000000000000a", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(store.Put("p", "old", shelf("000000000000000b", "2026-01-02T00:00:00Z")));
  // Has the same id as a shelf in "old" but an earlier date, so the date shows which of the two
  // survives the move.
  ASSERT_TRUE(store.Put("p", "new", shelf("000000000000000b", "2025-01-01T00:00:00Z")));
  ASSERT_TRUE(store.Drop("p", "old", "000000000000000a"));
  EXPECT_EQ(said(store.Drop("p", "old", "000000000000000a").error()), "not_found: that shelf is not there any more");

  ASSERT_TRUE(store.Move("p", "old", "new"));
  auto list = store.List("p", "new");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Date, "2026-01-02T00:00:00Z") << "the moved file replaced the one of the same name";
  EXPECT_EQ(*store.Repos("p"), std::vector<std::string>{"new"});
  EXPECT_FALSE(store.Move("p", "old", "new")) << "the source is gone";

  // A second project shows that Forget removes one project's folder and leaves its neighbours
  // alone.
  ASSERT_TRUE(store.Put("q", "", shelf("000000000000000c", "2026-01-01T00:00:00Z")));
  store.Forget("p");
  EXPECT_FALSE(fs::exists(dir + "/p"));
  EXPECT_TRUE(fs::exists(dir + "/q/_/000000000000000c.json"));
}

}  // namespace
}  // namespace qm::vcs
