/*
 * Drives the project store against a real temporary folder: a test opens a store over
 * data/config.json, changes it through the public calls, then compares the returned records, the
 * lists in memory and the text on disk. A fake clock makes the opening times exact. A write fault
 * serves two ends: it proves that a call saved nothing, since a save would have failed, and it
 * shows that a failed save leaves memory and file as they were. Opening a second store, or
 * ReadConfig, over the same folder shows what was really persisted.
 */
#include "host/files/projects.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "host/files/testutil_test.hpp"
#include "lib/base/error.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::files {
namespace {

using namespace testing;

// Joins code and message so that one string comparison checks both; an error without a code gets a
// prefix of its own, so it cannot pass for a coded one.
std::string message(const Error& e) {
  if (auto* c = base::As<base::CodedError>(e)) return c->code + ": " + c->message;
  return "uncoded: " + e.Text();
}

// The time zone, the write fault and the protected folder belong to the process, not to this
// object, so SetUp sets a known state and TearDown takes the fault and the protection back for the
// next test.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    top = TempDir();
    data = top + "/data";
    fs::create_directories(data);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    Protect(data);
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so a test that stops while its fault is on does not make the
    // following tests fail.
    store::SetFault(nullptr);
    Protect("");
    fs::remove_all(top);
  }
  // A failed open is recorded and gives null, so a test that wants to go on cleanly checks the
  // pointer first. The text after << is evaluated only on failure, so error() is not asked of a
  // good result.
  std::unique_ptr<Projects> open() {
    auto r = OpenProjects(data, clock);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }
  // Makes the folder when it is missing; the same name gives the same path again.
  std::string folder(const std::string& name) {
    std::string p = top + "/" + name;
    fs::create_directories(p);
    return p;
  }
  std::string config() { return Read(data + "/config.json"); }
  // Every write of the data folder fails as on a full disk.
  void diskFull() {
    // Stays on until SetFault(nullptr), so whatever a test must save afterwards needs the fault
    // lifted first.
    store::SetFault([](store::Op, const std::string&) { return ENOSPC; });
  }

  // The store keeps a reference to this clock, not a copy. The stores are locals of the test
  // bodies and so are gone before the fixture is.
  base::FakeClock clock;
  std::string top, data;
};

// Follows one project through its whole life: opened, found again, renamed, closed, restored, and
// read by a second store.
TEST_F(Store, OpenRenameCloseReopen) {
  auto p = open();
  EXPECT_TRUE(p->List().empty());
  std::string a = folder("alpha");
  auto one = p->Open(a);
  ASSERT_TRUE(one) << message(one.error());
  EXPECT_EQ(one->ID.size(), 16u);
  EXPECT_EQ(one->Name, "alpha");
  EXPECT_EQ(one->Root, a);
  EXPECT_EQ(one->OpenedAt, "2023-11-14T22:13:20Z");

  // The same folder again, by another spelling or through a link: the same
  // project, and nothing is saved (every save would fail now).
  fs::create_symlink(a, top + "/alpha-link");
  std::string before = config();
  diskFull();
  // The spellings are the plain path, a trailing slash, surrounding quotes, outer blanks with a
  // ".." step, and the symbolic link made above.
  for (std::string again : {a, a + "/", "\"" + a + "\"", "  " + a + "/../alpha ", top + "/alpha-link"}) {
    auto same = p->Open(again);
    ASSERT_TRUE(same) << again << ": " << message(same.error());
    EXPECT_EQ(same->ID, one->ID);
  }
  store::SetFault(nullptr);
  EXPECT_EQ(config(), before);

  // The choices are set before the rename, so the record in "renamed" holds them all and can stand
  // for the whole project when it is restored below.
  ASSERT_TRUE(p->SetPullMode(one->ID, "rebase"));
  ASSERT_TRUE(p->SetModel(one->ID, "opus"));
  auto renamed = p->Rename(one->ID, "  Alpha One ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Name, "Alpha One");
  auto two = p->Open(folder("beta"));
  ASSERT_TRUE(two);

  // With the hour passed, a restore that stamped a new opening time would give 23:13:20 instead of
  // 22:13:20 and fail the comparison with "renamed".
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(p->Close(one->ID));
  EXPECT_FALSE(p->Get(one->ID));
  EXPECT_EQ(message(p->Get(one->ID).error()), "not_found: that project is not open");
  // Known also answers for closed projects, while Get and PullMode see the open ones alone; the
  // pull mode is still stored and comes back with the restore.
  EXPECT_TRUE(p->Known(one->ID));
  EXPECT_EQ(p->PullMode(one->ID), "");
  ASSERT_EQ(p->Closed().size(), 1u);
  EXPECT_EQ(message(p->Close(one->ID).error()), "not_found: that project is not open");

  auto back = p->Open(a);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *renamed);  // id, name, choices and first opening kept
  auto list = p->List();
  // A restored project goes to the end of the list: "alpha" was opened first but now stands after
  // "beta".
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, two->ID);
  EXPECT_EQ(list[1].ID, one->ID);
  EXPECT_TRUE(p->Closed().empty());
  EXPECT_EQ(p->PullMode(one->ID), "rebase");

  // A second store over the same file sees the same lists.
  auto again = open();
  EXPECT_EQ(again->List(), p->List());
  EXPECT_EQ(again->Closed(), p->Closed());
}

