/*
 * Checks saving, loading and recovery of state files against real files in temporary folders, and
 * the listing of those set aside. Loading mostly starts from a record that already has values,
 * which shows what a missing file or key leaves alone and what recovery wipes. The list of files
 * moved aside lasts as long as the process, so tests compare it with its earlier length or look at
 * its end.
 */
#include "lib/statefile/statefile.hpp"
#include "lib/testkit/testkit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace qm;
namespace fs = std::filesystem;

namespace {

// Holds a number, a text left out when empty, a map and a list, so one record covers flat and
// nested layouts; the defaulted equality compares all four.
struct Saved {
  int64_t Seq = 0;
  std::string Name;
  std::map<std::string, int64_t> Counts;
  std::vector<std::string> Tags;
  bool operator==(const Saved&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("seq", &Saved::Seq), json::Field("name", &Saved::Name, json::OmitEmpty),
                      json::Field("counts", &Saved::Counts), json::Field("tags", &Saved::Tags)};
  }
};

struct TempDir : testkit::TempDir {
  TempDir() : testkit::TempDir("statefile-test") {}
};

}  // namespace

TEST(StatefileSave, IndentedInFieldOrderWithSortedKeysAndNoFinalNewline) {
  TempDir d;
  Saved s{7, "x", {{"b", 2}, {"a", 1}}, {"t"}};
  ASSERT_TRUE(statefile::Save(d / "s.json", s));
  EXPECT_EQ(testkit::ReadFile(d / "s.json"),
            "{\n  \"seq\": 7,\n  \"name\": \"x\",\n  \"counts\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n"
            "  \"tags\": [\n    \"t\"\n  ]\n}");

  // A rewrite would put a new file under the name, with an inode of its own, so the same number
  // before and after shows that nothing was written.
  struct stat before {}, after {};
  ::stat((d / "s.json").c_str(), &before);
  ASSERT_TRUE(statefile::Save(d / "s.json", s));
  ::stat((d / "s.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // equal value, equal bytes: not rewritten
}

TEST(StatefileLoad, FilesThatDecodeAndFilesThatDoNot) {
  // In damaged rows neither found nor want is looked at, because decoding may have filled part of
  // the record before it failed.
  struct Case {
    const char* name;
    const char* body;  // nullptr: no file
    bool found;
    bool damaged;
    Saved want;
  } cases[] = {
      {"missing", nullptr, false, false, {1, "keep", {}, {}}},
      {"null", "null", true, false, {1, "keep", {}, {}}},
      {"unknown keys, any case", "{\"SEQ\": 3, \"other\": [1]}", true, false, {3, "keep", {}, {}}},
      {"missing keys stay", "{\"tags\": [\"a\"]}", true, false, {1, "keep", {}, {"a"}}},
      {"empty", "", true, true, {}},
      {"wrong type", "{\"tags\": \"a\"}", true, true, {}},
      {"text after the value", "{\"seq\": 2} x", true, true, {}},
      {"torn", "{\"seq\": 2, \"na", true, true, {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string p = d / "config.json";
    if (c.body) testkit::WriteFile(p, c.body);
    // The starting values show which fields decoding touches: JSON null counts as found yet
    // changes nothing, and keys absent from the text keep 1 or "keep".
    Saved got{1, "keep", {}, {}};
    auto r = statefile::Load(p, got);
    if (c.damaged) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(base::Is(r.error(), statefile::ErrDamaged())) << c.name;
      EXPECT_EQ(r.error().Text(), "config.json is damaged");
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.found) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// LoadLead decodes a record's fields from the start of a file and judges only
// what it read: a file torn after them loads; one that ends before the cut is
// judged whole, as Load judges it.
TEST(StatefileLoad, LeadReadsTheRecordsFieldsAlone) {
  struct Head {
    int64_t Seq = 0;
    std::string Name;
    bool operator==(const Head&) const = default;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("seq", &Head::Seq), json::Field("name", &Head::Name, json::OmitEmpty)};
    }
  };
  // The row that uses this drops the last three characters, which tears the text inside a string
  // of 1048576 letters. Read whole it would be damaged, so the row passes only when the lead is
  // cut out after seq.
  const std::string big = "{\"seq\": 9, \"tags\": [\"" + std::string(1 << 20, 'x') + "\"]}";
  struct Case {
    const char* name;
    std::string body;  // "-": no file
    bool found;
    bool damaged;
    Head want;
  } cases[] = {
      {"missing", "-", false, false, {1, "keep"}},
      {"torn after the fields", "{\"seq\": 3, \"name\": \"a\", \"counts\": {\"a\": ", true, false, {3, "a"}},
      {"a field after another key", "{\"counts\": {}, \"SEQ\": 5, \"tags\": [", true, false, {5, "keep"}},
      {"ends before the cut", "{\"name\": \"n\", \"seq\": 4}", true, false, {4, "n"}},
      {"large, cut early", big.substr(0, big.size() - 3), true, false, {9, "keep"}},
      {"null", "null", true, false, {1, "keep"}},
      {"wrong type before the cut", "{\"seq\": \"x\", \"tags\": [", true, true, {}},
      {"empty", "", true, true, {}},
      {"no object", "[1", true, true, {}},
      {"text after the value", "{\"seq\": 2} x", true, true, {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    std::string p = d / "shelf.json";
    if (c.body != "-") testkit::WriteFile(p, c.body);
    Head got{1, "keep"};
    auto r = statefile::LoadLead(p, got);
    if (c.damaged) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), "shelf.json is damaged") << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.found) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; the time
  // limit turns a hang into a failure.
  TempDir d;
  const std::string fifo = d / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<bool> r;
  Head got;
  EXPECT_TRUE(testkit::FinishesWithin(std::chrono::seconds(10), [&] { r = statefile::LoadLead(fifo, got); }, {fifo}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), statefile::ErrDamaged())) << r.error().Text();
}

TEST(StatefileRecover, MovesADamagedFileAsideAndStartsEmpty) {
  TempDir d;
  std::string p = d / "devices.json";
  testkit::WriteFile(p, "{\"seq\": \"not a number\"}");
  Saved got{5, "old", {{"a", 1}}, {"x"}};
  // Other tests in the same process may have added to the list, so growth by one is checked and
  // not a fixed size.
  auto before = statefile::SetAside().size();
  auto r = statefile::Recover(p, got);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->found);
  // Neither the old values nor anything decoded before the error may remain.
  EXPECT_EQ(got, Saved{});
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(RE2::FullMatch(r->movedTo, RE2::QuoteMeta(p) + R"(\.damaged-\d{8}-\d{6}\.\d{3})")) << r->movedTo;
  EXPECT_EQ(testkit::ReadFile(r->movedTo), "{\"seq\": \"not a number\"}");
  auto aside = statefile::SetAside();
  ASSERT_EQ(aside.size(), before + 1);
  EXPECT_EQ(aside.back(), r->movedTo);

  // Nothing there any more: not found, nothing moved.
  auto again = statefile::Recover(p, got);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->found);
  EXPECT_TRUE(again->movedTo.empty());
}

