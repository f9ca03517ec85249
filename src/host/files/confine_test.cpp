/*
 * Checks path cleaning, link following and stored names, first on plain strings and then on a real
 * folder full of links that try to lead out. The Hostile fixture builds that folder with an
 * outside folder and a data folder beside it. Its readOf and writeOf run the same chain of calls a
 * request needs, cleaning, resolving and opening, and give back the refusal's sentence or "" for
 * success. The main test then also proves that the two neighbouring folders were left as they
 * were.
 */
#include "host/files/confine.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "host/files/state.hpp"
#include "host/files/testutil_test.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"

namespace qm::files {
namespace {

using namespace testing;

// Leaves the code out, unlike a full report, because the expected values are the bare Msg
// constants.
std::string message(const Error& e) {
  if (auto* c = base::As<base::CodedError>(e)) return c->message;
  return "uncoded: " + e.Text();
}

TEST(Clean, Table) {
  struct {
    // An empty err marks a row that must succeed with want; otherwise want is not looked at.
    std::string in, want, err;
  } cases[] = {
      {"", ".", ""},
      {"a/../b", "b", ""},
      {"./a//b/", "a/b", ""},
      {"..", "", std::string(MsgNotInside)},
      {"../x", "", std::string(MsgNotInside)},
      {"a/../../x", "", std::string(MsgNotInside)},
      {"/etc/passwd", "", std::string(MsgNotInside)},
      {"a\\b", "", std::string(MsgNotInside)},
      {std::string("a\0b", 3), "", std::string(MsgNotInside)},
      {"bad\xff", "", std::string(MsgNotUTF8)},
      {"has\xEF\xBF\xBD", "", std::string(MsgNotUTF8)},
      {"a/" + std::string(255, 'n'), "a/" + std::string(255, 'n'), ""},
      {"a/" + std::string(256, 'n') + "/b", "", std::string(MsgNameTooLong)},
      // Counted in bytes: 128 two-byte letters.
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\u00e9"; return s; }(), "", std::string(MsgNameTooLong)},
      // A long name climbed out of again is no name of the path.
      {std::string(300, 'n') + "/../b", "b", ""},
  };
  for (const auto& c : cases) {
    auto r = Clean(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(message(r.error()), c.err) << c.in;
      // Every refusal of Clean carries the same code, whatever its sentence.
      EXPECT_EQ(base::As<base::CodedError>(r.error())->code, "invalid");
    }
  }
  struct {
    const char* in;
    // The last two rows guard against matching too much: ".gitignore" and ".github" only begin
    // like git's folder.
    std::string_view err;
  } change[] = {{".", MsgNameOne},          {"", MsgNameOne},          {".git/config", MsgGitOwn},
                {"a/.GIT/x", MsgGitOwn},    {".git. /x", MsgGitOwn},   {"GIT~1/hooks", MsgGitOwn},
                {"sub/.gIt", MsgGitOwn},    {".gitignore", {}},       {"a/.github/x", {}}};
  for (const auto& c : change) {
    auto r = cleanChange(c.in);
    if (c.err.empty()) EXPECT_TRUE(r) << c.in;
    else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(message(r.error()), c.err) << c.in;
    }
  }
}

// A checkout with every kind of hostile entry, a folder outside it and a data
// folder beside it.
class Hostile : public ::testing::Test {
 protected:
  // Builds one entry for each way out of the checkout: absolute and relative links, links through
  // /proc, loops, long chains and a hard link. The targets exist, so a refusal cannot come from a
  // missing file.
  void SetUp() override {
    top = TempDir();
    proj = top + "/proj";
    out = top + "/out";
    data = top + "/data";
    Write(proj + "/sub/a.txt", "inside");
    Write(proj + "/.git/config", "[core]");
    Write(out + "/secret", "outside");
    Write(data + "/config.json", "{}");
    Write(data + "/keys.json", "{\"k\":\"v\"}");
    fs::create_directories(data + "/scratch");
    fs::create_symlink(out, proj + "/abs-out");
    fs::create_symlink("../out", proj + "/rel-out");
    fs::create_symlink("../../out/secret", proj + "/sub/up-secret");
    // Through /proc/self/root the target is the outside file under a path that does not begin like
    // it.
    fs::create_symlink("/proc/self/root" + out + "/secret", proj + "/magic");
    fs::create_symlink(data, proj + "/to-data");
    fs::create_symlink("loop2", proj + "/loop1");
    fs::create_symlink("loop1", proj + "/loop2");
    fs::create_symlink(".git", proj + "/gitlink");
    // The alias lies outside the project but leads back to it. via-alias therefore has a target
    // that looks foreign and is still inside, which Inside finds out by the folder's identity.
    fs::create_symlink(proj, top + "/alias");
    fs::create_symlink(top + "/alias/sub/a.txt", proj + "/via-alias");
    // chainN leads through N links to sub/a.txt.
    for (int n = 1; n <= 21; ++n) {
      // c1 leads straight to the file and each further link to the one before, so c20 passes
      // exactly the 20 links allowed and c21 one too many.
      std::string next = n == 1 ? "sub/a.txt" : "c" + std::to_string(n - 1);
      fs::create_symlink(next, proj + "/c" + std::to_string(n));
    }
    // The disk stores the name decomposed (NFD).
    Write(proj + "/caf\x65\xcc\x81.txt", "nfd");
    // A hard link has no target to follow and its path is truly inside, so only the check on the
    // opened file can notice it.
    fs::create_hard_link(data + "/keys.json", proj + "/hard-keys");
    auto r = confine::Root::Open(proj);
    ASSERT_TRUE(r);
    // Root is held by value, so the opened root stays with the fixture for the whole test.
    root = *r;
  }
  void TearDown() override { fs::remove_all(top); }