TEST_F(Store, OpenRefusals) {
  auto p = open();
  Write(top + "/file.txt", "x");
  ::setenv("HOME", top.c_str(), 1);
  fs::create_directories(top + "/home-project");
  // HOME points at the temporary folder, so "~" must expand to it. This project stays open, which
  // is why the count after the refusals is 1 and not 0.
  auto tilde = p->Open("~/home-project");
  ASSERT_TRUE(tilde);
  EXPECT_EQ(tilde->Root, top + "/home-project");
  struct {
    std::string path, want;
  } cases[] = {
      {"relative/dir", "invalid: give the folder's full path"},
      {"", "invalid: give the folder's full path"},
      {top + "/missing", "not_found: there is no folder at that path"},
      {top + "/file.txt", "invalid: that path is a file, not a folder"},
      {top + "/file.txt/below", "invalid: that folder cannot be opened"},
      {data, "forbidden: Quillmere's own state folder cannot be opened here"},
      // A system call would see only the part before the NUL.
      {top + "/home-project" + std::string(1, '\0') + "/etc", "invalid: that folder cannot be opened"},
      {top + std::string(1, '\0'), "invalid: that folder cannot be opened"},
  };
  // The NUL cases are built with std::string(1, '\0') because a "\0" literal appended as a C
  // string would add nothing, and the case would test an ordinary path.
  for (const auto& c : cases) {
    auto r = p->Open(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(message(r.error()), c.want) << c.path;
  }
  ASSERT_EQ(p->List().size(), 1u) << "a refused path is stored as no project";
  fs::create_directories(data + "/scratch/x");
  EXPECT_TRUE(p->Open(data + "/scratch/x"));  // the scratch folder is no state folder
}

// Covers both sources of a name: Rename refuses what breaks the rule, while defaultName repairs a
// folder's name until it fits.
TEST_F(Store, Names) {
  auto p = open();
  auto pr = p->Open(folder("n"));
  ASSERT_TRUE(pr);
  std::string three = "\xe2\x82\xac";  // three bytes
  std::string bad = "invalid: a name is 1 to 100 visible characters on one line";
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(100, 'a'), true},   {std::string(101, 'a'), false}, {"two\nlines", false},
      {"   ", false},                  {"", false},                    {"zero\u200bwidth", false},
      {"bidi\u202e", false},           {"tag\U000E0041", false},       {"Mañana", true},
  };
  // The limit counts bytes, not characters: 33 signs of three bytes are 99 bytes and pass, 34 are
  // 102 and are refused, though both are far below 100 characters.
  std::string n33, n34;
  for (int i = 0; i < 33; ++i) n33 += three;
  n34 = n33 + three;
  for (const auto& c : cases) {
    auto r = p->Rename(pr->ID, c.name);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(message(r.error()), bad);
    }
  }
  EXPECT_TRUE(p->Rename(pr->ID, n33));
  EXPECT_FALSE(p->Rename(pr->ID, n34));
  EXPECT_EQ(message(p->Rename("nope", "x").error()), "not_found: that project is not open");

  EXPECT_EQ(defaultName("/x/\u200b\u2060"), "Project");
  EXPECT_EQ(defaultName("/x/ spaced\t"), "spaced");
  EXPECT_EQ(defaultName("/x/a\u200bb"), "ab");
  // 1 + 34 * 3 = 103 bytes go in; the expected "a" and 33 signs make 1 + 33 * 3 = 100, so the
  // result fills the limit without splitting a sign.
  std::string longName = "a" + n34;  // 103 bytes: cut back to a whole character
  EXPECT_EQ(defaultName("/x/" + longName), "a" + n33);
  // The root has no last element to strip down, so its name is the slash itself and not the
  // "Project" used for names that end up empty.
  EXPECT_EQ(defaultName("/"), "/");
}

