// The languages the host serves and the programs that serve them: which file
// belongs to which language and LSP language id, which files show a folder uses
// it, and the search for its server. The search never takes a program (nor a
// TypeScript library, nor a Python interpreter) that lies inside the project,
// directly or through a link, so opening a project never starts code the
// project brought with it. The same checks tell the doctor what a folder needs.
//
// Threads: the table is constant; every function may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::lsp {

// The host's environment as the search reads it.
struct Env {
  std::string path, gobin, gopath, home;
  static Env Host();
};

// What a language's server is told when it asks for its settings, or the
// sentence that says what is missing.
struct Configured {
  json::Value settings;
  std::string problem;
};

struct Language {
  std::string name;     // the slot's language and the events' "language"
  std::string command;  // the server program, searched for
  std::vector<std::string> args;
  std::string install;  // the command line that installs it, quoted to the user
  std::vector<std::pair<std::string, std::string>> ids;  // ".ext" (lower case) → LSP language id
  std::vector<std::string> markers;                      // files whose presence shows the language is used
  std::function<Configured(const std::string& folder, const Env&)> configure;
  const Language* formatter = nullptr;  // a second server that formats these files
  bool formatOnly = false;

  // The LSP language id of a path's extension, or empty.
  std::string ID(std::string_view path) const;
  // A marker is in the folder itself (not below it).
  bool UsedIn(const std::string& folder) const;
  // The sentence for a program that is not installed.
  std::string Missing() const;
};

// go, typescript and python, in the order that decides a file's language.
const std::vector<Language>& Table();
// Python's formatter, reached only through python's record.
const Language& Ruff();

// The first record whose ids hold the path's extension; the formatter never.
const Language* LanguageOf(std::string_view path);
// The first record with the name, or a record's formatter of that name.
const Language* LanguageNamed(std::string_view name);

// The path lies in the folder, lexically or once links are resolved; a path
// whose links cannot be resolved counts as inside.
bool InsideThroughLinks(const std::string& folder, const std::string& path);
// The first executable of the names, each tried on the whole PATH before the
// next, that is not inside the folder; PATH entries that are not absolute or
// lie in the folder are skipped.
std::optional<std::string> OutsideOnPath(const std::string& folder, const std::vector<std::string>& names,
                                         const Env& env = Env::Host());
// The folder of the TypeScript library beside a typescript-language-server, or
// empty.
std::string TSServer(const std::string& program);
// The record's server program for the folder.
std::optional<std::string> Find(const Language& l, const std::string& folder, const Env& env = Env::Host());
// The Python interpreter outside the folder, and python's settings from it.
std::optional<std::string> Interpreter(const std::string& folder, const Env& env = Env::Host());
Configured PythonSettings(const std::string& folder, const Env& env = Env::Host());

// The program that serves the named language in the folder, with its arguments.
struct Program {
  std::string path;
  std::vector<std::string> args;
};
std::optional<Program> DefaultProgram(std::string_view language, const std::string& folder,
                                      const Env& env = Env::Host());

// What the doctor shows of a folder: each language used there (in the folder or
// one of its repositories) and what is missing to serve it.
struct Need {
  std::string Language, Program, Missing;
};
std::vector<Need> Needs(const std::string& folder, const std::vector<std::string>& repositories,
                        const Env& env = Env::Host());
// Empty when the language can be served in the folder, else the sentence.
std::string Ready(const Language& l, const std::string& folder, const Env& env = Env::Host());

}  // namespace qm::lsp
