// The real servers from their npm packages (tests/lsp, installed by
// scripts/setup.sh) and gopls: each found outside the project and brought up,
// a typescript-language-server whose TypeScript has no tsserver found missing,
// and what the servers are told of open documents and of files changed on disk.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/lsp/manager.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;

const std::string Packages = std::string(QM_SOURCE_DIR) + "/tests/lsp";

// A temporary home whose subfolders are the projects, and a manager that looks for servers in the
// given bin folder first. The callbacks keep a pointer to this object, so it must stay where it
// was made.
struct Real {
  testkit::TempDir home;
  Env env;
  std::unique_ptr<Manager> m;
  std::vector<std::string> logs;
  base::Mutex mu;
  base::FuncLogger log{[this](std::string_view l) {
    // The lock lets the logger be called from several threads at once.
    base::Lock g(mu);
    logs.emplace_back(l);
  }};

  explicit Real(const std::string& bin) {
    env = Env::Host();
    // Replaces the host's search path instead of adding to it, so what a developer has installed
    // elsewhere cannot change the outcome. The system folders stay for the programs that the
    // servers themselves need.
    env.path = bin + ":/usr/bin:/bin";
    Options o;
    o.resolve = [this](const proto::CheckoutParams& at) -> Result<std::string> {
      // canonical throws when the folder does not exist, so a test creates the project's folder
      // before it asks for a slot. It also resolves symbolic links, which matters when paths are
      // compared.
      return fs::canonical(home / at.ProjectID).string();
    };
    o.log = &log;
    o.program = [this](std::string_view language, const std::string& folder) {
      return DefaultProgram(language, folder, env);
    };
    m = std::make_unique<Manager>(std::move(o));
  }
  std::shared_ptr<Manager::Slot> slot(const std::string& project, const char* language) {
    auto s = m->Server({project, "", ""}, *LanguageNamed(language));
    EXPECT_TRUE(s);
    return *s;
  }
  bool reaches(const std::shared_ptr<Manager::Slot>& s, std::string_view want) {
    // Returns as soon as the state matches; the 60 seconds only bound a slow start of a real
    // server.
    return testkit::Eventually([&] { return m->StatusOf(s).State == want; }, std::chrono::seconds(60));
  }
};

TEST(RealServers, TypeScriptAndPython) {
  ASSERT_TRUE(fs::exists(Packages + "/node_modules/.bin/typescript-language-server")) << "run scripts/setup.sh";
  Real r(Packages + "/node_modules/.bin");
  fs::create_directories(r.home / "web");
  testkit::WriteFile(r.home / "web/package.json", "{}");
  testkit::WriteFile(r.home / "web/app.ts", "export const answer: number = 42;\n");
  auto ts = r.slot("web", "typescript");
  // Ensure does not wait for the handshake to finish, hence the wait for "running" that follows.
  r.m->Ensure(ts);
  ASSERT_TRUE(r.reaches(ts, "running")) << r.m->StatusOf(ts).Message;

  fs::create_directories(r.home / "tool");
  testkit::WriteFile(r.home / "tool/requirements.txt", "");
  testkit::WriteFile(r.home / "tool/main.py", "def f(x: int) -> int:\n    return x\n");
  auto py = r.slot("tool", "python");
  r.m->Ensure(py);
  ASSERT_TRUE(r.reaches(py, "running")) << r.m->StatusOf(py).Message;
  // An empty text means that nothing is lacking. The same check is what words the message of a
  // missing server.
  EXPECT_EQ(Ready(*LanguageNamed("python"), r.home / "tool", r.env), "");
}

TEST(RealServers, ATypeScriptWithoutTsserverIsMissing) {
  // The server's own program has to be there, or the state would be "missing" for a reason other
  // than its TypeScript.
  ASSERT_TRUE(fs::exists(Packages + "/ts7/node_modules/.bin/typescript-language-server")) << "run scripts/setup.sh";
  Real r(Packages + "/ts7/node_modules/.bin");
  fs::create_directories(r.home / "web");
  auto ts = r.slot("web", "typescript");
  r.m->Ensure(ts);
  // Read without waiting: a missing server has to be known by the time Ensure returns.
  auto st = r.m->StatusOf(ts);
  EXPECT_EQ(st.State, "missing");
  EXPECT_EQ(st.Message,
            "typescript-language-server or its TypeScript is not installed. Install them with: npm install -g "
            "typescript-language-server typescript@5");
}

