#include "host/history/book.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/history/testutil_test.hpp"
#include "lib/store/store.hpp"

namespace qm::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::sha256;

const std::string F = "/work/project";
const proto::HistoryAuthor None{}, You{"you", ""}, Git{"git", ""}, Session{"session", "tidy up"};

struct Books : ::testing::Test {
  testing::World w;
  std::unique_ptr<Book> book;
  void SetUp() override { book = w.Open(); }
  void TearDown() override { store::SetFault(nullptr); }

  // The file's versions, newest first, as (content, author kind).
  std::vector<std::pair<std::string, std::string>> versions(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : book->File(F, path)) {
      auto c = book->Content(F, path, e.ID);
      out.emplace_back(c ? c->first : "<" + c.error().Text() + ">", e.By.Kind);
    }
    return out;
  }
  void reopen() {
    book.reset();
    book = w.Open();
  }
};

using V = std::vector<std::pair<std::string, std::string>>;

TEST_F(Books, OneVersionPerDistinctContentInARow) {
  w.src->Put(F, "a.txt", "one");
  book->Record(F, "a.txt", You);
  book->Record(F, "a.txt", You);
  w.src->Put(F, "a.txt", "two");
  book->Record(F, "a.txt", You);
  w.src->Put(F, "a.txt", "one");
  book->Record(F, "a.txt", You);
  EXPECT_EQ(versions("a.txt"), (V{{"one", "you"}, {"two", "you"}, {"one", "you"}}));

  // A keeper gives the id of the version that holds the content.
  auto keep = book->Keeping(F, {"a.txt", "b.txt"});
  std::string id = keep("a.txt", "one", You);
  EXPECT_EQ(id, book->File(F, "a.txt")[0].ID);
  EXPECT_EQ(keep("a.txt", "one", You), id);
  EXPECT_EQ(keep("c.txt", "not among the paths", You), "");
  EXPECT_EQ(keep("b.txt", std::string("bin\0ary", 7), You), "");
  EXPECT_NE(keep("b.txt", "new", You), "");
  EXPECT_EQ(versions("b.txt"), (V{{"new", "you"}}));
}

TEST_F(Books, ABaselineTakesTheAuthorOfTheSameContentSoonAfter) {
  w.src->Put(F, "a.txt", "before");
  book->Record(F, "a.txt", None);
  w.clock.Advance(9s);
  book->Record(F, "a.txt", Session);
  EXPECT_EQ(versions("a.txt"), (V{{"before", "session"}}));
  EXPECT_EQ(book->File(F, "a.txt")[0].By, Session);

  w.src->Put(F, "b.txt", "later");
  book->Record(F, "b.txt", None);
  w.clock.Advance(10s);
  book->Record(F, "b.txt", Session);
  EXPECT_EQ(versions("b.txt"), (V{{"later", ""}})) << "after 10 s the baseline keeps no author";

  // An author, once given, is not replaced; and the adoption survives a restart.
  book->Record(F, "a.txt", You);
  reopen();
  EXPECT_EQ(book->File(F, "a.txt")[0].By, Session);
}

TEST_F(Books, WhatIsNeverKept) {
  struct {
    std::string path, content;
  } never[] = {
      {"big.txt", std::string(MaxContent + 1, 'x')},
      {"zero.bin", "text" + std::string(1, '\0') + "more"},
      {"", "x"},
      {".", "x"},
      {".git/config", "x"},
      {"sub/.GIT/HEAD", "x"},
      {"sub/.git. ./x", "x"},
      {"ignored.log", "x"},
  };
  w.src->Ignore("ignored.log");
  for (auto& n : never) {
    w.src->Put(F, n.path, n.content);
    book->Record(F, n.path, You);
    book->Changed(F, {n.path});
    EXPECT_TRUE(book->File(F, n.path).empty()) << n.path;
  }
  // At the edges: exactly 1 MiB, and a zero byte after the first 8,000.
  std::string late(9000, 'y');
  late[8000] = '\0';
  for (auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"full.txt", std::string(MaxContent, 'x')}, {"late.bin", late}, {".gitignore", "x"}, {"a.git/b", "x"}}) {
    w.src->Put(F, path, content);
    book->Record(F, path, You);
    EXPECT_EQ(book->File(F, path).size(), 1u) << path;
  }
}

