// The name list and the finder over "/ws": a project folder that is not a
// repository and holds two, a work tree with a merge in conflict, and names
// written decomposed on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

const std::string NFD = "re\xcc\x81sume\xcc\x81.md";  // "résumé.md", accents combining
// Bytes C3 A9 are é as one character, where NFD has a plain e followed by CC 81. The two strings
// look alike but compare unequal, so an expected value also pins which form the host sends back.
const std::string NFC = "r\xc3\xa9sum\xc3\xa9.md";

void Put(const std::string& path, const std::string& text = "x\n") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns git's exit status. The -c settings must stand before the subcommand: they let a commit
// work in a home with no git identity, and name the first branch main, which the conflict test
// checks out again.
int Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t",
                                   "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// Commits every file in tracked with Put's default text. A failed ASSERT returns from this helper
// only; the calling test runs on with the failure recorded.
void Repo(const std::string& dir, const std::vector<std::string>& tracked) {
  fs::create_directories(dir);
  ASSERT_EQ(Git(dir, {"init", "-q"}), 0);
  for (const auto& f : tracked) Put(dir + "/" + f);
  ASSERT_EQ(Git(dir, {"add", "-A"}), 0);
  ASSERT_EQ(Git(dir, {"commit", "-q", "-m", "one"}), 0);
}

// The lines of a find's stream, each one JSON string.
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size();) {
    size_t nl = bytes.find('\n', at);
    out.push_back(json::parse(bytes.substr(at, nl - at)).get<std::string>());
    at = nl + 1;
  }
  return out;
}

// Each test gets its own home, host and client. Members are destroyed in reverse order, so the
// client goes before its host, and the host before its home.
class NamesOverWS : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<Host>(h);
    ASSERT_FALSE(host->addr.empty());
    c = std::make_unique<Client>(*host);
    ASSERT_TRUE(c->Ok());
  }
  std::string open(const std::string& folder) {
    json p = c->Result("projects.open", {{"path", folder}});
    return p.is_object() ? p.value("id", "") : "";
  }
  // The reply holds a stream id, and the names come over that stream. A failure is returned as a
  // single odd line, so the caller's comparison fails and prints the reason.
  std::vector<std::string> find(const std::string& id, const std::string& query) {
    json r = c->Result("files.find", {{"projectId", id}, {"query", query}});
    if (!r.is_object() || !r.contains("stream")) return {"no stream: " + r.dump()};
    auto end = c->Drain(r["stream"]);
    if (!end.ended) return {"not ended: " + end.error.dump()};
    return Lines(end.bytes);
  }

  Home h;
  std::unique_ptr<Host> host;
  std::unique_ptr<Client> c;
};

TEST_F(NamesOverWS, AFolderOfRepositories) {
  const std::string top = h.root + "/work/all";
  Put(top + "/notes.txt");
  Put(top + "/" + NFD);
  Put(top + "/node_modules/dep/index.js");
  Repo(top + "/api", {"main.go", "go.mod", ".gitignore"});
  Put(top + "/api/.gitignore", "*.out\n");
  Put(top + "/api/bin.out");
  Put(top + "/api/todo.txt");  // untracked, listed
  Repo(top + "/web/app", {"src/index.ts"});
  const std::string id = open(top);
  ASSERT_FALSE(id.empty());

  // node_modules lies outside both repositories and is still left out.
  json names = c->Result("files.names", {{"projectId", id}});
  EXPECT_EQ(names, json({{"paths",
                          {"api/.gitignore", "api/go.mod", "api/main.go", "api/todo.txt", "notes.txt", NFD,
                           "web/app/src/index.ts"}},
                         {"truncated", false}}));
  EXPECT_EQ(find(id, "\xc3\xa9m"), std::vector<std::string>{NFC});  // composed query, decomposed name
  // Letters match in order, with gaps and in either case: a, m, g are found in api/main.go, while
  // api/go.mod has no g after its m.
  EXPECT_EQ(find(id, "AMG"), std::vector<std::string>{"api/main.go"});
  EXPECT_EQ(find(id, "ts"), (std::vector<std::string>{"notes.txt", "web/app/src/index.ts"}));
}

TEST_F(NamesOverWS, AWorkTreeWithAConflict) {
  const std::string repo = h.root + "/work/repo";
  Repo(repo, {"both.txt", "a.txt"});
  ASSERT_EQ(Git(repo, {"checkout", "-q", "-b", "side"}), 0);
  Put(repo + "/both.txt", "side\n");
  ASSERT_EQ(Git(repo, {"commit", "-q", "-am", "side"}), 0);
  ASSERT_EQ(Git(repo, {"checkout", "-q", "main"}), 0);
  Put(repo + "/both.txt", "main\n");
  ASSERT_EQ(Git(repo, {"commit", "-q", "-am", "main"}), 0);
  ASSERT_NE(Git(repo, {"merge", "-q", "side"}), 0);  // conflicts
  Put(repo + "/new.txt");
  const std::string id = open(repo);
  ASSERT_FALSE(id.empty());

  json names = c->Result("files.names", {{"projectId", id}});
  // During the conflict git's index holds both.txt three times, as base, ours and theirs; the list
  // must show it once.
  EXPECT_EQ(names["paths"], json({"a.txt", "both.txt", "new.txt"}));
  EXPECT_EQ(find(id, "txt"), (std::vector<std::string>{"a.txt", "both.txt", "new.txt"}));
  // Staged, the new file is among the tracked ones: still listed once.
  ASSERT_EQ(Git(repo, {"add", "new.txt"}), 0);
  Put(repo + "/zz.txt");
  // zz.txt was made after the previous find, so an answer from a list kept since then would fail
  // here.
  EXPECT_EQ(find(id, "t"), (std::vector<std::string>{"a.txt", "both.txt", "new.txt", "zz.txt"}));

  // A NUL in a checkout address is refused before anything is listed.
  json err = c->Error("files.names", {{"projectId", id}, {"checkout", repo + std::string(1, '\0') + "x"}});
  EXPECT_EQ(err.value("code", ""), "not_found") << err;
  // The length 3 keeps the NUL in the string; without it the text would stop at "a".
  err = c->Error("files.find", {{"projectId", id}, {"repo", std::string("a\0b", 3)}, {"query", ""}});
  EXPECT_EQ(err.value("code", ""), "not_found") << err;
}

}  // namespace
}  // namespace qm::e2e
