// JSON requests over a benchmark's client: one call and its parsed answer, a
// project opened for a folder, and a running host with one project open over a
// generated checkout. Headers only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "bench.hpp"
#include "host.hpp"

namespace qm::bench::host {

inline nlohmann::json call(Client& c, const std::string& method, const nlohmann::json& params) {
  return nlohmann::json::parse(c.Call(method, params.dump()));
}

// The result of a call that must succeed.
inline nlohmann::json Result(Client& c, const std::string& method, const nlohmann::json& params) {
  nlohmann::json a = call(c, method, params);
  must(a.contains("result"), method.c_str());
  return a["result"];
}

// The id of the project opened for the folder; a refusal ends the program.
inline std::string openProject(Client& c, const std::string& folder) {
  auto opened = call(c, "projects.open", {{"path", folder}});
  qm::bench::must(opened.contains("result"), "projects.open");
  return opened["result"]["id"];
}

// A host in a home of its own, with the project of "checkout" in it open; the
// checkout is filled by generate(folder, env, null descriptor) before the host
// starts.
struct Opened {
  template <class Generate>
  explicit Opened(Generate&& generate)
      : co(home.root + "/checkout"),
        env(home.root),
        made((generate(co, env, null.fd), true)),
        host(home, env),
        client(host.addr, host.token),
        project(openProject(client, co)) {}
  // The same over a folder made beforehand, outside the host's home.
  explicit Opened(const std::string& folder)
      : co(folder), env(home.root), made(true), host(home, env), client(host.addr, host.token),
        project(openProject(client, co)) {}

  Home home;
  std::string co;
  Env env;
  DevNull null;
  bool made;
  Host host;
  Client client;
  std::string project;
};

}  // namespace qm::bench::host