// The messages a server was sent, read from a copy of its standard input.
std::vector<nlohmann::json> sent(const std::string& copy) {
  std::vector<nlohmann::json> out;
  // The copy appears when the first server starts; before that nothing has been sent.
  std::string all = fs::exists(copy) ? testkit::ReadFile(copy) : "";
  // Walks the protocol's frames. In "Content-Length: 2\r\n\r\n{}" the header is at 0 and its 16
  // characters end where the number starts; the blank line is at 17, so the length is read from
  // one character. The body starts at 21, and the next search at 23.
  for (size_t at = 0;;) {
    size_t head = all.find("Content-Length: ", at);
    if (head == std::string::npos) break;
    size_t body = all.find("\r\n\r\n", head);
    if (body == std::string::npos) break;
    size_t n = std::stoul(all.substr(head + 16, body - head - 16));
    body += 4;
    // The copy may still be growing while it is read, so a last message that is cut short ends the
    // walk. A later call reads the file from its start again and finds it whole.
    if (body + n > all.size()) break;
    out.push_back(nlohmann::json::parse(all.substr(body, n)));
    at = body + n;
  }
  return out;
}

std::vector<nlohmann::json> sentOf(const std::string& copy, std::string_view method) {
  std::vector<nlohmann::json> out;
  for (auto& m : sent(copy))
    if (m.value("method", "") == method) out.push_back(m["params"]);
  return out;
}

// A manager whose servers run behind a copy of what they are sent.
struct Copied {
  testkit::TempDir home;
  // Built from home, so it has to be declared after it. The manager comes last and is therefore
  // destroyed first, while the folder still exists.
  std::string copy = home / "sent.log";
  std::unique_ptr<Manager> m;
  explicit Copied(const std::string& bin) {
    Options o;
    o.resolve = [this](const proto::CheckoutParams& at) -> Result<std::string> {
      return fs::canonical(home / at.ProjectID).string();
    };
    o.program = [this, bin](std::string_view language, const std::string& folder) -> std::optional<Program> {
      Env env = Env::Host();
      // Here the bin folder is put before the host's path, so the host's other programs can still
      // be found.
      env.path = bin + ":" + env.path;
      auto p = DefaultProgram(language, folder, env);
      if (!p) return std::nullopt;
      // After -c and its script, sh takes the next argument as $0 and the rest as $@: the copy's
      // path, then the server with its arguments. tee writes what it reads both to the copy and
      // down the pipe, and appends, so a restarted server adds to what is there. The quotes keep
      // paths with spaces whole.
      std::vector<std::string> args = {"-c", "tee -a \"$0\" | exec \"$@\"", copy, p->path};
      args.insert(args.end(), p->args.begin(), p->args.end());
      return Program{"/bin/sh", args};
    };
    m = std::make_unique<Manager>(std::move(o));
  }
  bool reaches(const std::shared_ptr<Manager::Slot>& s, std::string_view want) {
    return testkit::Eventually([&] { return m->StatusOf(s).State == want; }, std::chrono::seconds(60));
  }
  // A request through Ask, answered whatever it says.
  Status ask(const std::shared_ptr<Manager::Slot>& s, const std::string& path) {
    // The answer itself is dropped by passing no place for it. What counts is the passage through
    // Ask, where the folder is looked at for changed files.
    return m->Ask(Ctx::Background(), s, [&](const Ctx& ctx, RPC& link) {
      return link.Call(ctx, "textDocument/documentSymbol", Manager::At(s, path, "x", nullptr).dump(), nullptr);
    });
  }
};

proto::LSPSyncParams doc(const std::string& project, const std::string& path, const std::string& text) {
  proto::LSPSyncParams p;
  p.ProjectID = project;
  p.Path = path;
  p.Text = text;
  return p;
}

void sh(const std::string& script, const std::string& dir) {
  // ASSERT_EQ returns from the function it stands in, which is why this one returns nothing. The
  // && makes a failed cd fail the call instead of running the script elsewhere.
  ASSERT_EQ(std::system(("cd '" + dir + "' && " + script).c_str()), 0) << script;
}

