/*
 * Splits the line into words and sorts them in one pass from left to right, with a single index
 * shared by three loops: flags up to the first word without a dash, then packages, then the
 * program's arguments. Test flags go to Args in their "-test." form wherever they stand, so they
 * may come before the packages.
 */
#include "lib/gocmd/gocmd.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "lib/base/gofmt.hpp"
#include "lib/cmdline/cmdline.hpp"

namespace qm::gocmd {

namespace {

// Build flags that take the next word as their value when written without "=".
constexpr std::array<std::string_view, 19> valueFlags{
    "asmflags", "buildmode", "compiler", "coverpkg", "covermode", "exec", "gccgoflags", "gcflags", "installsuffix",
    "ldflags",  "mod",       "modfile",  "o",        "overlay",   "p",    "pgo",        "pkgdir",  "tags", "toolexec"};
// Flags of the test binary, and those of them that never take a value.
constexpr std::array<std::string_view, 16> testFlags{"bench", "benchmem", "benchtime", "count",    "cpu",   "failfast",
                                                     "fullpath", "json", "list",     "parallel", "run",   "short",
                                                     "shuffle", "skip", "timeout",  "v"};
// Names here must be in testFlags too, because only words found there are looked up in this table.
constexpr std::array<std::string_view, 6> bareTestFlags{"v", "short", "failfast", "benchmem", "fullpath", "json"};

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Takes off any number of dashes, so "--count" and "-count" are the same flag. The result points
// into the caller's string.
std::string_view undashed(std::string_view w) {
  while (w.starts_with('-')) w.remove_prefix(1);
  return w;
}

// The flag's name: dashes off, cut at "=".
std::string_view nameOf(std::string_view w) {
  // Without "=" the search gives npos and the whole name is kept; "-count=1" gives "count".
  w = undashed(w);
  return w.substr(0, w.find('='));
}

}  // namespace

Result<Command> Parse(std::string_view line) {
  auto split = cmdline::Words(line);
  if (!split) return Fail(split.error());
  const std::vector<std::string>& w = *split;
  if (w.size() < 2 || w[0] != "go" || (w[1] != "run" && w[1] != "test"))
    return Fail(base::New("only a go run or go test command can be run this way"));
  Command c;
  c.Verb = w[1];
  const bool test = c.Verb == "test";
  size_t i = 2;

  auto testFlag = [&](std::string_view word) {
    return test && word.starts_with('-') && !word.starts_with("-test.") && in(testFlags, nameOf(word));
  };
  auto takeTestFlag = [&] {
    const std::string& word = w[i];
    c.Args.push_back("-test." + std::string(undashed(word)));
    bool joined = word.find('=') != std::string::npos;
    // Moves i onto the value, and the caller's loop then steps past it. A missing value is no
    // error here: "go test -run" gives just "-test.run".
    if (!joined && !in(bareTestFlags, nameOf(word)) && i + 1 < w.size()) c.Args.push_back(w[++i]);
  };

  for (; i < w.size() && w[i].starts_with('-'); ++i) {
    if (testFlag(w[i])) {
      takeTestFlag();
      continue;
    }
    c.Flags.push_back(w[i]);
    // A flag in neither table is taken to have no value, so in "-coverprofile c.out" the second
    // word ends the flags and becomes a package.
    if (w[i].find('=') != std::string::npos || !in(valueFlags, nameOf(w[i]))) continue;
    if (i + 1 >= w.size()) return Fail(base::Errorf("%s needs a value", w[i]));
    c.Flags.push_back(w[++i]);
  }

  if (test) {
    for (; i < w.size() && !w[i].starts_with('-'); ++i) c.Packages.push_back(w[i]);
  } else if (i < w.size()) {
    // Only one word is the package under run: "main.go util.go" leaves util.go as an argument.
    c.Packages.push_back(w[i++]);
  }

  for (; i < w.size(); ++i) {
    if (test && w[i] == "-args") {
      // Copies -args itself and everything after it unchanged, so a later "-v" is not rewritten.
      c.Args.insert(c.Args.end(), w.begin() + std::ptrdiff_t(i), w.end());
      break;
    }
    if (testFlag(w[i])) takeTestFlag();
    else c.Args.push_back(w[i]);
  }
  return c;
}

bool TestFunc(std::string_view name) {
  // Compiled once, on the first call; the language makes that initialization thread-safe.
  static const RE2 re(R"(^(Test|Fuzz|Example)[\p{L}\p{N}_]*$)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

}  // namespace qm::gocmd