TEST_F(Store, ChoicesAndTheirFile) {
  auto p = open();
  auto pr = p->Open(folder("c"));
  ASSERT_TRUE(pr);
  // A wrong mode on an open project and a valid mode on an unknown one are tried apart, so each
  // refusal has a single possible cause.
  auto bad = p->SetPullMode(pr->ID, "squash");
  ASSERT_FALSE(bad);
  EXPECT_EQ(message(bad.error()), "invalid: a pull mode is merge or rebase, or none to ask");
  EXPECT_EQ(message(p->SetPullMode("nope", "merge").error()), "not_found: that project is not open");
  ASSERT_TRUE(p->SetPullMode(pr->ID, "merge"));
  EXPECT_NE(config().find("\"pullMode\": \"merge\""), std::string::npos);
  // The empty mode is left out on writing, so the key must vanish from the file rather than stay
  // as an empty string.
  ASSERT_TRUE(p->SetPullMode(pr->ID, ""));
  EXPECT_EQ(config().find("pullMode"), std::string::npos);

  auto s = p->SetSpawnAsk(pr->ID, false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->SpawnUnasked);
  // The flag is stored inverted: ask = false gave SpawnUnasked = true, and ask = true turns it
  // back. Being false again, it must be missing from the exact file text compared below.
  EXPECT_FALSE(p->SetSpawnAsk(pr->ID, true)->SpawnUnasked);
  EXPECT_TRUE(p->SetFormatOnSave(pr->ID, true)->FormatOnSave);
  EXPECT_TRUE(p->SetRerunOnSave(pr->ID, true)->RerunOnSave);
  EXPECT_EQ(p->SetProvider(pr->ID, "ollama")->Provider, "ollama");
  // Keys sorted, two-space indented, optional fields left out when empty.
  EXPECT_EQ(config(), "{\n  \"projects\": [\n    {\n      \"id\": \"" + pr->ID +
                          "\",\n      \"name\": \"c\",\n      \"root\": \"" + pr->Root +
                          "\",\n      \"openedAt\": \"2023-11-14T22:13:20Z\",\n      \"provider\": \"ollama\",\n"
                          "      \"formatOnSave\": true,\n      \"rerunOnSave\": true\n    }\n  ]\n}");
}

// EST5 is a POSIX zone five hours behind UTC without summer time, so the clock's 22:13:20Z must be
// written as 17:13:20-05:00.
TEST_F(Store, LocalTimeWithOffset) {
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  auto p = open();
  auto pr = p->Open(folder("tz"));
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->OpenedAt, "2023-11-14T17:13:20-05:00");
}

