/*
 * Runs the folder listing, the comparison and the copy against real files, once for each kind of
 * disk the Folders fixture is given. The fixture provides a checkout and a data folder, and its
 * helpers Diff and CopyIn turn a call into lines or a status that tables of cases are checked
 * against. Many and Sparse build inputs that sit right at a limit, and several tests then go one
 * step past it to pin both sides. HOME, the umask and the file size limit belong to the whole
 * process, so a test that changes one puts it back or works in a child process.
 */
#include "host/files/folders.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "host/files/access.hpp"
#include "host/files/testutil_test.hpp"
#include "lib/json/record.hpp"

namespace qm::files {
namespace {

using namespace testing;

// Makes n empty files, or folders, named prefix0 ... in dir.
void Many(const std::string& dir, const std::string& prefix, int n, bool folders = false) {
  fs::create_directories(dir);
  // The numbers carry no leading zeros, so by name "d10" sorts before "d2"; tests that depend on
  // order have to count with that.
  for (int i = 0; i < n; ++i) {
    std::string p = dir + "/" + prefix + std::to_string(i);
    if (folders) {
      ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
    } else {
      // O_EXCL fails on a name already there, as mkdir does above, so a finished call has added
      // exactly n entries. The limit tests rely on that exact number.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << p;
      ::close(fd);
    }
  }
}

// A sparse file of that many bytes, as truncate -s makes it.
void Sparse(const std::string& p, off_t size) {
  fs::create_directories(fs::path(p).parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Growing an empty file this way writes no data: it reads as zeros and takes next to no disk
  // space, which is what makes the 200 MiB cases cheap.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Looks at the entry itself, not at a link's target, and gives 0 when there is none, so a missing
// file fails a comparison with any real mode.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets an environment variable for one test and puts it back afterwards.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer getenv gives may no longer
    // hold it afterwards. A null value unsets the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Two of these on one name undo correctly because locals are destroyed in reverse order: the
  // later one restores what the earlier one had set.
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, not a copy, so the name has to outlive the object; the tests pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set at all, which is kept apart from a variable set to an
  // empty string.
  std::optional<std::string> old_;
};

// A checkout and a data folder on one kind of disk.
class Folders : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, so a machine without
    // this kind of disk reports a skip and no failure.
    if (!disk.Make(GetParam())) GTEST_SKIP() << "no " << GetParam() << " file system here";
    Write(data + "/keys.json", "{\"secret\":1}");
  }
  // The diff as "path state" lines, or the error.
  std::vector<std::string> Diff(const std::string& a, const std::string& b, bool* truncated = nullptr) {
    auto d = CompareFolders(co, a, b);
    // A refusal becomes the only line, so tests compare results and errors the same way. In that
    // case truncated is left as the caller set it.
    if (!d) return {Said(d.error())};
    std::vector<std::string> out;
    for (const auto& e : d->Entries) out.push_back(e.Path + " " + e.State);
    if (d->Skipped) out.push_back("skipped " + std::to_string(d->Skipped));
    if (truncated) *truncated = d->Truncated;
    return out;
  }
  // Goes through betweenPaths because Copy expects both paths already resolved inside the root and
  // the package's write lock held.
  Status CopyIn(const std::string& from, const std::string& to) { return betweenPaths(co, from, to, "copied", Copy); }

