/*
 * Runs the swap on real files in temporary folders and compares contents, modes and folder
 * listings afterwards. Two fixtures build an old installation and a staged release, one for loose
 * programs and one for an application bundle; a test sets up its obstacle, calls stage(), then
 * runs the swap and often a Sweep. Contents such as "old host" and "new window" act as identities,
 * so reading a file tells which copy ended up under which name. Error texts are compared word for
 * word, so rewording one in the library has to be matched here.
 */
#include "lib/selfupdate/swap.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testkit/testkit.hpp"

namespace qm::selfupdate {
namespace {

namespace fs = std::filesystem;
using testkit::Names;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// Follows links. A path that cannot be examined gives 0, which no mode expected here equals.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool isLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(path, ec);
}

// The chmod comes after the write, so the mode is exact whatever the umask removed when the file
// was created.
void writeMode(const std::string& path, std::string_view bytes, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  WriteFile(path, bytes);
  ::chmod(path.c_str(), mode);
}

// An installation in $T/bin and a release staged in $T/update, as staging
// leaves it.
struct Installed {
  // Must stay the first member: the paths below are built from it, and members are initialized in
  // the order they are declared.
  TempDir t{"qm-swap"};
  std::string bin = t / "bin", dir = t / "update", staging = t / "update/staging";
  std::string program = bin + "/quillmere", window = bin + "/quillmere-app";

  // Installs only the host program. A test that wants the window program writes it itself, since
  // its absence is a case of its own.
  Installed() { writeMode(program, "old host", 0755); }
  void stage(bool withWindow = true) {
    writeMode(staging + "/quillmere", "new host", 0755);
    Pending p{.version = "v1.0.39", .binary = staging + "/quillmere", .notes = {}, .url = {}, .staged = "2026-12-01T10:00:00Z",
              .companion = {}, .bundle = {}};
    if (withWindow) {
      writeMode(staging + "/quillmere-app", "new window", 0755);
      p.companion = staging + "/quillmere-app";
    }
    // An Error tests true when something failed, so ASSERT_FALSE means success. A failing ASSERT
    // here leaves only stage(), not the test that called it.
    ASSERT_FALSE(save(dir, p));
  }
};

TEST(Swap, ApplyKeepsTheOldBesideTheNew) {
  struct Case {
    std::string what;
    bool windowInstalled, throughLink;
  } cases[] = {
      {"host and window program", true, false},
      {"no window program installed", false, false},
      {"started through a symbolic link", true, true},
  };
  for (const auto& c : cases) {
    Installed s;
    if (c.windowInstalled) writeMode(s.window, "old window", 0755);
    std::string started = s.program;
    if (c.throughLink) {
      // The link lives in a folder of its own, so it does not show up in the listing of bin below.
      fs::create_directories(s.t / "link");
      started = s.t / "link/quillmere";
      fs::create_symlink(s.program, started);
    }
    s.stage();
    ASSERT_FALSE(Apply(s.dir, started)) << c.what;
    EXPECT_EQ(ReadFile(s.program), "new host") << c.what;
    EXPECT_EQ(modeOf(s.program), 0755u) << c.what;
    EXPECT_EQ(ReadFile(s.program + ".old"), "old host") << c.what;
    // The swap has to replace what the link points to; a rename onto the link itself would turn it
    // into a plain file.
    if (c.throughLink) {
      EXPECT_TRUE(isLink(started)) << c.what;
    }
    if (c.windowInstalled) {
      EXPECT_EQ(ReadFile(s.window), "new window") << c.what;
      EXPECT_EQ(ReadFile(s.window + ".old"), "old window") << c.what;
    } else {
      EXPECT_FALSE(fs::exists(s.window)) << c.what << ": a missing window program is fetched apart, never swapped in";
    }
    // A successful Apply consumes the staged record, which is why a second one has nothing to
    // install.
    EXPECT_FALSE(Load(s.dir)) << c.what;
    EXPECT_EQ(Apply(s.dir, started).Text(), "no update has been staged") << c.what;

    // Given only the host's path, and perhaps through the link, Sweep must still clear the ".old"
    // of the window program beside the real file.
    Sweep(started);
    std::vector<std::string> left{"quillmere"};
    if (c.windowInstalled) left.insert(left.begin(), "quillmere-app");
    // The insert above puts "quillmere-app" in front; sorting gives "quillmere", "quillmere-app",
    // as a prefix ranks before the longer name.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Names(s.bin), left) << c.what;
  }
}

// An earlier ".old" that will not go (a folder here) must not block the swap,
// and the next start clears both.
TEST(Swap, UnremovableOldGoesAsideByTime) {
  Installed s;
  // A folder with something in it can be neither unlinked nor replaced by renaming a file onto it,
  // so the name ".old" stays taken.
  fs::create_directories(s.program + ".old/inside");
  s.stage(false);
  ASSERT_FALSE(Apply(s.dir, s.program));
  EXPECT_EQ(ReadFile(s.program), "new host");
  auto names = Names(s.bin);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "quillmere");
  EXPECT_EQ(names[1], "quillmere.old");
  ASSERT_TRUE(names[2].starts_with("quillmere.old-")) << names[2];
  // "quillmere.old-" is 14 characters long, so everything from position 14 on has to be a digit.
  EXPECT_EQ(names[2].find_first_not_of("0123456789", 14), std::string::npos) << names[2];
  EXPECT_EQ(ReadFile(s.bin + "/" + names[2]), "old host");
  Sweep(s.program);
  EXPECT_EQ(Names(s.bin), std::vector<std::string>{"quillmere"});
}

