/*
 * Runs DiskStore in a real temporary folder and checks it from two sides: through its public calls
 * and through the bytes on disk. Tests damage blobs, seed logs or remove folders behind the
 * store's back, then see what the next call makes of it. Disk failures come from store::SetFault,
 * whose hook is given the operation and its path and returns 0 to let it go on or an errno to fail
 * it. The hook stays set until it is replaced or cleared, so tests clear it before they need
 * normal disk work again.
 */
#include "host/history/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "host/history/testutil_test.hpp"
#include "lib/diskroom/diskroom.hpp"
#include "lib/store/store.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;
using testing::sha256;
using namespace std::chrono_literals;

// Hash and size are computed from the content given here, so Add must be handed the same bytes or
// the blob would be kept under a hash that is not its own. The 250 ms make each time carry a
// fraction, which the log has to bring back exactly.
Entry entry(std::string id, std::string path, std::string content, proto::HistoryAuthor by = {}) {
  return Entry{id, "/w/p", path, base::SysTime(1700000000s + 250ms), by, sha256(content), int64_t(content.size()),
               false};
}

std::vector<std::string> ids(const Log& l) {
  std::vector<std::string> out;
  for (auto& e : l.Entries) out.push_back(e.ID);
  return out;
}

// Each test gets its own folder and an already opened store. The log and blob paths are built from
// dir by hand, so a change of the layout on disk has to be made here as well.
struct Disk : ::testing::Test {
  testkit::TempDir tmp{"qm-store"};
  std::string dir = tmp / "history";
  std::unique_ptr<DiskStore> st;
  void SetUp() override {
    auto s = OpenDisk(dir);
    ASSERT_TRUE(s) << s.error().Text();
    st = std::move(*s);
  }
  // A failed ASSERT leaves the test body at once, past its own reset. Without this the hook would
  // go on failing later tests, and could use captured locals that no longer exist.
  void TearDown() override { store::SetFault(nullptr); }
  // Replaces the whole log without going through the store.
  void seed(const std::string& text) { testkit::WriteFile(dir + "/log.jsonl", text); }
  // A failed read is recorded as a test failure and gives an empty log, so the caller can go on
  // without dereferencing an error.
  Log read() {
    auto l = st->Entries();
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : Log{};
  }
  // Lists regular files at any depth, temporary ones included, so a leftover of an interrupted
  // write shows up in the comparisons. Sorted, because directory iteration has no fixed order.
  std::vector<std::string> blobs() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir + "/blobs"))
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir + "/blobs").string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Disk, OpensPrivateFolders) {
  struct stat s {};
  ASSERT_EQ(::stat((dir + "/blobs").c_str(), &s), 0);
  // The mask leaves out the file type bits that st_mode also holds.
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  EXPECT_TRUE(read().Entries.empty()) << "a missing log is an empty history";
}

