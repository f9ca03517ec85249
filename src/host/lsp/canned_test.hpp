// The scripted server in its canned mode, one answers file per language: the
// capabilities it announces and its answer (or error) to each method, read
// afresh for every request, so that one server can be given a new answer
// between requests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/api/errors.hpp"
#include "host/lsp/fixture_test.hpp"

namespace qm::lsp::fake {

using njson = nlohmann::json;

struct Canned : Fixture {
  Canned()
      : Fixture([](Options& o) {
          o.program = [](std::string_view language, const std::string& folder) -> std::optional<Program> {
            return Program{"/usr/bin/python3",
                           {Script, "canned", folder + "/.heard", folder + "/.canned-" + std::string(language) + ".json"}};
          };
        }) {}

  // The folder of a project, made when new.
  std::string dir(const std::string& project = "p1") {
    fs::create_directories(home / project);
    return fs::canonical(home / project).string();
  }
  // What the language's server of the project announces and answers.
  void script(njson caps, njson answers, njson errors = njson::object(), const std::string& language = "go",
              const std::string& project = "p1") {
    // A bare {} reads as null here: none of these is.
    for (njson* x : {&caps, &answers, &errors})
      if (x->is_null()) *x = njson::object();
    njson all = std::move(answers);
    all["capabilities"] = std::move(caps);
    all["errors"] = std::move(errors);
    testkit::WriteFile(dir(project) + "/.canned-" + language + ".json", all.dump());
  }
  // A file of the project, and a position in it.
  proto::LSPPositionParams at(const std::string& path, int64_t line = 0, int64_t character = 0,
                              const std::string& text = "package main\n", const std::string& project = "p1") {
    testkit::WriteFile(dir(project) + "/" + path, text);
    proto::LSPPositionParams p;
    p.ProjectID = project;
    p.Path = path;
    p.Line = line;
    p.Character = character;
    return p;
  }
  std::string uri(const std::string& path, const std::string& project = "p1") { return ToURI(dir(project) + "/" + path); }
};

inline njson position(int64_t line, int64_t character) { return {{"line", line}, {"character", character}}; }
inline njson range(int64_t line, int64_t from = 0, int64_t to = 1) {
  return {{"start", position(line, from)}, {"end", position(line, to)}};
}
inline njson location(const std::string& uri, int64_t line = 0) { return {{"uri", uri}, {"range", range(line)}}; }

// The coded error's "code: sentence", or "ok".
template <class R>
std::string failure(const R& r) {
  if (r) return "ok";
  return r.error().Text();
}

}  // namespace qm::lsp::fake
