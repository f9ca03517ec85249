#include "claude_code.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#ifndef QM_CLAUDE_DIR
#error "QM_CLAUDE_DIR names this folder"
#endif

namespace qm::harness {

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string RealClaude() {
  std::string p = std::string(QM_CLAUDE_DIR) + "/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  if (!executable(p)) ADD_FAILURE() << "Claude Code is not installed at " << p << "; run scripts/setup.sh";
  return p;
}

std::string RealClaudeBin() { return std::string(QM_CLAUDE_DIR) + "/node_modules/.bin"; }

std::string StandInClaude() { return std::string(QM_CLAUDE_DIR) + "/stand-in/claude"; }

std::string WriteStandIn(const std::string& dir, const std::map<std::string, std::string>& settings,
                         const std::string& name) {
  std::string text = slurp(StandInClaude());
  size_t nl = text.find('\n');
  std::string fixed;
  for (const auto& [k, v] : settings) fixed += k + "=" + shellQuote(v) + "\n";
  text.insert(nl + 1, fixed);
  std::string path = dir + "/" + name;
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(tmp.c_str(), 0755);
  // Renamed into place, so a running copy is never rewritten under itself.
  fs::rename(tmp, path);
  return path;
}

ClaudeHome::ClaudeHome() {
  std::string t = (fs::temp_directory_path() / "qm-claude-XXXXXX").string();
  root = ::mkdtemp(t.data());
  home = root + "/home";
  project = home + "/project";
  fs::create_directories(project);
  fs::create_directories(home + "/.claude");
  key = "sk-ant-api03-standin-" + std::string("0123456789abcdefghijklmnopqrstuvwxyzABCDEF");
  trusted_.push_back(project);
  seed();
}

ClaudeHome::~ClaudeHome() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

void ClaudeHome::Trust(const std::string& folder) {
  trusted_.push_back(folder);
  seed();
}

void ClaudeHome::seed() {
  Json projects = Json::object();
  for (const auto& f : trusted_)
    projects[f] = {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}, {"allowedTools", Json::array()}};
  Json state = {{"hasCompletedOnboarding", true},
                {"lastOnboardingVersion", std::string(PinnedVersion)},
                {"numStartups", 1},
                {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", Json::array()}}},
                {"projects", projects}};
  std::ofstream f(home + "/.claude.json", std::ios::trunc);
  f << state.dump(2);
}

std::vector<std::string> ClaudeHome::Env(const Model& model) const {
  return {"HOME=" + home,
          "PATH=/usr/local/bin:/usr/bin:/bin",
          "TERM=xterm-256color",
          "LANG=C.UTF-8",
          "ANTHROPIC_BASE_URL=" + model.BaseURL(),
          "ANTHROPIC_API_KEY=" + key,
          "DISABLE_TELEMETRY=1",
          "DISABLE_ERROR_REPORTING=1",
          "DISABLE_AUTOUPDATER=1",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
}

}  // namespace qm::harness
