// The real servers from their npm packages (tests/lsp, installed by
// scripts/setup.sh): each found outside the project and brought up, and a
// typescript-language-server whose TypeScript has no tsserver found missing.
#include <filesystem>

#include <gtest/gtest.h>

#include "host/lsp/manager.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp {
namespace {

namespace fs = std::filesystem;

const std::string Packages = std::string(QM_SOURCE_DIR) + "/tests/lsp";

struct Real {
  testkit::TempDir home;
  Env env;
  std::unique_ptr<Manager> m;
  std::vector<std::string> logs;
  base::Mutex mu;
  base::FuncLogger log{[this](std::string_view l) {
    base::Lock g(mu);
    logs.emplace_back(l);
  }};

  explicit Real(const std::string& bin) {
    env = Env::Host();
    env.path = bin + ":/usr/bin:/bin";
    Options o;
    o.Resolve = [this](const proto::CheckoutParams& at) -> Result<std::string> {
      return fs::canonical(home / at.ProjectID).string();
    };
    o.Log = &log;
    o.Program = [this](std::string_view language, const std::string& folder) {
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
  r.m->Ensure(ts);
  ASSERT_TRUE(r.reaches(ts, "running")) << r.m->StatusOf(ts).Message;

  fs::create_directories(r.home / "tool");
  testkit::WriteFile(r.home / "tool/requirements.txt", "");
  testkit::WriteFile(r.home / "tool/main.py", "def f(x: int) -> int:\n    return x\n");
  auto py = r.slot("tool", "python");
  r.m->Ensure(py);
  ASSERT_TRUE(r.reaches(py, "running")) << r.m->StatusOf(py).Message;
  EXPECT_EQ(Ready(*LanguageNamed("python"), r.home / "tool", r.env), "");
}

TEST(RealServers, ATypeScriptWithoutTsserverIsMissing) {
  ASSERT_TRUE(fs::exists(Packages + "/ts7/node_modules/.bin/typescript-language-server")) << "run scripts/setup.sh";
  Real r(Packages + "/ts7/node_modules/.bin");
  fs::create_directories(r.home / "web");
  auto ts = r.slot("web", "typescript");
  r.m->Ensure(ts);
  auto st = r.m->StatusOf(ts);
  EXPECT_EQ(st.State, "missing");
  EXPECT_EQ(st.Message,
            "typescript-language-server or its TypeScript is not installed. Install them with: npm install -g "
            "typescript-language-server typescript@5");
}

}  // namespace
}  // namespace qm::lsp
