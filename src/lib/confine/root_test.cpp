/*
 * Exercises Root and RemoveTree against a real directory tree, checking that paths and links
 * cannot carry an operation out of the opened folder. The fixture builds a fresh tree per test
 * with two sibling folders: "in", which is opened as the root, and "out", which must stay
 * untouched. Tests act through root, then check the result with plain std::filesystem calls that
 * bypass it. Damage to "out" shows as a difference between two snapshots, and mere access to it as
 * inotify events counted by Watch.
 */
#include "lib/confine/root.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::confine {
namespace {

namespace fs = std::filesystem;

std::string tempDir() {
  std::string t = (fs::temp_directory_path() / "confine-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string needs a writable buffer and
  // afterwards holds the real folder name.
  char* p = ::mkdtemp(t.data());
  EXPECT_NE(p, nullptr);
  return t;
}

// The temporary stream is destroyed at the end of the statement, so the content is flushed and
// closed before the function returns.
void writeFile(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

// Reads from the descriptor's current position and leaves it open for its owner. An error ends the
// loop just as end of file does, so it shows up as a content mismatch in the caller.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Everything below a folder: relative path -> kind and content (links by target).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    // The link test has to come first: is_directory follows links, so a link to a folder would
    // otherwise be recorded as "dir".
    if (e.is_symlink()) m[rel] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) m[rel] = "dir";
    else {
      std::ifstream f(e.path());
      m[rel] = "file:" + std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return m;
}

// Counts what happens in a folder from outside: opens, reads, writes, creations.
class Watch {
 public:
  explicit Watch(const std::string& dir) {
    // Non-blocking, so that Events can read until the queue is empty and then get an error instead
    // of waiting for the next event.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_ALL_EVENTS);
  }
  ~Watch() { ::close(fd_); }
  // Drains the queue, so each call counts only what happened since the previous one.
  int Events() {
    char buf[8192];
    int n = 0;
    for (;;) {
      ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r <= 0) break;
      for (char* p = buf; p < buf + r;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        ++n;
        // Records vary in length: a fixed header followed by len bytes of name. With a 16-byte
        // header and len 16, the next record starts 32 bytes on.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = tempDir();
    in = top + "/in";
    out = top + "/out";
    fs::create_directories(in + "/sub");
    fs::create_directories(out + "/deep");
    writeFile(in + "/sub/a.txt", "inside");
    writeFile(out + "/secret", "outside");
    writeFile(out + "/deep/x", "deep");
    fs::create_symlink(out, in + "/abs-out");
    // Relative targets resolve from the folder holding the link: "../out" from "in", and
    // "../../out/secret" from "in/sub", both arrive in "out".
    fs::create_symlink("../out", in + "/rel-out");
    fs::create_symlink("../../out/secret", in + "/sub/rel-secret");
    // /proc/self/root is a kernel link to the process's root directory, so this reaches "out" by a
    // jump that a check of the path's text would not reveal.
    fs::create_symlink("/proc/self/root" + out, in + "/magic");
    fs::create_symlink("sub/a.txt", in + "/ok-link");
    // The two links point at each other, so following either never ends at a file.
    fs::create_symlink("loop2", in + "/loop1");
    fs::create_symlink("loop1", in + "/loop2");
    auto r = Root::Open(in);
    // A fatal failure here makes the test body be skipped, so no test runs with an unopened root.
    ASSERT_TRUE(r) << r.error().Text();
    root = *r;
  }
  void TearDown() override { fs::remove_all(top); }

  std::string top, in, out;
  Root root;
};

TEST_F(RootTest, HostilePathsNeverReachOutside) {
  const char* hostile[] = {
      "..", "../out/secret", "sub/../../out/secret", "/etc/passwd", "abs-out/secret", "rel-out/secret",
      "sub/rel-secret", "magic/secret", "loop1", "abs-out/deep/x", "rel-out/new-file",
  };
  // Taken before the watches exist, because the snapshot itself opens and reads files in "out".
  auto before = snapshot(out);
  Watch w(out);
  // inotify does not watch subfolders, so "deep" needs a watch of its own.
  Watch wd(out + "/deep");
  // The result of RemoveAll is not asserted; the event counts and the snapshot after the loop
  // cover what it did.
  for (const char* p : hostile) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(root.OpenFile(p, O_RDONLY)) << "read";
    EXPECT_FALSE(root.OpenFile(p, O_WRONLY | O_CREAT | O_TRUNC, 0600)) << "write";
    EXPECT_FALSE(root.Stat(p));
    EXPECT_FALSE(root.ReadDir(p));
    EXPECT_FALSE(root.Mkdir(std::string(p) + "/made", 0700));
    EXPECT_FALSE(root.Symlink("x", std::string(p) + "/made-link"));
    // The source exists and is valid, so the refusal has to come from the destination. The source
    // must also survive, which is checked after the loop.
    EXPECT_FALSE(root.Rename("sub/a.txt", std::string(p) + "/moved"));
    (void)root.RemoveAll(std::string(p) + "/secret");
  }
  // The counts are read before the next snapshot, whose own reads would add events.
  EXPECT_EQ(w.Events(), 0);
  EXPECT_EQ(wd.Events(), 0);
  EXPECT_EQ(snapshot(out), before);
  EXPECT_TRUE(fs::exists(in + "/sub/a.txt"));
  // The watch does see a plain read from outside.
  std::ifstream(out + "/secret").get();
  EXPECT_GT(w.Events(), 0);
}

// A C call would stop at the NUL and act on "sub/a.txt": every operation
// refuses the path instead, and the file stays as it was.
TEST_F(RootTest, PathsHoldingANulAreRefused) {
  // The NUL is appended as a character because a single literal would be cut there. The string is
  // 9 + 1 + 5 = 15 bytes long, while a C call would see only the first 9.
  const std::string p = std::string("sub/a.txt") + '\0' + "other";
  auto before = snapshot(in + "/sub");
  EXPECT_TRUE(base::HasErrno(root.OpenFile(p, O_WRONLY | O_TRUNC).error(), EINVAL));
  EXPECT_TRUE(base::HasErrno(root.Lstat(p).error(), EINVAL));
  EXPECT_TRUE(base::HasErrno(root.Remove(p).error(), EINVAL));
  EXPECT_TRUE(base::HasErrno(root.RemoveAll(p).error(), EINVAL));
  EXPECT_TRUE(base::HasErrno(root.Rename(p, "sub/moved").error(), EINVAL));
  EXPECT_TRUE(base::HasErrno(root.Symlink(p, "sub/new-link").error(), EINVAL));
  EXPECT_FALSE(Root::Open(in + std::string(1, '\0') + "x"));
  EXPECT_EQ(snapshot(in + "/sub"), before);
}

TEST_F(RootTest, EscapesAreTold) {
  auto r = root.OpenFile("abs-out/secret", O_RDONLY);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEscapes())) << r.error().Text();
  r = root.OpenFile("../out/secret", O_RDONLY);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEscapes())) << r.error().Text();
  // The loop stays inside the root, so it is reported as ELOOP and not as an escape.
  auto l = root.OpenFile("loop1", O_RDONLY);
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::HasErrno(l.error(), ELOOP)) << l.error().Text();
}