TEST_F(Disk, LinesAreCompactInFieldOrder) {
  Entry a = entry("0", "a.txt", "one", {"session", "fix"});
  Entry b = entry("1", "b.txt", "", {});
  b.Restored = true;
  b.At = base::SysTime(1700000000s);
  ASSERT_TRUE(st->Add(a, "one"));
  ASSERT_TRUE(st->Add(b, ""));
  std::string log = testkit::ReadFile(dir + "/log.jsonl");
  // The zone is the host's; only the parts around it are fixed.
  auto first = log.substr(0, log.find('\n'));
  EXPECT_EQ(first.substr(0, 63), R"({"op":"add","id":"0","dir":"/w/p","path":"a.txt","at":"2023-11-)");
  // 1700000000 is 22:13:20 UTC on 14 November 2023. A zone offset of whole minutes can move the
  // day and hour but leaves the seconds at 20, and the 250 ms follow as .25.
  EXPECT_NE(first.find(R"(:20.25)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"(","by":{"kind":"session","name":"fix"},"hash":")" + a.Hash + R"(","size":3})"),
            std::string::npos)
      << first;
  // A false flag is left out of the line rather than written as false.
  EXPECT_EQ(first.find("restored"), std::string::npos);
  auto second = log.substr(first.size() + 1);
  // An empty author name is left out, while an empty kind is still written.
  EXPECT_NE(second.find(R"("by":{"kind":""},)"), std::string::npos) << second;
  EXPECT_NE(second.find(R"(","size":0,"restored":true})" "\n"), std::string::npos) << second;
  EXPECT_EQ(second.find(":20."), std::string::npos) << "whole seconds carry no fraction: " << second;
  EXPECT_EQ(read().Entries, (std::vector<Entry>{a, b})) << "times, authors and flags read back exactly";
}

TEST_F(Disk, SharedContentIsStoredOnce) {
  ASSERT_TRUE(st->Add(entry("0", "a.txt", "same"), "same"));
  ASSERT_TRUE(st->Add(entry("1", "b.txt", "same"), "same"));
  std::string h = sha256("same");
  // One file for two entries: the folder is the first two digits of the hash, the file name the
  // whole of it.
  EXPECT_EQ(blobs(), std::vector<std::string>{h.substr(0, 2) + "/" + h});
  EXPECT_EQ(ids(read()), (std::vector<std::string>{"0", "1"}));
  auto got = st->Blob(h);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "same");
}

TEST_F(Disk, DamagedBlobIsReplacedByTheNextAdd) {
  std::string h = sha256("content");
  ASSERT_TRUE(st->Add(entry("0", "a.txt", "content"), "content"));
  // The file keeps its right name but loses its last three bytes, so an Add that only looked
  // whether the blob exists would leave the damage in place.
  testkit::WriteFile(dir + "/blobs/" + h.substr(0, 2) + "/" + h, "cont");
  ASSERT_TRUE(st->Add(entry("1", "b.txt", "content"), "content"));
  EXPECT_EQ(*st->Blob(h), "content");
}

TEST_F(Disk, AddAllKeepsEachNewContentOnceThenItsLinesInOrder) {
  std::string h = sha256("content");
  ASSERT_TRUE(st->Add(entry("0", "a.txt", "content"), "content"));
  testkit::WriteFile(dir + "/blobs/" + h.substr(0, 2) + "/" + h, "cont");  // damaged
  // The batch mixes the cases that matter: "two" is new and comes twice, "content" has a damaged
  // blob, and the last content is empty.
  std::vector<std::pair<Entry, std::string_view>> adds{{entry("1", "b.txt", "two"), "two"},
                                                       {entry("2", "c.txt", "content"), "content"},
                                                       {entry("3", "d.txt", "two"), "two"},
                                                       {entry("4", "e.txt", ""), ""}};
  ASSERT_TRUE(st->AddAll(adds));
  EXPECT_EQ(ids(read()), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(*st->Blob(h), "content") << "a damaged blob is replaced";
  EXPECT_EQ(*st->Blob(sha256("two")), "two");
  // Five lines, but three distinct contents: "content", "two" and the empty one, which has a blob
  // of its own.
  EXPECT_EQ(blobs().size(), 3u);
  // An empty batch succeeds and adds no line.
  ASSERT_TRUE(st->AddAll({}));
  EXPECT_EQ(ids(read()).size(), 5u);
}

// Enough contents that they are compared on several threads: every share is
// looked at, equal blobs are left as they are, damaged ones are replaced.
TEST_F(Disk, AddAllOfManyComparesEveryKeptBlob) {
  // The index modulo 4 picks the state of each blob before the batch: 0 intact, 1 cut, 2
  // overwritten at the same size, 3 not there, 50 of each. At 200 items, four shares of 50 are
  // well above the least share of 16.
  constexpr int n = 200;
  std::vector<std::string> contents;
  for (int i = 0; i < n; ++i) contents.push_back("content " + std::to_string(i) + std::string(size_t(i), '.'));
  auto blobOf = [&](int i) {
    std::string h = sha256(contents[size_t(i)]);
    return dir + "/blobs/" + h.substr(0, 2) + "/" + h;
  };
  // A blob replaced by a new file renamed over it gets another inode, so an unchanged number shows
  // that the old file was left alone. Gives 0 when the file cannot be looked up.
  auto inode = [](const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? s.st_ino : ino_t(0);
  };
  std::map<int, ino_t> kept;
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 3) continue;  // new
    ASSERT_TRUE(st->Add(entry("k" + std::to_string(i), "a.txt", contents[size_t(i)]), contents[size_t(i)]));
    std::string damaged = contents[size_t(i)];
    if (i % 4 == 1) testkit::WriteFile(blobOf(i), damaged.substr(0, damaged.size() - 1));  // cut
    // Here the size still matches, so only a comparison of the bytes finds the damage.
    if (i % 4 == 2) testkit::WriteFile(blobOf(i), std::string(damaged.size(), 'x'));       // same size, other bytes
    if (i % 4 == 0) kept[i] = inode(blobOf(i));
  }
  std::vector<std::pair<Entry, std::string_view>> adds;
  for (int i = 0; i < n; ++i) adds.push_back({entry(std::to_string(i), "b.txt", contents[size_t(i)]), contents[size_t(i)]});
  ASSERT_TRUE(st->AddAll(adds));
  for (int i = 0; i < n; ++i) {
    auto got = st->Blob(sha256(contents[size_t(i)]));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, contents[size_t(i)]) << i;
  }
  for (auto [i, ino] : kept) EXPECT_EQ(inode(blobOf(i)), ino) << i << ": equal bytes are not written again";
  auto all = ids(read());
  // 150 lines from the single adds and 200 from the batch: 200 + 200 - 50 = 350.
  ASSERT_EQ(all.size(), size_t(n + n - n / 4));
  // The batch starts after the first 150 lines, so entry 0 is at index 150 and entry 199 at index
  // 349, whatever the order in which threads finished comparing.
  for (int i = 0; i < n; ++i) EXPECT_EQ(all[size_t(n - n / 4 + i)], std::to_string(i));
}

