// The reading requests against the real servers: gopls (hover, a definition
// in the language's own sources then shown as an outside file, references,
// the outline, folds) and typescript-language-server (implementations, type
// definitions, a symbol search, callers) and basedpyright (hover, an outline
// of a class and its methods, a definition).
#include <filesystem>

#include <gtest/gtest.h>

#include "host/lsp/manager.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;

// Real puts this directory first in the search path, so a server installed here is preferred over
// a system one.
const std::string NodeBin = std::string(QM_SOURCE_DIR) + "/tests/lsp/node_modules/.bin";

// One manager over a temporary home directory, with this object acting as the connection that
// opens documents. The manager's callbacks capture this, so a Real has to stay where it was built;
// its destructor and the unique_ptr already rule out copying and moving.
struct Real {
  testkit::TempDir home;
  Env env = Env::Host();
  // Declared after home and env, so it is destroyed before them: the callbacks it holds read both.
  std::unique_ptr<Manager> m;
  std::pair<Ctx, CancelFunc> conn = base::WithCancel(Ctx::Background());

  explicit Real(const std::string& bin) {
    // Replaces the inherited search path instead of extending it, so the choice of server doesn't
    // depend on the shell that runs the tests.
    env.path = bin + ":/usr/bin:/bin";
    Options o;
    // A project id is a folder name under home: "co" becomes home/co. fs::canonical throws when
    // the folder is missing, so project() has to create it before any request is made.
    o.resolve = [this](const proto::CheckoutParams& at) -> Result<std::string> {
      return fs::canonical(home / at.ProjectID).string();
    };
    o.program = [this](std::string_view language, const std::string& folder) {
      return DefaultProgram(language, folder, env);
    };
    // A first answer may wait for the server to load the folder.
    o.askWithin = std::chrono::seconds(60);
    m = std::make_unique<Manager>(std::move(o));
  }
  // The body runs before the members are destroyed, so the owner's context ends while the manager
  // still exists.
  ~Real() { conn.second(); }
  std::string dir() { return fs::canonical(home / "co").string(); }
  // Writes the files and opens the first, as the editor does.
  void project(const std::vector<std::pair<std::string, std::string>>& files) {
    // Has to come before Sync, which needs the folder to resolve. The list can't be empty, since
    // front() is read below.
    fs::create_directories(home / "co");
    // All files are on disk before the first one is opened, so the server finds the project's
    // go.mod or package.json when it looks at the folder.
    for (const auto& [name, text] : files) testkit::WriteFile(home / ("co/" + name), text);
    proto::LSPSyncParams p;
    p.ProjectID = "co";
    p.Path = files.front().first;
    p.Text = files.front().second;
    // The address of this fixture stands for the connection, and its context for that connection's
    // lifetime.
    auto s = m->Sync(Owner{this, conn.first}, p);
    ASSERT_TRUE(s) << s.error().Text();
  }
  // The position of the first character of needle (after skip earlier ones).
  proto::LSPPositionParams at(const std::string& path, const std::string& text, const std::string& needle,
                              int skip = 0) {
    // Each further search starts one character after the last hit, so skip = 1 gives the second
    // occurrence.
    size_t i = text.find(needle);
    for (; skip > 0; --skip) i = text.find(needle, i + 1);
    EXPECT_NE(i, std::string::npos) << needle;
    proto::LSPPositionParams p;
    p.ProjectID = "co";
    p.Path = path;
    size_t lineStart = text.rfind('\n', i == 0 ? 0 : i - 1);
    lineStart = lineStart == std::string::npos || i == 0 ? 0 : lineStart + 1;
    p.Line = std::count(text.begin(), text.begin() + i, '\n');
    // A byte count, which equals the count in UTF-16 units only because the sample texts are plain
    // ASCII.
    p.Character = int64_t(i - lineStart);
    return p;
  }
};

const std::string GoMain =
    "package main\n"
    "\n"
    "import \"fmt\"\n"
    "\n"
    "// Greet says hello.\n"
    "func Greet(name string) string {\n"
    "\treturn \"hello \" + name\n"
    "}\n"
    "\n"
    "func main() {\n"
    "\tfmt.Println(Greet(\"x\"))\n"
    "}\n";

