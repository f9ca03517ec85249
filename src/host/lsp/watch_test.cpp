/*
 * Tests the watch functions on real temporary folders, then the way from a Manager to a server
 * process. The first tests call Watched, List, Look, Compare and Told directly and bring about
 * each outcome by writing, touching or removing files. The later ones go through Watching, which
 * starts a scripted server with the path of a ".heard" file and reads back from that file what the
 * server was sent. As the server is a process of its own, those tests poll with Eventually instead
 * of reading once.
 */
#include "host/lsp/watch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/api/pool.hpp"
#include "host/lsp/manager.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void file(const std::string& p, std::string_view text = "x") {
  fs::create_directories(fs::path(p).parent_path());
  testkit::WriteFile(p, text);
}
// A new modification time without a change of content.
void touch(const std::string& p, int secondsAhead) {
  // Counts from the file's present time and not from the clock, so the time differs even if the
  // file was written an instant ago.
  auto t = fs::last_write_time(p);
  fs::last_write_time(p, t + std::chrono::seconds(secondsAhead));
}

TEST(Watched, EachLanguagesFiles) {
  struct Case {
    const char* language;
    const char* path;
    bool want;
  };
  // Besides the plain cases: an extension in capitals still matches, a marker matches in a
  // subfolder, "go.sum" belongs to Go alone, and ruff is concerned with its configuration but not
  // with Python sources.
  const Case cases[] = {
      {"go", "cmd/main.go", true},        {"go", "go.sum", true},          {"go", "sub/go.mod", true},
      {"go", "README.md", false},         {"go", "web/app.ts", false},     {"typescript", "web/App.TSX", true},
      {"typescript", "package.json", true}, {"typescript", "go.sum", false}, {"python", "setup.cfg", true},
      {"python", "lib/x.pyi", true},      {"ruff", "ruff.toml", true},     {"ruff", "main.py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Watched(*LanguageNamed(c.language), c.path), c.want) << c.language << " " << c.path;
}

TEST(Watched, AListingGoesStaleWhenAListedFolderChanges) {
  testkit::TempDir t;
  file(t / "go.mod");
  file(t / "cmd/tool/main.go");
  file(t / "docs/README.md");
  api::BlockingPool pool;
  auto l = List(Ctx::Background(), pool, t.path, *LanguageNamed("go"));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE(l->entries.contains("cmd/tool"));
  // "cmd" holds no file itself; it is listed as the parent of "cmd/tool", so that a new folder
  // beside it would be noticed.
  EXPECT_TRUE(l->entries.contains("cmd"));
  auto seen = Look(*l, t.path);
  ASSERT_TRUE(seen);
  // go.mod and main.go; README.md is in a listed folder but is not watched.
  EXPECT_EQ(seen->size(), 2u);
  EXPECT_TRUE(seen->contains("cmd/tool/main.go"));
  touch(t / "go.mod", 5);
  auto again = Look(*l, t.path);
  ASSERT_TRUE(again);  // a time changed, no folder did: the listing still answers
  auto changes = Compare(*seen, *again);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path, "go.mod");
  EXPECT_EQ(changes[0].type, 2);
  file(t / "cmd/tool/more.go");
  EXPECT_FALSE(Look(*l, t.path));  // a new entry in a listed folder
}

// A listing of many folders is looked at by several tasks: every folder's files
// are found, and a change in any share's folders makes it stale.
TEST(Watched, ALookSharedByTasksSeesEveryFolder) {
  testkit::TempDir t;
  file(t / "go.mod");
  for (int i = 0; i < 300; ++i) file(t / ("d" + std::to_string(i) + "/f.go"));
  api::BlockingPool pool;
  auto l = List(Ctx::Background(), pool, t.path, *LanguageNamed("go"));
  ASSERT_TRUE(l);
  // Below 64 folders Look would keep to a single share and the test would not reach the pool at
  // all.
  ASSERT_GT(l->entries.size(), 2 * LookShare);
  auto seen = Look(*l, t.path, &pool);
  ASSERT_TRUE(seen);
  // The same listing looked at without a pool is the measure: splitting the work must not alter
  // the result.
  EXPECT_EQ(*seen, *Look(*l, t.path));
  EXPECT_EQ(seen->size(), 301u);
  EXPECT_TRUE(seen->contains("d299/f.go"));
  EXPECT_TRUE(seen->contains("go.mod"));
  // The folders are in text order, with "." first: d0 is at index 1, d150 at 59 and d99 last at
  // 300. Of 8 shares these fall into the first, the second and the last.
  for (std::string late : {"d0", "d150", "d99"}) {
    file(t / (late + "/new.go"));
    EXPECT_FALSE(Look(*l, t.path, &pool)) << late;
    // Makes the listing hold again for the next round, since Look compares the names in a folder
    // and not the folder's own time.
    fs::remove(t / (late + "/new.go"));
  }
  fs::remove(t / "d42/f.go");
  fs::create_directories(t / "d42/f.go");  // the same name, now a folder: no longer a watched file
  auto after = Look(*l, t.path, &pool);
  // The folder d42 still has the entry "f.go", so the listing is not stale; just the file is
  // missing from the result.
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 300u);
  EXPECT_FALSE(after->contains("d42/f.go"));
}

