/*
 * Takes a test command line apart and builds the argument lists that run it again. Parse cuts the
 * line into words, looks for node in front or vitest behind a launcher, and hands the rest to
 * split, which sorts it into options and files. The Args functions filter those options through
 * words, put in the host's pattern and reporter, and end with the files. NamePattern can supply
 * that pattern; VitestScript climbs folders to find the entry script and needs no Command.
 */
#include "lib/jscmd/jscmd.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "lib/base/gofmt.hpp"
#include "lib/base/quotemeta.hpp"
#include "lib/cmdline/cmdline.hpp"

namespace qm::jscmd {

// An option missing here is still kept, but the word after it is read as a file: node --test
// --watch x gives the file x.
const std::vector<std::string_view> NodeValueOptions{
    "--test-name-pattern", "--test-skip-pattern", "--test-reporter", "--test-reporter-destination",
    "--test-concurrency",  "--test-timeout",      "--test-shard",    "--import",
    "--require",           "-r",                  "--loader",        "--experimental-loader",
    "--env-file",          "--conditions",        "-C"};
const std::vector<std::string_view> VitestValueOptions{
    "-t",        "--testNamePattern", "--reporter", "--outputFile",  "-c",           "--config",       "-r",
    "--root",    "--dir",             "--project",  "--environment", "--pool",       "--shard",        "--mode",
    "--exclude", "--maxWorkers",      "--minWorkers", "--testTimeout", "--retry",    "--bail",         "--sequence.seed"};
// Parse wants vitest right behind a whole entry, so npx --yes vitest matches none of them.
const std::vector<std::vector<std::string_view>> Launchers{
    {}, {"npx"}, {"pnpm"}, {"pnpm", "exec"}, {"yarn"}, {"yarn", "exec"}, {"bunx"}, {"npm", "exec"}, {"npm", "exec", "--"}};

namespace {

// Parse takes these off because VitestDebugArgs puts its own run in front.
constexpr std::string_view dropped[] = {"run", "dev", "watch"};
constexpr std::string_view refused[] = {"init", "list", "bench", "related", "typecheck"};

// An empty word and a lone "-" count as files, while "--" becomes an option of that name.
bool fileWord(std::string_view w) { return w.empty() || !w.starts_with('-') || w == "-"; }

template <class R>
bool among(const R& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// No list falls back to the command's files, but an empty list means no files at all. The result
// refers into one of the arguments, so both must outlive its use.
const std::vector<std::string>& filesOr(const Command& c, const std::optional<std::vector<std::string>>& files) {
  return files ? *files : c.Files;
}

}  // namespace

bool Command::has(std::string_view name) const {
  return std::any_of(Options.begin(), Options.end(), [&](const Option& o) { return o.Name == name; });
}

Command split(std::string_view kind, const std::vector<std::string>& ws, const std::vector<std::string_view>& valueTable) {
  Command c;
  c.Kind = std::string(kind);
  for (size_t i = 0; i < ws.size(); ++i) {
    const std::string& w = ws[i];
    if (fileWord(w)) {
      c.Files.push_back(w);
      continue;
    }
    Option o;
    size_t eq = w.find('=');
    // Only the first "=" divides: --a=b=c has the value b=c. Without one, eq is npos and the whole
    // word is the name.
    o.Name = w.substr(0, eq);
    if (eq != std::string::npos) {
      o.Value = w.substr(eq + 1);
    } else if (among(valueTable, w) && i + 1 < ws.size()) {
      // Stepping i past the value keeps the loop from reading it again as a file or option. It is
      // taken even when it begins with "-".
      o.Value = ws[++i];
      o.Apart = true;
    }
    c.Options.push_back(std::move(o));
  }
  return c;
}

Result<Command> Parse(std::string_view line) {
  auto split_ = cmdline::Words(line);
  if (!split_) return Fail(split_.error());
  const std::vector<std::string>& w = *split_;
  if (!w.empty() && w[0] == Node) {
    Command c = split(Node, {w.begin() + 1, w.end()}, NodeValueOptions);
    // Tested after the split, so a --test that another option took as its value, as in node -r
    // --test a.js, does not count.
    if (!c.has("--test")) return Fail(base::New("only node --test runs in the test runner"));
    return c;
  }
  std::optional<size_t> after;
  for (auto l = Launchers.rbegin(); l != Launchers.rend() && !after; ++l) {
    // The line must be longer than the launcher, or the look at the word behind it would run past
    // the end; a bare npm exec stops here.
    if (w.size() <= l->size() || !std::equal(l->begin(), l->end(), w.begin())) continue;
    if (w[l->size()] == Vitest) after = l->size() + 1;
  }
  if (!after) return Fail(base::New("only a node --test or vitest command runs in the test runner"));
  std::vector<std::string> rest(w.begin() + std::ptrdiff_t(*after), w.end());
  // Only the word directly after vitest can be a subcommand; in vitest -t run, the run is the
  // value of -t.
  if (!rest.empty() && !rest[0].starts_with('-')) {
    if (among(refused, rest[0])) return Fail(base::Errorf("vitest %s does not run in the test runner", rest[0]));
    // Any other word is a file filter and stays.
    if (among(dropped, rest[0])) rest.erase(rest.begin());
  }
  return split(Vitest, rest, VitestValueOptions);
}

std::vector<std::string> words(const Option& o) {
  if (o.Apart) return {o.Name, o.Value};
  // An empty value does not show whether "=" was written, so --config= comes back as --config.
  if (!o.Value.empty()) return {o.Name + "=" + o.Value};
  return {o.Name};
}

std::vector<std::string> words(const std::vector<Option>& options, const std::vector<std::string_view>& drop) {
  std::vector<std::string> out;
  for (const auto& o : options) {
    if (among(drop, o.Name)) continue;
    auto w = words(o);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

std::vector<std::string> NodeDebugArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                       std::string_view pattern, const std::vector<std::string>& reporter) {
  std::vector<std::string_view> drop;
  // The user's reporters and name filters go only when something replaces them. Names are compared
  // without their values, so --test-reporter=spec and --test-reporter spec both go.
  if (!reporter.empty()) drop.insert(drop.end(), {"--test-reporter", "--test-reporter-destination"});
  if (!pattern.empty()) drop.insert(drop.end(), {"--test-name-pattern", "--test-skip-pattern"});
  std::vector<std::string> out = words(c.Options, drop);
  if (!pattern.empty()) out.push_back("--test-name-pattern=" + std::string(pattern));
  out.insert(out.end(), reporter.begin(), reporter.end());
  const auto& f = filesOr(c, files);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<std::string> VitestDebugArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                         std::string_view pattern, const std::vector<std::string>& reporter) {
  // These go whatever the other arguments are, since the command is run again as a single run.
  std::vector<std::string_view> drop{"--watch", "-w", "--ui", "--open"};
  if (!reporter.empty()) drop.insert(drop.end(), {"--reporter", "--outputFile"});
  if (!pattern.empty()) drop.insert(drop.end(), {"-t", "--testNamePattern"});
  std::vector<std::string> out{"run"};
  out.insert(out.end(), reporter.begin(), reporter.end());
  auto own = words(c.Options, drop);
  out.insert(out.end(), own.begin(), own.end());
  if (!pattern.empty()) out.push_back("--testNamePattern=" + std::string(pattern));
  const auto& f = filesOr(c, files);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::vector<std::string> NodeArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                  std::string_view pattern) {
  return NodeDebugArgs(c, files, pattern, {"--test-reporter=junit", "--test-reporter-destination=stdout"});
}

std::vector<std::string> VitestArgs(const Command& c, const std::optional<std::vector<std::string>>& files,
                                    std::string_view pattern) {
  return VitestDebugArgs(c, files, pattern, {"--reporter=json"});
}

std::string NamePattern(const std::vector<std::vector<std::string>>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::string joined;
    // Joined before quoting, so the spaces between suite and test names are part of the text to
    // match.
    for (const auto& n : p) joined += (joined.empty() ? "" : " ") + n;
    std::string quoted = base::QuoteMeta(joined);
    if (!among(names, quoted)) names.push_back(std::move(quoted));
  }
  if (names.empty()) return {};
  // The group makes both anchors hold for each name; without it "^" would bind to the first
  // alternative and "$" to the last.
  std::string out = "^(?:";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "|" : "") + names[i];
  return out + ")$";
}

Result<std::string> VitestScript(const std::string& root, const std::string& start) {
  namespace fs = std::filesystem;
  auto missing = [] {
    return base::Coded("unavailable", "vitest is not installed in the project's node_modules: install the project's "
                                      "packages first");
  };
  // A trailing slash would make a folder unequal to itself.
  auto norm = [](const std::string& p) {
    fs::path x = fs::path(p).lexically_normal();
    // "/" has no file name either, but no relative path, so it stays as it is.
    if (x.has_relative_path() && !x.has_filename()) x = x.parent_path();
    return x;
  };
  const fs::path top = norm(root);
  auto inside = [&](const fs::path& dir) {
    auto rel = dir.lexically_relative(top);
    // Compared part by part, not as text: from /repo, /repository gives ../repository and is
    // outside, while /repo itself gives "." and is inside.
    return !rel.empty() && *rel.begin() != "..";
  };
  fs::path dir = norm(start);
  while (inside(dir)) {
    fs::path script = dir / "node_modules" / "vitest" / "vitest.mjs";
    struct stat st {};
    if (::stat(script.c_str(), &st) == 0) return script.string();
    // Stops only after top itself was searched; the second test ends the climb at a file system
    // root, which is its own parent.
    if (dir == top || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return Fail(missing());
}

}  // namespace qm::jscmd
