#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "claude_code.hpp"  // the harness: the real Claude Code and the stand-in
#include "host/claude/account.hpp"
#include "host/claude/testutil_test.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(AtLeast, VersionGates) {
  struct Case {
    std::string version;
    Triple t;
    bool want;
  };
  // The suffix after the third number is ignored, so 2.1.345-beta.1 passes a gate of 2.1.345. In
  // "2.1." the third part exists but has no digits, which fails like a missing one. 1.9.999 is
  // settled by its first number, however large the rest.
  const Case cases[] = {
      {"2.1.269", MinVersion, true},
      {"2.1.268", MinVersion, false},
      {"2.1.353 (Claude Code)", MinVersion, true},
      {"2.1.341", ForkVersion, true},
      {"2.1.340", ForkVersion, false},
      {"2.1.345-beta.1", HttpHooksVersion, true},
      {"2.1.345.7", HttpHooksVersion, true},
      {"2.2.0", HttpHooksVersion, true},
      {"3.0.0", MinVersion, true},
      {"1.9.999", MinVersion, false},
      {"2.1", {2, 1, 0}, false},           // two parts fail every gate
      {"v2.1.300", MinVersion, false},      // begins with a letter
      {"2.x.300", MinVersion, false},
      {"2.1.", MinVersion, false},
      {"99999999999.1.1", MinVersion, false},  // too large to read
      {"", MinVersion, false},
      {" 2.1.300", MinVersion, false},      // cut at its first blank: nothing left
      {"2.1.269 and more words", MinVersion, true},
  };
  for (const auto& c : cases) EXPECT_EQ(atLeast(c.version, c.t), c.want) << "\"" << c.version << "\"";
  EXPECT_EQ(tripleText(MinVersion), "2.1.269");
}

// A fresh folder tree for the finder: a home, folders for PATH, a fake npm.
struct Places {
  // Declared before the folder strings because members are initialized in this order and each
  // string is built from root.
  testkit::TempDir root{"qm-find"};
  std::string home = root / "home", path1 = root / "bin1", path2 = root / "bin2", prefix = root / "npm-global";
  Places() {
    for (const auto& d : {home + "/.local/bin", path1, path2, prefix + "/bin"}) fs::create_directories(d);
  }
  // PATH and HOME are the whole environment, so programs and settings of the machine running the
  // test do not come in through it.
  Env env(const std::string& path) const { return {"PATH=" + path, "HOME=" + home}; }
  std::string put(const std::string& dir, const std::string& version = "2.1.353 (Claude Code)") const {
    return harness::WriteStandIn(dir, {{"STANDIN_CLAUDE_VERSION", version}});
  }
};

