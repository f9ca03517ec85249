/*
 * Takes a pytest command line apart and builds the arguments for running it with a JUnit report at
 * a chosen path. Parse sorts the words into program, prefix, options and files, and refuses other
 * commands. Args puts them together again, leaving out options that would compete with its own
 * report settings and, when tests are picked, the -k filter and the files.
 */
#include "lib/pycmd/pycmd.hpp"

#include <algorithm>

#include "lib/cmdline/cmdline.hpp"

namespace qm::pycmd {

const std::vector<std::string_view> Interpreters{"python", "python3", "py"};
// Options whose value may be the next word. One missing here would have its value taken for a
// file.
const std::vector<std::string_view> ValueOptions{
    "-k",           "-m",           "-o",         "-p",          "-c",          "-W",           "-n",
    "--rootdir",    "--junitxml",   "--junit-xml", "--tb",       "--deselect",  "--ignore",     "--ignore-glob",
    "--log-level",  "--maxfail",    "--confcutdir", "--basetemp", "--override-ini", "--import-mode", "--durations"};

namespace {

// A lone "-" and an empty word count as files, not options.
bool fileWord(std::string_view w) { return w.empty() || !w.starts_with('-') || w == "-"; }

bool among(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<Command> Parse(std::string_view line) {
  auto split = cmdline::Words(line);
  if (!split) return Fail(split.error());
  const std::vector<std::string>& w = *split;
  Command c;
  size_t i = 0;
  if (!w.empty() && w[0] == "pytest") {
    c.Program = w[0];
    i = 1;
  } else if (w.size() >= 3 && among(Interpreters, w[0]) && w[1] == "-m" && w[2] == "pytest") {
    c.Program = w[0];
    c.Prefix = {"-m", "pytest"};
    i = 3;
  } else {
    return Fail(base::New("only a pytest command runs in the test runner"));
  }
  for (; i < w.size(); ++i) {
    if (fileWord(w[i])) {
      c.Files.push_back(w[i]);
      continue;
    }
    Option o{w[i], "", false};
    // Only an exact name takes the next word, even one starting with a dash; "--tb=short" stays
    // whole in Name. As the last word, the option is kept without a value.
    if (among(ValueOptions, w[i]) && i + 1 < w.size()) {
      o.Value = w[++i];
      o.Apart = true;
    }
    c.Options.push_back(std::move(o));
  }
  return c;
}

bool named(const Option& o, const std::vector<std::string_view>& names) {
  std::string_view n = o.Name;
  for (std::string_view name : names) {
    if (n == name) return true;
    if (n.size() > name.size() && n.starts_with(name) && n[name.size()] == '=') return true;
    // Short options may have the value attached, as in "-kslow"; long ones need the "=".
    bool shortOption = name.size() == 2 && name[1] != '-';
    if (shortOption && n.starts_with(name)) return true;
  }
  return false;
}

std::string value(const Option& o) {
  if (o.Apart) return o.Value;
  std::string_view n = o.Name;
  if (n.starts_with("--")) {
    // Cuts at the first "=", so "--override-ini=junit_family=x" gives "junit_family=x".
    size_t eq = n.find('=');
    return eq == std::string_view::npos ? std::string() : std::string(n.substr(eq + 1));
  }
  std::string_view rest = n.size() > 2 ? n.substr(2) : std::string_view{};
  if (rest.starts_with('=')) rest.remove_prefix(1);
  return std::string(rest);
}

bool ownJUnit(const Option& o) {
  if (named(o, {"--junitxml", "--junit-xml"})) return true;
  return named(o, {"-o", "--override-ini"}) && value(o).starts_with("junit_");
}

std::vector<std::string> Args(const std::string& junit, const std::vector<std::string>& picks, const Command& c) {
  std::vector<std::string> out = c.Prefix;
  for (const auto& o : c.Options) {
    // A -k left in place could filter out tests that were picked.
    if (ownJUnit(o) || (!picks.empty() && named(o, {"-k"}))) continue;
    out.push_back(o.Name);
    if (o.Apart) out.push_back(o.Value);
  }
  out.push_back("--junitxml=" + junit);
  out.push_back("-o");
  out.push_back("junit_family=xunit1");
  const auto& tail = picks.empty() ? c.Files : picks;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace qm::pycmd