// A blob found equal once is trusted while it stays untouched; any change to
// it afterwards, even one of the same size, has it compared and replaced again.
TEST_F(Disk, ABlobChangedAfterItComparedEqualIsReplacedAgain) {
  const std::string content = "kept content";
  const std::string blob = dir + "/blobs/" + sha256(content).substr(0, 2) + "/" + sha256(content);
  // Each case changes the blob in its own way between two adds of the same content.
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"rewritten in place, same size", [&] { testkit::WriteFile(blob, std::string(content.size(), 'x')); }},
      {"cut", [&] { testkit::WriteFile(blob, content.substr(1)); }},
      {"replaced by another file", [&] {
         // The new bytes are written beside the blob and renamed over it, so the name now leads to
         // another inode, which is part of the stamp.
         testkit::WriteFile(blob + ".other", "other");
         fs::rename(blob + ".other", blob);
       }},
      {"removed", [&] { fs::remove(blob); }},
  };
  int id = 0;
  // Every call takes a fresh id, since a second "add" of the same id would be skipped when the log
  // is read.
  auto add = [&] { return st->AddAll({{entry(std::to_string(id++), "a.txt", content), content}}); };
  for (const auto& c : cases) {
    ASSERT_TRUE(add()) << c.name;
    // Old enough that its times tell any later change apart.
    std::this_thread::sleep_for(60ms);
    // The first add may have just written the blob, too recently for its stamp to count as
    // settled. This one, after the wait, lets the store remember the stamp, which is the state the
    // damage has to break.
    ASSERT_TRUE(add()) << c.name;  // compared equal
    c.damage();
    ASSERT_TRUE(add()) << c.name;
    auto got = st->Blob(sha256(content));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, content) << c.name;
  }
  // Every repair went to the same name, and neither a temporary file nor the ".other" file is
  // left.
  EXPECT_EQ(blobs().size(), 1u);
}

