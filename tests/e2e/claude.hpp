// The real Claude Code in the host, for end-to-end tests: its home and the stand-in
// model, the host's options that find it, and waiting for a session's changes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "claude_code.hpp"
#include "host.hpp"
#include "model.hpp"

namespace qm::e2e {

inline std::vector<std::pair<std::string, std::string>> pairs(const std::vector<std::string>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    out.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  return out;
}

// The real Claude Code against the stand-in model: its home, and the host's
// options that find it on PATH and point it at the model.
struct RealClaude {
  harness::Model model;
  harness::ClaudeHome claude;
  Home h;
  HostOptions options() const {
    HostOptions ho;
    ho.env = pairs(claude.Env(model));
    ho.env.emplace_back("PATH", harness::RealClaudeBin() + ":/usr/bin:/bin");
    return ho;
  }
};

inline std::string openProject(Client& c, const std::string& folder) {
  return c.Result("projects.open", {{"path", folder}}).value("id", "");
}

// The next change of the session that pred accepts; null when none came.
template <class Pred>
inline json changeOf(Client& c, const std::string& id, Pred pred) {
  for (int i = 0; i < 60; ++i) {
    json ev = c.WaitEvent("session.changed", 60s);
    if (ev.is_null()) return json();
    if (ev["id"] == id && pred(ev)) return ev;
  }
  return json();
}

}  // namespace qm::e2e