  // Has to stay ahead of the references below, which bind to its members: members are initialised
  // in the order they are declared.
  OnDisk disk;
  const std::string &top = disk.top, &co = disk.co, &data = disk.data;
};

// Each value reaches SetUp through GetParam, so every TEST_P here runs twice, with a fresh fixture
// each time.
INSTANTIATE_TEST_SUITE_P(Disks, Folders, ::testing::Values("disk", "memory"));

// ---- browsing ----

TEST_P(Folders, BrowseNormalisesThePathAndRefusesWhatItCannotList) {
  const std::string home = top + "/home";
  fs::create_directories(home + "/src/inner");
  Write(home + "/notes.txt", "n");
  // Both "" and "~" are resolved from HOME, so it points at a folder whose content the test knows.
  Env h("HOME", home.c_str());
  struct {
    std::string typed, path, parent, error;
  } cases[] = {
      {"", home, top, ""},
      {"~", home, top, ""},
      {"~/src", home + "/src", home, ""},
      {"  \"~/src/\"  ", home + "/src", home, ""},
      {home + "/src/../src//inner/", home + "/src/inner", home + "/src", ""},
      {"/", "/", "", ""},
      {"src", "", "", "invalid: give the folder's full path"},
      {home + "/missing", "", "", "not_found: there is no folder at that path"},
      {home + "/notes.txt/x", "", "", "not_found: there is no folder at that path"},
      {home + "/notes.txt", "", "", "invalid: that folder cannot be read"},
      {data, "", "", "forbidden: Quillmere's own state folder cannot be opened here"},
      {data + "/history", "", "", "forbidden: Quillmere's own state folder cannot be opened here"},
  };
  for (const auto& c : cases) {
    auto r = Browse(c.typed);
    if (!c.error.empty()) {
      EXPECT_EQ(Said(r), c.error) << c.typed;
      continue;
    }
    ASSERT_TRUE(r) << c.typed << ": " << Said(r);
    EXPECT_EQ(r->Path, c.path) << c.typed;
    EXPECT_EQ(r->Parent, c.parent) << c.typed;
  }
  // No parent for the root, and the answer says so by leaving it out.
  auto root = Browse("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(json::Encode(*root).find("\"parent\""), std::string::npos);
}

TEST_P(Folders, BrowseWithoutAHomeFolder) {
  Env h("HOME", nullptr);
  EXPECT_EQ(Said(Browse("")), "unavailable: this machine has no home folder; type a full path");
  // Set but empty has to answer like unset. This object saves "unset", the state left by the one
  // above, which then brings back the real value.
  Env e("HOME", "");
  EXPECT_EQ(Said(Browse("  ")), "unavailable: this machine has no home folder; type a full path");
}

TEST_P(Folders, BrowseListsSubfoldersOnlyWithoutCase) {
  const std::string d = top + "/pick";
  for (auto n : {"beta", "Alpha", "alpha2", ".hidden"}) fs::create_directories(d + "/" + n);
  Write(d + "/file.txt", "f");
  fs::create_symlink(d + "/beta", d + "/link-to-beta");
  fs::create_symlink(d + "/file.txt", d + "/link-to-file");
  fs::create_symlink(d + "/nowhere", d + "/broken");
  ::mkfifo((d + "/pipe").c_str(), 0644);
  auto r = Browse(d);
  ASSERT_TRUE(r) << Said(r);
  // The link to a folder is listed under its own name; the plain file, the link to it, the broken
  // link and the pipe are not.
  EXPECT_EQ(r->Folders, (std::vector<std::string>{".hidden", "Alpha", "alpha2", "beta", "link-to-beta"}));
  EXPECT_FALSE(r->Truncated);
  // An empty folder answers an empty list, not a null.
  auto empty = Browse(d + "/beta");
  ASSERT_TRUE(empty);
  EXPECT_NE(json::Encode(*empty).find("\"folders\":[]"), std::string::npos) << json::Encode(*empty);
}

TEST_P(Folders, BrowseLeavesTheStateFolderOut) {
  // The data folder lies inside the folder listed; its scratch folder does not count.
  auto r = Browse(top);
  ASSERT_TRUE(r) << Said(r);
  EXPECT_EQ(r->Folders, (std::vector<std::string>{"co"}));
  auto inside = Browse(data + "/scratch");
  EXPECT_TRUE(inside) << Said(inside);
}

TEST_P(Folders, BrowseStopsAfterTwoThousandSubfolders) {
  const std::string d = top + "/wide";
  // Exactly at the limit, which must not count as truncated; only the 2,001st folder sets the
  // flag.
  Many(d, "d", 2000, true);
  auto whole = Browse(d);
  ASSERT_TRUE(whole) << Said(whole);
  EXPECT_EQ(whole->Folders.size(), 2000u);
  EXPECT_FALSE(whole->Truncated);

  // One more ("d999a" sorts after "d999" by name, so it is the one left out).
  ASSERT_EQ(::mkdir((d + "/d999a").c_str(), 0755), 0);
  auto cut = Browse(d);
  ASSERT_TRUE(cut) << Said(cut);
  EXPECT_EQ(cut->Folders.size(), 2000u);
  EXPECT_TRUE(cut->Truncated);
  // The cut has to follow name order and not the order in which the disk hands out entries, or
  // another folder could be missing in place of this one.
  EXPECT_EQ(std::count(cut->Folders.begin(), cut->Folders.end(), "d999a"), 0);
  EXPECT_EQ(std::count(cut->Folders.begin(), cut->Folders.end(), "d0"), 1);
}

