// The audit log as the host writes it: actions taken over "/ws" land in
// audit.jsonl under the caller "shell".
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// Parses one JSON value per line. Text after the last line break is left out, and a malformed line
// becomes a discarded value instead of throwing, which the is_object check in the test then
// catches.
std::vector<json> AuditLines(const std::string& path) {
  std::vector<json> out;
  std::string text = Slurp(path), line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    out.push_back(json::parse(line, nullptr, false));
    line.clear();
  }
  return out;
}

TEST(Audit, ActionsOverTheLoopbackAreRecordedAsTheMachines) {
  Home h;
  const std::string repo = h.root + "/repo";
  fs::create_directories(repo);
  ASSERT_EQ(RunProgram({"git", "init", "-q", repo}), 0);
  Host host(h);
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  ASSERT_TRUE(c.Ok());
  const json project = c.Result("projects.open", {{"path", repo}});
  const std::string id = project.value("id", "");
  ASSERT_FALSE(id.empty());

  // Distinctive enough that the search at the end can tell whether the key's value reached the
  // log.
  const std::string value = "otter-Zq8xW3pLm7Rt2Vb9Nc4Hd6Kf1Js5";
  c.Result("keys.set", {{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}, {"value", value}});
  c.Result("keys.remove", {{"name", "ANTHROPIC_API_KEY"}, {"projectId", id}});
  c.Result("team.setSpawnAsk", {{"projectId", id}, {"ask", false}});
  // A refused change notes nothing.
  c.Error("keys.set", {{"name", "lower"}, {"projectId", id}, {"value", value}});

  const std::string path = h.data + "/audit.jsonl";
  auto lines = AuditLines(path);
  // Three lines for four calls shows that the refused one left none. It must stop the test on a
  // mismatch, because the loop below indexes want by line number.
  ASSERT_EQ(lines.size(), 3u) << Slurp(path);
  struct Want {
    const char* action;
    std::string target;
  } want[] = {{"key_set", "ANTHROPIC_API_KEY"}, {"key_remove", "ANTHROPIC_API_KEY"}, {"spawn_unasked", project.value("name", "")}};
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(lines[i].is_object()) << i;
    EXPECT_EQ(lines[i].value("deviceId", ""), "shell") << i;
    EXPECT_EQ(lines[i].value("action", ""), want[i].action) << i;
    EXPECT_EQ(lines[i].value("target", ""), want[i].target) << i;
    EXPECT_EQ(lines[i].value("outcome", ""), "ok") << i;
    // Only the length of the time is checked, not its form.
    EXPECT_EQ(lines[i].value("time", "").size(), 20u) << i;
  }
  // The log names the key that was set but must not hold its value.
  EXPECT_EQ(Slurp(path).find(value), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace qm::e2e
