#include "host/lsp/languages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// An executable file at path, its folders made.
std::string program(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testkit::WriteFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path;
}
void file(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testkit::WriteFile(path, "x");
}

TEST(Languages, FilesAndTheirLanguageIds) {
  struct Case {
    std::string path, language, id;
  };
  const Case cases[] = {
      {"main.go", "go", "go"},
      {"cmd/Main.GO", "go", "go"},
      {"web/app.tsx", "typescript", "typescriptreact"},
      {"web/app.TS", "typescript", "typescript"},
      {"lib/x.cjs", "typescript", "javascript"},
      {"ui/button.jsx", "typescript", "javascriptreact"},
      {"tools/gen.pyi", "python", "python"},
      {"Makefile", "", ""},
      {"archive.tar/README", "", ""},
      {"notes.txt", "", ""},
  };
  for (const auto& c : cases) {
    const Language* l = LanguageOf(c.path);
    EXPECT_EQ(l ? l->name : "", c.language) << c.path;
    if (l) {
      EXPECT_EQ(l->ID(c.path), c.id) << c.path;
    }
  }
  // The formatter is reached by name only, never by a file.
  ASSERT_NE(LanguageNamed("ruff"), nullptr);
  EXPECT_TRUE(LanguageNamed("ruff")->formatOnly);
  EXPECT_EQ(LanguageNamed("python")->formatter, LanguageNamed("ruff"));
  EXPECT_EQ(LanguageOf("a.py")->name, "python");
  EXPECT_EQ(LanguageNamed("rust"), nullptr);
}

TEST(Languages, AProgramInsideTheProjectIsNeverTaken) {
  TempDir t;
  std::string project = t / "project", outside = t / "usr/bin", home = t / "home";
  fs::create_directories(project);
  fs::create_directories(home);
  program(project + "/bin/gopls");
  // A link on PATH that leads into the project.
  fs::create_directories(t / "links");
  fs::create_symlink(project + "/bin/gopls", t / "links/gopls");
  const Language& go = *LanguageNamed("go");

  // Only the project's and the link's: nothing, also with PATH entries that are relative.
  Env env{"bin:" + project + "/bin:" + t / "links", "", "", home};
  EXPECT_EQ(Find(go, project, env), std::nullopt);
  // The first PATH match is the only PATH candidate: the link stops the search there.
  program(outside + "/gopls");
  env.path = t / "links" + ":" + outside;
  EXPECT_EQ(Find(go, project, env), std::nullopt);
  // ~/go/bin when PATH has none.
  std::string mine = program(home + "/go/bin/gopls");
  EXPECT_EQ(Find(go, project, env).value_or(""), mine);
  env.path = outside;
  EXPECT_EQ(Find(go, project, env).value_or(""), outside + "/gopls");
  // $GOBIN and $GOPATH/bin come before the home folder's.
  env.path = "";
  env.gopath = "relative:" + (t / "gopath");
  std::string gp = program(t / "gopath/bin/gopls");
  EXPECT_EQ(Find(go, project, env).value_or(""), gp);
  env.gobin = t / "gobin";
  std::string gb = program(t / "gobin/gopls");
  EXPECT_EQ(Find(go, project, env).value_or(""), gb);

  // A project inside which the PATH folder itself lies, through a link of the folder's.
  fs::create_symlink(project, t / "alias");
  EXPECT_TRUE(InsideThroughLinks(t / "alias", project + "/bin/gopls"));
  EXPECT_TRUE(InsideThroughLinks(project, t / "alias/bin/gopls"));
  EXPECT_TRUE(InsideThroughLinks(project, t / "no/such/file"));  // unresolvable counts as inside
  EXPECT_FALSE(InsideThroughLinks(project, outside + "/gopls"));
}