TEST(Finder, PlacesLookedIn) {
  struct Case {
    const char* name;
    std::vector<std::string> where;  // folders holding a "claude"
    std::string program;             // the option; empty: "claude"
    std::string want;                // folder found in; empty: not found
    bool npm;                        // npm's prefix was asked (it is slow: only when needed)
  };
  Places p;
  const std::string noExec = p.root / "noexec";
  fs::create_directories(noExec);
  // Stays in place for all cases as the last PATH folder. A lookup that tested for existence alone
  // would return it in the cases that expect nothing.
  testkit::WriteFile(noExec + "/claude", "#!/bin/sh\n");  // not executable
  const Case cases[] = {
      {"on PATH, first folder that has it", {p.path2, p.home + "/.local/bin"}, "", p.path2, false},
      {"in ~/.local/bin", {p.home + "/.local/bin", p.prefix + "/bin"}, "", p.home + "/.local/bin", false},
      {"under npm's global prefix", {p.prefix + "/bin"}, "", p.prefix + "/bin", true},
      {"nowhere", {}, "", "", true},
      {"another name is only looked up on PATH", {p.home + "/.local/bin"}, "claude-next", "", false},
      {"a path is only that path", {p.home + "/.local/bin"}, p.root / "missing/claude", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders outlive a case, so what the one before wrote is removed first; removing a file
    // that is not there is no error.
    for (const auto& d : {p.path1, p.path2, p.home + "/.local/bin", p.prefix + "/bin"}) fs::remove(d + "/claude");
    for (const auto& d : c.where) p.put(d);
    int asked = 0;
    // A new Finder for each case, because the prefix is asked once per Finder and asked would stay
    // 0 after the first.
    Finder f(p.env(p.path1 + ":" + p.path2 + ":relative/bin:" + noExec), [&] {
      ++asked;
      return std::optional<std::string>(p.prefix);
    });
    auto got = f.Find(c.program.empty() ? "claude" : c.program);
    // Zero for ~/.local/bin although npm's folder holds a claude too: the earlier folder wins
    // before npm is asked.
    EXPECT_EQ(asked, c.npm ? 1 : 0);
    // The "nowhere" case also depends on the machine: Find looks in /opt/homebrew/bin and
    // /usr/local/bin, so neither may hold a claude.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want + "/claude");
  }
}

TEST(Finder, AsksNpmOnceFromPath) {
  Places p;
  std::string log = p.root / "npm.log";
  std::string npm = p.path1 + "/npm";
  // The script logs its arguments and the variable's value, then prints the prefix with blanks
  // around it, so the lookup works only if the output is trimmed. PATH holds just path1, so the
  // script keeps to echo, which the shell has built in.
  testkit::WriteFile(npm, "#!/bin/sh\necho \"$* $NoDefaultCurrentDirectoryInExePath\" >> " + log + "\necho '  " +
                              p.prefix + "  '\n");
  ::chmod(npm.c_str(), 0755);
  p.put(p.prefix + "/bin");
  // No prefix function is given, which makes the Finder run the npm it finds on PATH.
  Finder f(p.env(p.path1));
  for (int i = 0; i < 3; ++i) {
    auto got = f.Find("claude");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, p.prefix + "/bin/claude");
  }
  // One line for three lookups: "prefix -g" are the arguments and 1 is the value of the variable
  // added to the run's environment.
  EXPECT_EQ(testkit::ReadFile(log), "prefix -g 1\n") << "asked once per run, never from the current folder";

  // npm failing means no prefix, and is not asked again.
  std::string log2 = p.root / "npm2.log";
  testkit::WriteFile(npm, "#!/bin/sh\necho x >> " + log2 + "\nexit 1\n");
  // The first Finder has used up its guard and would answer with the old prefix, so the failing
  // npm needs a new one.
  Finder g(p.env(p.path1));
  EXPECT_FALSE(g.Find("claude"));
  EXPECT_FALSE(g.Find("claude"));
  // Two failed lookups, one line: the failure itself was remembered.
  EXPECT_EQ(testkit::ReadFile(log2), "x\n");
}