// ---- comparing ----

TEST_P(Folders, CompareTellsAddedRemovedAndChanged) {
  Write(co + "/a/x", "only in a");
  // The two y files have the same length, so only reading them shows the change, while the
  // sub/longer files already differ in size.
  Write(co + "/a/y", "same size 1");
  Write(co + "/b/y", "same size 2");
  Write(co + "/b/z", "only in b");
  Write(co + "/a/eq", "equal");
  Write(co + "/b/eq", "equal");
  Write(co + "/a/sub/longer", "short");
  Write(co + "/b/sub/longer", "a longer text");
  // Git's own entries stay out of the result in any letter case, at any depth, and whether they
  // are a folder or a file.
  Write(co + "/a/.git/HEAD", "ref: a");
  Write(co + "/b/.GIT/HEAD", "ref: b");
  Write(co + "/a/sub/.git", "gitdir: elsewhere");
  EXPECT_EQ(Diff("a", "b"), (std::vector<std::string>{"sub/longer changed", "x removed", "y changed", "z added"}));
  EXPECT_EQ(Diff("b", "a"), (std::vector<std::string>{"sub/longer changed", "x added", "y changed", "z removed"}));
  EXPECT_EQ(Diff("a", "a"), (std::vector<std::string>{}));
}

TEST_P(Folders, CompareCountsWhatIsNeitherFolderNorFile) {
  Write(co + "/a/f", "f");
  Write(co + "/b/f", "f");
  fs::create_symlink("f", co + "/a/link");
  fs::create_symlink("../a", co + "/b/to-a");
  ::mkfifo((co + "/b/pipe").c_str(), 0644);
  // The count adds up both sides: one link in a, one link and one pipe in b. Had the link to-a
  // been followed, its f would show up as added.
  EXPECT_EQ(Diff("a", "b"), (std::vector<std::string>{"skipped 3"}));
}

TEST_P(Folders, CompareRefusals) {
  Write(co + "/a/f", "f");
  Write(co + "/file", "f");
  fs::create_symlink("a", co + "/to-a");
  fs::create_symlink(top, co + "/out");
  struct {
    std::string a, b, want;
  } cases[] = {
      {"", "a", "invalid: name a file or folder in the project"},
      {".", "a", "invalid: name a file or folder in the project"},
      {"a", ".git", "invalid: git's own files cannot be changed here"},
      {"../x", "a", "invalid: that path is not inside the project"},
      {"a", "file", "invalid: file is not a folder"},
      {"a", "missing", "not_found: there is nothing at that path"},
      {"a", "out", "invalid: that link leads outside the project"},
  };
  for (const auto& c : cases) EXPECT_EQ(Diff(c.a, c.b), (std::vector<std::string>{c.want})) << c.a << " " << c.b;
  // A link to a folder of the checkout is followed.
  EXPECT_EQ(Diff("a", "to-a"), (std::vector<std::string>{}));
}

TEST_P(Folders, CompareReachesAFolderStoredInAnotherUnicodeForm) {
  // The disk holds "cafe" with a combining accent; the client asks for the
  // precomposed letter, and the reverse.
  Write(co + "/cafe\u0301/menu", "m");
  Write(co + "/th\u00e9/menu", "m");
  // Both folders hold the same file, so an empty result means both were reached; a failed lookup
  // would give an error line.
  EXPECT_EQ(Diff("caf\u00e9", "the\u0301"), (std::vector<std::string>{}));
}

