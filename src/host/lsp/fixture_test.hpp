// A manager over folders of a temporary home, its servers the scripted fake
// server, for the package's tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/lsp/manager.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::lsp::fake {

namespace fs = std::filesystem;

inline const std::string Script = std::string(QM_SOURCE_DIR) + "/src/host/lsp/testdata/fake_server.py";

// A manager over folders of a temporary home: project "p<N>" is folder p<N>,
// its events recorded; the server is the scripted one in the mode given.
struct Fixture {
  testkit::TempDir home;
  std::string mode = "plain";
  bool installed = true;
  std::mutex mu;
  std::vector<proto::LSPServer> states;
  std::vector<proto::LSPFileDiagnostics> diags;
  std::vector<std::string> logs;
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    logs.emplace_back(l);
  }};
  std::unique_ptr<Manager> m;

  explicit Fixture(std::function<void(Options&)> tweak = {}) {
    Options o;
    o.resolve = [this](const proto::CheckoutParams& at) -> Result<std::string> {
      std::string dir = home / (at.Checkout.empty() ? at.ProjectID : at.Checkout);
      if (!fs::is_directory(dir)) return Fail(base::New("no such project"));
      return fs::canonical(dir).string();
    };
    o.status = [this](const proto::LSPServer& s) {
      std::lock_guard g(mu);
      states.push_back(s);
    };
    o.diagnostics = [this](const proto::LSPFileDiagnostics& d) {
      std::lock_guard g(mu);
      diags.push_back(d);
    };
    o.log = &log;
    o.program = [this](std::string_view, const std::string& folder) -> std::optional<Program> {
      if (!installed) return std::nullopt;
      return Program{"/usr/bin/python3", {Script, mode, folder + "/.heard"}};
    };
    if (tweak) tweak(o);
    m = std::make_unique<Manager>(std::move(o));
  }
  std::shared_ptr<Manager::Slot> slot(const std::string& project, const std::string& checkout = "") {
    fs::create_directories(home / (checkout.empty() ? project : checkout));
    auto s = m->Server({project, "", checkout}, *LanguageNamed("go"));
    EXPECT_TRUE(s);
    return *s;
  }
  std::string state(const std::shared_ptr<Manager::Slot>& s) { return m->StatusOf(s).State; }
  bool reaches(const std::shared_ptr<Manager::Slot>& s, std::string_view want) {
    return testkit::Eventually([&] { return state(s) == want; });
  }
  // The parameters of each message of that method the server of a project's
  // folder heard, in order.
  std::vector<std::string> heard(const std::string& folder, std::string_view method) {
    std::vector<std::string> out;
    std::string all = fs::exists(home / (folder + "/.heard")) ? testkit::ReadFile(home / (folder + "/.heard")) : "";
    std::string prefix = std::string(method) + " ";
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      std::string line = all.substr(at, end - at);
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
      at = end + 1;
    }
    return out;
  }
  size_t count(std::string_view want) {
    std::lock_guard g(mu);
    return size_t(std::count_if(states.begin(), states.end(), [&](const auto& x) { return x.State == want; }));
  }
};

}  // namespace qm::lsp::fake
