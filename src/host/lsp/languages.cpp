/*
 * A constant table ties file extensions and marker files to language servers, and lookups by path
 * or by name hand out pointers into it. Find turns a record into a program: it gathers candidates
 * from the given Env and refuses those that lie inside the project, as written or through links.
 * Ready adds the record's own configure check and puts the outcome into a sentence for the user,
 * and Needs runs that over a folder and its repositories. The searches read the environment from
 * their Env argument; Env::Host is where the process's real variables come in.
 */
#include "host/lsp/languages.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "host/files/access.hpp"
#include "host/files/confine.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/proctree/proctree.hpp"

namespace qm::lsp {

namespace {

// An unset variable and an empty one both give an empty string; constructing a std::string from
// the null that getenv returns would be undefined.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty parts are kept: "a::b" gives "a", "" and "b". Callers drop them through absolute(), which
// is false for an empty string.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t at = 0;
  for (;;) {
    size_t c = s.find(':', at);
    out.emplace_back(s.substr(at, c == std::string_view::npos ? std::string_view::npos : c - at));
    if (c == std::string_view::npos) return out;
    at = c + 1;
  }
}

bool absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

// canonical needs the path to exist, so a missing file or a broken link gives nullopt. The
// error_code form reports that without throwing.
std::optional<std::string> resolved(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return r.string();
}

// Only the last path component is searched, so "archive.tar/README" has no extension, while
// "cmd/Main.GO" gives ".go". Lowering is plain ASCII, independent of the locale, and matches the
// lower-case extensions in the table.
std::string extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string e(last.substr(dot));
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return e;
}

bool exists(const std::string& p) {
  struct stat sb{};
  return ::lstat(p.c_str(), &sb) == 0;
}

Configured python(const std::string& folder, const Env& env) { return PythonSettings(folder, env); }

// There must be just one such object: Find recognises the formatter by its address, so a copy of
// this record would be searched for like an ordinary server. Being a local static, it is also
// ready when Table first takes its address.
const Language& ruffRecord() {
  static const Language r{
      "ruff", "ruff", {"server"}, "pip install ruff", {{".py", "python"}, {".pyi", "python"}},
      {"pyproject.toml", "ruff.toml", ".ruff.toml"}, nullptr, nullptr, true};
  return r;
}

}  // namespace

Env Env::Host() { return {envOr("PATH"), envOr("GOBIN"), envOr("GOPATH"), envOr("HOME")}; }

// Built once and constant afterwards, so pointers to its records stay valid while the program
// runs. The order shows outside too: Needs reports languages in it. The last three values of a
// record are configure, formatter and formatOnly.
const std::vector<Language>& Table() {
  static const std::vector<Language> t{
      {"go", "gopls", {}, "go install golang.org/x/tools/gopls@latest", {{".go", "go"}}, {"go.mod", "go.work"}, nullptr, nullptr, false},
      {"typescript",
       "typescript-language-server",
       {"--stdio"},
       "npm install -g typescript-language-server typescript@5",
       {{".ts", "typescript"},
        {".mts", "typescript"},
        {".cts", "typescript"},
        {".tsx", "typescriptreact"},
        {".js", "javascript"},
        {".mjs", "javascript"},
        {".cjs", "javascript"},
        {".jsx", "javascriptreact"}},
       {"tsconfig.json", "jsconfig.json", "package.json"},
       nullptr,
       nullptr,
       false},
      {"python",
       "basedpyright-langserver",
       {"--stdio"},
       "pip install basedpyright",
       {{".py", "python"}, {".pyi", "python"}},
       {"pyproject.toml", "pyrightconfig.json", "setup.py", "setup.cfg", "requirements.txt"},
       python,
       &ruffRecord(),
       false},
  };
  return t;
}

const Language& Ruff() { return ruffRecord(); }

std::string Language::ID(std::string_view path) const {
  std::string e = extension(path);
  if (e.empty()) return {};
  for (const auto& [ext, id] : ids)
    if (ext == e) return id;
  return {};
}

bool Language::UsedIn(const std::string& folder) const {
  for (const auto& m : markers)
    if (files::Size(folder, m)) return true;
  return false;
}

std::string Language::Missing() const {
  // For typescript, Find also comes back empty when the server is there but its library is not, so
  // the sentence has to name both.
  if (name == "typescript") return command + " or its TypeScript is not installed. Install them with: " + install;
  return command + " is not installed. Install it with: " + install;
}

const Language* LanguageOf(std::string_view path) {
  std::string e = extension(path);
  if (e.empty()) return nullptr;
  for (const auto& l : Table())
    for (const auto& [ext, id] : l.ids)
      if (ext == e) return &l;
  return nullptr;
}

// Two passes, so a language's own name wins over a formatter's.
const Language* LanguageNamed(std::string_view name) {
  for (const auto& l : Table())
    if (l.name == name) return &l;
  for (const auto& l : Table())
    if (l.formatter && l.formatter->name == name) return l.formatter;
  return nullptr;
}

// Compares the path as written and resolved with the folder as written and resolved, since either
// may go through a link. If the folder is /alias, a link to /project, then /project/bin/gopls is
// found inside only through the resolved folder. Callers refuse what is inside, so answering true
// for an unresolvable path means it is not run.
bool InsideThroughLinks(const std::string& folder, const std::string& path) {
  auto real = resolved(path);
  if (!real) return true;
  if (files::InDir(folder, path) || files::InDir(folder, *real)) return true;
  auto realFolder = resolved(folder);
  if (!realFolder) return false;
  return files::InDir(*realFolder, path) || files::InDir(*realFolder, *real);
}

