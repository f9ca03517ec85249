/*
 * Tests the finder and the name list at three levels: the letter matcher as a table, Find and
 * Names called directly on temporary folders, and the two RPC methods through a served connection.
 * The direct tests share a fixture whose helper joins the blocks Find writes and parses them back
 * to names, so they compare plain lists. Its cache runs on a fake clock, which lets a test age a
 * listing without waiting. Tests with tens of thousands of paths write index entries alone, so git
 * lists names that have no file on disk.
 */
#include "host/files/names.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host/files/listfix_test.hpp"
#include "host/files/served_test.hpp"
#include "lib/base/clock.hpp"

namespace qm::files {
namespace {

using namespace testing;
using Json = nlohmann::json;

const std::string NFD = "cafe\xcc\x81.txt";  // e and a combining acute accent
// What Find writes for a file listed as NFD: the e and its accent (65 cc 81) become the one
// character U+00E9 (c3 a9). The two look alike but differ in bytes, so a comparison shows which
// form came out.
const std::string NFCName = "caf\xc3\xa9.txt";

TEST(InOrder, Table) {
  struct Case {
    std::string query, name;
    bool want;
  };
  // Each query character uses up one character of the name: "aa" needs two of them, so "a" fails,
  // while "xaxa" matches with its second and fourth.
  const std::vector<Case> cases = {
      {"fb", "src/foo_bar.c", true},
      {"fb", "foobar.txt", true},
      {"fb", "bf.txt", false},
      {"", "anything", true},
      {"", "", true},
      {"a", "", false},
      {"aa", "a", false},
      {"aa", "xaxa", true},
      {"s/f", "src/foo", true},
      {"\xc3\xa9", NFCName, true},
      {"\xc3\xa9t", NFCName, true},
      {"\xc3\xa9", "cafe.txt", false},
      {"\xc3\xa9", "e\xcc\x81", false},  // characters, not what they look like
      {"\xe2\x82\xac", "a\xe2\x82\xac", true},
      {"\xff", "a\xfe", true},      // an invalid byte is U+FFFD on both sides
      {"\xff", "a\xef\xbf\xbd", true},
      {"\xff", "abc", false},
      {"\xc3", "\xc3\xa9", false},  // a broken sequence is not the start of a whole one
  };
  for (const auto& c : cases) EXPECT_EQ(inOrder(c.query, c.name), c.want) << c.query << " in " << c.name;
}

class Finding : public ::testing::Test {
 protected:
  void SetUp() override { top = TempDir(); }
  void TearDown() override {
    Protect("");
    fs::remove_all(top);
  }

  // The lines Find writes, each a JSON string.
  std::vector<std::string> find(const std::string& folder, const std::string& query, const SkipTests& skips = {}) {
    // Gathered whole before it is split, so that the test does not depend on where Find ends its
    // blocks.
    std::string out;
    auto r = Find(Ctx::Background(), work, folder, query, [&](std::string_view b) -> Status {
      out.append(b);
      return {};
    }, skips);
    EXPECT_TRUE(r) << Said(r.error());
    std::vector<std::string> lines;
    // A line feed inside a name would be escaped in its JSON string, so a raw one can only end a
    // path. The step to nl + 1 relies on the last path ending in a line feed too.
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      lines.push_back(Json::parse(out.substr(at, nl - at)).get<std::string>());
      at = nl + 1;
    }
    return lines;
  }