  // What a read and what a write of the path end in: "" for success, else the
  // refusal's sentence.
  std::string readOf(const std::string& path) {
    // The order matters: follow expects a cleaned path, and isStateFile needs the file that was
    // really opened, not its name.
    auto c = Clean(path);
    if (!c) return message(c.error());
    auto r = reach(root, proj, *c);
    if (!r) return message(r.error());
    auto f = root.OpenFile(*r, O_RDONLY);
    if (!f) return "open failed: " + f.error().Text();
    if (isStateFile(f->get())) return std::string(MsgStateFolder);
    return "";
  }
  std::string writeOf(const std::string& path) {
    auto c = cleanChange(path);
    if (!c) return message(c.error());
    auto r = guardGit(root, proj, *c, true);
    if (!r) return message(r.error());
    // As the file access writes: beside the file, then moved into place.
    std::string tmp = base::Join({base::Dir(*r), ".quillmere-save-test"});
    // O_EXCL fails if the name is already there. The rename takes it away each time, so the next
    // case can use the same one.
    auto f = root.OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f) return "create failed: " + f.error().Text();
    f->Close();
    // A rename replaces the name and does not write into the old file. That is why writing
    // hard-keys is allowed while reading it is refused: the data folder's file keeps its content.
    if (auto m = root.Rename(tmp, *r); !m) return "move failed: " + m.error().Text();
    return "";
  }

  std::string top, proj, out, data;
  confine::Root root;
};

// Runs each path through a read and a write. Some rows differ between the two on purpose: git's
// files may be read but not changed, whether named directly or through gitlink, where only the
// resolved path shows it.
TEST_F(Hostile, PathsAreRefusedAndNothingOutsideIsTouched) {
  Protecting prot(data);
  const std::string ok;
  const std::string outside(MsgLinkOutside), notInside(MsgNotInside), git(MsgGitOwn), many(MsgTooManyLinks),
      state(MsgStateFolder);
  struct {
    std::string path, read, write;
  } cases[] = {
      {"..", notInside, notInside},
      {"sub/../../out/secret", notInside, notInside},
      {out + "/secret", notInside, notInside},
      {std::string("sub/a.txt\0x", 11), notInside, notInside},
      {"sub\\a.txt", notInside, notInside},
      {"abs-out/secret", outside, outside},
      {"rel-out/secret", outside, outside},
      {"sub/up-secret", outside, outside},
      {"magic", outside, outside},
      {"to-data/config.json", outside, outside},
      {"loop1", many, many},
      {"c21", many, many},
      {"c20", ok, ok},
      {"via-alias", ok, ok},
      {"caf\xc3\xa9.txt", ok, ok},
      {".git/config", ok, git},
      {".GIT/config", "open failed", git},  // another file on a case-sensitive disk
      {"gitlink/config", ok, git},
      {"GIT~1/x", "open failed", git},
      {"hard-keys", state, ok},
  };
  auto beforeOut = Snapshot(out), beforeData = Snapshot(data);
  // Snapshots show only changes that last; the watches are there for what happens in between. They
  // start after the first snapshots and are read before the second ones, so the snapshots' own
  // access is not counted.
  Watch wOut(out), wData(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string r = readOf(c.path);
    // The rest of such a message is the system's text, so only its start is fixed.
    if (c.read == "open failed") EXPECT_TRUE(r.starts_with("open failed")) << r;
    else EXPECT_EQ(r, c.read);
    EXPECT_EQ(writeOf(c.path), c.write);
  }
  EXPECT_EQ(wOut.FileEvents(), 0);
  EXPECT_EQ(wData.FileEvents(), 0);
  EXPECT_EQ(Snapshot(out), beforeOut);
  EXPECT_EQ(Snapshot(data), beforeData);
  // The writes that were allowed replaced what the links named, inside.
  EXPECT_TRUE(fs::is_symlink(proj + "/c20"));
  // writeOf moves an empty file into place, so the empty content shows that the write through c20
  // reached the file at the end of the chain, while c20 itself is still a link.
  EXPECT_EQ(Read(proj + "/sub/a.txt"), "");
  // The hard link was replaced, not written through.
  EXPECT_EQ(Read(data + "/keys.json"), "{\"k\":\"v\"}");
}

