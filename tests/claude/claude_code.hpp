// Claude Code for tests: the real program, pinned in this folder's package and
// installed by scripts/setup.sh, run in a temporary home whose ".claude.json"
// skips the first-run screens, against the stand-in model (model.hpp); and the
// stand-in script (stand-in/claude) for what the real one cannot show.
//
// Typical use:
//
//   harness::Model model;
//   model.Script({harness::Reply::Text("Hello.")});
//   harness::ClaudeHome home;                 // a fresh HOME with a project folder
//   harness::Pty claude({{harness::RealClaude()}, home.Env(model), home.project});
//   claude.WaitFor("? for shortcuts");
//   claude.Submit("say hello");
//   claude.WaitFor("Hello.");
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model.hpp"

namespace qm::harness {

// The version the package pins.
inline constexpr std::string_view PinnedVersion = "2.1.353";

// The real Claude Code's program (its platform package's binary); a test
// failure is added when it is not installed.
std::string RealClaude();
// The folder that holds "claude" linked by the package's install step
// (node_modules/.bin), as an install folder on PATH would.
std::string RealClaudeBin();
// The stand-in script.
std::string StandInClaude();

// Writes an executable copy of the stand-in as dir/name, with the given
// STANDIN_CLAUDE_* settings fixed in it (they win over the environment). Gives
// its path.
std::string WriteStandIn(const std::string& dir, const std::map<std::string, std::string>& settings,
                         const std::string& name = "claude");

// A temporary home for Claude Code, removed with everything in it: home (the
// HOME), project (a folder in it, trusted) and a fake API key that the seeded
// ".claude.json" has approved.
struct ClaudeHome {
  ClaudeHome();
  ~ClaudeHome();
  ClaudeHome(const ClaudeHome&) = delete;
  ClaudeHome& operator=(const ClaudeHome&) = delete;

  std::string root;     // the temporary folder
  std::string home;     // root + "/home"
  std::string project;  // home + "/project"
  std::string key;      // the fake ANTHROPIC_API_KEY

  // Marks another folder as trusted in ".claude.json".
  void Trust(const std::string& folder);
  // The environment Claude Code runs in against the model: HOME, a plain PATH,
  // the model's address and the key, a terminal, and no traffic of its own.
  std::vector<std::string> Env(const Model& model) const;

 private:
  void seed();
  std::vector<std::string> trusted_;
};

}  // namespace qm::harness