// One cache is taken through a sequence of installs, and each step relies on the state the one
// before left: nothing found, refused, unreadable, accepted, replaced by a newer program, then by
// one too old. Moving a step changes what the later counts and gates should be.
TEST(VersionCache, GatesAndRereads) {
  Places p;
  Finder f(p.env(p.path1));
  std::vector<std::string> lines;
  base::FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });
  VersionCache cache(f, log);

  // Gives the code and message of a failure, and an empty string for a success, so a check that
  // wrongly passes shows up as a plain text mismatch.
  auto coded = [](const Result<std::string>& r) -> std::string {
    if (r) return "";
    auto* c = api::AsCoded(r.error());
    return c ? c->code + ": " + c->message : r.error().Text();
  };
  EXPECT_EQ(coded(cache.Program(Ctx::Background(), "claude")),
            "claude: Claude Code was not found. Install Claude Code from " + std::string(SetupPage) + ", then check again.");
  EXPECT_FALSE(cache.RunsAtLeast(MinVersion)) << "nothing accepted yet";

  p.put(p.path1, "2.1.268 (Claude Code)");
  EXPECT_EQ(coded(cache.Program(Ctx::Background(), "claude")),
            "claude: Claude Code 2.1.268 is too old; 2.1.269 or later is needed. Run claude update in a terminal, then try again.");
  // The text has one dot and so two parts, which atLeast refuses. The expected message lacks the
  // \x1b byte and the last three bytes, while the printable "[31m9.9" stays.
  p.put(p.path1, "\x1b[31m9.9\xE2\x80\x8B");
  EXPECT_EQ(coded(cache.Program(Ctx::Background(), "claude")),
            "claude: Claude Code [31m9.9 is too old; 2.1.269 or later is needed. Run claude update in a terminal, then try again.")
      << "what the program printed is made safe to show";
  p.put(p.path1, "");
  EXPECT_EQ(coded(cache.Program(Ctx::Background(), "claude")), "claude: could not read Claude Code's version");
  // Only the run that printed nothing is logged; the lookup that failed and the two refused
  // versions add no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("claude: --version: ", 0), 0u) << lines[0];

  // Accepted: cached against the file, so an unchanged file is not run again.
  std::string runs = p.root / "runs.log";
  // 2.1.300 lies between MinVersion (2.1.269) and ForkVersion (2.1.341), so the program is
  // accepted while the fork gate stays shut. The log file gets the arguments of each run.
  std::string prog = harness::WriteStandIn(p.path1, {{"STANDIN_CLAUDE_VERSION", "2.1.300"}, {"STANDIN_CLAUDE_LOG", runs}});
  for (int i = 0; i < 3; ++i) {
    auto got = cache.Program(Ctx::Background(), "claude");
    ASSERT_TRUE(got) << coded(got);
    EXPECT_EQ(*got, prog);
  }
  // Three checks, one run: the second and third matched the stored path and stamp.
  EXPECT_EQ(testkit::ReadFile(runs), "--version\n");
  EXPECT_TRUE(cache.RunsAtLeast(MinVersion));
  EXPECT_FALSE(cache.RunsAtLeast(ForkVersion));
  // With both options asked for, the message names the fork. The Status error is wrapped again
  // because coded takes a Result.
  EXPECT_EQ(coded(Fail(optionsSupported(cache, true, true).error())),
            "claude: Forking a conversation needs Claude Code 2.1.341 or later. Update it with `claude update`.");
  EXPECT_EQ(coded(Fail(optionsSupported(cache, false, true).error())),
            "claude: An effort level needs Claude Code 2.1.341 or later. Update it with `claude update`.");
  EXPECT_TRUE(optionsSupported(cache, false, false));

  // Replaced by a newer one: read again at the next check.
  harness::WriteStandIn(p.path1, {{"STANDIN_CLAUDE_VERSION", "2.1.345 (Claude Code)"}, {"STANDIN_CLAUDE_LOG", runs}});
  ASSERT_TRUE(cache.Program(Ctx::Background(), "claude"));
  EXPECT_EQ(testkit::ReadFile(runs), "--version\n--version\n");
  // The gate that was shut for 2.1.300 opens because the new check stored 2.1.345.
  EXPECT_TRUE(cache.RunsAtLeast(ForkVersion));
  EXPECT_TRUE(optionsSupported(cache, true, true));

  // A too-old replacement leaves the cache as it was, and is read each time.
  harness::WriteStandIn(p.path1, {{"STANDIN_CLAUDE_VERSION", "2.0.1"}, {"STANDIN_CLAUDE_LOG", runs}});
  EXPECT_FALSE(cache.Program(Ctx::Background(), "claude"));
  EXPECT_FALSE(cache.Program(Ctx::Background(), "claude"));
  // Two more runs for two refusals: a refused program's stamp is not stored, so the next check
  // cannot match it.
  EXPECT_EQ(testkit::ReadFile(runs), "--version\n--version\n--version\n--version\n");
  // Still answers for 2.1.345, the last accepted version, not for the 2.0.1 now on disk.
  EXPECT_TRUE(cache.RunsAtLeast(ForkVersion));
}