// Two sources report changed files: the manager's own look at the folder during a request, at most
// once in about two seconds, and the files watcher's lists. The test takes them in turn and counts
// the notifications after each.
TEST(RealServers, GoplsHearsOfFilesOnDiskOncePerLookAndFromTheWatcher) {
  ASSERT_TRUE(fs::exists("/usr/bin/gopls")) << "gopls is not installed";
  Copied c("/usr/bin");
  std::string co = c.home / "shop";
  fs::create_directories(co);
  // A commit needs a name and an address; setting them in the repository makes the test
  // independent of the user's git settings.
  sh("git init -q && git config user.email t@t && git config user.name t", co);
  testkit::WriteFile(co + "/go.mod", "module example.com/shop\n\ngo 1.19\n");
  testkit::WriteFile(co + "/main.go", "package main\n\nfunc main() {}\n");
  sh("git add -A && git commit -qm first", co);
  std::pair<Ctx, CancelFunc> conn = base::WithCancel(Ctx::Background());
  Owner me{&c, conn.first};
  // Opening a document is enough to bring the server up; Ensure is not called here.
  auto synced = c.m->Sync(me, doc("shop", "main.go", "package main\n\nfunc main() {}\n"));
  ASSERT_TRUE(synced) << synced.error().Text();
  auto s = *c.m->Server({"shop", "", ""}, *LanguageNamed("go"));
  ASSERT_TRUE(c.reaches(s, "running")) << c.m->StatusOf(s).Message;
  auto looked = std::chrono::steady_clock::now();  // the look comes after this
  ASSERT_TRUE(c.ask(s, "main.go"));  // the first look only records what is there
  // Answered, so the copy holds what was sent before the request.
  auto opened = sentOf(c.copy, "textDocument/didOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["textDocument"]["languageId"], "go");
  testkit::WriteFile(co + "/more.go", "package main\n");
  ASSERT_TRUE(c.ask(s, "main.go"));
  // Checked only when both requests surely fell within one interval. On a slow machine a second
  // look may already have been due, and would rightly have told of the file.
  if (std::chrono::steady_clock::now() - looked < std::chrono::milliseconds(1900)) {
    EXPECT_TRUE(sentOf(c.copy, "workspace/didChangeWatchedFiles").empty());
  }
  // Longer than the interval between looks, so the next request sees more.go. The request right
  // after it comes too soon for another look, which leaves one notification.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_TRUE(c.ask(s, "main.go"));  // now looked at again, once
  ASSERT_TRUE(c.ask(s, "main.go"));
  auto told = sentOf(c.copy, "workspace/didChangeWatchedFiles");
  ASSERT_EQ(told.size(), 1u);
  // Type 1 means created. The path is made canonical because the manager was given the canonical
  // folder, and a temporary folder may lie behind a symbolic link.
  EXPECT_EQ(told[0], nlohmann::json::parse(R"({"changes":[{"uri":")" + ToURI(fs::canonical(co).string() + "/more.go") +
                                           R"(","type":1}]})"));

  // The files watcher's list: a new go.sum is told, a README is not watched,
  // and a list for another checkout does not reach this server.
  testkit::WriteFile(co + "/go.sum", "");
  testkit::WriteFile(co + "/README.md", "hello\n");
  // Sent before the list that counts, so if it did reach this server, its notification would stand
  // ahead of the expected one or raise the count.
  c.m->FilesChanged({{"shop", "", "other"}, {"go.sum"}});
  c.m->FilesChanged({{"shop", "", ""}, {"README.md", "go.sum"}});
  ASSERT_TRUE(testkit::Eventually([&] { return sentOf(c.copy, "workspace/didChangeWatchedFiles").size() == 2; }));
  // One more round trip gives a surplus notification the chance to show before the count is
  // checked again.
  ASSERT_TRUE(c.ask(s, "main.go"));
  told = sentOf(c.copy, "workspace/didChangeWatchedFiles");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], nlohmann::json::parse(R"({"changes":[{"uri":")" + ToURI(fs::canonical(co).string() + "/go.sum") +
                                           R"(","type":1}]})"));
  // Ends the connection's context, and with it the ownership of the open document.
  conn.second();
}

// One server handles both kinds of file, but the id sent on opening follows the file's ending.
// Under plain "typescript" the markup in a .tsx file would be parsed as type syntax.
TEST(RealServers, ATsxFileOpensAsTypeScriptReact) {
  ASSERT_TRUE(fs::exists(Packages + "/node_modules/.bin/typescript-language-server")) << "run scripts/setup.sh";
  Copied c(Packages + "/node_modules/.bin");
  std::string co = c.home / "web";
  fs::create_directories(co);
  testkit::WriteFile(co + "/package.json", "{}");
  testkit::WriteFile(co + "/app.tsx", "export const App = () => <div />;\n");
  std::pair<Ctx, CancelFunc> conn = base::WithCancel(Ctx::Background());
  auto synced = c.m->Sync(Owner{&c, conn.first}, doc("web", "app.tsx", "export const App = () => <div />;\n"));
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(synced->Server.Language, "typescript");
  auto s = *c.m->Server({"web", "", ""}, *LanguageNamed("typescript"));
  ASSERT_TRUE(c.reaches(s, "running")) << c.m->StatusOf(s).Message;
  // The request has to be answered before the copy is read, since reaching "running" does not
  // prove that the document was opened.
  ASSERT_TRUE(c.ask(s, "app.tsx"));
  auto opened = sentOf(c.copy, "textDocument/didOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["textDocument"]["languageId"], "typescriptreact");
  EXPECT_EQ(opened[0]["textDocument"]["uri"], ToURI(fs::canonical(co).string() + "/app.tsx"));
  conn.second();
}

}  // namespace
}  // namespace qm::lsp