TEST_F(Books, ChangesSeenOnDisk) {
  // A committed file without history keeps its committed base first.
  w.src->Commit(F, "c.txt", "committed");
  w.src->Put(F, "c.txt", "edited");
  book->Changed(F, {"c.txt"});
  EXPECT_EQ(versions("c.txt"), (V{{"edited", ""}, {"committed", "git"}}));
  w.src->Put(F, "c.txt", "edited again");
  book->Changed(F, {"c.txt"});
  EXPECT_EQ(versions("c.txt").size(), 3u) << "the base is kept once";

  // While git runs, and for 3 s after, changes are git's.
  w.src->Put(F, "g.txt", "0");
  book->Record(F, "g.txt", You);
  auto end = book->Git(F, {"g.txt"});
  EXPECT_TRUE(book->GitBusy(F));
  EXPECT_FALSE(book->GitBusy("/elsewhere"));
  w.src->Put(F, "g.txt", "1");
  book->Changed(F, {"g.txt"});
  end();
  EXPECT_TRUE(book->GitBusy(F));
  w.clock.Advance(2900ms);
  w.src->Put(F, "g.txt", "2");
  book->Changed(F, {"g.txt"});
  w.clock.Advance(100ms);
  EXPECT_FALSE(book->GitBusy(F));
  w.src->Put(F, "g.txt", "3");
  book->Changed(F, {"g.txt"});
  EXPECT_EQ(versions("g.txt"), (V{{"3", ""}, {"2", "git"}, {"1", "git"}, {"0", "you"}}));
}

TEST_F(Books, AGitRunKeepsBaselinesAndEveryFileWithHistoryAfter) {
  w.src->Put(F, "a", "a0");
  w.src->Put(F, "b", "b0");
  w.src->Put(F, "untouched", "u");
  book->Record(F, "a", You);
  book->Record(F, "untouched", You);
  auto end = book->Git(F, {"b"});
  EXPECT_EQ(versions("b"), (V{{"b0", ""}}));
  w.src->Put(F, "a", "a1");
  w.src->Put(F, "b", "b1");
  end();
  end();  // a second call does nothing
  EXPECT_EQ(versions("a"), (V{{"a1", "git"}, {"a0", "you"}}));
  EXPECT_EQ(versions("b"), (V{{"b1", "git"}, {"b0", ""}}));
  EXPECT_EQ(versions("untouched"), (V{{"u", "you"}}));
  w.clock.Advance(3s);
  EXPECT_FALSE(book->GitBusy(F)) << "one run ended once";
}

// A run's end stores what it read after it returns: a recording right after
// it, and the book's going, come after that store write.
TEST_F(Books, WhatARunsEndKeepsComesBeforeLaterRecordingsAndOutlivesTheBook) {
  w.src->Put(F, "a", "a0");
  book->Record(F, "a", You);
  auto end = book->Git(F, {});
  w.src->Put(F, "a", "a1");
  end();
  book->Record(F, "a", You);  // the same content: no version of its own
  w.src->Put(F, "a", "a2");
  book->Record(F, "a", You);
  reopen();
  EXPECT_EQ(versions("a"), (V{{"a2", "you"}, {"a1", "git"}, {"a0", "you"}}));

  end = book->Git(F, {});
  w.src->Put(F, "a", "a3");
  end();
  reopen();
  EXPECT_EQ(versions("a").front(), (std::pair<std::string, std::string>{"a3", "git"}));
}

// A file whose stamp is the one it had when it was last read is not read
// again: what is kept, and who is named, is as if it had been.
TEST_F(Books, AFileUnchangedSinceItsLastReadIsNotReadAgain) {
  w.src->UseStamps(true);
  w.src->Put(F, "same", "s0");
  w.src->Put(F, "moved", "m0");
  auto end = book->Git(F, {"same", "moved"});
  w.src->Put(F, "moved", "m1");
  end();
  EXPECT_EQ(versions("same"), (V{{"s0", "git"}})) << "the baseline takes git's name, unread";
  EXPECT_EQ(versions("moved"), (V{{"m1", "git"}, {"m0", ""}}));
  EXPECT_EQ(w.src->Reads(F, "same"), 1);
  EXPECT_EQ(w.src->Reads(F, "moved"), 2);

  book->Record(F, "same", You);
  EXPECT_EQ(w.src->Reads(F, "same"), 1);
  EXPECT_EQ(versions("same"), (V{{"s0", "git"}}));
  w.src->Put(F, "same", "s1");
  book->Record(F, "same", You);
  EXPECT_EQ(w.src->Reads(F, "same"), 2);
  EXPECT_EQ(versions("same"), (V{{"s1", "you"}, {"s0", "git"}}));

  // A version kept by another way (a replace that had the content in hand)
  // is not the content read last: the file is read again.
  auto keep = book->Keeping(F, {"same"});
  keep("same", "other", You);
  book->Record(F, "same", You);
  EXPECT_EQ(w.src->Reads(F, "same"), 3);
  EXPECT_EQ(versions("same"), (V{{"s1", "you"}, {"other", "you"}, {"s1", "you"}, {"s0", "git"}}));
}