// Compares the whole status as JSON, so a key that should be left out matters as much as a wrong
// value. An unreadable sign-in answer leaves signedIn out, which differs from false; a version
// that is too old or blank gives false.
TEST(Account, WhatTheStandInTells) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;  // empty: no program at all
    Env extraHost;
    std::string want;  // the status as JSON
  };
  const Case cases[] = {
      {"not installed", {}, {}, R"({"installed":false})"},
      {"signed out", {{"STANDIN_CLAUDE_SIGNED_IN", "false"}}, {}, R"({"installed":true,"version":"2.1.353","signedIn":false})"},
      {"signed in", {{"STANDIN_CLAUDE_SIGNED_IN", "true"}}, {}, R"({"installed":true,"version":"2.1.353","signedIn":true})"},
      {"a status that is not JSON", {{"STANDIN_CLAUDE_SIGNED_IN", "you are not signed in"}}, {},
       R"({"installed":true,"version":"2.1.353"})"},
      {"a status without the key", {{"STANDIN_CLAUDE_SIGNED_IN", R"({"authMethod":"none"})"}}, {},
       R"({"installed":true,"version":"2.1.353"})"},
      {"too old", {{"STANDIN_CLAUDE_VERSION", "2.1.100 (Claude Code)"}}, {},
       R"({"installed":true,"version":"2.1.100","signedIn":false,"needs":"2.1.269"})"},
      {"no version printed", {{"STANDIN_CLAUDE_VERSION", ""}}, {}, R"({"installed":true,"signedIn":false})"},
      {"an empty key does not count", {{"STANDIN_CLAUDE_SIGNED_IN", "false"}}, {"ANTHROPIC_AUTH_TOKEN="},
       R"({"installed":true,"version":"2.1.353","signedIn":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Places p;
    // Empty settings mean that no program is written, so a case that needs one has to set at least
    // one value.
    if (!c.settings.empty()) harness::WriteStandIn(p.path1, c.settings);
    Env env = p.env(p.path1);
    env.insert(env.end(), c.extraHost.begin(), c.extraHost.end());
    // Answers "no prefix" without running npm, so the search goes straight on to the fixed
    // folders.
    Finder f(env, [] { return std::optional<std::string>(); });
    EXPECT_EQ(json::Encode(account(Ctx::Background(), f, "claude", {})), c.want);
  }

  // A key, in the host's environment, among the project's keys or as a key
  // helper in Claude Code's user settings, counts as an API key.
  Places p;
  harness::WriteStandIn(p.path1, {});
  // Tries one key source at a time: hostExtra goes into the Finder's environment, while keys are
  // handed to account as the project's own.
  auto apiKey = [&](Env hostExtra, Env keys) {
    Env env = p.env(p.path1);
    env.insert(env.end(), hostExtra.begin(), hostExtra.end());
    Finder f(env, [] { return std::optional<std::string>(); });
    return account(Ctx::Background(), f, "claude", keys).APIKey;
  };
  // The baseline: without a key from any source the answer is false, so each true below comes from
  // the one source added.
  EXPECT_FALSE(apiKey({}, {}));
  EXPECT_TRUE(apiKey({"ANTHROPIC_API_KEY=sk-x"}, {}));
  EXPECT_TRUE(apiKey({}, {"CLAUDE_CODE_OAUTH_TOKEN=tok"}));
  fs::create_directories(p.home + "/.claude");
  // Three bytes stand before the opening brace, and the helper must be found all the same.
  testkit::WriteFile(p.home + "/.claude/settings.json", "\xEF\xBB\xBF{\"apiKeyHelper\": \"~/bin/key.sh\"}");
  EXPECT_TRUE(apiKey({}, {}));
  // A helper of blanks alone does not count. Overwriting the file also takes away the home's
  // helper, so the next check cannot pass because of it.
  testkit::WriteFile(p.home + "/.claude/settings.json", "{\"apiKeyHelper\": \"  \"}");
  EXPECT_FALSE(apiKey({}, {}));
  std::string other = p.root / "config";
  fs::create_directories(other);
  testkit::WriteFile(other + "/settings.json", "{\"apiKeyHelper\": \"helper\"}");
  // The home settings still hold the blank helper, so a true answer shows that the settings were
  // read from the folder named by CLAUDE_CONFIG_DIR.
  EXPECT_TRUE(apiKey({"CLAUDE_CONFIG_DIR=" + other}, {}));
}