TEST_F(RootTest, LinksInsideWork) {
  auto f = root.OpenFile("ok-link", O_RDONLY);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(readAll(f->get()), "inside");
  // O_NOFOLLOW refuses a link as the last component even when its target lies inside the root.
  EXPECT_FALSE(root.OpenFile("ok-link", O_RDONLY | O_NOFOLLOW));
  auto ls = root.Lstat("ok-link");
  ASSERT_TRUE(ls);
  EXPECT_TRUE(S_ISLNK(ls->st_mode));
  auto st = root.Stat("ok-link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  auto t = root.Readlink("abs-out");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, out);
  // Looking at an escaping link itself is fine; following it is not.
  auto self = root.Lstat("abs-out");
  ASSERT_TRUE(self);
  EXPECT_TRUE(S_ISLNK(self->st_mode));
}

TEST_F(RootTest, OpenPlainTakesNoLinkAnywhere) {
  // Puts a link in the middle of a path, where O_NOFOLLOW alone would not object.
  fs::create_symlink("sub", in + "/sub-link");
  struct {
    std::string path;
    int err;  // 0: opens
  } cases[] = {
      {"sub/a.txt", 0},      {"ok-link", ELOOP},  {"sub-link/a.txt", ELOOP}, {"abs-out", ELOOP},
      {"../x", EXDEV},       {"missing", ENOENT}, {"loop1", ELOOP},
  };
  for (auto& c : cases) {
    auto f = root.OpenPlain(c.path, O_RDONLY | O_CREAT);
    if (c.err == 0) {
      ASSERT_TRUE(f) << c.path << ": " << f.error().Text();
      EXPECT_EQ(readAll(f->get()), "inside") << c.path;
    } else {
      ASSERT_FALSE(f) << c.path;
      // For "../x" either form of the refusal is accepted: the plain EXDEV or the escape error.
      EXPECT_TRUE(base::HasErrno(f.error(), c.err) || (c.err == EXDEV && base::Is(f.error(), ErrEscapes())))
          << c.path << ": " << f.error().Text();
    }
  }
  // O_CREAT was passed for "missing" too, yet the open must fail with ENOENT and leave no file.
  EXPECT_FALSE(fs::exists(in + "/missing")) << "nothing is created";
}

TEST_F(RootTest, RemoveAllNeverFollowsLinks) {
  fs::create_directories(in + "/tree/a/b");
  writeFile(in + "/tree/a/b/f", "x");
  fs::create_symlink(out, in + "/tree/a/to-out");
  fs::create_symlink(out + "/secret", in + "/tree/to-secret");
  auto before = snapshot(out);
  ASSERT_TRUE(root.RemoveAll("tree"));
  EXPECT_FALSE(fs::exists(in + "/tree"));
  EXPECT_EQ(snapshot(out), before);
  // A link named directly is removed itself.
  ASSERT_TRUE(root.RemoveAll("abs-out"));
  // is_symlink examines the entry itself, whereas exists would follow it to "out".
  EXPECT_FALSE(fs::is_symlink(in + "/abs-out"));
  EXPECT_EQ(snapshot(out), before);
  // A path whose parent is missing counts as already removed.
  EXPECT_TRUE(root.RemoveAll("missing/below"));
}

TEST_F(RootTest, RemoveTreeKeepsWhatLinksPointAt) {
  // RemoveTree takes an ordinary path and no Root, so this tree lies beside "in", not below it.
  std::string t = top + "/scratch/p1";
  fs::create_directories(t + "/x");
  fs::create_symlink(out, t + "/x/out");
  auto before = snapshot(out);
  ASSERT_TRUE(RemoveTree(t));
  EXPECT_FALSE(fs::exists(t));
  EXPECT_EQ(snapshot(out), before);
  EXPECT_TRUE(RemoveTree(t));  // already gone
}

TEST_F(RootTest, MakesMovesAndLists) {
  ASSERT_TRUE(root.MkdirAll("n1/n2/n3", 0700));
  EXPECT_TRUE(fs::is_directory(in + "/n1/n2/n3"));
  // "n1" is only an intermediate folder, so this shows that the mode applies to every level
  // created.
  EXPECT_EQ(fs::status(in + "/n1").permissions() & fs::perms::all, fs::perms::owner_all);
  auto f = root.OpenFile("n1/file", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(f);
  ASSERT_EQ(::write(f->get(), "hi", 2), 2);
  f->Close();
  ASSERT_TRUE(root.Rename("n1/file", "n1/n2/file"));
  EXPECT_TRUE(fs::exists(in + "/n1/n2/file"));
  ASSERT_TRUE(root.Symlink("n2", "n1/l"));
  auto ents = root.ReadDir("n1");
  ASSERT_TRUE(ents);
  // Collected in a map because the comparison should not depend on listing order. "file" is absent
  // since it was moved to "n2", and the link is listed as a link.
  std::map<std::string, mode_t> got;
  for (auto& e : *ents) got[e.name] = e.type;
  EXPECT_EQ(got, (std::map<std::string, mode_t>{{"n2", S_IFDIR}, {"l", S_IFLNK}}));
  EXPECT_FALSE(root.Remove("n1"));  // not empty
  ASSERT_TRUE(root.Remove("n1/l"));
  EXPECT_FALSE(root.Remove("."));
  EXPECT_FALSE(root.RemoveAll("."));
  auto sub = root.OpenRoot("n1/n2");
  ASSERT_TRUE(sub);
  // The path would end at an existing file inside the new root, but it steps out through ".." on
  // the way, which is enough to be refused.
  EXPECT_FALSE(sub->OpenFile("../n2/file", O_RDONLY));  // beneath the new root only
  EXPECT_TRUE(sub->OpenFile("file", O_RDONLY));
}

TEST_F(RootTest, RemoveFileIfTakesOnlyAcceptedRegularFiles) {
  fs::create_directories(in + "/d/empty");
  writeFile(in + "/d/f", "f");
  writeFile(in + "/d/kept", "k");
  fs::create_symlink("f", in + "/d/link");
  fs::create_symlink(out + "/secret", in + "/d/out-link");
  auto before = snapshot(out);
  // Accepts everything, so whatever is left in the loop was spared for its type and not by the
  // predicate.
  auto any = [](const struct stat&) { return true; };
  struct {
    std::string path;
    std::string want;  // "removed", "left" or "error"
  } cases[] = {
      {"d/empty", "left"}, {"d/link", "left"},   {"d/out-link", "left"}, {"d/f", "removed"},
      {"d/missing", "error"}, {"abs-out/secret", "error"}, {"rel-out/secret", "error"},
  };
  for (const auto& c : cases) {
    auto r = root.RemoveFileIf(c.path, any);
    // Three outcomes: a failed call, true for removed, and false for present but left alone.
    EXPECT_EQ(!r ? "error" : *r ? "removed" : "left", c.want) << c.path;
  }
  EXPECT_TRUE(fs::is_directory(in + "/d/empty"));
  // The loop has removed "d/f", so this link now dangles; exists would give false although the
  // link is still there.
  EXPECT_TRUE(fs::is_symlink(in + "/d/link"));
  EXPECT_FALSE(fs::exists(in + "/d/f"));
  // What wanted refuses stays.
  auto r = root.RemoveFileIf("d/kept", [](const struct stat& st) { return st.st_size > 1; });
  // "kept" holds one byte, so 1 > 1 is false and the predicate refuses it. That is a successful
  // call returning false, not an error.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(in + "/d/kept"));
  EXPECT_EQ(snapshot(out), before);
}

}  // namespace
}  // namespace qm::confine