TEST_F(Books, FolderListsFilesBelowAFolderAtAnyDepth) {
  for (auto p : {"src/a.go", "src/deep/b.go", "srcx/c.go", "top.txt"}) {
    w.src->Put(F, p, "1");
    book->Record(F, p, You);
    w.clock.Advance(1s);
  }
  w.src->Put(F, "src/a.go", "2");
  book->Record(F, "src/a.go", You);
  w.src->Remove(F, "src/deep/b.go");
  w.src->Put("/other", "src/z.go", "1");
  book->Record("/other", "src/z.go", You);

  auto rows = [&](const std::string& under) {
    std::vector<std::string> out;
    for (auto& f : book->Folder(F, under))
      out.push_back(f.Latest.Path + " " + std::to_string(f.Count) + (f.Exists ? "" : " gone"));
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(rows("src"), (S{"src/a.go 2", "src/deep/b.go 1 gone"}));
  EXPECT_EQ(rows("/src/"), rows("src"));
  EXPECT_EQ(rows("src/deep"), (S{"src/deep/b.go 1 gone"}));
  EXPECT_EQ(rows(""), (S{"src/a.go 2", "top.txt 1", "srcx/c.go 1", "src/deep/b.go 1 gone"}));
  EXPECT_EQ(rows("top.txt"), S{}) << "a file is not a folder";
}

TEST_F(Books, Restore) {
  w.src->Put(F, "a.txt", "v1");
  book->Record(F, "a.txt", You);
  w.src->Put(F, "a.txt", "v2");
  book->Record(F, "a.txt", You);
  auto list = book->File(F, "a.txt");
  std::string v1 = list[1].ID, v2 = list[0].ID;

  // The file holds v2; a client that believes it holds v1 is refused.
  auto st = book->Restore(F, "a.txt", v1, v1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrChanged()));
  EXPECT_EQ(*w.src->Get(F, "a.txt"), "v2");
  EXPECT_EQ(book->File(F, "a.txt").size(), 2u) << "a refused restore keeps nothing";

  ASSERT_TRUE(book->Restore(F, "a.txt", v1, v2));
  EXPECT_EQ(*w.src->Get(F, "a.txt"), "v1");
  ASSERT_TRUE(book->Restore(F, "a.txt", v1, ""));
  auto after = book->File(F, "a.txt");
  ASSERT_EQ(after.size(), 4u) << "restoring twice keeps two restored versions";
  EXPECT_TRUE(after[0].Restored && after[1].Restored);
  EXPECT_EQ(after[0].By, You);
  EXPECT_FALSE(after[2].Restored);

  // The watcher seeing the restore's own write keeps no version of it: the
  // version before the restore stays next to the restored one, for its Undo.
  w.src->Put(F, "a.txt", "v3");
  book->Record(F, "a.txt", You);
  w.src->AfterWrite = [&] { book->Record(F, "a.txt", You); };
  ASSERT_TRUE(book->Restore(F, "a.txt", v2, ""));
  w.src->AfterWrite = nullptr;
  after = book->File(F, "a.txt");
  ASSERT_EQ(after.size(), 6u);
  EXPECT_TRUE(after[0].Restored);
  EXPECT_EQ(book->Content(F, "a.txt", after[1].ID)->first, "v3");
  book->Record(F, "a.txt", You);
  EXPECT_EQ(book->File(F, "a.txt").size(), 6u) << "a later sight of the restored content adds nothing";

  // A deleted file comes back, without a baseline.
  w.src->Remove(F, "a.txt");
  ASSERT_TRUE(book->Restore(F, "a.txt", v2, ""));
  EXPECT_EQ(*w.src->Get(F, "a.txt"), "v2");
  EXPECT_EQ(book->File(F, "a.txt").size(), 7u);
  w.src->Remove(F, "a.txt");
  st = book->Restore(F, "a.txt", v2, v2);
  ASSERT_FALSE(st) << "the client believes the file is there";
  EXPECT_TRUE(base::Is(st.error(), ErrChanged()));

  // A file that cannot be kept first is not replaced.
  w.src->Put(F, "a.txt", std::string("\0binary", 7));
  st = book->Restore(F, "a.txt", v1, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNotKeepable()));
  EXPECT_EQ(w.src->Get(F, "a.txt")->size(), 7u);

  // Versions of other files and unknown ids are not this file's.
  w.src->Put(F, "b.txt", "b");
  book->Record(F, "b.txt", You);
  for (auto id : {book->File(F, "b.txt")[0].ID, std::string("999"), std::string("")}) {
    st = book->Restore(F, "a.txt", id, "");
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(base::Is(st.error(), ErrGone())) << id;
  }
}