// Asks for the account through the Manager, by project id. Each project shows one case: a key and
// no named provider, a saved provider, and a provider id that is no longer saved.
TEST(Account, ProjectKeysAndProvider) {
  Fixture f;
  Places p;
  harness::WriteStandIn(p.path1, {{"STANDIN_CLAUDE_SIGNED_IN", "true"}});
  FakeProviders providers;
  // The project refers to "local"; the status is expected to show the name "Local models" instead.
  providers.saved.push_back({"local", "Local models", "ollama"});
  f.projects.Add("p-anthropic", "/w/a");
  f.projects.Add("p-local", "/w/b", "local");
  f.projects.Add("p-gone", "/w/c", "deleted");
  auto o = f.options();
  o.hostEnv = p.env(p.path1);
  o.npmPrefix = [] { return std::optional<std::string>(); };
  o.providers = &providers;
  // Gives a key to one project alone, so the false for p-local below shows that keys do not leak
  // between projects.
  o.keys = [](const std::string& id) { return id == "p-anthropic" ? Env{"ANTHROPIC_API_KEY=sk-p"} : Env{}; };
  auto m = Manager::New(o);
  ASSERT_TRUE(m);
  auto st = (*m)->Account(Ctx::Background(), "p-anthropic");
  EXPECT_TRUE(st.APIKey);
  EXPECT_EQ(st.Provider, "") << "Anthropic is not named";
  EXPECT_EQ((*m)->Account(Ctx::Background(), "p-local").Provider, "Local models");
  EXPECT_FALSE((*m)->Account(Ctx::Background(), "p-local").APIKey);
  // The id "deleted" matches no saved provider, and the name comes back empty rather than as the
  // bare id.
  EXPECT_EQ((*m)->Account(Ctx::Background(), "p-gone").Provider, "");
  EXPECT_EQ((*m)->Account(Ctx::Background(), "").Provider, "");

  // A host without providers names none, and refuses any but Anthropic.
  o.providers = nullptr;
  auto bare = Manager::New(o);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->Account(Ctx::Background(), "p-local").Provider, "");
}

TEST(Account, TheRealClaudeCode) {
  // Found the way the host finds it (an install folder on PATH), and asked.
  harness::ClaudeHome home;
  Env env = {"PATH=" + harness::RealClaudeBin() + ":/usr/bin:/bin", "HOME=" + home.home};
  Finder f(env, [] { return std::optional<std::string>(); });
  auto st = account(Ctx::Background(), f, "claude", {});
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.Version, harness::PinnedVersion);
  EXPECT_EQ(st.Needs, "");
  // SignedIn may hold no value, so it is asserted before it is dereferenced.
  ASSERT_TRUE(st.SignedIn);
  EXPECT_FALSE(*st.SignedIn) << "a fresh home has no account";
  EXPECT_FALSE(st.APIKey);

  env.push_back("ANTHROPIC_API_KEY=" + home.key);
  // The first Finder took its environment by value, so the key added above does not reach it; a
  // second one is made with the key.
  Finder keyed(env, [] { return std::optional<std::string>(); });
  st = account(Ctx::Background(), keyed, "claude", {});
  EXPECT_TRUE(st.APIKey);
  ASSERT_TRUE(st.SignedIn);
  EXPECT_TRUE(*st.SignedIn) << "Claude Code counts the key as signed in";

  // And checked for a launch.
  base::FuncLogger log([](std::string_view) {});
  // Uses the Finder without the key: checking the version for a launch needs no account.
  VersionCache cache(f, log);
  auto prog = cache.Program(Ctx::Background(), "claude");
  ASSERT_TRUE(prog) << prog.error().Text();
  // Holds as long as the pinned version is 2.1.345 or later.
  EXPECT_TRUE(cache.RunsAtLeast(HttpHooksVersion));
}

}  // namespace
}  // namespace qm::claude