TEST(StatefileRecover, RenameFailureIsAnErrorWithTheRecordEmpty) {
  TempDir d;
  std::string p = d / "roles.json";
  testkit::WriteFile(p, "{");
  // MoveAside asks this hook before the real rename, and a non-zero answer is taken as the errno
  // of the move, so the file is not touched.
  store::SetFault([](store::Op op, const std::string&) { return op == store::Op::Rename ? EROFS : 0; });
  Saved got{5, "old", {}, {}};
  auto before = statefile::SetAside().size();
  auto r = statefile::Recover(p, got);
  store::SetFault(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("roles.json is damaged and could not be moved aside: ", 0), 0u) << r.error().Text();
  EXPECT_TRUE(base::HasErrno(r.error(), EROFS));
  // Recover empties the record before it tries the move, so even a failed move leaves no stale
  // values.
  EXPECT_EQ(got, Saved{});
  EXPECT_EQ(statefile::SetAside().size(), before);
  EXPECT_TRUE(fs::exists(p));
}

TEST(StatefileRecover, UnreadableFileIsAnErrorAndStaysPut) {
  TempDir d;
  std::string p = d / "sessions.json";
  fs::create_directory(p);  // reading a folder fails the way an unreadable file does
  Saved got{5, "old", {}, {}};
  auto r = statefile::Recover(p, got);
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), statefile::ErrDamaged()));
  EXPECT_TRUE(base::HasErrno(r.error(), EISDIR)) << r.error().Text();
  // This error is not damage, so Recover returns before it resets the record, and the old 5 is
  // still there.
  EXPECT_EQ(got.Seq, 5);
  EXPECT_TRUE(fs::is_directory(p));
}

// A FIFO, or a link to a device, in a state file's place is a damaged file: moved
// aside at once (the link itself, not what it names), never waited for or read.
TEST(StatefileRecover, WhatIsNoRegularFileIsDamaged) {
  TempDir d;
  const std::string fifo = d / "fifo.json", zero = d / "zero.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const auto& p : {fifo, zero}) {
    Saved got{5, "old", {}, {}};
    Result<statefile::Recovery> r;
    EXPECT_TRUE(testkit::FinishesWithin(std::chrono::seconds(10), [&] { r = statefile::Recover(p, got); }, {fifo}))
        << p;
    ASSERT_TRUE(r) << p << ": " << r.error().Text();
    EXPECT_FALSE(r->found);
    EXPECT_EQ(got, Saved{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    // symlink_status looks at the name itself; following the moved link would report the device
    // behind it and not a link.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(r->movedTo)) || fs::is_symlink(fs::symlink_status(r->movedTo)))
        << r->movedTo;
  }
  // The link was handled last, so it is at the end of the list. It still names /dev/zero, which
  // shows that the rename moved the link and left its target alone.
  EXPECT_EQ(fs::read_symlink(statefile::SetAside().back()), "/dev/zero");
}

TEST(StatefileDamaged, ListsTheFolderThenOneLevelBelow) {
  TempDir d;
  fs::create_directories(d / "history/deep");
  fs::create_directories(d / "a");
  for (auto n : {"b.json.damaged-20240101-000000.000", ".hidden.damaged-1", "plain.json", "history/x.damaged-2",
                 "history/deep/y.damaged-3", "a/z.damaged-4"})
    testkit::WriteFile(d / n, "");
  auto got = statefile::Damaged(d.path);
  // Names are sorted within each folder, so the dot file comes before b. The folder's own entries
  // precede those of a and history, and the file in history/deep is missing because it lies two
  // levels down.
  std::vector<std::string> want{d / ".hidden.damaged-1", d / "b.json.damaged-20240101-000000.000",
                                d / "a/z.damaged-4", d / "history/x.damaged-2"};
  EXPECT_EQ(got, want);
}
