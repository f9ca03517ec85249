/*
 * Builds the words of a go test rerun and maps Go packages to checkout folders. testArgs checks
 * the picks, joins them with the parsed command's flags and arguments, and takes the -run value
 * from runPattern. modules walks up from the run folder to a go.mod, whose path modulePath reads,
 * and folderOf uses that result to place a package. No mutable state is shared, so the one order
 * to keep is modules before folderOf.
 */
#include "host/testrun/goargs.hpp"

#include <algorithm>
#include <filesystem>

#include <re2/re2.h>

#include "host/api/errors.hpp"
#include "lib/store/store.hpp"

#include "lib/base/quotemeta.hpp"
#include "lib/base/text.hpp"

namespace qm::testrun {

std::string runPattern(const std::vector<std::string>& names) {
  if (names.size() == 1) {
    // go test matches each level of a subtest's name against its own part.
    std::string out;
    std::string_view rest = names[0];
    for (;;) {
      size_t slash = rest.find('/');
      // At the last level slash is npos, and substr then takes the whole remainder. "TestA/"
      // leaves an empty last level, which becomes ^$.
      out += "^" + base::QuoteMeta(rest.substr(0, slash)) + "$";
      if (slash == std::string_view::npos) break;
      out += "/";
      rest.remove_prefix(slash + 1);
    }
    return out;
  }
  std::vector<std::string> tops;
  for (const auto& n : names) {
    std::string top = base::QuoteMeta(std::string_view(n).substr(0, n.find('/')));
    // Picks TestA/x and TestA/y both shorten to TestA, which is listed once, in first-seen order.
    if (std::find(tops.begin(), tops.end(), top) == tops.end()) tops.push_back(std::move(top));
  }
  std::string out = "^(";
  for (size_t i = 0; i < tops.size(); ++i) out += (i ? "|" : "") + tops[i];
  return out + ")$";
}

std::string modulePath(std::string_view gomod) {
  size_t at = 0;
  while (at <= gomod.size()) {
    size_t end = gomod.find('\n', at);
    if (end == std::string_view::npos) end = gomod.size();
    std::string_view line = base::TrimSpace(gomod.substr(at, end - at));
    at = end + 1;
    // "module" has six letters, so seven is the least size that keeps line[6] in range. The blank
    // after it is what rejects "modules x".
    if (line.size() < 7 || !line.starts_with("module") || (line[6] != ' ' && line[6] != '\t')) continue;
    std::string_view path = base::TrimSpace(line.substr(6));
    while (path.starts_with('"')) path.remove_prefix(1);
    while (path.ends_with('"')) path.remove_suffix(1);
    return std::string(path);
  }
  return {};
}

namespace {

constexpr std::string_view MsgPickGo = "pick a package and a test of this run";
constexpr std::string_view MsgTooMany = "rerun at most %d tests at once";
constexpr size_t MaxGoMod = 1 << 20;

bool packageWord(std::string_view pkg) {
  static const RE2 pattern("^[\\p{L}\\p{N}_.~+/-]+$");
  // The pattern admits '-' inside a path, so a leading one is refused apart: go would read it as a
  // flag.
  return !pkg.starts_with('-') && RE2::FullMatch(pkg, pattern);
}

}  // namespace

Result<std::vector<std::string>> testArgs(const std::vector<TestPick>& picks, const gocmd::Command& c) {
  std::vector<std::string> out{"test", "-json"};
  out.insert(out.end(), c.Flags.begin(), c.Flags.end());
  if (picks.empty()) {
    out.insert(out.end(), c.Packages.begin(), c.Packages.end());
    out.insert(out.end(), c.Args.begin(), c.Args.end());
    return out;
  }
  if (picks.size() > MaxPicks) return Fail(api::Errorf(api::CodeTooLarge, MsgTooMany, int(MaxPicks)));
  bool whole = false;
  std::vector<std::string> pkgs, tests;
  for (const auto& p : picks) {
    if (!packageWord(p.Package) || p.Test.size() > MaxGoTestName || !p.Name.empty())
      return Fail(api::Errorf(api::CodeInvalid, MsgPickGo));
    if (std::find(pkgs.begin(), pkgs.end(), p.Package) == pkgs.end()) pkgs.push_back(p.Package);
    // One -run applies to all packages of the command, so a single whole-package pick must drop
    // the filter for every pick.
    if (p.Test.empty()) whole = true;
    tests.push_back(p.Test);
  }
  out.insert(out.end(), pkgs.begin(), pkgs.end());
  size_t i = 0;
  for (; i < c.Args.size() && c.Args[i] != "-args"; ++i) {
    // The command's own name filters would narrow the rerun past the picks.
    std::string_view w = c.Args[i];
    std::string_view name = w.substr(0, w.find('='));
    if (name == "-test.run" || name == "-test.skip") {
      // "-test.skip Slow" is two words, so its value is skipped as well. When the value is
      // missing, i ends one past the size, which the min below brings back.
      if (w.find('=') == std::string_view::npos) ++i;
      continue;
    }
    out.emplace_back(w);
  }
  if (!whole) {
    // This goes ahead of -args, because go hands everything after that word to the test binary.
    out.emplace_back("-run");
    out.push_back(runPattern(tests));
  }
  out.insert(out.end(), c.Args.begin() + ptrdiff_t(std::min(i, c.Args.size())), c.Args.end());
  return out;
}

Modules modules(const std::string& checkout, const std::string& runDir) {
  namespace fs = std::filesystem;
  fs::path top = fs::path(checkout).lexically_normal();
  fs::path dir = fs::path(runDir).lexically_normal();
  for (;;) {
    fs::path rel = dir.lexically_relative(top);
    std::string r = rel.generic_string();
    if (r.empty() || r == ".." || r.starts_with("../")) return {};
    auto text = store::ReadCapped((dir / "go.mod").string(), MaxGoMod);
    if (text && *text) {
      std::string path = modulePath(**text);
      // The walk ends at the first go.mod read, so a parent module is not tried in its place.
      if (path.empty()) return {};
      return {{path, r}};
    }
    // "." means the checkout itself has just been tried; the parent checks end the walk at a file
    // system root.
    if (r == "." || !dir.has_parent_path() || dir.parent_path() == dir) return {};
    dir = dir.parent_path();
  }
}

std::pair<std::string, bool> folderOf(const Modules& mods, std::string_view pkg) {
  for (const auto& [mod, folder] : mods) {
    if (pkg != mod && !(pkg.starts_with(mod) && pkg.size() > mod.size() && pkg[mod.size()] == '/')) continue;
    // The +1 skips the slash. When pkg equals mod it would pass the end, where substr throws,
    // hence the min. Folder "sub" and package example/sub/c/d give sub/c/d.
    std::filesystem::path p = std::filesystem::path(folder) / std::string(pkg.substr(std::min(pkg.size(), mod.size() + 1)));
    std::string out = p.lexically_normal().generic_string();
    while (out.size() > 1 && out.ends_with('/')) out.pop_back();
    if (out.starts_with("./")) out.erase(0, 2);
    if (out.empty()) out = ".";
    return {out, true};
  }
  return {"", false};
}

}  // namespace qm::testrun
