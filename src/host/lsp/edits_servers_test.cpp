// The editing requests against the real servers: typescript-language-server
// (organising imports, completion with resolved documentation, signature help,
// inlay hints, the edits of a file move), gopls (formatting, rename, what it
// does not offer) and basedpyright (its answer to a move).
#include <filesystem>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "host/lsp/manager.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;

const std::string Packages = std::string(QM_SOURCE_DIR) + "/tests/lsp";

std::string says(const Error& e) {
  auto* c = api::AsCoded(e);
  return c ? c->message : e.Text();
}

// A manager of the real servers over one project folder, its files opened as
// an editor would.
struct Editor {
  testkit::TempDir home;
  std::string dir;
  std::unique_ptr<Manager> m;
  std::pair<Ctx, CancelFunc> conn = base::WithCancel(Ctx::Background());

  explicit Editor(const std::string& bin) {
    fs::create_directories(home.path + "/p");
    dir = fs::canonical(home.path + "/p").string();
    Options o;
    o.resolve = [this](const proto::CheckoutParams&) -> Result<std::string> { return dir; };
    o.program = [bin](std::string_view language, const std::string& folder) {
      Env env = Env::Host();
      env.path = bin + ":/usr/bin:/bin";
      return DefaultProgram(language, folder, env);
    };
    m = std::make_unique<Manager>(std::move(o));
  }
  ~Editor() { conn.second(); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    testkit::WriteFile(dir + "/" + rel, text);
  }
  // Opens the file and waits for its server to run.
  std::shared_ptr<Manager::Slot> open(const std::string& rel, const std::string& text) {
    write(rel, text);
    proto::LSPSyncParams p;
    p.ProjectID = "p";
    p.Path = rel;
    p.Text = text;
    auto synced = m->Sync(Owner{this, conn.first}, p);
    EXPECT_TRUE(synced) << synced.error().Text();
    auto s = *m->Server({"p", "", ""}, *LanguageNamed(synced->Server.Language));
    EXPECT_TRUE(testkit::Eventually([&] { return m->StatusOf(s).State == "running"; }, std::chrono::seconds(60)))
        << m->StatusOf(s).Message;
    return s;
  }
  template <class P = proto::LSPPositionParams>
  P at(const std::string& rel, int64_t line = 0, int64_t ch = 0) {
    P p;
    p.ProjectID = "p";
    p.Path = rel;
    if constexpr (requires { p.Line; }) {
      p.Line = line;
      p.Character = ch;
    }
    return p;
  }
  proto::LSPRangeParams span(const std::string& rel, proto::LSPRange r) {
    auto p = at<proto::LSPRangeParams>(rel);
    p.Range = r;
    return p;
  }
  proto::MoveParams move(const std::string& from, const std::string& to) {
    auto p = at<proto::MoveParams>(from);
    p.To = to;
    return p;
  }
};