// The states a swap that died leaves, and what the next start makes of them.
TEST(Swap, SweepFinishesOrClearsInterruptedSwaps) {
  // With "quillmere" missing, ".new" wins over ".old". With it present, both are leftovers and go,
  // so the "half" copy must not replace "current".
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    std::string program;                                     // empty: still missing
  } cases[] = {
      {"moved aside, new one complete", {{"quillmere.new", "new"}, {"quillmere.old", "old"}}, "new"},
      {"moved aside, no new one", {{"quillmere.old", "old"}}, "old"},
      {"a leftover copy", {{"quillmere", "current"}, {"quillmere.new", "half"}}, "current"},
      {"swapped, old kept", {{"quillmere", "new"}, {"quillmere.old", "old"}, {"quillmere.old-17", "older"}}, "new"},
      {"nothing there", {}, ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    for (const auto& [name, bytes] : c.files) writeMode(t / name, bytes, 0755);
    // A neighbour that shares the beginning of the name must survive, so Sweep may not go by the
    // prefix "quillmere" alone.
    writeMode(t / "quillmere-other", "unrelated", 0644);
    Sweep(t / "quillmere");
    std::vector<std::string> want{"quillmere-other"};
    if (!c.program.empty()) want.insert(want.begin(), "quillmere");
    EXPECT_EQ(Names(t.path), want) << c.what;
    if (!c.program.empty()) {
      EXPECT_EQ(ReadFile(t / "quillmere"), c.program) << c.what;
    }
  }
}

// The window program is in place and the host program cannot be written: the
// window program must come back out, or the two no longer match.
TEST(Swap, FailedHostTakesTheWindowBack) {
  Installed s;
  writeMode(s.window, "old window", 0755);
  // A folder in the way stops the write for every user, whereas permission bits would not stop
  // root.
  fs::create_directories(s.program + ".new/blocked");
  s.stage();
  Error e = Apply(s.dir, s.program);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "write the new version beside the old one: open " + s.program + ".new: is a directory");
  EXPECT_EQ(ReadFile(s.program), "old host");
  EXPECT_EQ(ReadFile(s.window), "old window");
  EXPECT_TRUE(Load(s.dir)) << "the staged release stays for another try";
}