TEST(Languages, TypeScriptNeedsItsLibraryOutsideTheProject) {
  TempDir t;
  std::string project = t / "project";
  fs::create_directories(project);
  const Language& ts = *LanguageNamed("typescript");
  std::string server = program(t / "npm/bin/typescript-language-server");
  Env env{t / "npm/bin", "", "", t / "home"};
  EXPECT_EQ(Find(ts, project, env), std::nullopt);
  EXPECT_EQ(Ready(ts, project, env),
            "typescript-language-server or its TypeScript is not installed. Install them with: npm install -g "
            "typescript-language-server typescript@5");
  // The four places a library is looked for, each on its own.
  const std::string layouts[] = {"npm/bin/node_modules/typescript/lib", "npm/lib/node_modules/typescript/lib",
                                 "npm/typescript/lib"};
  for (const auto& l : layouts) {
    file(t / l + "/tsserver.js");
    EXPECT_EQ(TSServer(server), t / l) << l;
    EXPECT_EQ(Find(ts, project, env).value_or(""), server) << l;
    fs::remove_all(t / l);
  }
  // Through the link npm makes: <package>/lib/cli.mjs, two folders up holds typescript.
  std::string real = program(t / "global/node_modules/typescript-language-server/lib/cli.mjs");
  fs::remove(server);
  fs::create_symlink(real, server);
  file(t / "global/node_modules/typescript/lib/tsserver.js");
  EXPECT_EQ(TSServer(server), t / "global/node_modules/typescript/lib");
  EXPECT_EQ(Find(ts, project, env).value_or(""), server);
  // A library that lies in the project is not one.
  fs::remove_all(t / "global/node_modules/typescript");
  file(project + "/node_modules/typescript/lib/tsserver.js");
  fs::create_symlink(project + "/node_modules/typescript", t / "global/node_modules/typescript");
  EXPECT_EQ(Find(ts, project, env), std::nullopt);
}

TEST(Languages, PythonsInterpreterAndWhatAFolderNeeds) {
  TempDir t;
  std::string project = t / "project";
  fs::create_directories(project);
  program(project + "/venv/bin/python3");
  std::string python = program(t / "usr/bin/python");
  program(t / "usr/bin/basedpyright-langserver");
  Env env{project + "/venv/bin:" + t / "usr/bin", "", "", t / "home"};
  // python3 only inside: the outside python is the interpreter.
  EXPECT_EQ(Interpreter(project, env).value_or(""), python);
  auto s = PythonSettings(project, env);
  EXPECT_EQ(s.problem, "");
  EXPECT_EQ(s.settings["python"]["pythonPath"], python);
  EXPECT_EQ(s.settings["basedpyright"]["analysis"]["typeCheckingMode"], "standard");

  // What a folder and its repositories need: python in the folder, TypeScript
  // only in a repository below it, Go nowhere.
  file(project + "/requirements.txt");
  file(project + "/web/package.json");
  file(project + "/deep/down/go.mod");  // not directly in a root
  auto needs = Needs(project, {"", "web"}, env);
  ASSERT_EQ(needs.size(), 2u);
  EXPECT_EQ(needs[0].Language, "typescript");
  EXPECT_EQ(needs[0].Program, "typescript-language-server");
  EXPECT_NE(needs[0].Missing, "");
  EXPECT_EQ(needs[1].Language, "python");
  EXPECT_EQ(needs[1].Missing, "");
  // With no interpreter outside, the server is missing though installed.
  fs::remove(python);
  EXPECT_EQ(Needs(project, {}, env)[0].Missing,
            "Python is not on PATH outside this project. Install Python, then restart the Python server.");
  // The formatter: only outside PATH entries, each tried in order.
  std::string ruff = program(t / "tools/ruff");
  program(project + "/venv/bin/ruff");
  env.path = project + "/venv/bin:" + t / "tools";
  EXPECT_EQ(Find(Ruff(), project, env).value_or(""), ruff);
  auto p = DefaultProgram("ruff", project, env);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->args, std::vector<std::string>{"server"});
}

}  // namespace
}  // namespace qm::lsp