TEST_F(Books, ADamagedBlobIsNoLongerKept) {
  w.src->Put(F, "a.txt", "precious");
  book->Record(F, "a.txt", You);
  std::string id = book->File(F, "a.txt")[0].ID;
  std::string h = sha256("precious");
  std::string blob = w.dir + "/blobs/" + h.substr(0, 2) + "/" + h;
  for (std::string damage : {"prec1ous", "", "precious and more"}) {
    testkit::WriteFile(blob, damage);
    auto c = book->Content(F, "a.txt", id);
    ASSERT_FALSE(c) << damage;
    EXPECT_TRUE(base::Is(c.error(), ErrGone())) << damage;
    w.src->Put(F, "a.txt", "other");
    EXPECT_FALSE(book->Restore(F, "a.txt", id, ""));
    EXPECT_EQ(*w.src->Get(F, "a.txt"), "other") << "nothing is written";
  }
  fs::remove(blob);
  EXPECT_TRUE(base::Is(book->Content(F, "a.txt", id).error(), ErrGone()));
}

TEST_F(Books, IDsAreNeverGivenTwiceAcrossRestarts) {
  std::set<std::string> given;
  for (int i = 0; i < 3; ++i) {
    w.src->Put(F, "a.txt", std::to_string(i));
    book->Record(F, "a.txt", You);
    given.insert(book->File(F, "a.txt")[0].ID);
  }
  // Everything ages out (seen past the limit, then 12 hours later dropped).
  w.limits.Age = 1h;
  w.clock.Advance(2h);
  reopen();
  w.clock.Advance(13h);
  reopen();
  ASSERT_TRUE(book->File(F, "a.txt").empty());
  reopen();
  w.src->Put(F, "a.txt", "new");
  book->Record(F, "a.txt", You);
  auto now = book->File(F, "a.txt");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_FALSE(given.count(now[0].ID)) << "id " << now[0].ID << " named another version before";
}

TEST_F(Books, AFailedLoadKeepsNothing) {
  w.src->Put(F, "a.txt", "a");
  book->Record(F, "a.txt", You);
  book.reset();
  fs::rename(w.dir + "/log.jsonl", w.dir + "/log.old");
  fs::create_directory(w.dir + "/log.jsonl");
  book = w.Open();
  EXPECT_TRUE(book->WaitLoadedForTest());
  book->Record(F, "a.txt", You);
  EXPECT_TRUE(book->File(F, "a.txt").empty());
  EXPECT_TRUE(book->Folder(F, "").empty());
  auto st = book->Restore(F, "a.txt", "0", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrGone()));
  auto lines = w.log.All();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("history: it could not be read, so no version is kept until Quillmere starts again: ", 0),
            0u)
      << lines[0];
  bool toldOff = false;
  for (auto& l : lines) toldOff |= l.find(ErrOff().Text()) != l.npos;
  EXPECT_TRUE(toldOff) << "a version that could not be kept is reported";
}

