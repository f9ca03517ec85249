/*
 * Runs the file operations against real folders in a temporary directory and checks both their
 * answers and what is left on disk. The fixture places a checkout beside a protected data folder,
 * and the tests fill them through the helpers' short forms: Write with two arguments and Read with
 * one go straight to the disk, while the forms that take a checkout folder are the ones under
 * test. Most refusals are tabled as the text Said gives: the error's code and sentence, or "ok" on
 * success. Protection is set for the process, not for one call, so SetUp and TearDown must stay
 * paired.
 */
#include "host/files/access.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using namespace testing;

// A checkout folder beside a data folder, both real, removed afterwards.
class Access : public ::testing::Test {
 protected:
  // Protect comes last, once the folder and its key file exist. Tests that need another state
  // folder call Protect again themselves.
  void SetUp() override {
    top = TempDir();
    co = top + "/co";
    data = top + "/data";
    fs::create_directories(co);
    fs::create_directories(data + "/scratch");
    Write(data + "/keys.json", "{\"secret\":1}");
    Protect(data);
  }
  // Protection is changed before the folders are removed, so it does not go on naming a folder
  // that is gone.
  void TearDown() override {
    Protect("");
    fs::remove_all(top);
  }
  std::string top, co, data;
};

// These are the well-known SHA-256 digests of no bytes and of "abc". An empty file therefore has a
// version of 64 digits, which differs from the empty expected value that asks Write to create.
TEST_F(Access, VersionIsTheHexSHA256) {
  EXPECT_EQ(Version(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Version("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Several errno values share one sentence: ENOTDIR counts as missing because a parent in the path
// is a file, and ENOTEMPTY counts as a name already taken because a rename met a filled folder.
// The last row, a full disk, has no sentence of its own and must come through uncoded.
TEST_F(Access, FsErrorTable) {
  struct {
    Error in;
    std::string want;
  } cases[] = {
      {base::PathErr("open", "x", ENOENT), "not_found: there is nothing at that path"},
      {base::PathErr("open", "x/y", ENOTDIR), "not_found: there is nothing at that path"},
      {base::PathErr("mkdirat", "x", EEXIST), "conflict: something with that name already exists"},
      {base::PathErr("renameat", "x", ENOTEMPTY), "conflict: something with that name already exists"},
      {base::PathErr("open", "x", EACCES),
       "invalid: Quillmere is not allowed to open or change that file or folder. Check its permissions, then try again."},
      {base::PathErr("unlinkat", "x", EPERM),
       "invalid: Quillmere is not allowed to open or change that file or folder. Check its permissions, then try again."},
      {base::PathErr("openat", "x", confine::ErrEscapes()), "invalid: that path leads outside the project"},
      {base::Coded("conflict", "the file changed on disk"), "conflict: the file changed on disk"},
      {base::PathErr("write", "x", ENOSPC), "uncoded: write x: no space left on device"},
  };
  for (auto& c : cases) EXPECT_EQ(Said(fsError(c.in)), c.want) << c.in.Text();
  // An empty error means success and must stay empty, since within passes the result of every
  // operation through fsError.
  EXPECT_FALSE(fsError(Error()));
}

TEST_F(Access, TreeOrdersAndHides) {
  Write(co + "/b.txt", "12345");
  Write(co + "/A.txt", "1");
  Write(co + "/a.txt", "22");
  fs::create_directories(co + "/zdir");
  fs::create_directories(co + "/Bdir");
  fs::create_directories(co + "/.git/objects");
  // On a disk that ignores case this is the same folder as ".git"; on others it is a second one.
  // The expected listing holds neither spelling.
  fs::create_directories(co + "/.GIT");
  fs::create_directory_symlink("zdir", co + "/to-dir");
  fs::create_directory_symlink(".git", co + "/to-git");
  fs::create_directory_symlink("/etc", co + "/to-etc");
  fs::create_symlink("nowhere", co + "/dangling");
  // Unlike the link to /etc, which is listed without a target, a link into the state folder must
  // not appear at all.
  fs::create_directory_symlink(data, co + "/to-data");
  // On disk the name ends in "e" and the bytes cc 81; the listing is expected to give the composed
  // form, c3 a9. A comparison with the raw name on disk would therefore fail.
  std::string nfd = "cafe\xcc\x81";  // "café" with a combining accent
  Write(co + "/" + nfd, "x");

  auto t = Tree(co, "");
  ASSERT_TRUE(t) << Said(t);
  std::vector<std::string> got;
  for (auto& e : t->Entries) {
    std::string line = e.Name + " " + e.Kind + " " + std::to_string(e.Size);
    if (!e.Target.empty()) line += " -> " + e.Target;
    got.push_back(line);
  }
  // Only real folders come first: to-dir names a folder but is sorted among the files. A.txt and
  // a.txt are equal without case, so byte order decides, with 'A' (0x41) before 'a' (0x61). Links
  // report size 0, and a target kind is given for to-dir alone; the dangling link, the one leading
  // outside and the one to ".git" have none.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Bdir dir 0", "zdir dir 0", "A.txt file 1", "a.txt file 2", "b.txt file 5",
                     "caf\xc3\xa9 file 1", "dangling symlink 0", "to-dir symlink 0 -> dir",
                     "to-etc symlink 0", "to-git symlink 0"}));
  EXPECT_FALSE(t->Truncated);

  // An owner who names ".git" gets its listing; a file is not a folder.
  auto g = Tree(co, ".git");
  ASSERT_TRUE(g) << Said(g);
  ASSERT_EQ(g->Entries.size(), 1u);
  EXPECT_EQ(g->Entries[0].Name, "objects");
  EXPECT_EQ(Said(Tree(co, "b.txt")), "invalid: that is not a folder");
  EXPECT_EQ(Said(Tree(co, "missing")), "not_found: there is nothing at that path");
  EXPECT_EQ(Said(Tree(co, "to-etc")), "invalid: that link leads outside the project");
  EXPECT_EQ(Said(Tree(co, "../x")), "invalid: that path is not inside the project");
}

TEST_F(Access, TheDataFolderInsideTheCheckout) {
  std::string inner = co + "/deep/state";
  fs::create_directories(inner + "/scratch/p1");
  Write(inner + "/keys.json", "k");
  Write(co + "/kept.txt", "k");
  Protect(inner);
  // A refusal comes back as a list of one sentence, so that listings and errors can be compared in
  // the same way.
  auto names = [&](const std::string& path) {
    std::vector<std::string> out;
    auto t = Tree(co, path);
    if (!t) return std::vector<std::string>{Said(t)};
    for (auto& e : t->Entries) out.push_back(e.Name);
    return out;
  };
  // The folder "deep" merely contains the state folder, so it is listed; the state folder is left
  // out one level further down, which makes "deep" look empty.
  EXPECT_EQ(names("."), (std::vector<std::string>{"deep", "kept.txt"}));
  EXPECT_EQ(names("deep"), std::vector<std::string>{});
  EXPECT_EQ(names("deep/state"), std::vector<std::string>{"forbidden: Quillmere's own state folder cannot be opened here"});
  // Hard links of its files are refused where they are read.
  ASSERT_EQ(::link((inner + "/keys.json").c_str(), (co + "/copy.json").c_str()), 0);
  EXPECT_EQ(Said(Read(co, "copy.json")), "forbidden: Quillmere's own state folder cannot be opened here");
  // Many reads refuse what lies in it, but not its scratch folder or beside it.
  Write(inner + "/scratch/p1/note.txt", "scratch");
  // With a single link, this file can be refused only for where it lies, which keeps the path
  // check apart from the hard link check that copy.json meets.
  Write(inner + "/log.txt", "a file of its own, with no other link");
  // One object answers all the paths, refused and allowed in turn, so a refusal must not spoil the
  // reads after it.
  ManyReads many(co);
  for (auto [path, want] : {std::pair<std::string, std::string>{"deep/state/log.txt", "forbidden: Quillmere's own state folder cannot be opened here"},
                            {"copy.json", "forbidden: Quillmere's own state folder cannot be opened here"},
                            {"deep/state/scratch/p1/note.txt", "ok"},
                            {"kept.txt", "ok"}})
    EXPECT_EQ(Said(many.AtMost(path, 100)), want) << path;
  // The version given is the current one, so the refusal comes from the state folder check and not
  // from a version conflict.
  EXPECT_EQ(Said(Write(co, "copy.json", Version("k"), "changed")),
            "forbidden: Quillmere's own state folder cannot be opened here");
  // A folder that holds it is neither removed nor moved, nor anything in it.
  for (std::string p : {"deep", "deep/state", "deep/state/keys.json"}) {
    EXPECT_EQ(Said(Delete(co, p)), "forbidden: Quillmere's own state folder cannot be opened here") << p;
    EXPECT_EQ(Said(betweenPaths(co, p, "moved", "moved", Rename)),
              "forbidden: Quillmere's own state folder cannot be opened here") << p;
  }
  EXPECT_EQ(Read(inner + "/keys.json"), "k");
}

// A folder of n entries named with the given length: one folder, which must
// be listed first although its name sorts last, and n - 1 empty files. Gives
// the names in listing order.
std::vector<std::string> fill(const std::string& dir, size_t n, size_t nameLen) {
  fs::create_directories(dir + "/" + std::string(nameLen, 'z'));
  std::vector<std::string> files;
  for (size_t i = 1; i < n; ++i) {
    std::string name = std::to_string(i);
    name = std::string(nameLen - name.size(), 'n') + name;
    int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    ::close(fd);
    files.push_back(name);
  }
  // Creation order is not listing order: "nnnn10" sorts before "nnnnn1", because '1' is less than
  // 'n'. All letters are lowercase, so plain byte order agrees with the order without case.
  std::sort(files.begin(), files.end());
  files.insert(files.begin(), std::string(nameLen, 'z'));
  return files;
}

TEST_F(Access, TreeCapsAtTheirEdges) {
  // Six-byte names cost 54 bytes each: 17,066 of them make 921,564, and one more would make
  // 921,618, over the 921,600 allowed. At 255 bytes an entry costs 303: 3,041 make 921,423 and
  // 3,042 make 921,726. Each pair of rows thus holds a listing that just fits and one that does
  // not.
  struct {
    size_t files, nameLen, want;
    bool truncated;
  } cases[] = {
      // Every entry counts its name and 48 bytes against 921,600, so the budget
      // ends a listing before 20,000 entries: at 17,066 six-byte names.
      {17066, 6, 17066, false},
      {20001, 6, 17066, true},
      // At 255 + 48 bytes each, 3,041 entries fit.
      {3041, 255, 3041, false},
      {3042, 255, 3041, true},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string dir = co + "/caps" + std::to_string(n++);
    auto names = fill(dir, c.files, c.nameLen);
    fs::create_directories(dir + "/.git");  // never counts
    auto t = Tree(co, fs::path(dir).filename().string());
    ASSERT_TRUE(t) << Said(t);
    EXPECT_EQ(t->Truncated, c.truncated) << c.files << " of " << c.nameLen;
    std::vector<std::string> got;
    for (auto& e : t->Entries) got.push_back(e.Name);
    // A truncated listing must be the start of the full order, with the folder still first, and
    // not just any entries that happened to fit.
    names.resize(c.want);
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of names; the count and
    // the two end names are shown instead.
    EXPECT_TRUE(got == names) << c.files << " of " << c.nameLen << ": " << got.size() << " listed, "
                              << (got.empty() ? "" : got.front() + " to " + got.back());
  }
}

TEST_F(Access, ReadAndSizeAtTheCap) {
  // The two files hold 5,242,880 and 5,242,881 bytes, so a check that is off by one fails on one
  // of them.
  Write(co + "/edge", std::string(size_t(MaxFileBytes), 'e'));
  Write(co + "/over", std::string(size_t(MaxFileBytes) + 1, 'o'));
  auto r = Read(co, "edge");
  ASSERT_TRUE(r) << Said(r);
  EXPECT_EQ(r->bytes.size(), size_t(MaxFileBytes));
  EXPECT_EQ(r->version, Version(r->bytes));
  EXPECT_EQ(Said(Read(co, "over")), "too_large: the file is over 5 MB");
  EXPECT_EQ(*Size(co, "edge"), MaxFileBytes);
  // Both sizes come out the same, so a caller cannot tell from Size alone that a file is too
  // large; the read has to say so.
  EXPECT_EQ(*Size(co, "over"), MaxFileBytes);

  // Without the version, at most the bytes asked for, never over the cap.
  Write(co + "/ten", "0123456789");
  EXPECT_EQ(*ReadAtMost(co, "ten", 10), "0123456789");
  // The sentence speaks of 5 MB although the limit here was 9 bytes: it is fixed to the cap and
  // does not follow the caller's limit.
  EXPECT_EQ(Said(ReadAtMost(co, "ten", 9)), "too_large: the file is over 5 MB");
  EXPECT_EQ(ReadAtMost(co, "edge", size_t(MaxFileBytes) * 2)->size(), size_t(MaxFileBytes));
  EXPECT_EQ(Said(ReadAtMost(co, "over", size_t(MaxFileBytes) * 2)), "too_large: the file is over 5 MB");
}

TEST_F(Access, ReadRefusals) {
  Write(top + "/outside.txt", "secret");
  fs::create_directories(co + "/dir");
  fs::create_symlink(top + "/outside.txt", co + "/out-abs");
  fs::create_symlink("../outside.txt", co + "/out-rel");
  // This link leads out of the checkout as well as into the state folder, and the state folder's
  // refusal is the one expected.
  fs::create_symlink(data + "/keys.json", co + "/to-keys");
  // Opening a pipe for reading normally waits for a writer, and there is none here. If the reads
  // opened it that way, the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((co + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::link((data + "/keys.json").c_str(), (co + "/hard").c_str()), 0);
  Write(co + "/same", "via link");
  // An absolute link is not refused for being absolute: it names a file inside the checkout, so it
  // reads like a relative one.
  fs::create_symlink(co + "/same", co + "/in-abs");
  fs::create_directories(co + "/real");
  Write(co + "/real/in.txt", "in a folder");
  fs::create_symlink("real", co + "/via");
  fs::create_symlink(data, co + "/state");
  // One byte over the limit of 100 used below, and far under the cap, so Read accepts what the two
  // limited reads refuse.
  Write(co + "/big", std::string(101, 'b'));
  // The path with a zero byte is built with its length, 3; without it the string would stop at "a"
  // and the row would test a missing file instead.
  struct {
    std::string path, want;
  } cases[] = {
      {"same", "ok"},
      {"real/in.txt", "ok"},
      {"via/in.txt", "ok"},
      {"state/keys.json", "forbidden: Quillmere's own state folder cannot be opened here"},
      {"big", "too_large: the file is over 5 MB"},
      {"", "invalid: that is not a file"},
      {"dir", "invalid: that is not a file"},
      {"pipe", "invalid: that is not a file"},
      {"missing", "not_found: there is nothing at that path"},
      {"out-abs", "invalid: that link leads outside the project"},
      {"out-rel", "invalid: that link leads outside the project"},
      {"to-keys", "forbidden: Quillmere's own state folder cannot be opened here"},
      {"hard", "forbidden: Quillmere's own state folder cannot be opened here"},
      {"/etc/passwd", "invalid: that path is not inside the project"},
      {"dir/../../outside.txt", "invalid: that path is not inside the project"},
      {std::string("a\0b", 3), "invalid: that path is not inside the project"},
      {"in-abs", "ok"},
  };
  // Many reads of one folder answer each path as a read of its own does.
  ManyReads many(co);
  for (auto& c : cases) {
    EXPECT_EQ(Said(Read(co, c.path)), c.path == "big" ? "ok" : c.want) << c.path;
    EXPECT_EQ(Said(ReadAtMost(co, c.path, 100)), c.want) << c.path;
    EXPECT_EQ(Said(many.AtMost(c.path, 100)), c.want) << c.path;
  }
  EXPECT_EQ(*many.AtMost("real/in.txt", 100), "in a folder");
  EXPECT_EQ(*many.AtMost("via/in.txt", 100), "in a folder");
  // A limit equal to the file's size is enough, and the earlier refusal of the same path at 100
  // bytes is not remembered.
  EXPECT_EQ(*many.AtMost("big", 101), std::string(101, 'b'));
}

TEST_F(Access, WriteChecksTheVersion) {
  Write(co + "/f", "one");
  const std::string v1 = Version("one");
  // The rows with ".GIT. " and "GIT~1" are other spellings under which some file systems reach
  // ".git": case, trailing dots and spaces, and the short 8.3 name. They are refused on every
  // platform, whether or not such a folder exists.
  struct {
    std::string path, expected, want;
  } cases[] = {
      {"f", "", "conflict: something with that name already exists"},
      {"f", Version("other"), "conflict: the file changed on disk"},
      {"gone", v1, "conflict: the file was deleted on disk"},
      {"no/such/folder/f", "", "not_found: there is nothing at that path"},
      {".", "", "invalid: name a file or folder in the project"},
      {".git/config", "", "invalid: git's own files cannot be changed here"},
      {"sub/.GIT. /x", "", "invalid: git's own files cannot be changed here"},
      {"GIT~1/x", "", "invalid: git's own files cannot be changed here"},
  };
  for (auto& c : cases) EXPECT_EQ(Said(Write(co, c.path, c.expected, "new")), c.want) << c.path;
  // None of the refused writes may have touched the file, so v1 is still current for the writes
  // that follow.
  EXPECT_EQ(Read(co + "/f"), "one");
  // With the right version given, size is the only reason left to refuse.
  EXPECT_EQ(Said(Write(co, "f", v1, std::string(size_t(MaxFileBytes) + 1, 'x'))), "too_large: the file is over 5 MB");

  ASSERT_TRUE(Write(co, "f", v1, "two"));
  EXPECT_EQ(Read(co + "/f"), "two");
  ASSERT_TRUE(Write(co, "new.txt", "", ""));
  EXPECT_EQ(fs::status(co + "/new.txt").permissions() & fs::perms::mask, fs::perms(0644));
  // No temporary file stays beside them.
  for (auto& e : fs::directory_iterator(co))
    EXPECT_EQ(e.path().filename().string().rfind(std::string(SavePrefix), 0), std::string::npos) << e.path();
}

TEST_F(Access, WriteThroughALinkKeepsTheTargetAndItsMode) {
  Write(co + "/bin/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((co + "/bin/run.sh").c_str(), 04755), 0);
  fs::create_symlink("bin/run.sh", co + "/run");
  // Under this mask a file created with 0755 would end up as 0700, so the check below passes only
  // if the mode is set explicitly. The mask belongs to the whole process and is put back before
  // the first ASSERT, which would leave the test early.
  mode_t old = ::umask(077);
  auto w = Write(co, "run", Version("#!/bin/sh\n"), "#!/bin/sh\necho hi\n");
  ::umask(old);
  ASSERT_TRUE(w) << Said(w.error());
  // Renaming a temporary file over the link's own name would turn the link into a plain file and
  // leave bin/run.sh as it was; the replacement has to happen at the target.
  EXPECT_TRUE(fs::is_symlink(co + "/run"));
  EXPECT_EQ(Read(co + "/bin/run.sh"), "#!/bin/sh\necho hi\n");
  struct stat s;
  ASSERT_EQ(::stat((co + "/bin/run.sh").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);  // executable still; no set-id bit

  // A link that leads into git's folder, or out of the checkout, is refused.
  fs::create_directories(co + "/.git");
  Write(co + "/.git/HEAD", "ref");
  fs::create_symlink(".git/HEAD", co + "/head");
  Write(top + "/outside", "o");
  fs::create_symlink(top + "/outside", co + "/out");
  // Both calls give the version their target really has, so only the place the link leads to can
  // refuse them.
  EXPECT_EQ(Said(Write(co, "head", Version("ref"), "x")), "invalid: git's own files cannot be changed here");
  EXPECT_EQ(Said(Write(co, "out", Version("o"), "x")), "invalid: that link leads outside the project");
  EXPECT_EQ(Read(co + "/.git/HEAD"), "ref");
  EXPECT_EQ(Read(top + "/outside"), "o");
}

TEST_F(Access, CreateRules) {
  fs::create_directories(co + "/d");
  // The content limit is inclusive: 65,536 bytes pass and 65,537 do not. A folder with even one
  // byte of content gets the same sentence as a file that is too long.
  struct {
    std::string path, kind, content, want;
  } cases[] = {
      {"big", "file", std::string(MaxNewContent + 1, 'x'),
       "invalid: a new file can start with at most 64 KB of text, and a new folder starts empty"},
      {"dir", "dir", "x", "invalid: a new file can start with at most 64 KB of text, and a new folder starts empty"},
      {"odd", "symlink", "", "invalid: only a file or a folder can be created"},
      {"odd", "", "", "invalid: only a file or a folder can be created"},
      {"d", "dir", "", "conflict: something with that name already exists"},
      {"d", "file", "", "conflict: something with that name already exists"},
      {"no/parent", "file", "", "not_found: there is nothing at that path"},
      {".git", "dir", "", "invalid: git's own files cannot be changed here"},
      {"full", "file", std::string(MaxNewContent, 'x'), "ok"},
      {"d/new", "dir", "", "ok"},
  };
  for (auto& c : cases) {
    auto r = Create(co, c.path, c.kind, c.content);
    EXPECT_EQ(Said(r), c.want) << c.path << " " << c.kind;
  }
  EXPECT_EQ(Read(co + "/full").size(), MaxNewContent);
  EXPECT_TRUE(fs::is_directory(co + "/d/new"));
  // A refusal for content or kind has to come before anything is made, so no empty file or folder
  // stays behind.
  EXPECT_FALSE(fs::exists(co + "/big"));
  EXPECT_FALSE(fs::exists(co + "/odd"));
}

// A new file whose content cannot be written is removed again: the child runs
// with a file-size limit below the content, so the write fails.
TEST_F(Access, FailedCreateLeavesNoFile) {
  // The size limit holds for a whole process, and a lowered hard limit cannot normally be raised
  // again, so it is set in a child. The child ends with _exit, which skips TearDown and leaves the
  // folders to the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit of 1,024 bytes lies below the 8,192 to be written, so the file can be created and
    // even partly filled before a write fails. With SIGXFSZ ignored, that write returns an error
    // instead of killing the child.
    struct rlimit lim {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = Create(co, "half", "file", std::string(8192, 'x'));
    // A failed expectation in the child would not reach the parent's results, so both facts, the
    // error and the missing file, travel in the exit status.
    bool gone = ::access((co + "/half").c_str(), F_OK) != 0;
    ::_exit(!r && gone ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // Checking WIFEXITED first keeps a child killed by a signal from passing as a success.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(fs::exists(co + "/half"));
}

TEST_F(Access, MovesAndTheirRefusals) {
  Write(co + "/a/b/c.txt", "c");
  Write(co + "/f.txt", "f");
  Write(co + "/g.txt", "g");
  // "A/B/inner" is refused like "a/b/inner" because the comparison ignores case; on a disk that
  // does the same, both name a place inside the folder being moved. A move onto its own name is a
  // conflict, not a silent success.
  struct {
    std::string from, to, want;
  } cases[] = {
      {"a", "a/b/inner", "invalid: a folder cannot be moved into itself"},
      {"a", "A/B/inner", "invalid: a folder cannot be moved into itself"},
      {"f.txt", "g.txt", "conflict: something with that name already exists"},
      {"f.txt", "f.txt", "conflict: something with that name already exists"},
      {"missing", "x", "not_found: there is nothing at that path"},
      {"f.txt", "no/dir/f.txt", "not_found: there is nothing at that path"},
      {"f.txt", ".git/f.txt", "invalid: git's own files cannot be changed here"},
      {".", "x", "invalid: name a file or folder in the project"},
      {"f.txt", "../f.txt", "invalid: that path is not inside the project"},
  };
  for (auto& c : cases) EXPECT_EQ(Said(betweenPaths(co, c.from, c.to, "moved", Rename)), c.want) << c.from;
  // A plain rename replaces an existing file without a word, so the target's content is checked as
  // well as the answer.
  EXPECT_EQ(Read(co + "/g.txt"), "g");

  // The first "moved" is the new name, the second the verb that fills the refusal sentence.
  ASSERT_TRUE(betweenPaths(co, "a", "moved", "moved", Rename));
  EXPECT_EQ(Read(co + "/moved/b/c.txt"), "c");
  EXPECT_FALSE(fs::exists(co + "/a"));
  ASSERT_TRUE(betweenPaths(co, "f.txt", "moved/b/f.txt", "moved", Rename));
  EXPECT_EQ(Read(co + "/moved/b/f.txt"), "f");
  // A link is moved itself, not what it names.
  fs::create_symlink("g.txt", co + "/ln");
  ASSERT_TRUE(betweenPaths(co, "ln", "ln2", "moved", Rename));
  EXPECT_TRUE(fs::is_symlink(co + "/ln2"));
  EXPECT_EQ(Read(co + "/g.txt"), "g");
}

TEST_F(Access, DeleteNeverFollowsALink) {
  Write(top + "/keep/precious", "p");
  Write(co + "/tree/sub/deep/file", "x");
  Write(co + "/tree/top", "t");
  // Removing the tree must unlink this entry and not walk into it, or the files outside the
  // checkout would be deleted too.
  fs::create_directory_symlink(top + "/keep", co + "/tree/sub/outside");
  fs::create_symlink(top + "/keep/precious", co + "/tree/link-file");
  fs::create_symlink(co + "/tree/top", co + "/ln");

  ASSERT_TRUE(Delete(co, "ln"));
  // symlink_status looks at the link itself. A plain exists follows links and would also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(co + "/ln")));
  EXPECT_EQ(Read(co + "/tree/top"), "t");

  ASSERT_TRUE(Delete(co, "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(co + "/tree")));
  EXPECT_EQ(Read(top + "/keep/precious"), "p");

  EXPECT_EQ(Said(Delete(co, ".")), "invalid: name a file or folder in the project");
  EXPECT_EQ(Said(Delete(co, "")), "invalid: name a file or folder in the project");
  EXPECT_EQ(Said(Delete(co, "tree")), "not_found: there is nothing at that path");
  EXPECT_EQ(Said(Delete(co, "../keep")), "invalid: that path is not inside the project");
  fs::create_directory_symlink(top + "/keep", co + "/away");
  // Only the last part of a path is taken as the link itself; a link earlier on the way is
  // followed, and here it leads outside.
  EXPECT_EQ(Said(Delete(co, "away/precious")), "invalid: that link leads outside the project");
  EXPECT_EQ(Read(top + "/keep/precious"), "p");
}

TEST_F(Access, FolderForCommands) {
  fs::create_directories(co + "/src/pkg");
  fs::create_directories(co + "/.git/hooks");
  Write(co + "/file", "f");
  fs::create_directory_symlink("src", co + "/s");
  EXPECT_EQ(*Folder(co, "src/pkg"), co + "/src/pkg");
  // The path returned is the resolved one, with the link "s" replaced by "src". The comparison
  // relies on co itself being free of links.
  EXPECT_EQ(*Folder(co, "s/pkg"), co + "/src/pkg");
  EXPECT_EQ(*Folder(co, ""), co);
  // The sentence repeats the path as the client gave it, not the absolute one.
  EXPECT_EQ(Said(Folder(co, "file")), "invalid: file is not a folder inside the open folder");
  EXPECT_EQ(Said(Folder(co, "nope")), "invalid: nope is not a folder inside the open folder");
  EXPECT_EQ(Said(Folder(co, ".git/hooks")), "invalid: a command cannot run inside .git");
}

TEST_F(Access, UnderListsRegularFilesDepthFirst) {
  // "2" is created before "1", so the expected order must come from sorting and not from the order
  // of creation.
  Write(co + "/d/b/2", "");
  Write(co + "/d/b/1", "");
  Write(co + "/d/a", "");
  Write(co + "/d/c", "");
  Write(co + "/d/.git/config", "");
  Write(co + "/d/x/.git/HEAD", "");
  // The link names a regular file but is not one, so it is left out.
  fs::create_symlink("a", co + "/d/link");
  EXPECT_EQ(Under(co, "d", 10), (std::vector<std::string>{"d/a", "d/b/1", "d/b/2", "d/c"}));
  // The limit cuts the sorted walk short, so the result is the first two names of the full list.
  EXPECT_EQ(Under(co, "d", 2), (std::vector<std::string>{"d/a", "d/b/1"}));
  EXPECT_EQ(Under(co, "d/a", 10), std::vector<std::string>{"d/a"});
  // A ".git" folder is skipped only when met below the start; named as the start, it is walked.
  EXPECT_EQ(Under(co, "d/.git", 10), std::vector<std::string>{"d/.git/config"});
  EXPECT_TRUE(Under(co, "missing", 10).empty());
  EXPECT_TRUE(Under(co, "../x", 10).empty());
}

}  // namespace
}  // namespace qm::files