  std::string top;
  // Members are built in the order they are declared: the cache is given the clock and the work is
  // given the cache, so the three must stay in this order.
  base::FakeClock clock;
  listCache cache{clock};
  Work work{TestPool(), cache};
};

TEST_F(Finding, MatchesLettersInOrderWithoutCaseOnComposedNames) {
  Write(top + "/src/foo_bar.c", "");
  Write(top + "/FooBar.txt", "");
  Write(top + "/bf.txt", "");
  Write(top + "/" + NFD, "");
  Write(top + "/a<b>&c", "");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // There is no repository here, and the names come in byte order: "FooBar.txt" stands first
  // because F (0x46) sorts before a (0x61). In the query "\xc3\x89.T" the capital meets the
  // composed accented e, the dot the dot, and T the t after it.
  const std::vector<Case> cases = {
      {"fb", {"FooBar.txt", "src/foo_bar.c"}},
      {"FB", {"FooBar.txt", "src/foo_bar.c"}},
      {"", {"FooBar.txt", "a<b>&c", "bf.txt", NFCName, "src/foo_bar.c"}},
      {"\xc3\xa9", {NFCName}},       // composed query, decomposed name
      {"\xc3\x89.T", {NFCName}},     // capital letter with accent
      {"e\xcc\x81", {NFCName}},      // a decomposed query is composed too
      {"<>&", {"a<b>&c"}},
      {"zz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(top, c.query), c.want) << c.query;
  // Written as JSON strings without escaping "<", ">" and "&".
  std::string raw;
  ASSERT_TRUE(Find(Ctx::Background(), work, top, "<", [&](std::string_view b) -> Status {
    raw.append(b);
    return {};
  }, {}));
  EXPECT_EQ(raw, "\"a<b>&c\"\n");
}

TEST_F(Finding, TrackedFilesComeFirstAndStagingMovesAFile) {
  InitRepo(top);  // README
  Write(top + "/a.txt", "");
  Write(top + "/.gitignore", "*.log\n");
  Write(top + "/x.log", "");
  // README is tracked and so comes before .gitignore, though it sorts after it; x.log is ignored
  // and missing from both halves.
  EXPECT_EQ(find(top, ""), (std::vector<std::string>{"README", ".gitignore", "a.txt"}));
  ASSERT_TRUE(Git(top, "add a.txt"));
  // The clock has not moved, so the changed index alone brings a.txt into the tracked half, and it
  // must not show up a second time among the untracked files.
  EXPECT_EQ(find(top, ""), (std::vector<std::string>{"README", "a.txt", ".gitignore"}));
  // Still one entry per half after the staging: the new tracked list took the old one's place
  // under the same key.
  EXPECT_EQ(cache.Keys(), (std::vector<std::string>{trackedKey(top), untrackedKey(top)}));

  // The untracked list is kept for a while; the tracked one until the index changes.
  Write(top + "/b.txt", "");
  EXPECT_EQ(find(top, "txt"), std::vector<std::string>{"a.txt"});
  // Moving by exactly UntrackedLife is enough: at that age the list is already read again.
  clock.Advance(UntrackedLife);
  EXPECT_EQ(find(top, "txt"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(Finding, StopsOnCancellationAndWriteErrors) {
  for (int i = 0; i < 100; ++i) Write(top + "/f" + std::to_string(i), "");
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  // The context is cancelled before the call and the writer accepts everything, so the error can
  // come from the cancellation alone.
  auto r = Find(ctx, work, top, "", [](std::string_view) -> Status { return {}; }, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));

  int writes = 0;
  auto w = Find(Ctx::Background(), work, top, "", [&](std::string_view) -> Status {
    ++writes;
    return Fail(base::New("the reader went"));
  }, {});
  EXPECT_EQ(Said(w), "uncoded: the reader went");
  // The first failed write ends the find; nothing more is offered to a reader that has gone.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(Said(Find(Ctx::Background(), work, top + "/none", "", [](std::string_view) -> Status { return {}; }, {})),
            "not_found: there is nothing at that path");
}

TEST_F(Finding, NamesAreCappedByCountAndBytes) {
  const std::string repo = top + "/big";
  InitRepo(repo);
  // README leaves both the disk and the index, so that the list starts with the first made-up name
  // and can be compared with a prefix of them.
  fs::remove(repo + "/README");
  ASSERT_TRUE(Git(repo, "rm -q --cached README"));
  // Index entries only: the lists come from git, the disk holds nothing.
  Paths many;
  // Numbers from 100000 up all have six digits, so byte order is also number order. A 7-byte name
  // counts 15 bytes, and 50,000 of them come to 750,000, so here the count cap stops the list and
  // not the byte cap.
  for (int i = 0; i < 60000; ++i) many.push_back("n" + std::to_string(100000 + i));
  IndexEntries(repo, many);
  auto got = Names(Ctx::Background(), TestPool(), repo, {});
  ASSERT_TRUE(got) << Said(got.error());
  EXPECT_EQ(got->paths, Paths(many.begin(), many.begin() + MaxNames));
  EXPECT_TRUE(got->truncated);

  // 41-byte names count 49 bytes each: 18,808 fit in 921,600, the next would pass.
  const std::string longer = top + "/long";
  InitRepo(longer);
  Paths names;
  for (int i = 0; i < 30000; ++i) names.push_back(std::string(35, 'x') + std::to_string(100000 + i));
  IndexEntries(longer, names);
  got = Names(Ctx::Background(), TestPool(), longer, {});
  ASSERT_TRUE(got);
  // README counts 14 bytes and 18,807 names count 921,543, together 921,557; one more name would
  // make 921,606. The last path is therefore names[18806].
  ASSERT_EQ(got->paths.size(), 18808u);
  EXPECT_EQ(got->paths.front(), "README");
  EXPECT_EQ(got->paths.back(), names[18806]);
  EXPECT_TRUE(got->truncated);

  // Under both caps: as listed, decomposed names untouched.
  const std::string small = top + "/small";
  Write(small + "/" + NFD, "");
  Write(small + "/b", "");
  got = Names(Ctx::Background(), TestPool(), small, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->paths, (Paths{"b", NFD}));
  EXPECT_FALSE(got->truncated);
}

TEST_F(Finding, StateFolderAndSkipTestsLeavePathsOut) {
  const std::string co = top + "/co", data = co + "/.state";
  Write(co + "/keep.txt", "");
  Write(co + "/skip/me.txt", "");
  Write(data + "/keys.json", "{}");
  Write(data + "/scratch/p1/note.md", "");
  fs::create_symlink(data, co + "/sneak");
  Protecting p(data);
  SkipTests skips = {[](const std::string& rel) { return rel.starts_with("skip/"); }};
  auto names = Names(Ctx::Background(), TestPool(), co, skips);
  ASSERT_TRUE(names) << Said(names.error());
  // Three rules are at work: skip/me.txt falls to the skip test, the files under .state to their
  // place, and sneak to where its link leads.
  EXPECT_EQ(names->paths, Paths{"keep.txt"});
  EXPECT_EQ(find(co, "", skips), std::vector<std::string>{"keep.txt"});
  // Asking for the state folder itself is refused, not answered with an empty list.
  EXPECT_EQ(Said(Names(Ctx::Background(), TestPool(), data, {})),
            "forbidden: Quillmere's own state folder cannot be opened here");
  EXPECT_EQ(Said(Find(Ctx::Background(), work, data, "", [](std::string_view) -> Status { return {}; }, {})),
            "forbidden: Quillmere's own state folder cannot be opened here");
}

TEST_F(Finding, NameListLeavesOutLinksIntoTheStateFolderWhereverTheyStand) {
  // More paths than one task looks at, long enough that the byte cap cuts the
  // list: what is left out gives room to the paths after the cut.
  const std::string repo = top + "/repo", data = top + "/data";
  InitRepo(repo);
  Write(data + "/keys.json", "{}");
  Paths all;
  for (int i = 0; i < 20000; ++i)
    all.push_back("d" + std::to_string(100 + i / 100) + "/" + std::string(30, 'x') + std::to_string(100000 + i));
  IndexEntries(repo, all);
  // README is tracked and sorts before the "d" folders, so it takes index 0 and each made-up path
  // moves up by one. These paths are 41 bytes long as well, which gives the same cut at 18,808.
  all.insert(all.begin(), "README");
  // Picked around the cut: 18807 would be the last path to fit if the links counted, and 18809
  // lies among the paths that move up to fill the gaps. With all five left out, the list ends at
  // index 18812.
  const std::vector<size_t> links = {1, 9000, 18000, 18807, 18809};
  for (size_t i : links) {
    fs::create_directories(fs::path(repo + "/" + all[i]).parent_path());
    fs::create_symlink(data, repo + "/" + all[i]);
  }
  Protecting p(data);
  auto got = Names(Ctx::Background(), TestPool(), repo, {});
  ASSERT_TRUE(got) << Said(got.error());
  // 18,808 paths fit, counted after the links are left out.
  Paths want;
  for (size_t i = 0; want.size() < 18808; ++i)
    if (std::find(links.begin(), links.end(), i) == links.end()) want.push_back(all[i]);
  EXPECT_EQ(got->paths, want);
  EXPECT_TRUE(got->truncated);
}

// The two methods on a real RPC server, over a project of a real folder.
using NameMethods = ServedRepo;

TEST_F(NameMethods, NamesAndFindOverTheConnection) {
  Write(co + "/src/foo_bar.c", "");
  Write(co + "/" + NFD, "");
  api::Harness h(*srv);
  h.Hello();
  auto names = call(h, "files.names", params());
  // The name list keeps the decomposed name as listed, while the find below writes the same file
  // composed.
  EXPECT_EQ(names["result"], Json({{"paths", {"README", NFD, "src/foo_bar.c"}}, {"truncated", false}})) << names;

  auto found = call(h, "files.find", params({{"query", "fb"}}));
  ASSERT_TRUE(found["result"].contains("stream")) << found;
  EXPECT_EQ(drain(h, found["result"]["stream"]), "\"src/foo_bar.c\"\n");
  found = call(h, "files.find", params({{"query", "\xc3\x89"}}));
  EXPECT_EQ(drain(h, found["result"]["stream"]), "\"" + NFCName + "\"\n");

  // Refusals come as the request's own error, before any stream.
  EXPECT_EQ(call(h, "files.find", R"({"projectId":"nope","query":"x"})"_json)["error"]["code"], "not_found");
  EXPECT_EQ(call(h, "files.names", params({}, "/elsewhere"))["error"]["code"], "not_found");
}

TEST_F(NameMethods, WatchOnlyConnectionsSeeNoGitOrScratchFiles) {
  auto scratch = projects().Folder(id, "", "scratch");
  ASSERT_TRUE(scratch);
  Write(*scratch + "/s.txt", "s");
  // Neither link shows in its name where it leads, so a test on the path's text alone would let
  // both through. The target is relative and is resolved from the checkout, where the link stands.
  fs::create_symlink(".git/config", co + "/peek");
  fs::create_symlink(*scratch + "/s.txt", co + "/jot");
  Write(co + "/ok.txt", "");
  struct Case {
    wire::Role role;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"owner", {"README", "jot", "ok.txt", "peek"}},
      {"watch", {"README", "ok.txt"}},
  };
  for (const auto& c : cases) {
    api::Harness h(*srv, c.role);
    h.Hello();
    auto names = call(h, "files.names", params());
    EXPECT_EQ(names["result"]["paths"], Json(c.want)) << c.role;
    auto found = call(h, "files.find", params({{"query", ""}}));
    std::string want;
    for (const auto& p : c.want) want += "\"" + p + "\"\n";
    EXPECT_EQ(drain(h, found["result"]["stream"]), want) << c.role;
    // The scratch folder itself is the owner's.
    auto own = call(h, "files.names", params({}, "scratch"));
    if (c.role == "owner") EXPECT_EQ(own["result"]["paths"], Json({"s.txt"}));
    else EXPECT_EQ(own["error"]["reason"], "watch_only");
  }
}

TEST_F(NameMethods, AWorkTreeOfSixtyThousandFiles) {
  Paths many;
  // 200 folders of 300 files make 60,000 paths of 9 bytes. Counted at 17 each, 50,000 stay near
  // 850,000 bytes, so the count cap is the one that cuts.
  for (int d = 0; d < 200; ++d)
    for (int f = 0; f < 300; ++f) many.push_back("m" + std::to_string(100 + d) + "/" + std::to_string(1000 + f));
  IndexEntries(co, many);
  api::Harness h(*srv);
  h.Hello();
  auto names = call(h, "files.names", params());
  ASSERT_TRUE(names.contains("result")) << names.dump().substr(0, 200);
  Paths want{"README"};
  // README takes one of the 50,000 places.
  want.insert(want.end(), many.begin(), many.begin() + MaxNames - 1);
  EXPECT_EQ(names["result"]["paths"].get<Paths>(), want);
  EXPECT_EQ(names["result"]["truncated"], true);
  // The finder has no cap.
  auto found = call(h, "files.find", params({{"query", "m1"}}));
  std::string lines = drain(h, found["result"]["stream"]);
  // "m1" finds them all: m100 to m199 hold it directly, and in a path like "m200/1000" the 1 comes
  // from the file's number. README has no 1.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 60000);
}

}  // namespace
}  // namespace qm::files
