// "sessions.search" over "/ws" across 150 stored conversations of a project
// (about 40 MB of transcripts, as Claude Code writes them), against rg over the
// same folder in the same run: a word a few conversations hold and one that
// most hold.
//
// Each ratio is the host's median time over rg's (below 1: faster). The host
// stops at 3 snippets a conversation and 50 conversations; rg is asked for at
// most 3 matching lines a file (-m 3), without case, as fixed text, over all of
// them, so it decodes no JSON and never stops early.
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../common/rpc.hpp"
#include "host/claude/stored.hpp"

namespace {

using namespace qm::bench::host;
using Json = nlohmann::json;

constexpr int Conversations = 150, Turns = 120;

std::string claudeDir() { return std::string(std::getenv("CLAUDE_CONFIG_DIR")); }

// Conversations of a few hundred kilobytes each: prompts, answers with text and
// tool calls, tool results. One in fifteen names the rare word.
void Generate(const std::string& co, Env&, int) {
  fs::create_directories(co);
  std::string dir = claudeDir() + "/projects/" + qm::claude::folderName(co);
  fs::create_directories(dir);
  std::string filler;
  for (int i = 0; i < 24; ++i) filler += "the parser reads one token at a time and keeps the position of each. ";
  for (int c = 0; c < Conversations; ++c) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", c);
    std::ofstream out(dir + "/" + id + ".jsonl");
    out << Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "look at module " + std::to_string(c)}}}}.dump()
        << "\n";
    for (int t = 0; t < Turns; ++t) {
      std::string text = filler + (c % 15 == 0 && t == Turns / 2 ? "The rarelyUsedCounter is bumped here. " : "");
      Json answer = {{"type", "assistant"},
                     {"message",
                      {{"role", "assistant"},
                       {"content", Json::array({{{"type", "text"}, {"text", text}},
                                                {{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", "/src/x.c"}}}}})}}}};
      Json result = {{"type", "user"},
                     {"message",
                      {{"role", "user"},
                       {"content", Json::array({{{"type", "tool_result"}, {"content", filler + filler}}})}}}};
      out << answer.dump() << "\n" << result.dump() << "\n";
    }
  }
}

void Bench() {
  Opened o(Generate);
  Client& c = o.client;
  struct Case {
    const char* name;
    std::string query;
  };
  const Case cases[] = {{"a rare word", "RARELYusedcounter"}, {"a common word", "Position"}};
  std::string folder = claudeDir() + "/projects";
  for (const auto& k : cases) {
    std::string params = Json{{"projectId", o.project}, {"query", k.query}}.dump();
    std::vector<std::string> rg = {"/usr/bin/rg", "--no-heading", "-i", "-F", "-m", "3", k.query, folder};
    // Once before timing: the disk's caches, the host's first runs.
    auto first = call(c, "sessions.search", Json::parse(params));
    qm::bench::must(first.contains("result"), "sessions.search");
    size_t matches = first["result"]["matches"].size();
    Drain(rg, o.env, o.null.fd);
    std::vector<double> ours, theirs;
    for (int r = 0; r < 9; ++r) {
      theirs.push_back(Drain(rg, o.env, o.null.fd).micros);
      auto t0 = Clock::now();
      c.Call("sessions.search", params);
      ours.push_back(Micros(Clock::now() - t0));
    }
    double h = Median(ours), t = Median(theirs);
    std::printf("\"sessions.search\" for %s over %d conversations, against rg (%zu rounds)\n", k.name, Conversations,
                ours.size());
    std::printf("  host %.2f ms (%zu conversations matched), rg %.2f ms, ratio %.2fx\n", h / 1000, matches, t / 1000,
                h / t);
  }
}

}  // namespace

int main() {
  static std::string home = "/tmp/qm-bench-claude-" + std::to_string(getpid());
  setenv("CLAUDE_CONFIG_DIR", home.c_str(), 1);
  int rc = Main("bench_sessions", Bench);
  std::error_code ec;
  fs::remove_all(home, ec);
  return rc;
}