TEST_F(Store, OtherKeysAndValues) {
  Write(data + "/config.json",
        "{\"zeta\": {\"n\": 1.10, \"s\": \"\\u00e9\", \"big\": 123456789012345678901234567890},"
        " \"settings\": {\"memoryAsk\": false}, \"projects\": []}");
  auto p = open();
  // MemoryAsk defaults to true and the file says false, so reading false proves that the field was
  // decoded and not just left alone.
  struct Settings {
    bool MemoryAsk = true;
    std::vector<std::string> Todo;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("memoryAsk", &Settings::MemoryAsk), json::Field("todo", &Settings::Todo)};
    }
  } s;
  // Value returns an Error, which is true when something went wrong, so EXPECT_FALSE means success
  // here. SetValue returns a Status, which is true on success.
  EXPECT_FALSE(p->Value("settings", s));
  EXPECT_FALSE(s.MemoryAsk);
  Settings untouched;
  untouched.Todo = {"KEEP"};
  EXPECT_FALSE(p->Value("absent", untouched));
  EXPECT_EQ(untouched.Todo, std::vector<std::string>{"KEEP"});
  std::vector<int> wrong;
  EXPECT_TRUE(p->Value("settings", wrong));  // an object is no list

  s.Todo = {"TODO", "FIXME"};
  ASSERT_TRUE(p->SetValue("settings", s));
  ASSERT_TRUE(p->Open(folder("k")));
  // Two saves have passed over the "zeta" key by now. Decoding and encoding it again could turn
  // 1.10 into 1.1, write the escape as a plain letter or round the 30-digit number, so the texts
  // themselves are searched for.
  std::string text = config();
  // The neighbour's key keeps its exact value texts.
  EXPECT_NE(text.find("\"n\": 1.10"), std::string::npos) << text;
  EXPECT_NE(text.find("\"s\": \"\\u00e9\""), std::string::npos) << text;
  EXPECT_NE(text.find("123456789012345678901234567890"), std::string::npos) << text;

  auto saved = ReadConfig(data);
  ASSERT_TRUE(saved);
  Settings back;
  EXPECT_FALSE(saved->Value("settings", back));
  EXPECT_EQ(back.Todo, s.Todo);
  EXPECT_EQ(saved->Projects().size(), 1u);
  EXPECT_FALSE(p->SetRaw("broken", "{not json"));
}

// Damage at any level, from broken syntax to one field of the wrong type, must give an empty store
// and keep the old bytes under another name.
TEST_F(Store, DamagedFilesAreMovedAside) {
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"projects\": [ oops"},
      {"not an object", "[1, 2]"},
      {"projects is a number", "{\"projects\": 5, \"settings\": {\"memoryAsk\": false}}"},
      {"a project of the wrong shape", "{\"projects\": [{\"id\": 7}]}"},
      {"closed list is text", "{\"closedProjects\": \"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(data + "/config.json", c.text);
    auto p = open();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->List().empty());
    // In the third case "settings" is itself valid, yet it is gone too: the whole file is moved
    // aside, not just the key that failed to decode.
    EXPECT_FALSE(p->Raw("settings"));
    EXPECT_FALSE(fs::exists(data + "/config.json"));
    int aside = 0;
    for (auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("config.json.damaged-")) {
        ++aside;
        EXPECT_EQ(Read(e.path().string()), c.text);
        // Removed so that the next case counts its own moved file and not this one as well.
        fs::remove(e.path());
      }
    EXPECT_EQ(aside, 1);
    auto rc = ReadConfig(data);
    EXPECT_TRUE(rc);  // missing now: an empty config
  }
  Write(data + "/config.json", "{broken");
  auto rc = ReadConfig(data);
  ASSERT_FALSE(rc);
  EXPECT_TRUE(base::Is(rc.error(), statefile::ErrDamaged()));
  EXPECT_TRUE(fs::exists(data + "/config.json"));  // the read-only view moves nothing

  // "null" and an absent list are an empty store, not damage.
  Write(data + "/config.json", "null");
  EXPECT_TRUE(open()->List().empty());
  EXPECT_TRUE(fs::exists(data + "/config.json"));

  // Nested past the reader's limit under a key of another version: kept as it
  // stands, the value would be written back whole on every save.
  const std::string deep = "{\"future\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
  Write(data + "/config.json", deep);
  EXPECT_TRUE(open()->List().empty());
  EXPECT_FALSE(fs::exists(data + "/config.json"));
  std::vector<std::string> moved;
  for (auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("config.json.damaged-")) moved.push_back(e.path().string());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(Read(moved[0]), deep);
  fs::remove(moved[0]);

  // A file that cannot be read at all stops the store.
  fs::remove(data + "/config.json");
  // A folder in the file's place makes the read itself fail, which is an error and not damage.
  // OpenProjects is called directly because open() would record that expected error as a test
  // failure.
  fs::create_directories(data + "/config.json");
  EXPECT_FALSE(OpenProjects(data, clock));
}