// A server may answer before it has read the project; ask again until it gives something.
template <class F>
auto settled(F ask, const std::function<bool(decltype(ask())&)>& good) {
  auto got = ask();
  for (int i = 0; i < 40 && (!got || !good(got)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    got = ask();
  }
  return got;
}

const std::string Util =
    "/** Adds two numbers. */\n"
    "export function add(first: number, second: number): number { return first + second; }\n"
    "export const zed = 1;\n"
    "export const alpha = 2;\n";

TEST(RealEdits, TypeScript) {
  ASSERT_TRUE(fs::exists(Packages + "/node_modules/.bin/typescript-language-server")) << "run scripts/setup.sh";
  Editor e(Packages + "/node_modules/.bin");
  e.write("package.json", "{}");
  e.write("tsconfig.json", R"({"compilerOptions": {"strict": true, "module": "esnext", "target": "es2020"}})");
  e.write("util.ts", Util);
  const std::string main =
      "import { zed } from \"./util\";\n"
      "import { add, alpha } from \"./util\";\n"
      "console.log(add(1, zed));\n";
  auto s = e.open("main.ts", main);
  // A call being typed; its syntax error would hold organising imports back, so in a file of its own.
  e.open("call.ts", "import { add } from \"./util\";\nadd(\n");

  // Organising imports: one import left, the unused name gone, as an edit of main.ts.
  auto actions = settled([&] { return e.m->CodeActions(Ctx::Background(), e.span("main.ts", {{0, 0}, {0, 0}})); },
                         [](auto& a) { return !a->Actions.empty(); });
  ASSERT_TRUE(actions) << actions.error().Text();
  const proto::LSPAction* organise = nullptr;
  for (auto& a : actions->Actions)
    if (a.Kind.starts_with("source.organizeImports")) organise = &a;
  ASSERT_NE(organise, nullptr) << json::Encode(*actions);
  for (auto& a : actions->Actions) EXPECT_NE(a.Title, "Move to a new file") << "a refactoring the server runs as a command";
  ASSERT_EQ(organise->Files.size(), 1u);
  EXPECT_EQ(organise->Files[0].Path, "main.ts");
  std::string newText;
  for (auto& t : organise->Files[0].Edits) newText += t.NewText;
  EXPECT_EQ(newText.find("from \"./util\""), newText.rfind("from \"./util\"")) << "one import left: " << newText;

  // Completion of the module's names, their documentation resolved on demand.
  auto list = settled([&] { return e.m->Completion(Ctx::Background(), e.at("call.ts", 1, 4)); },
                      [](auto& c) { return !c->Items.empty(); });
  ASSERT_TRUE(list) << list.error().Text();
  const proto::LSPCompletionItem* addItem = nullptr;
  for (auto& i : list->Items)
    if (i.Label == "add") addItem = &i;
  ASSERT_NE(addItem, nullptr);
  ASSERT_GT(addItem->Resolve, 0) << "the server resolves documentation";
  auto doc = e.m->CompletionDoc(Ctx::Background(), [&] {
    auto p = e.at<proto::LSPCompletionDocParams>("call.ts");
    p.List = list->List;
    p.Item = addItem->Resolve;
    return p;
  }());
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_NE(doc->Detail.find("function add(first: number, second: number): number"), std::string::npos) << doc->Detail;
  EXPECT_NE(doc->Doc.find("Adds two numbers."), std::string::npos) << doc->Doc;

  // Signature help inside the open call: the parameters' spans in the label.
  auto sig = e.m->SignatureHelp(Ctx::Background(), e.at("call.ts", 1, 4));
  ASSERT_TRUE(sig) << sig.error().Text();
  ASSERT_EQ(sig->Signatures.size(), 1u);
  const auto& one = sig->Signatures[0];
  EXPECT_EQ(one.Label, "add(first: number, second: number): number");
  ASSERT_EQ(one.Params.size(), 2u);
  EXPECT_EQ(one.Label.substr(size_t(one.Params[1].Start), size_t(one.Params[1].End - one.Params[1].Start)),
            "second: number");
  EXPECT_EQ(sig->Parameter, 0);

  // Inlay hints are offered; this host turns none of the kinds on, so none come.
  EXPECT_TRUE(e.m->Offered(s).inlayHints);
  auto hints = e.m->InlayHints(Ctx::Background(), e.span("main.ts", {{0, 0}, {4, 0}}));
  ASSERT_TRUE(hints) << hints.error().Text();

  // Moving util.ts: main.ts's imports follow it.
  auto moved = settled([&] { return e.m->WillMove(Ctx::Background(), e.move("util.ts", "lib/util.ts")); },
                       [](auto& a) { return !a->Files.empty(); });
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->Title, "Move util.ts to lib/util.ts");
  ASSERT_EQ(moved->Files.size(), 2u) << json::Encode(*moved);
  EXPECT_EQ(moved->Files[0].Path, "call.ts");
  EXPECT_EQ(moved->Files[1].Path, "main.ts");
  for (auto& f : moved->Files) {
    ASSERT_FALSE(f.Edits.empty());
    EXPECT_EQ(f.Edits[0].NewText, "./lib/util");
  }
}