TEST_F(Books, AFailedAddChangesNothingAndIsReported) {
  w.src->Put(F, "a.txt", "a");
  store::SetFault([](store::Op op, const std::string& p) {
    return op == store::Op::Write && p.find("log.jsonl") != p.npos ? EIO : 0;
  });
  book->Record(F, "a.txt", You);
  store::SetFault(nullptr);
  EXPECT_TRUE(book->File(F, "a.txt").empty());
  auto lines = w.log.All();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("history: recording a version: ", 0), 0u) << lines[0];
  book->Record(F, "a.txt", You);
  EXPECT_EQ(book->File(F, "a.txt")[0].ID, "0") << "the id of the failed version is not used up";
}

// A git run over many files keeps their versions with a fixed number of disk
// flushes, not one or two for each file: the baselines, then every file with
// history after the run.
TEST_F(Books, AGitRunOverManyFilesFlushesTheDiskAFewTimesNotPerFile) {
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    paths.push_back("d/f" + std::to_string(i));
    w.src->Put(F, paths.back(), "before " + std::to_string(i));
  }
  std::atomic<int> syncs{0};
  store::SetFault([&](store::Op op, const std::string&) {
    if (op == store::Op::Sync) ++syncs;
    return 0;
  });
  auto end = book->Git(F, paths);
  book->File(F, paths[0]);  // the baselines are kept while git runs
  int before = syncs.exchange(0);
  for (int i = 0; i < 60; ++i) w.src->Put(F, paths[size_t(i)], i % 2 ? "after" : "after " + std::to_string(i));
  end();
  int after = syncs.load();
  store::SetFault(nullptr);
  EXPECT_LE(before, 2);
  EXPECT_LE(after, 2);
  reopen();
  for (int i = 0; i < 60; ++i) {
    const std::string after = i % 2 ? "after" : "after " + std::to_string(i);
    EXPECT_EQ(versions(paths[size_t(i)]), (V{{after, "git"}, {"before " + std::to_string(i), ""}})) << i;
  }
}

// A part of the recording that cannot be kept (the disk refuses the log) keeps
// none of its versions and is reported once; the next recording uses the ids.
TEST_F(Books, AFailedBatchKeepsNoneOfItsVersionsAndIsReportedOnce) {
  for (int i = 0; i < 5; ++i) w.src->Put(F, "f" + std::to_string(i), "x" + std::to_string(i));
  store::SetFault([](store::Op op, const std::string& p) {
    return op == store::Op::Write && p.find("log.jsonl") != p.npos ? ENOSPC : 0;
  });
  book->RecordAll(F, {"f0", "f1", "f2", "f3", "f4"}, You);
  store::SetFault(nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(book->File(F, "f" + std::to_string(i)).empty()) << i;
  EXPECT_EQ(w.log.All().size(), 1u);
  book->RecordAll(F, {"f0", "f1", "f2", "f3", "f4"}, You);
  reopen();
  for (int i = 0; i < 5; ++i) {
    auto v = book->File(F, "f" + std::to_string(i));
    ASSERT_EQ(v.size(), 1u) << i;
    EXPECT_EQ(v[0].ID, std::to_string(i));
  }
  EXPECT_EQ(versions("f3"), (V{{"x3", "you"}}));
}

// Two files with the same content share one blob; a path named twice in one
// recording gets one version.
TEST_F(Books, OneRecordingSharesEqualContentsAndKeepsAPathOnce) {
  w.src->Put(F, "a", "same");
  w.src->Put(F, "b", "same");
  book->RecordAll(F, {"a", "b", "a"}, You);
  EXPECT_EQ(versions("a"), (V{{"same", "you"}}));
  EXPECT_EQ(versions("b"), (V{{"same", "you"}}));
  size_t blobs = 0;
  for (auto& e : fs::recursive_directory_iterator(w.dir + "/blobs")) blobs += e.is_regular_file();
  EXPECT_EQ(blobs, 1u);
}

TEST_F(Books, ConcurrentRecordingKeepsOneVersionPerContentInARow) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "f" + std::to_string(t % 4);
        if (t < 4) w.src->Put(F, path, std::to_string(i / 2));
        book->Record(F, path, You);
      }
    });
  for (auto& t : ts) t.join();
  reopen();
  for (int f = 0; f < 4; ++f) {
    auto v = versions("f" + std::to_string(f));
    for (size_t i = 1; i < v.size(); ++i) EXPECT_NE(v[i].first, v[i - 1].first) << "f" << f;
    for (auto& [c, kind] : v) EXPECT_FALSE(c.starts_with("<")) << c;
  }
}

}  // namespace
}  // namespace qm::history
