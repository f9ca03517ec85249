// The project methods over "/ws": a real folder with a real git repository is
// opened, listed, renamed, closed and opened again, and survives a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// An id is exactly 16 lower-case hex digits, so "0123456789abcdef" passes and the same text in
// capitals does not.
bool isHexID(const json& v) {
  if (!v.is_string()) return false;
  auto s = v.get<std::string>();
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// RFC 3339 to the second with a zone: 2006-01-02T15:04:05Z or ...+01:00.
bool isTime(const json& v) {
  if (!v.is_string()) return false;
  auto s = v.get<std::string>();
  // The date and time take 19 characters; Z makes 20, and an offset such as +01:00 makes 25 with
  // its colon at index 22. Only the length and the separators are checked, not the digits.
  if (s.size() != 20 && s.size() != 25) return false;
  for (size_t i : {4, 7}) if (s[i] != '-') return false;
  return s[10] == 'T' && s[13] == ':' && s[16] == ':' && (s.size() == 20 ? s[19] == 'Z' : s[22] == ':');
}

// The ASSERT comes first because value() throws on anything but an object; it returns from this
// helper only, so the test goes on to its next case. The text in what tells which case failed.
void expectError(const json& err, const std::string& code, const std::string& message, const std::string& what) {
  ASSERT_TRUE(err.is_object()) << what;
  EXPECT_EQ(err.value("code", ""), code) << what << ": " << err.dump();
  EXPECT_EQ(err.value("message", ""), message) << what << ": " << err.dump();
}

TEST(Projects, OpenListRenameCloseReopenAndRestart) {
  Home h;
  const std::string repo = h.root + "/work/my-repo";
  fs::create_directories(repo);
  ASSERT_EQ(RunProgram({"git", "init", "-q", repo}), 0);
  std::ofstream(repo + "/README") << "hello\n";
  std::ofstream(h.root + "/work/notes.txt") << "a file\n";
  fs::create_directory_symlink(repo, h.root + "/link");
  // A link to itself never resolves, which gives a path that exists as a link but cannot be opened
  // as a folder.
  fs::create_symlink(h.root + "/loop", h.root + "/loop");

  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  // Two connections to one host: what c changes is read back through watcher, which shows that the
  // list belongs to the host and not to a connection.
  Client c(*host), watcher(*host);
  ASSERT_TRUE(c.Ok() && watcher.Ok());
  EXPECT_EQ(c.Hello().value("role", ""), "owner");

  // An empty store: an empty list, never null; with params {} or none at all.
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", json::array()}}));
  EXPECT_EQ(c.Result("projects.list", nullptr), json({{"projects", json::array()}}));
  EXPECT_EQ(c.Result("projects.closed", nullptr), json({{"projects", json::array()}}));

  // This first answer is kept whole, and the opens and lists that follow are compared with it
  // field by field.
  json p = c.Result("projects.open", {{"path", repo}});
  ASSERT_TRUE(p.is_object());
  const std::string id = p.value("id", "");
  EXPECT_TRUE(isHexID(p["id"])) << p.dump();
  EXPECT_EQ(p.value("name", ""), "my-repo");
  EXPECT_EQ(p.value("root", ""), repo);
  EXPECT_TRUE(isTime(p["openedAt"])) << p.dump();
  for (auto k : {"model", "provider", "spawnUnasked", "pullMode", "formatOnSave", "rerunOnSave"})
    EXPECT_FALSE(p.contains(k)) << k << " should be left out while empty: " << p.dump();

  // The same folder under other spellings is the same project, unchanged.
  for (std::string spelling : {repo + "/", "  \"" + repo + "\"  ", std::string("~/work/my-repo"),
                               h.root + "/work/../work/my-repo", h.root + "/link"}) {
    // Comparing the whole record means that neither the id nor openedAt may change when an open
    // folder is opened again, whether by a trailing slash, quotes and spaces, "~", ".." or a link.
    EXPECT_EQ(c.Result("projects.open", {{"path", spelling}}), p) << spelling;
  }
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", {p}}}));
  // Another connection sees the same list.
  EXPECT_EQ(watcher.Result("projects.list"), json({{"projects", {p}}}));

  // Folders that cannot be opened, and params that do not decode.
  struct {
    json params;
    const char* code;
    const char* message;
  } refused[] = {
      {{{"path", "work/my-repo"}}, "invalid", "give the folder's full path"},
      {{{"path", ""}}, "invalid", "give the folder's full path"},
      {{{"path", h.root + "/missing"}}, "not_found", "there is no folder at that path"},
      {{{"path", h.root + "/work/notes.txt"}}, "invalid", "that path is a file, not a folder"},
      {{{"path", h.root + "/loop"}}, "invalid", "that folder cannot be opened"},
      {{{"path", h.data}}, "forbidden", "Quillmere's own state folder cannot be opened here"},
      {{{"path", h.data + "/logs"}}, "forbidden", "Quillmere's own state folder cannot be opened here"},
      {{{"path", 5}}, "invalid", "bad params"},
  };
  // The table's order does not matter, since a refused open leaves no state. The data folder is
  // refused both by its own path and by a path below it, and the number 5 fails while the params
  // are decoded, before any path is looked at.
  for (auto& r : refused) expectError(c.Error("projects.open", r.params), r.code, r.message, r.params.dump());
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", {p}}})) << "a refused open adds nothing";

  // Renaming: trimmed; refused names and unknown ids change nothing.
  json renamed = c.Result("projects.rename", {{"id", id}, {"name", "  Tidy work  "}});
  EXPECT_EQ(renamed.value("name", ""), "Tidy work");
  EXPECT_EQ(renamed.value("id", ""), id);
  // The names refused below sit at the edges of this rule: nothing, nothing after trimming, a line
  // break, 101 characters, and an invisible U+200B between visible letters.
  const std::string badName = "a name is 1 to 100 visible characters on one line";
  for (std::string name : {std::string(""), std::string("   "), std::string("two\nlines"), std::string(101, 'x'),
                           std::string("zero\u200bwidth")})
    expectError(c.Error("projects.rename", {{"id", id}, {"name", name}}), "invalid", badName, json(name).dump());
  // This id has the right form but belongs to no project, unlike the empty one after it; both get
  // the same answer.
  expectError(c.Error("projects.rename", {{"id", "0123456789abcdef"}, {"name", "Other"}}), "not_found",
              "that project is not open", "an unknown id");
  expectError(c.Error("projects.rename", {{"id", ""}, {"name", "Other"}}), "not_found", "that project is not open",
              "an empty id");
  // Exactly 100 characters is still accepted, one fewer than the length refused above.
  EXPECT_EQ(c.Result("projects.rename", {{"id", id}, {"name", std::string(100, 'y')}}).value("name", ""),
            std::string(100, 'y'));
  renamed = c.Result("projects.rename", {{"id", id}, {"name", "Tidy work"}});

  // A choice, kept across close and reopen.
  expectError(c.Error("projects.setPullMode", {{"projectId", id}, {"mode", "squash"}}), "invalid",
              "a pull mode is merge or rebase, or none to ask", "a bad pull mode");
  json chosen = c.Result("projects.setPullMode", {{"projectId", id}, {"mode", "rebase"}});
  EXPECT_EQ(chosen.value("pullMode", ""), "rebase");
  // Each setter answers with the project's record, so chosen now holds the state after both calls.
  // The closed list, the reopened project, the file on disk and the restarted host are all
  // compared with it from here on.
  chosen = c.Result("projects.setFormatOnSave", {{"projectId", id}, {"on", true}});
  EXPECT_EQ(chosen.value("formatOnSave", false), true);
  EXPECT_EQ(watcher.Result("projects.list"), json({{"projects", {chosen}}}));

  // Closing: the project moves to the closed list; closing it again is refused.
  EXPECT_EQ(c.Result("projects.close", {{"id", id}}), json::object());
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", json::array()}}));
  // The record moves unchanged: a field dropped or added by closing would break this comparison.
  EXPECT_EQ(c.Result("projects.closed"), json({{"projects", {chosen}}}));
  expectError(c.Error("projects.close", {{"id", id}}), "not_found", "that project is not open", "closing twice");
  expectError(c.Error("projects.rename", {{"id", id}, {"name", "Closed"}}), "not_found", "that project is not open",
              "renaming a closed project");
  expectError(c.Error("projects.setPullMode", {{"projectId", id}, {"mode", "merge"}}), "not_found",
              "that project is not open", "a choice on a closed project");

  // Opening its folder again (through the link) restores the record as it was.
  EXPECT_EQ(c.Result("projects.open", {{"path", h.root + "/link"}}), chosen);
  EXPECT_EQ(c.Result("projects.list"), json({{"projects", {chosen}}}));
  // Reopening has to take the record out of the closed list, not copy it, or the project would
  // stand in both.
  EXPECT_EQ(c.Result("projects.closed"), json({{"projects", json::array()}}));

  // A second project goes after it; then the host restarts on the same data folder.
  const std::string other = h.root + "/work/other";
  fs::create_directories(other);
  ASSERT_EQ(RunProgram({"git", "init", "-q", other}), 0);
  json second = c.Result("projects.open", {{"path", other}});
  EXPECT_NE(second.value("id", ""), id);
  // Closed before the restart, so that the open and the closed list each have one record to carry
  // over.
  EXPECT_EQ(c.Result("projects.close", {{"id", second.value("id", "")}}), json::object());
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();

  // With false as the last argument, bad JSON gives a discarded value instead of an exception, so
  // the next line fails and prints the file's text.
  json file = json::parse(Slurp(h.data + "/config.json"), nullptr, false);
  ASSERT_TRUE(file.is_object()) << Slurp(h.data + "/config.json");
  EXPECT_EQ(file["projects"], json({chosen}));
  EXPECT_EQ(file["closedProjects"], json({second}));

  // The new host is built before the assignment destroys the old object, so the Stop above must
  // already have ended the first one, which used the same data folder. The earlier clients belong
  // to that host, hence a new one.
  host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client again(*host);
  EXPECT_EQ(again.Result("projects.list"), json({{"projects", {chosen}}}));
  EXPECT_EQ(again.Result("projects.closed"), json({{"projects", {second}}}));
  EXPECT_EQ(again.Result("projects.open", {{"path", other}}), second) << "the same id after a restart";
  EXPECT_EQ(host->Stop(), 0) << host->Stderr();
}

// Requests of one connection run side by side: opening one folder many times at
// once still makes one project, and no opened folder or saved key is lost.
TEST(Projects, SideBySideRequestsLoseNothing) {
  Home h;
  // 12 opens of the shared folder and 12 of separate folders make 24 calls, which must end as 13
  // projects.
  const int n = 12;
  std::vector<std::string> folders;
  for (int i = 0; i < n; i++) {
    folders.push_back(h.root + "/work/p" + std::to_string(i));
    fs::create_directories(folders.back());
  }
  const std::string shared = h.root + "/work/shared";
  fs::create_directories(shared);
  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client c(*host);
  ASSERT_TRUE(c.Ok());

  std::vector<std::pair<std::string, json>> calls;
  for (int i = 0; i < n; i++) {
    // The shared folder takes the even places and the separate folders the odd ones; the check of
    // the answers relies on this, and on answers coming in the order of the calls.
    calls.push_back({"projects.open", {{"path", shared}}});
    calls.push_back({"projects.open", {{"path", folders[i]}}});
  }
  auto answers = c.CallAll(calls);
  std::string sharedID;
  std::set<std::string> ids;
  for (size_t i = 0; i < answers.size(); i++) {
    ASSERT_TRUE(answers[i].is_object() && answers[i].contains("result")) << answers[i].dump();
    const std::string id = answers[i]["result"].value("id", "");
    if (i % 2 == 0) {
      if (sharedID.empty()) sharedID = id;
      EXPECT_EQ(id, sharedID) << "one folder opened at once became two projects";
    }
    // As a set, the shared folder's repeated id counts once, so the size is n + 1 only if each
    // separate folder got an id of its own.
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), size_t(n + 1));
  json list = c.Result("projects.list");
  ASSERT_TRUE(list["projects"].is_array());
  // The host's own list is counted too: a second record under an id already seen would not show in
  // the set.
  EXPECT_EQ(list["projects"].size(), size_t(n + 1)) << list.dump();

  // Keys for every project at once; then every project renamed at once.
  calls.clear();
  for (auto& id : ids)
    calls.push_back({"keys.set", {{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"value", "value-of-" + id}}});
  for (auto& a : c.CallAll(calls)) EXPECT_TRUE(a.is_object() && a.contains("result")) << a.dump();
  calls.clear();
  // All of these change records kept in the same config.json, so a save that started from an older
  // state would bring back a folder's first name, such as p3.
  for (auto& id : ids) calls.push_back({"projects.rename", {{"id", id}, {"name", "name " + id}}});
  for (auto& a : c.CallAll(calls)) EXPECT_TRUE(a.is_object() && a.contains("result")) << a.dump();
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();

  // Read after the host has stopped, so the check is on what reached the disk and not on what the
  // host held in memory.
  json config = json::parse(Slurp(h.data + "/config.json"), nullptr, false);
  ASSERT_TRUE(config.is_object() && config["projects"].is_array());
  std::set<std::string> named;
  for (auto& p : config["projects"]) {
    // The new name contains the id, so a rename that was lost or landed on another project shows
    // up here.
    EXPECT_EQ(p.value("name", ""), "name " + p.value("id", ""));
    named.insert(p.value("id", ""));
  }
  EXPECT_EQ(named, ids);
  json keys = json::parse(Slurp(h.data + "/keys.json"), nullptr, false);
  ASSERT_TRUE(keys.is_array());
  std::set<std::string> keyed;
  for (auto& k : keys) keyed.insert(k.value("projectId", ""));
  // Equal sets mean that no project lost its key and no key is left without a known project.
  EXPECT_EQ(keyed, ids);
}

}  // namespace
}  // namespace qm::e2e
