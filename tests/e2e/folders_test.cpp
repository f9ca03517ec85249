// Folders over "/ws": changes another process makes in a watched checkout reach
// the client as "files.changed", many at once over several records with none
// lost; the folder chooser, a comparison, a copy, and a file shown in the file
// manager through the desktop's service (a stand-in for gdbus on PATH).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// A folder on the memory file system, removed afterwards.
struct MemoryFolder {
  std::string path;
  MemoryFolder() {
    if (!fs::is_directory("/dev/shm")) return;
    std::string t = "/dev/shm/qm-e2e-XXXXXX";
    if (::mkdtemp(t.data())) path = t;
  }
  ~MemoryFolder() {
    if (!path.empty()) fs::remove_all(path);
  }
};

class WatchOverWS : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string base = h.root + "/work";
    if (std::string(GetParam()) == "memory") {
      if (mem.path.empty()) GTEST_SKIP() << "no memory file system here";
      base = mem.path;
    }
    co = base + "/checkout";
    staging = base + "/staging";
    fs::create_directories(co + "/batch");
    o = std::make_unique<Opened>(h, co);
    ASSERT_FALSE(o->id.empty());
    c = o->client.get();
    id = o->id;
  }
  json at(json extra) { return o->At(std::move(extra)); }
  std::vector<std::string> paths(const json& changed) {
    EXPECT_EQ(changed.value("projectId", ""), id) << changed;
    return changed.is_object() && changed.contains("paths") ? changed["paths"].get<std::vector<std::string>>()
                                                            : std::vector<std::string>{};
  }

  Home h;
  MemoryFolder mem;
  std::string co, staging, id;
  std::unique_ptr<Opened> o;
  Client* c = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Disks, WatchOverWS, ::testing::Values("disk", "memory"));

TEST_P(WatchOverWS, ChangesOfAnotherProcessArrive) {
  c->Want({"files.changed"});
  EXPECT_EQ(c->Result("files.watch", at({})), json::object());
  ASSERT_TRUE(c->Result("files.tree", at({{"path", "batch"}})).is_object());

  // Another process makes a file whole (written beside, then moved in).
  fs::create_directories(staging);
  ASSERT_EQ(RunProgram({"sh", "-c", "printf x > \"$1/note\" && mv \"$1/note\" \"$2/note.txt\"", "sh", staging, co}), 0);
  EXPECT_EQ(paths(c->WaitEvent("files.changed", 60s)), std::vector<std::string>{"note.txt"});

  // 600 files appear in a shown folder at once (a full folder moved over the
  // empty one): two records, the first 500 in byte order, then the rest. The
  // local history keeps each file between the two, and the pace follows it.
  std::set<std::string> made;
  for (int i = 0; i < 600; ++i) {
    std::string n = "f" + std::to_string(1000 + i);
    std::ofstream(staging + "/" + n) << i;
    made.insert("batch/" + n);
  }
  ASSERT_EQ(RunProgram({"mv", "-T", staging, co + "/batch"}), 0);
  auto first = paths(c->WaitEvent("files.changed", 60s));
  auto second = paths(c->WaitEvent("files.changed", 60s));
  EXPECT_EQ(first.size(), 500u);
  EXPECT_EQ(first, std::vector<std::string>(made.begin(), std::next(made.begin(), 500)));
  EXPECT_EQ(second, std::vector<std::string>(std::next(made.begin(), 500), made.end()));

  // Nothing inside git's folder is told: the next record is the file beside it.
  ASSERT_EQ(RunProgram({"git", "init", "-q", co}), 0);
  ASSERT_EQ(RunProgram({"sh", "-c", "echo y > \"$1/after.txt\"", "sh", co}), 0);
  EXPECT_EQ(paths(c->WaitEvent("files.changed", 60s)), std::vector<std::string>{"after.txt"});
}

class FoldersOverWS : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop's file manager service, as gdbus would reach it: the stand-in
    // notes its arguments.
    bin = h.root + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/gdbus") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << h.root
                                  << "/gdbus.args\"\n";
    fs::permissions(bin + "/gdbus", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath = path ? path : "";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    co = h.root + "/work/checkout";
    fs::create_directories(co);
    o = std::make_unique<Opened>(h, co);
    ASSERT_FALSE(o->id.empty());
    c = o->client.get();
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }
  json at(json extra) { return o->At(std::move(extra)); }

  Home h;
  std::string bin, oldPath, co;
  std::unique_ptr<Opened> o;
  Client* c = nullptr;
};

TEST_F(FoldersOverWS, BrowseCompareCopyReveal) {
  // The home folder holds the host's data folder, which is never offered.
  json home = c->Result("files.browse", nullptr);
  EXPECT_EQ(home.value("path", ""), h.root);
  EXPECT_EQ(home["folders"], json({"bin", "work"})) << home;
  EXPECT_EQ(Said(c->Error("files.browse", {{"path", h.data}})),
            "forbidden: Quillmere's own state folder cannot be opened here");

  fs::create_directories(co + "/a/sub");
  std::ofstream(co + "/a/sub/x.sh") << "#!/bin/sh\n";
  fs::permissions(co + "/a/sub/x.sh", fs::perms::owner_all | fs::perms::group_read);
  std::ofstream(co + "/a/y") << "y";
  EXPECT_EQ(c->Result("files.copy", at({{"path", "a"}, {"to", "b"}})), json::object());
  struct stat st;
  ASSERT_EQ(::stat((co + "/b/sub/x.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0740u);
  std::ofstream(co + "/b/y") << "z";
  std::ofstream(co + "/b/new") << "n";
  EXPECT_EQ(c->Result("files.compareFolders", at({{"path", "a"}, {"to", "b"}})),
            json::parse(R"({"entries":[{"path":"new","state":"added"},{"path":"y","state":"changed"}]})"));
  fs::create_symlink("y", co + "/a/link");
  EXPECT_EQ(Said(c->Error("files.copy", at({{"path", "a"}, {"to", "c"}}))),
            "invalid: a/link is a link or a special file, which is not copied");
  EXPECT_FALSE(fs::exists(co + "/c"));

  // Shown with the file selected, as a percent-encoded file address.
  std::ofstream(co + "/a/two words.txt") << "w";
  EXPECT_EQ(c->Result("files.reveal", at({{"path", "a/two words.txt"}})), json::object());
  std::string args = Slurp(h.root + "/gdbus.args");
  EXPECT_NE(args.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << args;
  EXPECT_NE(args.find("['file://" + co + "/a/two%20words.txt']"), std::string::npos) << args;
  EXPECT_EQ(Said(c->Error("files.reveal", at({{"path", ".git"}}))), "forbidden: git's own folder cannot be opened here");
}

}  // namespace
}  // namespace qm::e2e