// A FIFO or a link to a device in the file's place is a damaged file: moved aside
// at once, never waited for nor read.
TEST_F(Store, WhatIsNoFileIsMovedAsideAtOnce) {
  const std::string path = data + "/config.json";
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so a plain
    // read would hang on the one and run on without limit on the other.
    ASSERT_EQ(fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink("/dev/zero", path.c_str()), 0);
    std::unique_ptr<Projects> p;
    EXPECT_TRUE(testkit::FinishesWithin(std::chrono::seconds(10), [&] { p = open(); }, {path}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->List().empty());
    // symlink_status looks at the link itself; a plain exists would follow it to /dev/zero and
    // report a file even if the link were still in place.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    ASSERT_TRUE(p->Open(folder("after")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    // Frees the path for the next round, since symlink fails when the name is taken. The moved
    // files stay, which makes two of them at the end.
    fs::remove(path);
  }
  int aside = 0;
  for (auto& e : fs::directory_iterator(data))
    aside += e.path().filename().string().starts_with("config.json.damaged-");
  EXPECT_EQ(aside, 2);
}

// Keys of other versions are kept however deep they nest (up to the reader's
// limit), and every save writes them back at a size in proportion to theirs; a
// byte-order mark before the object is read past, as in every state file.
TEST_F(Store, DeepValuesOfOtherVersionsCostTheirSize) {
  // Each round adds two levels, an object and a list, so 4999 rounds give 9998 levels, or 9999
  // with the outer object. The 20000 lists of the damaged-file test are past the limit; this depth
  // must still be read.
  std::string deep;
  for (int i = 0; i < 4999; ++i) deep += "{\"k\": [";
  deep += "true";
  for (int i = 0; i < 4999; ++i) deep += "]}";
  const std::string text = "\xEF\xBB\xBF{\"future\": " + deep + ", \"projects\": []}";
  Write(data + "/config.json", text);
  auto p = open();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Open(folder("one")));
  ASSERT_TRUE(p->Open(folder("two")));
  EXPECT_EQ(p->List().size(), 2u);
  const std::string saved = config();
  // Indenting this value at two spaces a level would cost blanks in proportion to the square of
  // its depth, many megabytes for some 45 kB of text; twice the input is the bound that rules this
  // out.
  EXPECT_LT(saved.size(), 2 * text.size()) << "the kept value grew on the way back";
  const auto kept = p->Raw("future");
  ASSERT_TRUE(kept);
  // Spacing may change on a save, so both sides are compared without blanks and line breaks. No
  // key or string in the value holds a blank, so nothing of substance is lost.
  std::string squeezed;
  for (char c : *kept)
    if (c != ' ' && c != '\n') squeezed += c;
  std::string want;
  for (char c : deep)
    if (c != ' ') want += c;
  EXPECT_EQ(squeezed, want);
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->List().size(), 2u) << "the file reads back";
}