TEST_P(Folders, CompareLimitsFilesPerFolder) {
  Many(co + "/big", "f", 10000);
  fs::create_directories(co + "/other");
  auto d = CompareFolders(co, "big", "other");
  ASSERT_TRUE(d) << Said(d);
  // The files are within the limit of 10,000, so the answer is cut and not refused. The entry
  // limit acts first: at 35 bytes or fewer each, 5,000 entries stay far below 512 KiB.
  EXPECT_EQ(d->Entries.size(), 5000u);
  EXPECT_TRUE(d->Truncated);
  Write(co + "/big/one-more", "");
  EXPECT_EQ(Diff("big", "other"), (std::vector<std::string>{"too_large: big has more than 10000 files to compare"}));
  // The limit holds for either side, and the message names the folder that is over it, not the
  // first one given.
  EXPECT_EQ(Diff("other", "big"), (std::vector<std::string>{"too_large: big has more than 10000 files to compare"}));
}

TEST_P(Folders, CompareCutsTheAnswerAtItsByteBudget) {
  // Each entry here is 482 bytes of path: 29 bytes of JSON around it and one
  // more make 512, so 1,024 entries fill the 512 KiB exactly.
  const std::string dir = std::string(226, 'd');
  for (int n : {1024, 1025}) {
    // Built anew for each n, so the second round holds exactly 1,025 files.
    fs::remove_all(co + "/a");
    fs::create_directories(co + "/a/" + dir);
    fs::create_directories(co + "/b");
    for (int i = 0; i < n; ++i) {
      std::string name = std::to_string(10000 + i);
      // Five digits keep the names distinct and the padding brings each to 255 bytes, so a path is
      // 226 + 1 + 255 = 482 bytes.
      name += std::string(255 - name.size(), 'n');
      Write(co + "/a/" + dir + "/" + name, "");
    }
    bool truncated = false;
    auto d = Diff("a", "b", &truncated);
    EXPECT_EQ(d.size(), 1024u) << n;
    // 1,024 entries of 512 bytes are 524,288, which still fits; with one more file the list keeps
    // its length and only the flag changes.
    EXPECT_EQ(truncated, n > 1024) << n;
    EXPECT_EQ(d.front().size(), 482u + std::string(" removed").size());
  }
}

TEST_P(Folders, CompareReadsWithinItsBudget) {
  // 2 x 200 MiB is more than the 256 MiB budget: the pair is left unread.
  Sparse(co + "/a/huge/big", 209715200);
  Sparse(co + "/b/huge/big", 209715200);
  Write(co + "/a/small", "same");
  Write(co + "/b/small", "diff");
  // Set up after the files are written, so that making them is not counted, and on a subfolder of
  // its own, so that reading small is not counted either.
  Watch reads(co + "/a/huge");
  // The small pair is still read, so a pair too big for the budget does not end the comparison.
  EXPECT_EQ(Diff("a", "b"), (std::vector<std::string>{"huge/big unchecked", "small changed"}));
  EXPECT_EQ(reads.FileEvents(), 0) << "the unchecked file was opened";

  // Two pairs of 128 MiB: the first spends the budget exactly, the second is unchecked.
  fs::remove_all(co + "/a");
  fs::remove_all(co + "/b");
  // 2 x 134,217,728 is 268,435,456, the whole budget. The p1 files are equal and so not listed,
  // which shows they were read in full; nothing is left for p2.
  Sparse(co + "/a/p1", 134217728);
  Sparse(co + "/b/p1", 134217728);
  Sparse(co + "/a/p2", 134217728);
  Sparse(co + "/b/p2", 134217728);
  EXPECT_EQ(Diff("a", "b"), (std::vector<std::string>{"p2 unchecked"}));
}