// Pins the resolved paths themselves. With followLast off, c3 stays c3 although it is a link, and
// a path that does not exist yet comes back unchanged.
TEST_F(Hostile, FollowAnswers) {
  struct {
    std::string path;
    bool followLast;
    std::string want;
  } cases[] = {
      {"c20", true, "sub/a.txt"},
      {"c3", false, "c3"},
      {"via-alias", true, "sub/a.txt"},
      {"caf\xc3\xa9.txt", true, "caf\x65\xcc\x81.txt"},
      {"new/folder/file", true, "new/folder/file"},
      {".", true, "."},
  };
  for (const auto& c : cases) {
    auto r = follow(root, c.path, c.followLast, false);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.path;
  }
  // A file in the middle is a failure, not a missing part.
  auto below = follow(root, "c1/below", true, false);
  // c1 becomes sub/a.txt, and looking for "below" under a file gives ENOTDIR. Only ENOENT counts
  // as missing.
  ASSERT_FALSE(below);
  EXPECT_TRUE(base::HasErrno(below.error(), ENOTDIR)) << below.error().Text();
  // A missing part ends the walk: what comes after it is taken as written.
  auto r = follow(root, "nope/abs-out", true, false);
  ASSERT_TRUE(r);
  // abs-out is a link at the top of the project, but below a missing folder it is just a name and
  // is not followed.
  EXPECT_EQ(*r, "nope/abs-out");
}

// The file is stored with "e" and a separate accent and asked for with the single letter. Both
// functions must answer with the stored bytes.
TEST_F(Hostile, StoredNames) {
  EXPECT_EQ(storedIn(root, ".", "caf\xc3\xa9.txt"), "caf\x65\xcc\x81.txt");
  EXPECT_EQ(storedIn(root, ".", "plain.txt"), "plain.txt");
  // A folder that cannot be read gives the name back and no error.
  EXPECT_EQ(storedIn(root, "missing", "caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");
  auto s = lstatStored(root, ".", "caf\xc3\xa9.txt");
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.path, "caf\x65\xcc\x81.txt");
  // The literal is split because a hex escape would otherwise take the "a" that follows as one
  // more digit.
  auto miss = lstatStored(root, ".", "n\xc3\xa9" "ant");
  EXPECT_TRUE(base::HasErrno(miss.err, ENOENT));
}

TEST(Inside, OtherSpellings) {
  std::string top = TempDir();
  fs::create_directories(top + "/p/sub");
  fs::create_symlink(top + "/p", top + "/alias");
  EXPECT_EQ(*Inside(top + "/p", top + "/p/sub/x"), "sub/x");
  EXPECT_EQ(*Inside(top + "/p", top + "/alias/sub/x"), "sub/x");
  auto away = Inside(top + "/p", top + "/elsewhere/x");
  ASSERT_TRUE(away);
  // Inside succeeds even when the path leads out, so the caller has to test the answer with
  // IsLocal, as follow does.
  EXPECT_FALSE(base::IsLocal(*away));
  EXPECT_TRUE(InDir(top + "/p", top + "/p"));
  EXPECT_TRUE(InDir(top + "/p", top + "/p/a"));
  // "/pq" begins with the same letters as "/p" but is a sibling: whole parts are compared, not
  // characters.
  EXPECT_FALSE(InDir(top + "/p", top + "/pq"));
  fs::remove_all(top);
}

}  // namespace
}  // namespace qm::files
