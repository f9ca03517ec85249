/*
 * Opens the role list on a temporary folder and checks it in three ways: what an absent, empty,
 * damaged or unreadable file gives, which input a save accepts, and what is left in memory when a
 * write fails. Each test has its own folder, so none sees another's roles. Two helpers turn a
 * change's result and the current names into plain values that can be compared. Within a test the
 * saves build on each other, so their order matters.
 */
#include "host/team/roles.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/api/errors.hpp"
#include "host/statenotice/statenotice.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::team {
namespace {

namespace fs = std::filesystem;

// Success is the empty string, so an empty expected value means the change was accepted. An error
// without an API code gets its own prefix and so cannot pass for a coded one.
std::string outcome(const Status& st) {
  if (st) return "";
  auto* c = api::AsCoded(st.error());
  return c ? c->code + ": " + c->message : "uncoded: " + st.error().Text();
}

std::vector<std::string> names(const Roles& r) {
  std::vector<std::string> out;
  for (const auto& x : r.List()) out.push_back(x.Name);
  return out;
}

TEST(Roles, NewFolderHasDefaultsAndWritesNothing) {
  testkit::TempDir d("roles-test");
  auto r = OpenRoles(d.path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(names(**r), (std::vector<std::string>{"manager", "worker", "reviewer"}));
  EXPECT_TRUE((*r)->Get("manager")->MaySpawn);
  EXPECT_FALSE((*r)->Get("worker")->MaySpawn);
  EXPECT_FALSE(fs::exists(d / "roles.json"));
  // The first change writes the whole list.
  ASSERT_TRUE((*r)->Delete("reviewer"));
  // The second list shares no memory with the first: without a written file the three defaults
  // would be back, reviewer included.
  auto again = OpenRoles(d.path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(names(**again), (std::vector<std::string>{"manager", "worker"}));
}

TEST(Roles, EmptyListIsKept) {
  testkit::TempDir d("roles-test");
  // An empty array parses, so it counts as a user's choice to have no roles and must not bring the
  // defaults back.
  testkit::WriteFile(d / "roles.json", "[]");
  auto r = OpenRoles(d.path);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->List().empty());
  EXPECT_FALSE((*r)->Find("worker"));
}

TEST(Roles, DamagedFileGivesDefaultsAndOneNotice) {
  testkit::TempDir d("roles-test");
  // The text ends inside an object, so it does not parse.
  testkit::WriteFile(d / "roles.json", "[{\"id\": ");
  auto r = OpenRoles(d.path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(names(**r), (std::vector<std::string>{"manager", "worker", "reviewer"}));
  auto damaged = statefile::Damaged(d.path);
  ASSERT_EQ(damaged.size(), 1u);
  // The notice is looked up by the bare name of the file that was set aside, without its folder.
  EXPECT_EQ(statenotice::Message(fs::path(damaged[0]).filename().string()), "Your team roles were damaged and have been reset.");
  EXPECT_FALSE(fs::exists(d / "roles.json"));
}

TEST(Roles, UnreadableFileFailsTheOpen) {
  testkit::TempDir d("roles-test");
  // A folder in the file's place is neither missing nor damaged, so the defaults must not stand in
  // for it.
  fs::create_directory(d / "roles.json");
  EXPECT_FALSE(OpenRoles(d.path).has_value());
}

TEST(Roles, SaveRules) {
  // The limit of 40 counts bytes: 14 characters of 3 bytes each make 42 and are refused, while 40
  // ASCII letters pass.
  const std::string cjk14 = "漢字漢字漢字漢字漢字漢字漢字";  // 42 bytes
  struct Row {
    std::string what, id, name, model, briefing, want;
  };
  // The rows run in order on one list, and accepted ones stay in it. " Worker " is trimmed and
  // compared without case, so it collides with "worker", yet the worker role itself may take that
  // name.
  const Row rows[] = {
      {"new name taken, other case, with spaces", "", " Worker ", "", "", "conflict: a role with that name already exists"},
      {"renaming worker itself", "worker", "Worker", "", "", ""},
      {"14 CJK characters", "", cjk14, "", "", "invalid: a name is 1 to 40 visible characters on one line"},
      {"40 ASCII letters", "", std::string(40, 'a'), "", "", ""},
      {"41 ASCII letters", "", std::string(41, 'b'), "", "", "invalid: a name is 1 to 40 visible characters on one line"},
      {"tab in the name", "", "a\tb", "", "", "invalid: a name is 1 to 40 visible characters on one line"},
      {"zero-width space", "", "a\u200bb", "", "", "invalid: a name is 1 to 40 visible characters on one line"},
      {"white space only", "", "   ", "", "", "invalid: a name is 1 to 40 visible characters on one line"},
      {"bad model", "", "m1", "-x", "", "invalid: that is not a model name"},
      {"briefing of 8192 bytes", "", "b1", "", std::string(8192, 'x'), ""},
      {"briefing of 8193 bytes", "", "b2", "", std::string(8193, 'x'), "invalid: a briefing is at most 8 KB"},
      {"NUL in a briefing", "", "b3", "", std::string("a\0b", 3), "invalid: a briefing is at most 8 KB"},
      {"a gone id", "0123456789abcdef", "gone", "", "", "not_found: that role is gone"},
  };
  testkit::TempDir d("roles-test");
  auto r = OpenRoles(d.path);
  ASSERT_TRUE(r.has_value());
  for (const auto& row : rows)
    EXPECT_EQ(outcome((*r)->Save(row.id, row.name, row.model, "", false, row.briefing)), row.want) << row.what;
  // The id stays "worker" after the rename, and the empty briefing of that row is stored as given.
  EXPECT_EQ((*r)->Get("worker")->Name, "Worker");
  EXPECT_EQ((*r)->Get("worker")->Briefing, "");
}

TEST(Roles, NewRolesGetIdsAndTheBuiltinProviderIsNotStored) {
  testkit::TempDir d("roles-test");
  auto r = OpenRoles(d.path);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)->Save("", "  planner ", "claude-opus-4", "anthropic", true, "  think first  "));
  ASSERT_TRUE((*r)->Save("", "local", "", "Anthropic", false, ""));
  ASSERT_TRUE((*r)->Save("", "ollama", "", "0123456789abcdef", false, ""));
  auto list = (*r)->List();
  // Three defaults and three saved roles; new ones go to the end, so they are at 3, 4 and 5.
  ASSERT_EQ(list.size(), 6u);
  const auto& p = list[3];
  EXPECT_EQ(p.ID.size(), 16u);
  EXPECT_EQ(p.Name, "planner");
  EXPECT_EQ(p.Briefing, "think first");
  EXPECT_EQ(p.Provider, "");
  EXPECT_EQ(list[4].Provider, "");
  EXPECT_EQ(list[5].Provider, "0123456789abcdef");
  // Find: an exact id first, else a name without case.
  EXPECT_EQ((*r)->Find("MANAGER")->ID, "manager");
  EXPECT_EQ((*r)->Find("PLANNER")->ID, p.ID);
  // Get takes ids only and does not fold case, so it misses what Find reaches through the name.
  EXPECT_FALSE((*r)->Get("MANAGER"));
  EXPECT_EQ((*r)->Find(p.ID)->Name, "planner");
}

TEST(Roles, AtMostFiftyRoles) {
  testkit::TempDir d("roles-test");
  auto r = OpenRoles(d.path);
  ASSERT_TRUE(r.has_value());
  // The three defaults and 47 saves (3 to 49) make exactly 50.
  for (int i = 3; i < 50; ++i) ASSERT_TRUE((*r)->Save("", "role " + std::to_string(i), "", "", false, ""));
  EXPECT_EQ(outcome((*r)->Save("", "one more", "", "", false, "")), "invalid: there are too many roles");
  // Replacing a role does not lengthen the list, so it still works at the limit.
  EXPECT_EQ(outcome((*r)->Save("worker", "worker", "", "", true, "now spawns")), "");
  EXPECT_EQ((*r)->List().size(), 50u);
}

TEST(Roles, FailedWriteChangesNothing) {
  testkit::TempDir d("roles-test");
  auto r = OpenRoles(d.path);
  ASSERT_TRUE(r.has_value());
  fs::create_directory(d / "roles.json");  // the atomic write cannot replace a folder
  EXPECT_FALSE((*r)->Save("", "extra", "", "", false, ""));
  EXPECT_FALSE((*r)->Delete("worker"));
  // Memory must match what it was before both failures; otherwise a role would show until the next
  // start and then be gone.
  EXPECT_EQ(names(**r), (std::vector<std::string>{"manager", "worker", "reviewer"}));
}

}  // namespace
}  // namespace qm::team
