/*
 * Checks the exact order and content of a built environment, then the helpers on small literal
 * lists. None of the sign-in cases gives HOME or CLAUDE_CONFIG_DIR, so configDir is empty and
 * keyedLaunch reads no settings file, which keeps the results independent of the machine.
 */
#include "host/claude/env.hpp"

#include <gtest/gtest.h>

namespace qm::claude {
namespace {

TEST(LaunchEnv, BuiltInOrder) {
  // COLORTERM is not among the removed names: it goes because the terminal's own entry replaces
  // it. HOME and ANTHROPIC_BASE_URL pass through.
  Env host = {"PATH=/usr/bin",        "CLAUDECODE=1",         "CLAUDE_CODE_ENTRYPOINT=cli", "TERM=screen",
              "TMUX=/tmp/tmux-0",     "COLORTERM=24bit",      "ANTHROPIC_API_KEY=host-key", "QUILLMERE_HOOK_TOKEN=old",
              "HOME=/home/u",         "ANTHROPIC_BASE_URL=x", "AI_AGENT=someone"};
  Env keys = {"ANTHROPIC_API_KEY=project-key"};
  Env session = {"QUILLMERE_HOOK_TOKEN=tok", "QUILLMERE_LAUNCH=0123456789abcdef"};

  // Anthropic: the project's key replaces the host's.
  EXPECT_EQ(launchEnv(host, keys, false, {}, session),
            (Env{"PATH=/usr/bin", "HOME=/home/u", "ANTHROPIC_BASE_URL=x", "TERM=xterm-256color", "COLORTERM=truecolor",
                 "ANTHROPIC_API_KEY=project-key", "QUILLMERE_HOOK_TOKEN=tok", "QUILLMERE_LAUNCH=0123456789abcdef"}));

  // Another provider: its entries replace the host's, and no account name stays.
  Env provider = {"ANTHROPIC_BASE_URL=http://127.0.0.1:11434", "ANTHROPIC_AUTH_TOKEN=ollama"};
  Env withUse = host;
  // RemovedNames does not hold this name, so only clearAccount can take it out. The project's key
  // goes the same way, while ANTHROPIC_AUTH_TOKEN stays because it is not an account name.
  withUse.push_back("CLAUDE_CODE_USE_BEDROCK=1");
  EXPECT_EQ(launchEnv(withUse, keys, true, provider, session),
            (Env{"PATH=/usr/bin", "HOME=/home/u", "TERM=xterm-256color", "COLORTERM=truecolor",
                 "ANTHROPIC_BASE_URL=http://127.0.0.1:11434", "ANTHROPIC_AUTH_TOKEN=ollama", "QUILLMERE_HOOK_TOKEN=tok",
                 "QUILLMERE_LAUNCH=0123456789abcdef"}));
}

TEST(Env, NamesValuesAndSignIn) {
  EXPECT_EQ(envName("A=b=c"), "A");
  EXPECT_EQ(envName("NOEQUALS"), "NOEQUALS");
  EXPECT_EQ(envValue({"A=1", "B=2", "A=3"}, "A"), "3");
  EXPECT_EQ(envValue({"AB=1"}, "A"), "");
  EXPECT_EQ(override({"A=1", "B=2", "A=9"}, {"A=new"}), (Env{"B=2", "A=new"}));

  struct Case {
    Env entries;
    bool signs, keyed;
  };
  // The last three are an empty value, a name without "=" and a longer name that ends in a listed
  // one; none of them counts.
  const Case cases[] = {
      {{}, false, false},
      {{"ANTHROPIC_API_KEY=k"}, true, true},
      {{"ANTHROPIC_AUTH_TOKEN=t"}, true, true},
      {{"CLAUDE_CODE_OAUTH_TOKEN=t"}, true, false},  // the account's own sign-in
      {{"CLAUDE_CODE_USE_BEDROCK=1"}, false, true},
      {{"CLAUDE_CODE_USE_VERTEX=1"}, false, true},
      {{"ANTHROPIC_API_KEY="}, false, false},
      {{"ANTHROPIC_API_KEY"}, false, false},
      {{"XANTHROPIC_API_KEY=k"}, false, false},
  };
  for (const auto& c : cases) {
    // The empty list has no first entry to name the case by.
    SCOPED_TRACE(c.entries.empty() ? "" : c.entries[0]);
    EXPECT_EQ(signsIn(c.entries), c.signs);
    EXPECT_EQ(keyedLaunch(c.entries), c.keyed);
  }
  EXPECT_EQ(configDir({"HOME=/h"}), "/h/.claude");
  EXPECT_EQ(configDir({"HOME=/h", "CLAUDE_CONFIG_DIR=/c"}), "/c");
  EXPECT_EQ(configDir({}), "");
}

}  // namespace
}  // namespace qm::claude
