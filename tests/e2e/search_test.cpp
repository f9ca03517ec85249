// Text search, replace and the TODO search over "/ws": a git work tree with
// files in every state, hits streamed as records, a bad pattern refused before
// any stream, a replace that keeps versions in the local history, and marker
// words that follow the settings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// Builds a small repository and a host for each test, runs a search in it and compares the hits as
// "path:line:col" strings. The helpers write and read files in binary, so bytes stay as given, and
// run git in the tree. In the fixture, stream drains a search into JSON records and where turns
// these into strings. A refused or reset search passes through both as one "error: ..." text, so
// it shows up in the comparison itself.
void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Identity and branch name go in with -c, so a commit does not depend on git settings of the
// machine. They have to stand before the subcommand, which is the first of args.
int Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@t",
                                   "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

class SearchOverWS : public ::testing::Test {
 protected:
  // The order makes the file states: what is committed first is tracked, and the later writes
  // leave one file changed, one untracked and one ignored. The host opens the tree last. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    co = h.root + "/work/repo";
    Put(co + "/.gitignore", "*.log\n");
    Put(co + "/src/main.c", "// TODO: fix\nint needle = 1;\n");
    Put(co + "/src/util.c", "/* FIXME */\nint other;\n");
    ASSERT_EQ(Git(co, {"init", "-q"}), 0);
    ASSERT_EQ(Git(co, {"add", "-A"}), 0);
    ASSERT_EQ(Git(co, {"commit", "-q", "-m", "one"}), 0);
    Put(co + "/src/util.c", "/* FIXME */\nint other = needle;\n");  // changed, not staged
    Put(co + "/notes.md", "# XXX needle\n");                         // untracked
    Put(co + "/build.log", "needle\n");                              // ignored
    o = std::make_unique<Opened>(h, co);
    ASSERT_FALSE(o->id.empty());
  }
  // The records a streamed search carried; "error: ..." when it was refused
  // or reset.
  std::vector<json> stream(const std::string& method, json params) {
    json r = o->client->Call(method, o->At(std::move(params)));
    if (!r.contains("result")) return {json("error: " + r.dump())};
    auto end = o->client->Drain(r["result"]["stream"]);
    if (!end.ended) return {json("error: " + end.error.dump())};
    std::vector<json> out;
    // Records are split at newlines: for "{}\n[]\n" nl is 2 and then 5, and at moves to 3 and then
    // 6, which ends the loop.
    for (size_t at = 0; at < end.bytes.size();) {
      size_t nl = end.bytes.find('\n', at);
      out.push_back(json::parse(end.bytes.substr(at, nl - at)));
      at = nl + 1;
    }
    return out;
  }
  static std::vector<std::string> where(const std::vector<json>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits)
      out.push_back(h.is_object() ? h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()) +
                                        ":" + std::to_string(h["col"].get<int>())
                                  : h.dump());
    return out;
  }

  // Declared before o, so the Opened is destroyed before the Home it was given.
  Home h;
  std::string co;
  std::unique_ptr<Opened> o;
};

TEST_F(SearchOverWS, HitsInTrackedChangedAndUntrackedFiles) {
  // Lines and columns count from 1: in "int needle = 1;" four characters precede the word, so it
  // is at column 5. The untracked notes.md comes after the tracked files, and build.log gives no
  // hit.
  EXPECT_EQ(where(stream("files.search", {{"query", "needle"}, {"caseSensitive", true}})),
            (std::vector<std::string>{"src/main.c:2:5", "src/util.c:2:13", "notes.md:1:7"}));
  // The mask is a comma-separated list in which "!" excludes: "*.c" leaves out notes.md and
  // "!util.c" takes away the other C file.
  EXPECT_EQ(where(stream("files.search", {{"query", "ne+dle"}, {"regex", true}, {"mask", "*.c, !util.c"}})),
            (std::vector<std::string>{"src/main.c:2:5"}));

  // A bad pattern is the request's own error; no stream is opened.
  json bad = o->client->Call("files.search", o->At({{"query", "(x"}, {"regex", true}}));
  EXPECT_EQ(bad["error"]["code"], "invalid") << bad;
  EXPECT_EQ(bad["error"]["message"], "the pattern is not valid: a ( has no ) to close it");
  // A range that runs backwards makes the mask invalid, with the same code as a bad pattern.
  bad = o->client->Call("files.search", o->At({{"query", "x"}, {"mask", "[9-0]"}}));
  EXPECT_EQ(bad["error"]["code"], "invalid") << bad;
}

TEST_F(SearchOverWS, TodosFollowTheSettingsWords) {
  EXPECT_EQ(where(stream("files.todos", json::object())),
            (std::vector<std::string>{"notes.md:1:3", "src/main.c:1:4", "src/util.c:1:4"}));
  json set = o->client->Result("settings.set", {{"todo", {"FIXME"}}});
  ASSERT_TRUE(set.is_object());
  EXPECT_EQ(where(stream("files.todos", json::object())), (std::vector<std::string>{"src/util.c:1:4"}));
  json err = o->client->Call("files.todos", o->At({{"checkout", "scratch"}}));
  EXPECT_EQ(err["error"]["message"], "scratch files are not in a working tree") << err;
}

TEST_F(SearchOverWS, PreviewThenReplaceKeepsVersions) {
  json params = {{"query", "needle"}, {"caseSensitive", true}, {"replacement", "pin"}};
  json preview = o->client->Result("files.replacePreview", o->At(params));
  ASSERT_TRUE(preview.is_object());
  EXPECT_EQ(preview["truncated"], false);
  ASSERT_EQ(preview["files"].size(), 3u) << preview;  // the ignored log is not among them
  json picks = json::array();
  // Leaving notes.md out shows that a previewed file that is not picked stays as it was. Matches
  // are picked by index from 0, and each file here has one.
  for (const auto& f : preview["files"])
    if (f["path"] != "notes.md") picks.push_back({{"path", f["path"]}, {"version", f["version"]}, {"matches", {0}}});
  // A path outside the tree is refused by itself; the two good picks are still carried out.
  picks.push_back({{"path", "../outside"}, {"version", "x"}, {"matches", {0}}});
  params["files"] = picks;
  json done = o->client->Result("files.replace", o->At(params));
  ASSERT_TRUE(done.is_object());
  ASSERT_EQ(done["replaced"].size(), 2u) << done;
  EXPECT_EQ(done["replaced"][0]["count"], 1);
  EXPECT_TRUE(done["replaced"][0].contains("before")) << done;
  EXPECT_TRUE(done["replaced"][0].contains("after")) << done;
  ASSERT_EQ(done["refused"].size(), 1u) << done;
  EXPECT_EQ(done["refused"][0]["path"], "../outside");
  EXPECT_EQ(Get(co + "/src/main.c"), "// TODO: fix\nint pin = 1;\n");
  EXPECT_EQ(Get(co + "/notes.md"), "# XXX needle\n");

  json versions = o->client->Result("history.list", o->At({{"path", "src/main.c"}}));
  ASSERT_TRUE(versions.is_object());
  // Compares with replaced[0], so it relies on src/main.c being the first file replaced.
  EXPECT_NE(versions.dump().find(done["replaced"][0]["after"].get<std::string>()), std::string::npos) << versions;
}

}  // namespace
}  // namespace qm::e2e
