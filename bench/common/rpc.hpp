// JSON requests over a benchmark's client: one call and its parsed answer, and
// a project opened for a folder. Headers only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "bench.hpp"
#include "host.hpp"

namespace qm::bench::host {

inline nlohmann::json call(Client& c, const std::string& method, const nlohmann::json& params) {
  return nlohmann::json::parse(c.Call(method, params.dump()));
}

// The id of the project opened for the folder; a refusal ends the program.
inline std::string openProject(Client& c, const std::string& folder) {
  auto opened = call(c, "projects.open", {{"path", folder}});
  qm::bench::must(opened.contains("result"), "projects.open");
  return opened["result"]["id"];
}

}  // namespace qm::bench::host