TEST_P(Folders, SameFileComparesContentAndType) {
  Write(co + "/a", std::string(70000, 'x'));
  Write(co + "/b", std::string(70000, 'x'));
  Write(co + "/c", std::string(69999, 'x') + "y");
  Write(co + "/d", std::string(65536, 'x'));
  Write(co + "/e", std::string(65536, 'x'));
  ::mkfifo((co + "/pipe").c_str(), 0644);
  // A hard link is the same file under another name, so the refusal has to go by the file's
  // identity and not by its path.
  ASSERT_EQ(::link((data + "/keys.json").c_str(), (co + "/keys-link").c_str()), 0);
  // Has the same 12 bytes as the key file, so neither size nor content can settle that case as
  // "different" and hide the refusal.
  Write(co + "/keys-copy", "{\"secret\":1}");
  auto root = confine::Root::Open(co);
  ASSERT_TRUE(root);
  struct {
    std::string a, b;
    int64_t size;
    std::string want;
  } cases[] = {
      {"a", "b", 70000, "same"},
      {"a", "c", 70000, "different"},  // the last byte of the second step
      {"d", "e", 65536, "same"},       // ends right at a step
      {"a", "d", 70000, "different"},  // not of the size asked
      {"a", "pipe", 70000, "different"},
      {"keys-copy", "keys-link", 12, "forbidden: Quillmere's own state folder cannot be opened here"},
      {"a", "gone", 70000, "uncoded"},
  };
  for (const auto& c : cases) {
    auto r = sameFile(*root, c.a, c.b, c.size);
    std::string got = r ? (*r ? "same" : "different") : Said(r.error());
    // A missing file is an error and not merely "different". Only the start of the text is
    // checked, since the rest is not fixed by the table.
    if (c.want == "uncoded") EXPECT_EQ(got.rfind("uncoded", 0), 0u) << got;
    else EXPECT_EQ(got, c.want) << c.a << " " << c.b;
  }
}

// ---- copying ----

