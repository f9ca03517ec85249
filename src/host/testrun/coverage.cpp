#include "host/testrun/coverage.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "host/api/errors.hpp"

namespace qm::testrun {

namespace fs = std::filesystem;

Result<std::string> newCoverDir() {
  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(CoverDirPrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(base::Errno(errno));
  return tmpl;
}

Coverage readGoProfile(const std::string&, const CoverRun&) { return {}; }

Coverage readIstanbul(const std::string&, const CoverRun&) { return {}; }

Result<base::Fd> openReport(const std::string&) { return Fail(base::New("the tests wrote no coverage report")); }

std::optional<GoBlockLine> goBlock(std::string_view) { return std::nullopt; }

void CoverFiles::add(const std::string&, const std::string&, const CoverBlock&) {}

Coverage CoverFiles::coverage() const { return {}; }

Result<std::string> vitestProvider(const std::string& checkout, const std::string& runDir) {
  fs::path top = fs::path(checkout).lexically_normal();
  for (fs::path dir = fs::path(runDir).lexically_normal();;) {
    std::string rel = dir.lexically_relative(top).generic_string();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) break;
    for (auto [name, folder] : {std::pair{"v8", "coverage-v8"}, std::pair{"istanbul", "coverage-istanbul"}}) {
      std::error_code ec;
      if (fs::exists(dir / "node_modules/@vitest" / folder / "package.json", ec)) return std::string(name);
    }
    if (rel == "." || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return Fail(api::Errorf(api::CodeUnavailable,
                          "no coverage provider is installed in the project's node_modules: add "
                          "@vitest/coverage-v8 or @vitest/coverage-istanbul to the project"));
}

void RemoveStaleCoverDirs(std::chrono::seconds) {}

}  // namespace qm::testrun