TEST_F(Disk, ABlobFolderRemovedAfterItWasMadeIsMadeAgain) {
  ASSERT_TRUE(st->AddAll({{entry("0", "a.txt", "one"), "one"}, {entry("1", "b.txt", "two"), "two"}}));
  const std::string h = sha256("one");
  // The store remembers the folders it has made, so its memory is now out of date: the next write
  // into this one has to cope with the folder being gone.
  fs::remove_all(dir + "/blobs/" + h.substr(0, 2));
  ASSERT_TRUE(st->AddAll({{entry("2", "a.txt", "one"), "one"}, {entry("3", "c.txt", "three"), "three"}}));
  EXPECT_EQ(*st->Blob(h), "one");
  EXPECT_EQ(*st->Blob(sha256("three")), "three");
  EXPECT_EQ(ids(read()), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(Disk, UpdateAllAppendsEveryLineInOrderInOneWrite) {
  ASSERT_TRUE(st->AddAll({{entry("0", "a.txt", "one"), "one"}, {entry("1", "b.txt", "two"), "two"}}));
  // Counts writes to the log only and fails none of them. Three updates must give one write, not
  // three.
  std::atomic<int> writes{0};
  store::SetFault([&](store::Op op, const std::string& p) {
    if (op == store::Op::Write && p.ends_with("log.jsonl")) ++writes;
    return 0;
  });
  // Id 1 is updated twice in the batch, so the result also depends on the lines keeping their
  // given order.
  ASSERT_TRUE(st->UpdateAll({entry("1", "b.txt", "two", {"git", ""}), entry("0", "a.txt", "one", {"you", ""}),
                             entry("1", "b.txt", "two", {"session", "s"})}));
  store::SetFault(nullptr);
  EXPECT_EQ(writes.load(), 1);
  auto log = read();
  ASSERT_EQ(log.Entries.size(), 2u);
  EXPECT_EQ(log.Entries[0].By.Kind, "you");
  EXPECT_EQ(log.Entries[1].By.Kind, "session") << "the later line stands";
  ASSERT_TRUE(st->UpdateAll({}));

  store::SetFault([](store::Op op, const std::string& p) { return op == store::Op::Write && p.ends_with("log.jsonl") ? ENOSPC : 0; });
  // Both updates would set the kind to "git"; that neither shows afterwards proves that not even
  // the first line was appended.
  EXPECT_FALSE(st->UpdateAll({entry("0", "a.txt", "one", {"git", ""}), entry("1", "b.txt", "two", {"git", ""})}));
  store::SetFault(nullptr);
  auto after = read();
  EXPECT_EQ(after.Entries[0].By.Kind, "you") << "a failure appends no line";
  EXPECT_EQ(after.Entries[1].By.Kind, "session");
}

TEST_F(Disk, AddAllThatCannotKeepABlobAppendsNoLine) {
  ASSERT_TRUE(st->Add(entry("0", "a.txt", "one"), "one"));
  // A blob can fail while it is written or when it is flushed, and both must stop the batch before
  // the log is touched.
  for (store::Op failing : {store::Op::Write, store::Op::Sync}) {
    store::SetFault([&](store::Op op, const std::string& p) {
      // Only paths under blobs fail. The log could still be written, so its unchanged ids show
      // that the store itself held the lines back.
      return op == failing && p.find("/blobs/") != p.npos ? ENOSPC : 0;
    });
    auto r = st->AddAll({{entry("1", "b.txt", "two"), "two"}, {entry("2", "c.txt", "three"), "three"}});
    store::SetFault(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::HasErrno(r.error(), ENOSPC)) << r.error().Text();
    EXPECT_EQ(ids(read()), (std::vector<std::string>{"0"}));
    EXPECT_EQ(blobs().size(), 1u) << "no blob and no temporary file is left";
  }
}

TEST_F(Disk, ReadsSeededLogsLeniently) {
  // Uses the store's own encoder and adds the line feed that encodeLine leaves out, so valid lines
  // follow any change of the format.
  auto line = [](std::string op, const Entry& e) { return encodeLine(op, e) + "\n"; };
  Entry a = entry("0", "a", "x"), b = entry("1", "b", "y"), b2 = entry("1", "b", "z", {"you", ""});
  Entry c = entry("2", "c", "w");
  std::string big(1048576 - 2, 'x');  // with its quotes: 1 MiB of text exactly
  struct {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a last line cut mid-way", line("add", a) + line("add", b) + line("add", c).substr(0, 40), {"0", "1"}},
      {"a last line without its line feed", line("add", a) + encodeLine("add", b), {"0", "1"}},
      {"an update before its add", line("update", b2) + line("add", b), {"1"}},
      {"a second add of an id", line("add", a) + line("add", entry("0", "other", "q")), {"0"}},
      {"unknown ops, empty ids, garbage, blank lines",
       line("remove", a) + line("add", entry("", "a", "x")) + "{not json\n\n[1,2]\n" + line("add", b),
       {"1"}},
      {"a line over 1 MiB, and the lines after it", line("add", a) + big + "xy\n" + line("add", c), {"0", "2"}},
      {"a line of exactly 1 MiB is read", "\"" + big + "\"\n" + line("add", c), {"2"}},
      {"a time that is not RFC 3339", R"({"op":"add","id":"7","at":"yesterday"})" "\n" + line("add", c), {"2"}},
  };
  // The same store reads every seeded text in turn, so Entries must go to the disk each time and
  // carry nothing over from the case before.
  for (auto& c : cases) {
    seed(c.text);
    EXPECT_EQ(ids(read()), c.want) << c.what;
  }

  // An update replaces every field of the entry, in the place of its add.
  seed(line("add", a) + line("add", b) + line("update", b2) + line("update", entry("9", "gone", "q")));
  auto l = read();
  // The update of id 9 has no add before it and creates no entry.
  ASSERT_EQ(l.Entries.size(), 2u);
  EXPECT_EQ(l.Entries[1], b2);
}

TEST_F(Disk, ReadsTimesInAnyZone) {
  struct {
    std::string at;
    // Nanoseconds since the epoch, in UTC. In the second case 03:04:05.5+01:00 is 02:04:05.5 UTC,
    // 3600 s less than the first plus the half second; -02:30 adds 9000 s instead. The last case
    // has lowercase separators and a tenth fraction digit, which is dropped.
    int64_t unixNanos;
  } cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645000000000},
      {"2024-01-02T03:04:05.5+01:00", 1704161045500000000},
      {"2024-01-02T03:04:05.123456789-02:30", 1704173645123456789},
      {"2024-01-02t03:04:05.1234567891z", 1704164645123456789},
  };
  for (auto& c : cases) {
    // The line has no path, hash or author, and still counts as an entry.
    seed(R"({"op":"add","id":"1","at":")" + c.at + R"("})" "\n");
    auto l = read();
    ASSERT_EQ(l.Entries.size(), 1u) << c.at;
    EXPECT_EQ(l.Entries[0].At.time_since_epoch().count(), c.unixNanos) << c.at;
  }
}