TEST_P(Folders, CopyKeepsModesWhateverTheUmask) {
  Write(co + "/src/run.sh", "#!/bin/sh\n");
  Write(co + "/src/secret", "s");
  Write(co + "/src/deep/er/note", "n");
  Write(co + "/src/empty", "");
  fs::create_directories(co + "/src/void");
  ::chmod((co + "/src/run.sh").c_str(), 0755);
  ::chmod((co + "/src/secret").c_str(), 0600);
  ::chmod((co + "/src/deep/er/note").c_str(), 0640);
  ::chmod((co + "/src/deep").c_str(), 0700);
  ::chmod((co + "/src/void").c_str(), 0555);
  // With this umask a file created as 0755 ends up 0700 and one created as 0640 ends up 0600, so
  // the modes below hold only because the copy sets them again after creating.
  mode_t old = ::umask(077);
  auto r = CopyIn("src", "dst");
  auto file = CopyIn("src/secret", "secret2");
  ::umask(old);
  // Checked only once the umask is back: a failed ASSERT leaves the test at once, and the changed
  // umask would carry over to later tests.
  ASSERT_TRUE(r) << Said(r.error());
  ASSERT_TRUE(file) << Said(file.error());
  EXPECT_EQ(Snapshot(co + "/dst"), Snapshot(co + "/src"));
  EXPECT_EQ(ModeOf(co + "/dst/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(co + "/dst/secret"), 0600u);
  EXPECT_EQ(ModeOf(co + "/dst/deep/er/note"), 0640u);
  EXPECT_EQ(ModeOf(co + "/dst/empty"), 0644u);
  EXPECT_EQ(ModeOf(co + "/secret2"), 0600u);
  // New folders get 0755 whatever the source has; here deep is 0700 and void is 0555.
  for (auto f : {"/dst", "/dst/deep", "/dst/deep/er", "/dst/void"}) EXPECT_EQ(ModeOf(co + f), 0755u) << f;
}

TEST_P(Folders, CopyRefusesBeforeWriting) {
  Write(co + "/links/a/b/file", "f");
  // Placed three folders down, so that a copy which wrote while it walked would already have made
  // something by the time it met the link.
  fs::create_symlink("file", co + "/links/a/b/link");
  Write(co + "/pipes/x", "x");
  ::mkfifo((co + "/pipes/p").c_str(), 0644);
  fs::create_symlink("links", co + "/link-to-folder");
  Write(co + "/taken", "t");
  Write(co + "/free/f", "f");
  struct {
    std::string from, to, want;
  } cases[] = {
      {"links", "copy", "invalid: links/a/b/link is a link or a special file, which is not copied"},
      {"pipes", "copy", "invalid: pipes/p is a link or a special file, which is not copied"},
      {"pipes/p", "copy", "invalid: pipes/p is a link or a special file, which is not copied"},
      {"link-to-folder", "copy", "invalid: link-to-folder is a link or a special file, which is not copied"},
      {"free", "taken", "conflict: something with that name already exists"},
      {"free", "link-to-folder", "conflict: something with that name already exists"},
      {"free", "free/inner", "invalid: a folder cannot be copied into itself"},
      {"free", "no/such/place", "not_found: there is nothing at that path"},
      {"missing", "copy", "not_found: there is nothing at that path"},
      {"free", ".git/x", "invalid: git's own files cannot be changed here"},
      {"free", "../x", "invalid: that path is not inside the project"},
  };
  // Taken after the setup and compared once after all cases, so anything a refused copy leaves
  // behind fails the test.
  auto before = Snapshot(co);
  for (const auto& c : cases) {
    auto r = CopyIn(c.from, c.to);
    EXPECT_EQ(r ? "ok" : Said(r.error()), c.want) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(Snapshot(co), before);
}

TEST_P(Folders, CopyOfTenThousandEntries) {
  // The source folder counts as one entry.
  Many(co + "/src", "f", 9999);
  auto r = CopyIn("src", "dst");
  ASSERT_TRUE(r) << Said(r.error());
  EXPECT_EQ(std::distance(fs::directory_iterator(co + "/dst"), {}), 9999);
  Write(co + "/src/one-more", "");
  EXPECT_EQ(Said(CopyIn("src", "dst2").error()), "too_large: a copy is at most 10000 files and folders");
  // The count is checked while planning, before the destination folder is made, so not even an
  // empty dst2 may exist.
  EXPECT_FALSE(fs::exists(co + "/dst2"));
}

TEST_P(Folders, CopyOfSparseFilesUpTo200MiB) {
  // Exactly 200 MiB is within the limit, and the copy keeps the holes.
  Sparse(co + "/whole", 209715200);
  {
    int fd = ::open((co + "/whole").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, 104857600), 6);
    // Ends at 209,715,197 + 3 = 209,715,200, so the size stays the same. The copy now has to pass
    // a hole, data, a second hole and data that ends with the file.
    ASSERT_EQ(::pwrite(fd, "end", 3, 209715197), 3);
    ::close(fd);
  }
  auto r = CopyIn("whole", "copy");
  ASSERT_TRUE(r) << Said(r.error());
  struct stat st;
  ASSERT_EQ(::stat((co + "/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 209715200);
  // st_blocks counts units of 512 bytes. Writing the holes out would take about 200 MiB, while 16
  // MiB leaves ample room for the blocks around the two short pieces of data.
  EXPECT_LT(st.st_blocks * 512, 16 * 1024 * 1024) << "holes were written out";
  auto root = confine::Root::Open(co);
  ASSERT_TRUE(root);
  // Low disk use alone would also fit a copy that lost its data, so the content is compared too;
  // an error counts as a mismatch.
  EXPECT_EQ(sameFile(*root, "whole", "copy", 209715200).value_or(false), true);

  // A folder holding it is over: the folder's own size counts as well.
  Sparse(co + "/dir/whole", 209715200);
  EXPECT_EQ(Said(CopyIn("dir", "dir2").error()), "too_large: a copy is at most 200 MB");
  EXPECT_FALSE(fs::exists(co + "/dir2"));
}

TEST_P(Folders, AFailedCopyRemovesWhatItMade) {
  Write(co + "/src/a-small", "s");
  Write(co + "/src/b-big", std::string(8192, 'b'));
  // The size limit and the ignored signal hold for a whole process, and a lowered hard limit
  // cannot be raised again without privilege, so only a child takes them on.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes past 1 KiB fail in this process.
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal is ignored so that a write past the limit returns an error instead of killing the
    // process. For b-big the first write can store 1,024 of the 8,192 bytes, and the next one
    // fails inside writeAll.
    struct rlimit lim {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // A failed expectation in the child would not reach the parent's results, so the outcome
    // travels as the exit code. Leaving through _exit also skips the destructors, which would
    // otherwise clean up the parent's folders.
    auto r = CopyIn("src", "dst");
    ::_exit(!r && ::access((co + "/dst").c_str(), F_OK) != 0 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // A child killed by a signal fails here as well, because WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(fs::exists(co + "/dst"));
  EXPECT_TRUE(fs::exists(co + "/src/b-big"));
}

}  // namespace
}  // namespace qm::files
