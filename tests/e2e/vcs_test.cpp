// Version control in the running host, over "/ws": the status of an opened
// repository and a new repository made in an opened folder; the history views
// with the session the local history's book names for a commit, the diff of a
// second name of the host's own project list, and a pasted patch whose file the
// local history keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

TEST(VersionControl, StatusAndInitInTheRunningHost) {
  Home h;
  const std::string repo = h.root + "/work/repo", plain = h.root + "/work/plain";
  fs::create_directories(repo);
  fs::create_directories(plain);
  ASSERT_EQ(RunProgram({"git", "init", "-q", "-b", "main", repo}), 0);
  std::ofstream(repo + "/new.txt") << "new\n";

  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());
  c.Want({"vcs.changed"});
  std::string id = c.Result("projects.open", {{"path", repo}}).value("id", "");
  std::string other = c.Result("projects.open", {{"path", plain}}).value("id", "");

  json s = c.Result("vcs.status", {{"projectId", id}});
  EXPECT_EQ(s["checkout"]["path"], repo);
  EXPECT_EQ(s["checkout"]["projectId"], id);
  EXPECT_EQ(s["checkout"]["branch"], "main");
  EXPECT_EQ(s["head"], "");
  EXPECT_EQ(s["changes"], json::array({{{"path", "new.txt"}, {"index", "?"}, {"worktree", "?"}, {"conflict", false}}}));

  json notRepo = c.Error("vcs.status", {{"projectId", other}});
  EXPECT_EQ(notRepo.value("code", ""), "not_found");
  EXPECT_EQ(notRepo.value("reason", ""), "not_repo");

  EXPECT_EQ(c.Result("vcs.init", {{"projectId", other}}), json::object());
  EXPECT_EQ(c.WaitEvent("vcs.changed"), json({{"projectId", other}}));
  EXPECT_EQ(c.Result("vcs.status", {{"projectId", other}})["changes"], json::array());
  EXPECT_EQ(host.Stop(), 0);
}

// What git prints for the script run in the folder, trimmed at the end.
std::string gitOut(const std::string& folder, const std::string& script) {
  const std::string out = folder + ".out";
  EXPECT_EQ(RunProgram({"sh", "-c", "cd '" + folder + "' && (" + script + ") > '" + out + "'"}), 0) << script;
  std::string s = Slurp(out);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  fs::remove(out);
  return s;
}

TEST(VersionControl, HistoryViewsDiffsAndPatchesInTheRunningHost) {
  Home h;
  const std::string repo = h.root + "/work/repo";
  fs::create_directories(repo);
  std::string first = gitOut(repo,
                             "git init -q -b main . && git config user.email t@example.invalid && "
                             "git config user.name T && echo one > a.txt && git add a.txt && "
                             "git commit -qm first && git rev-parse HEAD");
  std::string made = gitOut(repo, "echo two > a.txt && git commit -qam 'by a session' && git rev-parse HEAD");
  ASSERT_EQ(made.size(), 40u);
  // The note an earlier run of the host left: this commit came from alice's shell.
  fs::create_directories(h.data + "/history");
  std::ofstream(h.data + "/history/commits.json")
      << json{{made, {{"session", "alice"}, {"at", UTC(time(nullptr))}}}}.dump(2) << "\n";

  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());
  c.Want({"vcs.changed"});
  std::string id = c.Result("projects.open", {{"path", repo}}).value("id", "");

  json log = c.Result("vcs.log", {{"projectId", id}});
  ASSERT_EQ(log["commits"].size(), 2u) << log.dump();
  EXPECT_EQ(log["commits"][0]["id"], made);
  EXPECT_EQ(log["commits"][0].value("session", ""), "alice");
  EXPECT_EQ(log["commits"][1]["id"], first);
  EXPECT_FALSE(log["commits"][1].contains("session")) << "a commit no session made names none";
  EXPECT_FALSE(log.contains("next"));
  json shown = c.Result("vcs.show", {{"projectId", id}, {"commit", made.substr(0, 7)}});
  EXPECT_EQ(shown["id"], made);
  EXPECT_EQ(shown.value("session", ""), "alice");
  EXPECT_EQ(shown["files"], json::array({{{"path", "a.txt"}, {"status", "M"}}}));
  json last = c.Result("vcs.lastCommit", {{"projectId", id}});
  EXPECT_EQ(last["id"], made);
  EXPECT_EQ(last["pushed"], json::array());

  // A commit's diff whatever the two flags say; without a commit they exclude each other.
  json inCommit = c.Result("vcs.diff", {{"projectId", id}, {"path", "a.txt"}, {"commit", made}, {"staged", true},
                                        {"unstaged", true}});
  EXPECT_NE(inCommit.value("diff", "").find("-one\n+two\n"), std::string::npos) << inCommit.dump();
  EXPECT_EQ(Said(c.Error("vcs.diff", {{"projectId", id}, {"path", "a.txt"}, {"staged", true}, {"unstaged", true}})),
            "invalid: a diff is staged or unstaged, not both");

  // A second name of the host's project list, written when the project was opened.
  ASSERT_TRUE(fs::exists(h.data + "/config.json"));
  ASSERT_EQ(::link((h.data + "/config.json").c_str(), (repo + "/cfg.json").c_str()), 0);
  EXPECT_EQ(Said(c.Error("vcs.diff", {{"projectId", id}, {"path", "cfg.json"}})),
            "forbidden: cfg.json is one of Quillmere's own files, so it cannot be shown here");
  fs::remove(repo + "/cfg.json");

  const std::string patch = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three\n";
  EXPECT_EQ(c.Result("vcs.applyPatch", {{"projectId", id}, {"patch", patch}, {"check", true}}),
            json({{"files", {"a.txt"}}}));
  EXPECT_EQ(Slurp(repo + "/a.txt"), "two\n") << "a check changes nothing";
  EXPECT_EQ(c.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  EXPECT_EQ(c.Result("vcs.applyPatch", {{"projectId", id}, {"patch", patch}}), json({{"files", {"a.txt"}}}));
  EXPECT_EQ(Slurp(repo + "/a.txt"), "three\n");
  EXPECT_EQ(c.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  json versions = c.Result("history.list", {{"projectId", id}, {"path", "a.txt"}});
  ASSERT_FALSE(versions["entries"].empty()) << versions.dump();
  EXPECT_EQ(versions["entries"][0]["by"], json({{"kind", "git"}})) << versions.dump();
  EXPECT_EQ(versions["entries"][0]["size"], 6) << "the patched content is kept";

  // A reverted untracked file is gone from disk, and its text is kept by the local history.
  std::ofstream(repo + "/draft.txt") << "a draft only here\n";
  EXPECT_EQ(c.Result("vcs.revert", {{"projectId", id}, {"paths", {"draft.txt"}}}), json::object());
  EXPECT_FALSE(fs::exists(repo + "/draft.txt"));
  json kept = c.Result("history.list", {{"projectId", id}, {"path", "draft.txt"}});
  ASSERT_FALSE(kept["entries"].empty()) << kept.dump();
  std::string version = kept["entries"].back().value("id", "");
  EXPECT_EQ(c.Result("history.restore", {{"projectId", id}, {"path", "draft.txt"}, {"id", version}}), json::object());
  EXPECT_EQ(Slurp(repo + "/draft.txt"), "a draft only here\n") << "restored from the local history";
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace qm::e2e