TEST(ReadingWithRealServers, Gopls) {
  ASSERT_TRUE(fs::exists("/usr/bin/gopls")) << "gopls is not installed";
  Real r("/usr/bin");
  // main.go comes first because project() opens only the first file; go.mod makes the folder a
  // module.
  r.project({{"main.go", GoMain}, {"go.mod", "module example.com/co\n\ngo 1.19\n"}});
  const Ctx bg = Ctx::Background();

  // The needle includes the argument, so it matches the call and not the declaration. The
  // signature and doc comment must therefore be found from a use.
  auto hover = r.m->Hover(bg, r.at("main.go", GoMain, "Greet(\"x\")"));
  ASSERT_TRUE(hover) << hover.error().Text();
  EXPECT_NE(hover->Text.find("func Greet(name string) string"), std::string::npos) << hover->Text;
  EXPECT_NE(hover->Text.find("Greet says hello."), std::string::npos) << hover->Text;

  auto def = r.m->Locations(bg, "textDocument/definition", r.at("main.go", GoMain, "Greet(\"x\")"));
  ASSERT_TRUE(def) << def.error().Text();
  ASSERT_EQ(def->Locations.size(), 1u);
  EXPECT_EQ(def->Locations[0].Path, "main.go");
  EXPECT_EQ(def->Locations[0].Range.Start.Line, 5);
  EXPECT_EQ(def->Locations[0].Preview, "func Greet(name string) string {");

  // Into the language's own sources: an outside file, shown once named.
  auto println = r.m->Locations(bg, "textDocument/definition", r.at("main.go", GoMain, "Println"));
  ASSERT_TRUE(println) << println.error().Text();
  ASSERT_EQ(println->Locations.size(), 1u);
  const auto& lib = println->Locations[0];
  EXPECT_TRUE(lib.External);
  // Where the Go sources live depends on the installation, so only the two ends of the path are
  // checked.
  EXPECT_TRUE(lib.Path.starts_with("/") && lib.Path.ends_with("/src/fmt/print.go")) << lib.Path;
  EXPECT_EQ(lib.Preview, "");
  auto shown = r.m->External(lib.Path);
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_NE(shown->Text.find("func Println("), std::string::npos);

  // Skipping one hit passes the word in the comment and lands on the declaration, so the single
  // result must be the call.
  auto refs = r.m->Locations(bg, "textDocument/references", r.at("main.go", GoMain, "Greet", 1));
  ASSERT_TRUE(refs) << refs.error().Text();
  ASSERT_EQ(refs->Locations.size(), 1u) << "the declaration is not listed";
  EXPECT_EQ(refs->Locations[0].Range.Start.Line, 10);
  // The source line begins with a tab; the preview comes without it.
  EXPECT_EQ(refs->Locations[0].Preview, "fmt.Println(Greet(\"x\"))");

  proto::PathParams doc;
  doc.ProjectID = "co";
  doc.Path = "main.go";
  auto symbols = r.m->Symbols(bg, doc);
  ASSERT_TRUE(symbols) << symbols.error().Text();
  // Name and kind are joined so that one comparison covers both, along with the order and the
  // number of symbols.
  std::vector<std::string> names;
  for (const auto& s : symbols->Symbols) names.push_back(s.Name + " " + s.Kind);
  EXPECT_EQ(names, (std::vector<std::string>{"Greet function", "main function"}));

  auto folds = r.m->Folds(bg, doc);
  ASSERT_TRUE(folds) << folds.error().Text();
  EXPECT_FALSE(folds->Folds.empty());
  for (const auto& f : folds->Folds) EXPECT_LT(f.StartLine, f.EndLine);
}

// Zero-based lines the test relies on: Shape on 0, Square on 3, total on 9, run on 13.
const std::string TsApp =
    "export interface Shape {\n"
    "  area(): number;\n"
    "}\n"
    "export class Square implements Shape {\n"
    "  constructor(private side: number) {}\n"
    "  area(): number {\n"
    "    return this.side * this.side;\n"
    "  }\n"
    "}\n"
    "export function total(shapes: Shape[]): number {\n"
    "  return shapes.reduce((n, s) => n + s.area(), 0);\n"
    "}\n"
    "export const square = new Square(2);\n"
    "export function run(): number {\n"
    "  return total([square]);\n"
    "}\n";

