// The harness against the real Claude Code: the pinned program runs, talks to
// the stand-in model in print mode and in a pseudo-terminal, carries a tool's
// result back, and shows the model's errors; the stand-in script does what its
// settings say.
#include <gtest/gtest.h>

#include <fstream>

#include "claude_code.hpp"
#include "model.hpp"
#include "pty.hpp"

namespace qm::harness {
namespace {

// One run of a program on a terminal to its end: the exit code and the screen.
struct Ran {
  int code;
  std::string screen;
};
Ran run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& dir) {
  Pty p({std::move(argv), std::move(env), dir});
  EXPECT_TRUE(p.Started());
  int code = p.Wait(120s);
  p.WaitFor("\x01", 200ms);  // let the last output arrive
  return {code, p.Screen()};
}

TEST(RealClaude, IsThePinnedVersion) {
  ClaudeHome home;
  Model model;
  for (const std::string& program : {RealClaude(), RealClaudeBin() + "/claude"}) {
    SCOPED_TRACE(program);
    auto r = run({program, "--version"}, home.Env(model), home.project);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.screen.find(std::string(PinnedVersion) + " (Claude Code)"), std::string::npos) << r.screen;
  }
}

TEST(RealClaude, PrintModeTalksToTheStandIn) {
  ClaudeHome home;
  Model model;
  model.Script({Reply::Text("Hello from the stand-in, slowly.").Slow(50ms)});
  auto r = run({RealClaude(), "-p", "say hello"}, home.Env(model), home.project);
  EXPECT_EQ(r.code, 0) << r.screen;
  EXPECT_NE(r.screen.find("Hello from the stand-in, slowly."), std::string::npos) << r.screen;

  auto seen = model.Requests();
  ASSERT_FALSE(seen.empty());
  const Received* conv = nullptr;
  for (const auto& q : seen)
    if (q.Conversation()) conv = &q;
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->Header("x-api-key"), home.key);
  EXPECT_NE(conv->LastUserText().find("say hello"), std::string::npos);
  EXPECT_EQ(conv->JSON()["stream"], true);
  EXPECT_EQ(model.Left(), 0u);
}

TEST(RealClaude, ModelErrorsReachTheScreen) {
  ClaudeHome home;
  Model model;
  // Claude Code tries again, with other options and models, so the error stands
  // for every request.
  model.Fallback(Reply::Error(400, "invalid_request_error", "the stand-in refused this request"));
  auto r = run({RealClaude(), "-p", "anything"}, home.Env(model), home.project);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.screen.find("the stand-in refused this request"), std::string::npos) << r.screen;
}

TEST(RealClaude, InteractiveToolUseOnATerminal) {
  ClaudeHome home;
  {
    std::ofstream f(home.project + "/notes.txt");
    f << "the notes are written in green ink\n";
  }
  Model model;
  model.Script({Reply::ToolUse("Read", {{"file_path", home.project + "/notes.txt"}}),
                Reply::Text("The notes are in green ink.")});
  Pty claude({{RealClaude()}, home.Env(model), home.project});
  ASSERT_TRUE(claude.Started());
  // The seeded home skips the first-run screens: the prompt comes at once.
  ASSERT_TRUE(claude.WaitFor("Claude Code", 60s)) << claude.Screen();
  ASSERT_TRUE(claude.WaitFor("\xE2\x9D\xAF", 60s)) << claude.Screen();  // the prompt's arrow
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(claude.Submit("what do the notes say"));

  ASSERT_TRUE(model.WaitConversation(2)) << claude.Screen();
  EXPECT_TRUE(claude.WaitFor("green ink.", 60s)) << claude.Screen();
  Received second;
  for (const auto& q : model.Requests())
    if (q.Conversation()) second = q;
  auto results = second.ToolResults();
  ASSERT_EQ(results.size(), 1u) << second.body.substr(0, 2000);
  EXPECT_EQ(results[0]["tool_use_id"], "toolu_01");
  EXPECT_NE(results[0].dump().find("the notes are written in green ink"), std::string::npos) << results[0].dump();
  EXPECT_EQ(model.Left(), 0u);
}

TEST(StandIn, DoesWhatItsSettingsSay) {
  ClaudeHome home;
  Model model;
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::vector<std::string> args;
    int code;
    std::string shows;
  };
  const Case cases[] = {
      {"a version below the gates", {{"STANDIN_CLAUDE_VERSION", "2.1.100 (Claude Code)"}}, {"--version"}, 0, "2.1.100"},
      {"no version at all", {{"STANDIN_CLAUDE_VERSION", ""}}, {"--version"}, 0, ""},
      {"signed in", {{"STANDIN_CLAUDE_SIGNED_IN", "true"}}, {"auth", "status"}, 0, "\"loggedIn\": true"},
      {"signed out", {}, {"auth", "status"}, 1, "\"loggedIn\": false"},
      {"a status that is not JSON", {{"STANDIN_CLAUDE_SIGNED_IN", "not signed in"}}, {"auth", "status"}, 1, "not signed in"},
      {"a session that fails", {{"STANDIN_CLAUDE_EXIT", "3"}}, {}, 3, "stand-in Claude Code"},
      {"a session that crashes", {{"STANDIN_CLAUDE_SIGNAL", "SEGV"}}, {}, 128 + 11, "stand-in Claude Code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prog = WriteStandIn(home.root, c.settings);
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv, home.Env(model), home.project);
    EXPECT_EQ(r.code, c.code) << r.screen;
    if (c.shows.empty()) {
      EXPECT_EQ(r.screen, "");
    } else {
      EXPECT_NE(r.screen.find(c.shows), std::string::npos) << r.screen;
    }
  }
}

TEST(PlainText, TakesOutControlSequences) {
  EXPECT_EQ(PlainText("\x1b[1mHello\x1b[0m\x1b[3Cworld\r\n\x1b]0;title\x07next\x1b(Bline"), "Hello   world\nnextline");
  EXPECT_EQ(PlainText("\xe2\x97\x8f\x1b[3GHello\x1b[9Gfrom\x1b[14Gthe\x1b[2Gx"), "\xe2\x97\x8f Hello from the x");
}

}  // namespace
}  // namespace qm::harness