TEST(RealEdits, Gopls) {
  ASSERT_TRUE(fs::exists("/usr/bin/gopls")) << "gopls is not installed";
  Editor e("/usr/bin");
  e.write("go.mod", "module example.com/shop\n\ngo 1.19\n");
  e.write("price.go", "package main\n\nfunc price() int { return 3 }\n");
  const std::string main = "package main\n\nfunc main()   {\n\tprintln(price())\n}\n";
  auto s = e.open("main.go", main);

  auto format = [&](std::optional<proto::LSPRange> r) {
    auto p = e.at<proto::LSPFormatParams>("main.go");
    p.TabSize = 4;
    p.Range = r;
    return e.m->Format(Ctx::Background(), p);
  };
  auto whole = format(std::nullopt);
  ASSERT_TRUE(whole) << whole.error().Text();
  ASSERT_FALSE(whole->Edits.empty());
  auto range = format(proto::LSPRange{{2, 0}, {2, 5}});
  ASSERT_FALSE(range);
  EXPECT_EQ(api::AsCoded(range.error())->code, "unavailable");
  EXPECT_EQ(says(range.error()), "gopls formats whole files only. Clear the selection to format the file");

  // Rename of the function reaches both files, in path order.
  auto p = e.at<proto::LSPRenameParams>("main.go", 3, 10);
  p.NewName = " cost ";
  auto renamed = settled([&] { return e.m->Rename(Ctx::Background(), p); }, [](auto&) { return true; });
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->Title, "Rename to cost");
  ASSERT_EQ(renamed->Files.size(), 2u) << json::Encode(*renamed);
  EXPECT_EQ(renamed->Files[0].Path, "main.go");
  EXPECT_EQ(renamed->Files[1].Path, "price.go");
  EXPECT_EQ(renamed->Files[1].Edits.at(0).NewText, "cost");
  auto prepared = e.m->PrepareRename(Ctx::Background(), e.at("main.go", 3, 10));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->Range, (proto::LSPRange{{3, 9}, {3, 14}}));

  // Completion without resolving: no item waits for documentation, and asking
  // for one finds nothing.
  EXPECT_FALSE(e.m->Offered(s).resolveCompletion);
  auto list = e.m->Completion(Ctx::Background(), e.at("main.go", 3, 10));
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_FALSE(list->Items.empty());
  for (auto& i : list->Items) EXPECT_EQ(i.Resolve, 0) << i.Label;
  auto doc = e.m->CompletionDoc(Ctx::Background(), [&] {
    auto d = e.at<proto::LSPCompletionDocParams>("main.go");
    d.List = list->List;
    d.Item = 1;
    return d;
  }());
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, proto::LSPCompletionDoc{});
}

TEST(RealEdits, APythonServersEmptyMoveAnswerBlocksNothing) {
  ASSERT_TRUE(fs::exists(Packages + "/node_modules/.bin/basedpyright-langserver")) << "run scripts/setup.sh";
  Editor e(Packages + "/node_modules/.bin");
  e.write("package.json", "{}");
  e.write("requirements.txt", "");
  e.write("util.ts", Util);
  e.open("main.ts", "import { add } from \"./util\";\nadd(1, 2);\n");
  auto py = e.open("tool.py", "def f(x: int) -> int:\n    return x\n");
  ASSERT_TRUE(e.m->Offered(py).willRename);
  auto moved = settled([&] { return e.m->WillMove(Ctx::Background(), e.move("util.ts", "helpers.ts")); },
                       [](auto& a) { return !a->Files.empty(); });
  ASSERT_TRUE(moved) << moved.error().Text();
  ASSERT_EQ(moved->Files.size(), 1u) << json::Encode(*moved);
  EXPECT_EQ(moved->Files[0].Path, "main.ts");
  // Moving a Python file: basedpyright answers with empty lists, which is no refusal.
  auto pyMove = e.m->WillMove(Ctx::Background(), e.move("tool.py", "tools.py"));
  ASSERT_TRUE(pyMove) << pyMove.error().Text();
  EXPECT_TRUE(pyMove->Files.empty()) << json::Encode(*pyMove);
  EXPECT_TRUE(e.m->Moved(Ctx::Background(), e.move("tool.py", "tools.py")));
}

}  // namespace
}  // namespace qm::lsp