std::optional<std::string> OutsideOnPath(const std::string& folder, const std::vector<std::string>& names,
                                         const Env& env) {
  auto entries = splitList(env.path);
  // Names are the outer loop, so preference goes by name before PATH position: with /a/python and
  // /b/python3 on "/a:/b", asking for python3 first gives /b/python3.
  for (const auto& name : names)
    for (const auto& e : entries) {
      if (!absolute(e) || files::InDir(folder, e)) continue;
      std::string p = base::Join({e, name});
      // A match that leads into the folder is passed over and the search goes on, unlike in Find,
      // where PATH offers a single candidate.
      if (proctree::IsExecutable(p) && !InsideThroughLinks(folder, p)) return p;
    }
  return std::nullopt;
}

std::string TSServer(const std::string& program) {
  std::string dir = base::Dir(program);
  // npm installs the command as a link, so its real place matters as well. A link to
  // node_modules/typescript-language-server/lib/cli.mjs has that lib as its real folder, and two
  // levels up, plus typescript/lib, is the library installed beside it.
  std::string realDir = base::Dir(resolved(program).value_or(program));
  for (const std::string& lib : {base::Join({dir, "node_modules/typescript/lib"}),
                                 base::Join({dir, "../lib/node_modules/typescript/lib"}),
                                 base::Join({dir, "../typescript/lib"}), base::Join({realDir, "../../typescript/lib"})})
    if (exists(lib + "/tsserver.js")) return base::Clean(lib);
  return {};
}

std::optional<std::string> Find(const Language& l, const std::string& folder, const Env& env) {
  if (&l == &ruffRecord()) return OutsideOnPath(folder, {l.command}, env);
  std::vector<std::string> candidates;
  // PATH contributes just its first match. If that one lies in the project, later PATH entries are
  // not tried, though for go the folders below still are.
  if (auto p = proctree::LookPathIn(l.command, env.path)) candidates.push_back(*p);
  if (l.name == "go") {
    // The order is the preference: GOBIN, then each GOPATH entry's bin, then go/bin in the home
    // folder. An empty or relative GOBIN is dropped by the check in the loop.
    std::vector<std::string> dirs{env.gobin};
    for (const auto& g : splitList(env.gopath))
      if (absolute(g)) dirs.push_back(base::Join({g, "bin"}));
    if (absolute(env.home)) dirs.push_back(base::Join({env.home, "go", "bin"}));
    for (const auto& d : dirs) {
      if (!absolute(d)) continue;
      std::string p = base::Join({d, l.command});
      if (proctree::IsExecutable(p)) candidates.push_back(p);
    }
  }
  for (const auto& c : candidates) {
    if (!absolute(c) || InsideThroughLinks(folder, c)) continue;
    if (l.name == "typescript") {
      std::string ts = TSServer(c);
      // The server would run this library's code, so a library inside the project rules the
      // candidate out just as a server inside it does.
      if (ts.empty() || InsideThroughLinks(folder, ts)) continue;
    }
    return c;
  }
  return std::nullopt;
}

std::optional<std::string> Interpreter(const std::string& folder, const Env& env) {
  return OutsideOnPath(folder, {"python3", "python"}, env);
}

Configured PythonSettings(const std::string& folder, const Env& env) {
  auto p = Interpreter(folder, env);
  // On failure the settings stay null and only the problem is filled in; Ready passes that
  // sentence on.
  if (!p) return {json::Value(), "Python is not on PATH outside this project. Install Python, then restart the Python server."};
  json::Value s = json::Value::object();
  s["python"]["pythonPath"] = *p;
  s["basedpyright"]["analysis"]["typeCheckingMode"] = "standard";
  return {std::move(s), ""};
}

// Gives nullopt both for an unknown name and for a program that was not found. It does not run
// configure, so python's server can be returned even when no interpreter exists; Ready is what
// reports that.
std::optional<Program> DefaultProgram(std::string_view language, const std::string& folder, const Env& env) {
  const Language* l = LanguageNamed(language);
  if (!l) return std::nullopt;
  auto p = Find(*l, folder, env);
  if (!p) return std::nullopt;
  return Program{*p, l->args};
}

std::string Ready(const Language& l, const std::string& folder, const Env& env) {
  // The program is checked first, so a missing server hides a configure problem until it is
  // installed.
  if (!Find(l, folder, env)) return l.Missing();
  return l.configure ? l.configure(folder, env).problem : std::string();
}

std::vector<Need> Needs(const std::string& folder, const std::vector<std::string>& repositories, const Env& env) {
  std::vector<std::string> roots{folder};
  // An empty repository name stands for the folder itself, which is already the first root.
  for (const auto& r : repositories)
    if (!r.empty()) roots.push_back(base::Join({folder, r}));
  std::vector<Need> out;
  for (const auto& l : Table())
    for (const auto& root : roots)
      if (l.UsedIn(root)) {
        out.push_back({l.name, l.command, Ready(l, root, env)});
        // One entry per language is enough: the first root with a marker decides. With
        // requirements.txt in the folder and package.json in its repository "web", the result is
        // typescript, judged for web, then python, judged for the folder.
        break;
      }
  return out;
}

}  // namespace qm::lsp