TEST_F(Disk, AnUnreadableLogIsAnError) {
  // A folder in the log's place exists but cannot be read as a file. Only a missing log counts as
  // empty; taking this one for empty would hide the kept versions.
  fs::create_directory(dir + "/log.jsonl");
  EXPECT_FALSE(st->Entries());
}

TEST_F(Disk, BlobNamesMustBeHashes) {
  // Too short, empty, or able to lead out of the blobs folder once joined to a path. They must be
  // refused for their form, not reported as gone.
  for (std::string bad : {"", "ab", "a/bcd", "../../x", "..", "abc/", "/etc/passwd", "ab/../cd"}) {
    auto got = st->Blob(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrNotHash())) << bad << ": " << got.error().Text();
  }
  Entry e = entry("0", "a", "x");
  e.Hash = "../x";
  EXPECT_FALSE(st->Add(e, "x"));
  EXPECT_TRUE(testkit::ReadFile(dir + "/log.jsonl").empty()) << "a refused add appends nothing";

  // A well-formed hash without a blob gives the other error, so callers can tell a dropped version
  // from a bad name.
  auto gone = st->Blob(sha256("never kept"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrGone()));
  std::string h = sha256("big");
  fs::create_directories(dir + "/blobs/" + h.substr(0, 2));
  // One byte over the limit, 1048577. The bytes do not match the hash either, but the store leaves
  // that check to the book and refuses by size alone.
  testkit::WriteFile(dir + "/blobs/" + h.substr(0, 2) + "/" + h, std::string(MaxContent + 1, 'b'));
  auto big = st->Blob(h);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrBlobTooLarge()));
}