TEST(ReadingWithRealServers, TypeScript) {
  ASSERT_TRUE(fs::exists(NodeBin + "/typescript-language-server")) << "run scripts/setup.sh";
  Real r(NodeBin);
  r.project({{"app.ts", TsApp}, {"package.json", "{}"}});
  const Ctx bg = Ctx::Background();

  auto impl = r.m->Locations(bg, "textDocument/implementation", r.at("app.ts", TsApp, "Shape"));
  ASSERT_TRUE(impl) << impl.error().Text();
  ASSERT_EQ(impl->Locations.size(), 1u) << json::Encode(*impl);
  EXPECT_EQ(impl->Locations[0].Path, "app.ts");
  EXPECT_EQ(impl->Locations[0].Range.Start.Line, 3);

  auto type = r.m->Locations(bg, "textDocument/typeDefinition", r.at("app.ts", TsApp, "square", 1));
  ASSERT_TRUE(type) << type.error().Text();
  ASSERT_EQ(type->Locations.size(), 1u) << json::Encode(*type);
  EXPECT_EQ(type->Locations[0].Range.Start.Line, 3);
  EXPECT_EQ(type->Locations[0].Preview, "export class Square implements Shape {");

  proto::LSPWorkspaceSymbolsParams q;
  q.ProjectID = "co";
  q.Query = "Square";
  auto found = r.m->WorkspaceSymbols(bg, q);
  ASSERT_TRUE(found) << found.error().Text();
  // The query may match other symbols too, such as the constant square, so the test looks for the
  // class among the results and doesn't check their number.
  bool square = false;
  for (const auto& s : found->Symbols) square |= s.Name == "Square" && s.Kind == "class" && s.Location.Path == "app.ts";
  EXPECT_TRUE(square) << json::Encode(*found);

  proto::LSPHierarchyParams h;
  // at() returns only the position part, so it is assigned through the base type and Kind is set
  // separately.
  static_cast<proto::LSPPositionParams&>(h) = r.at("app.ts", TsApp, "total");
  h.Kind = "callers";
  auto callers = r.m->Hierarchy(bg, h);
  ASSERT_TRUE(callers) << callers.error().Text();
  ASSERT_TRUE(callers->Item);
  EXPECT_EQ(callers->Item->Name, "total");
  // Item is the function asked about and Items are its callers; run holds the only call to total.
  ASSERT_EQ(callers->Items.size(), 1u) << json::Encode(*callers);
  EXPECT_EQ(callers->Items[0].Name, "run");
  EXPECT_EQ(callers->Items[0].Location.Preview, "export function run(): number {");
}

const std::string PyMain =
    "class Shop:\n"
    "    def total(self, prices: list[int]) -> int:\n"
    "        \"\"\"Adds the prices up.\"\"\"\n"
    "        return sum(prices)\n"
    "\n"
    "\n"
    "print(Shop().total([1, 2]))\n";

TEST(ReadingWithRealServers, Basedpyright) {
  ASSERT_TRUE(fs::exists(NodeBin + "/basedpyright-langserver")) << "run scripts/setup.sh";
  Real r(NodeBin);
  r.project({{"main.py", PyMain}, {"requirements.txt", ""}});
  const Ctx bg = Ctx::Background();

  auto hover = r.m->Hover(bg, r.at("main.py", PyMain, "total", 1));
  ASSERT_TRUE(hover) << hover.error().Text();
  EXPECT_NE(hover->Text.find("Adds the prices up."), std::string::npos) << hover->Text;

  proto::PathParams doc;
  doc.ProjectID = "co";
  doc.Path = "main.py";
  auto symbols = r.m->Symbols(bg, doc);
  ASSERT_TRUE(symbols) << symbols.error().Text();
  // Fatal, because the lines below index the first element.
  ASSERT_FALSE(symbols->Symbols.empty()) << json::Encode(*symbols);
  EXPECT_EQ(symbols->Symbols[0].Name, "Shop");
  EXPECT_EQ(symbols->Symbols[0].Kind, "class");
  // The method must be nested under its class, not listed beside it.
  ASSERT_FALSE(symbols->Symbols[0].Children.empty());
  EXPECT_EQ(symbols->Symbols[0].Children[0].Name, "total");
  EXPECT_EQ(symbols->Symbols[0].Children[0].Kind, "method");

  auto def = r.m->Locations(bg, "textDocument/definition", r.at("main.py", PyMain, "Shop", 1));
  ASSERT_TRUE(def) << def.error().Text();
  ASSERT_EQ(def->Locations.size(), 1u) << json::Encode(*def);
  EXPECT_EQ(def->Locations[0].Range.Start.Line, 0);
  EXPECT_EQ(def->Locations[0].Preview, "class Shop:");
}

}  // namespace
}  // namespace qm::lsp