// Where no hard link can be made (here: another user's file, which the
// kernel's link protection refuses), the installed file is moved aside first.
TEST(Swap, WithoutAHardLinkTheOldIsRenamedAside) {
  TempDir t;
  std::string bin = t / "bin", dest = bin + "/quillmere", source = t / "new";
  writeMode(dest, "old host", 0755);  // root's, not writable by the user below
  writeMode(source, "new host", 0644);
  // Lets the other user below pass through the temporary folder to reach bin and the new file.
  ASSERT_EQ(::chmod(t.path.c_str(), 0755), 0);
  // Owning bin gives that user the right to create and rename in it, while the installed file
  // stays root's. Changing the owner needs root, and so does this test.
  ASSERT_EQ(::chown(bin.c_str(), 65534, 65534), 0);
  // The identity is given up in a child because it cannot be taken back. The child reports by exit
  // status, a different one for each step that can fail, and leaves through _exit so that it
  // neither runs the destructor of t, which the parent still needs, nor the test framework's own
  // ending.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the right to change groups is gone.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    if (::link(dest.c_str(), (dest + ".probe").c_str()) == 0) ::_exit(11);  // no protection here
    auto r = replace(source, dest);
    if (r.err) ::_exit(12);
    if (ReadFile(dest) != "new host" || ReadFile(dest + ".old") != "old host") ::_exit(13);
    // Undo has to move the old file back rather than copy it, so ".old" is gone afterwards.
    if (r.undo()) ::_exit(14);
    ::_exit(ReadFile(dest) == "old host" && !fs::exists(dest + ".old") ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "hard links to other users' files are allowed on this system";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A bundle: the whole "Contents" is replaced, with or without the exchange.
struct Bundle {
  TempDir t{"qm-bundle"};
  std::string app = t / "Quillmere.app", contents = app + "/Contents", program = contents + "/MacOS/quillmere";
  std::string dir = t / "update", staged = t / "update/staging/Contents";
  Bundle() {
    writeMode(program, "old host", 0755);
    writeMode(contents + "/Info.plist", "old info", 0644);
    writeMode(staged + "/MacOS/quillmere", "new host", 0755);
    writeMode(staged + "/MacOS/quillmere-app", "new window", 0755);
    // An unusually narrow mode, so a copy that fell back to a default mode would fail the 0600
    // check.
    writeMode(staged + "/Resources/key", "private", 0600);
    writeMode(staged + "/Info.plist", "new info", 0644);
  }
  // With bundle off the files are the same but the record names no bundle, which is how a release
  // made of loose programs looks to Apply.
  void stage(bool bundle = true) {
    Pending p{.version = "v1.0.39", .binary = staged + "/MacOS/quillmere", .notes = {}, .url = {},
              .staged = "2026-12-01T10:00:00Z", .companion = staged + "/MacOS/quillmere-app", .bundle = {}};
    if (bundle) p.bundle = staged;
    ASSERT_FALSE(save(dir, p));
  }
};

TEST(Swap, BundleContentsReplacedWhole) {
  // Both ways of swapping must end in the same state, including the old tree under "Contents.old"
  // and no "Contents.new" left.
  for (bool useExchange : {true, false}) {
    Bundle b;
    EXPECT_EQ(bundleContents(b.program), b.contents);
    // The app folder, not MacOS, because the new and old trees are placed beside "Contents".
    EXPECT_EQ(*WritesIn(b.program), b.app);
    b.stage();
    auto p = Load(b.dir);
    ASSERT_TRUE(p);
    ASSERT_FALSE(swapContents(p->bundle, b.contents, useExchange)) << useExchange;
    EXPECT_EQ(ReadFile(b.program), "new host") << useExchange;
    EXPECT_EQ(ReadFile(b.contents + "/MacOS/quillmere-app"), "new window") << useExchange;
    EXPECT_EQ(modeOf(b.contents + "/Resources/key"), 0600u) << useExchange;
    EXPECT_EQ(modeOf(b.contents + "/MacOS"), 0755u) << useExchange;
    EXPECT_EQ(ReadFile(b.contents + ".old/Info.plist"), "old info") << useExchange;
    EXPECT_EQ(Names(b.app), (std::vector<std::string>{"Contents", "Contents.old"})) << useExchange;
    Sweep(b.program);
    EXPECT_EQ(Names(b.app), std::vector<std::string>{"Contents"}) << useExchange;
  }
  // The loop called swapContents directly to choose the way; this round goes through Apply, which
  // also has to forget the record.
  Bundle b;
  b.stage();
  ASSERT_FALSE(Apply(b.dir, b.program));
  EXPECT_EQ(ReadFile(b.contents + "/Info.plist"), "new info");
  EXPECT_FALSE(Load(b.dir));
}

TEST(Swap, WhatABundleDoesNotTake) {
  {
    Bundle b;
    // A link in the staged tree makes the copy fail. The listing below shows that the partly
    // written "Contents.new" is removed again, and the release stays staged.
    fs::create_symlink("/etc/passwd", b.staged + "/Resources/link");
    b.stage();
    EXPECT_EQ(Apply(b.dir, b.program).Text(), "write the new version beside the old one: Resources/link is not a file");
    EXPECT_EQ(ReadFile(b.program), "old host");
    EXPECT_EQ(Names(b.app), std::vector<std::string>{"Contents"});
    EXPECT_TRUE(Load(b.dir));
  }
  {
    Bundle b;
    b.stage(false);
    EXPECT_EQ(Apply(b.dir, b.program).Text(),
              "This version installs as a single program; download it from the releases page to switch back");
    EXPECT_EQ(ReadFile(b.program), "old host");
    EXPECT_FALSE(Load(b.dir)) << "a release that can never fit is not kept";
  }
}

TEST(Swap, BundleTestAndResolve) {
  // The first three false cases each spoil one part of the shape: no ".app", no "Contents", no
  // "MacOS".
  struct Case {
    std::string path;
    bool bundle;
  } cases[] = {
      {"/Applications/Quillmere.app/Contents/MacOS/quillmere", true},
      {"/x/Contents/MacOS/quillmere", false},
      {"/x/Q.app/Stuff/MacOS/quillmere", false},
      {"/x/Q.app/Contents/bin/quillmere", false},
      {"/usr/local/bin/quillmere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleContents(c.path).has_value(), c.bundle) << c.path;

  TempDir t;
  writeMode(t / "real", "x", 0755);
  fs::create_symlink(t / "real", t / "link");
  // The link exists although its target does not, so resolve falls back to the link's own path;
  // "missing" below has neither and fails.
  fs::create_symlink(t / "nowhere", t / "dangling");
  EXPECT_EQ(*resolve(t / "link"), t / "real");
  EXPECT_EQ(*resolve(t / "dangling"), t / "dangling") << "a path that exists is used as it is";
  EXPECT_FALSE(resolve(t / "missing"));
}

}  // namespace
}  // namespace qm::selfupdate