TEST_F(Disk, KeepRewritesTheLogAndDropsUnnamedBlobs) {
  for (int i = 0; i < 4; ++i) {
    std::string c = "content " + std::to_string(i);
    ASSERT_TRUE(st->Add(entry(std::to_string(i), "f" + std::to_string(i), c), c));
  }
  // What a crash in the middle of a blob write leaves behind goes too.
  std::string h1 = sha256("content 1");
  // The name starts with the hash of a version that is kept, so the cleanup has to compare whole
  // names, not their beginnings.
  testkit::WriteFile(dir + "/blobs/" + h1.substr(0, 2) + "/" + h1 + ".tmp123", "half");
  // Ids 0 and 3 are dropped and the highest one kept is 2. Without the marker for 4, the log alone
  // would suggest 3 as the next id, which already named a version.
  auto kept = st->Keep({entry("1", "f1", "content 1"), entry("2", "f2", "content 2")}, 4);
  ASSERT_TRUE(kept);
  // The outer result says the log was rewritten, the inner status that the unnamed blobs were
  // deleted as well.
  EXPECT_TRUE(*kept);
  auto l = read();
  EXPECT_EQ(ids(l), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(l.Next, 4u) << "the next id outlives the versions that were dropped";
  std::string h2 = sha256("content 2");
  std::vector<std::string> want{h1.substr(0, 2) + "/" + h1, h2.substr(0, 2) + "/" + h2};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(blobs(), want);

  // Nothing kept: an empty log, and the two-digit folders stay.
  ASSERT_TRUE(st->Keep({}, 0));
  // With next at 0 no marker is needed, so the log has no bytes at all.
  EXPECT_EQ(testkit::ReadFile(dir + "/log.jsonl"), "");
  EXPECT_TRUE(blobs().empty());
  EXPECT_TRUE(fs::is_directory(dir + "/blobs/" + h1.substr(0, 2)));
}

TEST_F(Disk, KeepFailures) {
  ASSERT_TRUE(st->Add(entry("0", "a", "a"), "a"));
  ASSERT_TRUE(st->Add(entry("1", "b", "b"), "b"));
  std::string before = testkit::ReadFile(dir + "/log.jsonl");

  // The log cannot be rewritten: nothing changes.
  store::SetFault([&](store::Op op, const std::string& p) {
    // Fails the step that puts the rewritten log in place of the old one.
    return op == store::Op::Rename && p.find("log.jsonl") != p.npos ? ENOSPC : 0;
  });
  auto kept = st->Keep({entry("1", "b", "b")}, 2);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(diskroom::DiskFull(kept.error())) << kept.error().Text();
  EXPECT_EQ(testkit::ReadFile(dir + "/log.jsonl"), before);
  // Blobs may go only once the new log stands; otherwise the old log would name contents that no
  // longer exist.
  EXPECT_EQ(blobs().size(), 2u);

  // The log is rewritten but a blob cannot be deleted: the log is the truth.
  store::SetFault([&](store::Op op, const std::string&) { return op == store::Op::Remove ? EIO : 0; });
  kept = st->Keep({entry("1", "b", "b")}, 2);
  ASSERT_TRUE(kept) << kept.error().Text();
  // The blob of "a" stays behind unnamed, which costs space but no version; a later Keep can
  // delete it.
  EXPECT_FALSE(*kept);
  store::SetFault(nullptr);
  EXPECT_EQ(ids(read()), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace qm::history