// Tries each kind of change with the disk full: a new project, a rename, choices, a close and a
// foreign key. Then it checks the lists, the key's value and the file against what stood before.
TEST_F(Store, FailedSavesChangeNothing) {
  auto p = open();
  auto a = p->Open(folder("a"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(p->SetValue("settings", std::map<std::string, int>{{"x", 1}}));
  auto listBefore = p->List();
  std::string fileBefore = config();
  diskFull();
  EXPECT_FALSE(p->Open(folder("b")));
  EXPECT_FALSE(p->Rename(a->ID, "other"));
  EXPECT_FALSE(p->SetPullMode(a->ID, "merge"));
  EXPECT_FALSE(p->SetSpawnAsk(a->ID, false));
  EXPECT_FALSE(p->Close(a->ID));
  EXPECT_FALSE(p->SetValue("settings", std::map<std::string, int>{{"x", 2}}));
  EXPECT_EQ(p->List(), listBefore);
  EXPECT_TRUE(p->Closed().empty());
  std::map<std::string, int> v;
  EXPECT_FALSE(p->Value("settings", v));
  // Still the 1 saved earlier: the refused 2 must not be visible in memory, or the store would
  // answer with something the file does not hold.
  EXPECT_EQ(v["x"], 1);
  store::SetFault(nullptr);
  EXPECT_EQ(config(), fileBefore);

  // A failed restore keeps the project closed.
  ASSERT_TRUE(p->Close(a->ID));
  // The close above had to reach the disk, so the fault goes on only now and hits the restore
  // alone.
  diskFull();
  EXPECT_FALSE(p->Open(a->Root));
  EXPECT_EQ(p->Closed().size(), 1u);
  EXPECT_TRUE(p->List().empty());
}

TEST_F(Store, TheHundredAndFirstClosedIsForgotten) {
  auto p = open();
  std::vector<std::string> forgotten;
  p->WhenForgotten([&](const std::string& id) { forgotten.push_back("first:" + id); });
  p->WhenForgotten([&](const std::string& id) {
    forgotten.push_back("second:" + id);
    EXPECT_FALSE(p->Known(id));  // a listener may call back into the store
  });
  std::vector<Project> made;
  // Makes 101 projects, one more than the closed list holds, so that the last close is the one
  // that pushes an entry out.
  for (int i = 0; i <= 100; ++i) {
    auto r = p->Open(folder("p" + std::to_string(i)));
    ASSERT_TRUE(r);
    made.push_back(*r);
  }
  auto scratch = p->Folder(made[0].ID, "", "scratch");
  ASSERT_TRUE(scratch) << message(scratch.error());
  Write(*scratch + "/notes.txt", "n");
  // Exactly 100 closes fill the list without overflowing it, so no listener may have run yet.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p->Close(made[size_t(i)].ID));
  EXPECT_TRUE(forgotten.empty());
  EXPECT_EQ(p->Closed().size(), 100u);
  ASSERT_TRUE(p->Close(made[100].ID));
  // The oldest closed project is the one forgotten, and both listeners hear of it in the order
  // they were added.
  EXPECT_EQ(forgotten, (std::vector<std::string>{"first:" + made[0].ID, "second:" + made[0].ID}));
  EXPECT_FALSE(p->Known(made[0].ID));
  EXPECT_TRUE(p->Known(made[1].ID));
  // Forgetting a project also removes its scratch folder, even with a file in it.
  EXPECT_FALSE(fs::exists(*scratch));
  EXPECT_EQ(p->Closed().size(), 100u);
  EXPECT_EQ(p->Closed().back().ID, made[100].ID);
  // Its folder now opens as a new project.
  auto fresh = p->Open(made[0].Root);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID, made[0].ID);
}

// Eight threads change one store at the same time, each with its own folder and key, so the end
// state is known although the order of the steps is not.
TEST_F(Store, ConcurrentChangesKeepFileAndMemoryTogether) {
  auto p = open();
  std::vector<std::string> folders;
  for (int i = 0; i < 8; ++i) folders.push_back(folder("t" + std::to_string(i)));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto pr = p->Open(folders[size_t(i)]);
        if (!pr) {
          ADD_FAILURE() << pr.error().Text();
          return;
        }
        EXPECT_TRUE(p->Rename(pr->ID, "n" + std::to_string(round)));
        EXPECT_TRUE(p->SetValue("k" + std::to_string(i), round));
        // Rounds 0 to 3 close the project and the next round restores it; round 4 leaves it open.
        // So 8 projects are open at the end, each named "n4" and with 4 under its key.
        if (round < 4) {
          EXPECT_TRUE(p->Close(pr->ID));
        }
      }
    });
  for (auto& t : ts) t.join();
  auto again = open();
  EXPECT_EQ(again->List().size(), 8u);
  // Positions in the list depend on how the threads took turns, so the records are compared in
  // order of id.
  auto sorted = [](std::vector<Project> v) {
    std::sort(v.begin(), v.end(), [](const Project& a, const Project& b) { return a.ID < b.ID; });
    return v;
  };
  EXPECT_EQ(sorted(again->List()), sorted(p->List()));
  EXPECT_EQ(again->Closed(), p->Closed());
  for (int i = 0; i < 8; ++i) {
    int v = -1;
    EXPECT_FALSE(again->Value("k" + std::to_string(i), v));
    EXPECT_EQ(v, 4);
  }
  for (const auto& pr : p->List()) EXPECT_EQ(pr.Name, "n4");
}

}  // namespace
}  // namespace qm::files