TEST(Watched, ChangeListsToldOnceScanned) {
  testkit::TempDir t;
  const Language& go = *LanguageNamed("go");
  file(t / "a.go");
  file(t / "b.go");
  // A time of 0 differs from that of a file just written, so a.go counts as changed without a
  // touch.
  Seen seen{{"a.go", 0}, {"b.go", 0}};
  file(t / "go.sum");
  file(t / "README.md");
  fs::remove(t / "b.go");
  fs::create_directories(t / "c.go");  // a folder by a watched name: never a file
  // README.md is not watched, c.go is a folder, and gone.go is neither on disk nor in seen, so
  // three of the six paths give nothing. The others come out in the order given here.
  auto c = Told(seen, t.path, go, {"go.sum", "README.md", "a.go", "b.go", "c.go", "gone.go"});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].path, "go.sum");
  EXPECT_EQ(c[0].type, 1);
  EXPECT_EQ(c[1].path, "a.go");
  EXPECT_EQ(c[1].type, 2);
  EXPECT_EQ(c[2].path, "b.go");
  EXPECT_EQ(c[2].type, 3);
  EXPECT_FALSE(seen.contains("b.go"));
  EXPECT_TRUE(Told(seen, t.path, go, {"go.sum", "a.go"}).empty());  // nothing new since
}

// The scripted server hears the scans and change lists of its slot.
struct Watching {
  // Declared before m and so destroyed after it: the folder is still there while the manager shuts
  // down.
  testkit::TempDir home;
  std::unique_ptr<Manager> m;
  Watching() {
    Options o;
    o.resolve = [this](const proto::CheckoutParams& at) -> Result<std::string> {
      // A checkout lies beside the projects under its own name, and an empty one means the
      // project's folder. canonical throws for a path that does not exist, which is why running
      // creates the folder first.
      return fs::canonical(home / (at.Checkout.empty() ? at.ProjectID : at.Checkout)).string();
    };
    o.program = [](std::string_view, const std::string& folder) -> std::optional<Program> {
      return Program{"/usr/bin/python3",
                     {std::string(QM_SOURCE_DIR) + "/src/host/lsp/testdata/fake_server.py", "plain", folder + "/.heard"}};
    };
    m = std::make_unique<Manager>(std::move(o));
  }
  std::shared_ptr<Manager::Slot> running(const std::string& project, const std::string& checkout = "") {
    fs::create_directories(home / (checkout.empty() ? project : checkout));
    auto s = *m->Server({project, "", checkout}, *LanguageNamed("go"));
    m->Ensure(s);
    EXPECT_TRUE(testkit::Eventually([&] { return m->StatusOf(s).State == "running"; }));
    return s;
  }
  // The "workspace/didChangeWatchedFiles" parameters the server heard.
  std::vector<json::Value> heard(const std::string& dir) {
    std::vector<json::Value> out;
    // Before the server has written anything the file may be missing; that reads as no lines,
    // which suits polling.
    std::ifstream f(home / dir + "/.heard");
    // A line is the method, a space and the parameters as JSON, so parsing starts after the first
    // space.
    for (std::string line; std::getline(f, line);)
      if (line.starts_with("workspace/didChangeWatchedFiles "))
        out.push_back(json::Value::parse(line.substr(line.find(' ') + 1)));
    return out;
  }
};

TEST(Watched, ScansAndChangeListsReachTheRunningServer) {
  Watching w;
  file(w.home / "p1/main.go");
  auto s = w.running("p1");
  w.m->FilesChanged({{"p1", "", ""}, {"main.go"}});  // before the first scan: nothing is told
  // As the calls below show, the first of the pair tells whether a scan was made and the second
  // whether it found changes to tell.
  auto first = w.m->Scan(Ctx::Background(), s, 0s);
  EXPECT_EQ(first, std::make_pair(true, false));  // the first scan only records
  EXPECT_EQ(w.m->Scan(Ctx::Background(), s, 1h), std::make_pair(false, false));  // younger than asked
  file(w.home / "p1/go.sum");
  touch(w.home / "p1/main.go", 5);
  EXPECT_EQ(w.m->Scan(Ctx::Background(), s, 0s), std::make_pair(true, true));
  ASSERT_TRUE(testkit::Eventually([&] { return w.heard("p1").size() == 1; }));
  auto changes = w.heard("p1")[0]["changes"];
  ASSERT_EQ(changes.size(), 2u);
  std::map<std::string, int> types;
  // Keyed by the bare file name, because the rest of the URI depends on the temporary folder.
  for (const auto& c : changes) types[c["uri"].get<std::string>().substr(c["uri"].get<std::string>().rfind('/') + 1)] = c["type"];
  EXPECT_EQ(types["go.sum"], 1);
  EXPECT_EQ(types["main.go"], 2);

  // Three watched files of one change list: one notification, in the list's order.
  file(w.home / "p1/a.go");
  file(w.home / "p1/b.go");
  fs::remove(w.home / "p1/go.sum");
  w.m->FilesChanged({{"p1", "", ""}, {"b.go", "README.md", "a.go", "go.sum"}});
  ASSERT_TRUE(testkit::Eventually([&] { return w.heard("p1").size() == 2; }));
  auto told = w.heard("p1")[1]["changes"];
  // README.md is dropped from the four. b.go stays ahead of a.go, which an order by name would
  // have reversed.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0]["type"], 1);
  EXPECT_NE(told[0]["uri"].get<std::string>().find("/b.go"), std::string::npos);
  EXPECT_NE(told[1]["uri"].get<std::string>().find("/a.go"), std::string::npos);
  EXPECT_EQ(told[2]["type"], 3);
}

TEST(Watched, AChangeListReachesOnlyItsOwnCheckout) {
  Watching w;
  file(w.home / "p1/main.go");
  file(w.home / "scratch/main.go");
  auto main = w.running("p1");
  auto scratch = w.running("p1", "scratch");
  ASSERT_NE(main, scratch);
  // Both slots need a first scan, since a change list that comes before it is told to nobody;
  // without it the silence of p1 would prove nothing.
  w.m->Scan(Ctx::Background(), main, 0s);
  w.m->Scan(Ctx::Background(), scratch, 0s);
  file(w.home / "scratch/new.go");
  file(w.home / "p1/new.go");
  w.m->FilesChanged({{"p1", "", "scratch"}, {"new.go"}});
  ASSERT_TRUE(testkit::Eventually([&] { return w.heard("scratch").size() == 1; }));
  // The absence of a message can't be waited for, so a wrong one gets a moment to arrive after the
  // right one has been heard.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(w.heard("p1").empty());
}

}  // namespace
}  // namespace qm::lsp
