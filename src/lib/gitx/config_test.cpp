/*
 * Runs the configuration checks against real git repositories in temporary folders and compares
 * the refusal sentences word for word. A table drives the read and write checks through judge, one
 * new repository for each case. The cache tests put CountingGit's logging script ahead of git on
 * the path, so a kept answer shows as a log that did not grow and a fresh question as one that
 * did. The last test covers tag and remote names instead of configuration.
 */
#include <gtest/gtest.h>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/config.hpp"
#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/names.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

namespace {

struct Verdict {
  std::string read, write;  // the refusal sentences, empty when allowed
};

// Both checks run on the same repository, read first, and each Status becomes its error text or an
// empty string. A case can therefore expect a setting to pass one check and fail the other, as
// merge.ours.driver does.
Verdict judge(const std::string& repo) {
  auto text = [](const Status& s) { return s ? std::string() : s.error().Text(); };
  return {text(UnsafeReadConfig(Ctx::Background(), repo)), text(UnsafeWriteConfig(Ctx::Background(), repo))};
}

}  // namespace

TEST(Config, WhatIsRefused) {
  // Expected keys are spelled as git prints them: section and variable names in lower case, the
  // middle part untouched. So includeIf.gitdir:/x/.path comes back as includeif.gitdir:/x/.path,
  // and defaultKeyCommand as defaultkeycommand.
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    std::string read, write;
  } cases[] = {
      {{}, "", ""},
      {{{"filter.lfs.clean", "git-lfs clean -- %f"},
        {"filter.lfs.smudge", "git-lfs smudge -- %f"},
        {"filter.lfs.process", "git-lfs filter-process"},
        {"lfs.url", "https://example.invalid/lfs"},
        {"lfs.locksverify", "true"},
        {"lfs.https://example.invalid/repo.access", "basic"}},
       "",
       ""},
      {{{"filter.lfs.clean", "git-lfs clean -- %f --evil"}},
       "its config runs programs: filter.lfs.clean",
       "its config runs programs: filter.lfs.clean"},
      {{{"filter.crypt.clean", "crypt"}},
       "its config runs programs: filter.crypt.clean",
       "its config runs programs: filter.crypt.clean"},
      {{{"lfs.customtransfer.x.path", "/bin/x"}},
       "its config runs programs: lfs.customtransfer.x.path",
       "its config runs programs: lfs.customtransfer.x.path"},
      {{{"include.path", "/dev/null"}}, "its config runs programs: include.path", "its config runs programs: include.path"},
      {{{"includeIf.gitdir:/x/.path", "/dev/null"}},
       "its config runs programs: includeif.gitdir:/x/.path",
       "its config runs programs: includeif.gitdir:/x/.path"},
      {{{"merge.ours.driver", "true"}}, "", "its config runs programs: merge.ours.driver"},
      {{{"filter.x.smudge", "cat"}}, "", "its config runs programs: filter.x.smudge"},
      {{{"gpg.ssh.program", "/bin/x"}}, "", "its config runs programs: gpg.ssh.program"},
      {{{"gpg.ssh.defaultKeyCommand", "x"}}, "", "its config runs programs: gpg.ssh.defaultkeycommand"},
  };
  TempDir d;
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder, so neither its settings nor a kept answer can reach
    // the next case.
    std::string repo = newRepo(d.path / std::to_string(n++));
    // Key and value are placed between single quotes for the shell, so a table entry must not
    // contain a single quote itself.
    for (const auto& [k, v] : c.set) sh("git config '" + k + "' '" + v + "'", repo);
    auto got = judge(repo);
    EXPECT_EQ(got.read, c.read) << repo;
    EXPECT_EQ(got.write, c.write) << repo;
  }
}

TEST(Config, UnreadableConfiguration) {
  TempDir d;
  // The temporary folder itself is not a repository, so git fails before there is any key to
  // judge. That must come back as an error and not as an allowed configuration.
  auto s = UnsafeReadConfig(Ctx::Background(), d.str());
  ASSERT_FALSE(s);
  auto* u = base::As<ConfigUnreadableError>(s.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(s.error().Text(),
            "the repository's configuration could not be read: git config: --local can only be used inside a git "
            "repository");
  std::string repo = newRepo(d.path / "r");
  // The section header lacks its closing bracket, which makes git's parser give up on a file that
  // was valid until then.
  writeFile(d.path / "r/.git/config", readFile(d.path / "r/.git/config") + "[broken\n");
  auto broken = UnsafeReadConfig(Ctx::Background(), repo);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("the repository's configuration could not be read: git config: bad "
                                                "config line"))
      << broken.error().Text();
}

TEST(Config, KeysAreShownSafely) {
  EXPECT_EQ(cleanKey("filter.\u202Eevil\u202C.clean"), "filter.evil.clean");
  EXPECT_EQ(cleanKey("a\nb\tc\u200Bd"), "abcd");
  std::string longKey(300, 'k');
  // The ellipsis comes on top of the limit: 300 characters become 200 plus the mark.
  EXPECT_EQ(cleanKey(longKey), std::string(200, 'k') + "\u2026");
  UnsafeConfigError e;
  // Key holds the raw text here, direction marks included, so this shows that Text does the
  // cleaning when the sentence is built.
  e.Key = "filter.\u2066x\u2069.clean";
  EXPECT_EQ(e.Text(), "its config runs programs: filter.x.clean");
}

namespace {

// A git that notes each config question, then runs the real git.
struct CountingGit {
  TempDir bin;
  std::unique_ptr<PathFirst> path;
  // The script logs a call only when "config" has a space on both sides in the joined arguments,
  // so options must come before it: "-C dir config --list" counts, a plain "config key value" does
  // not. It then runs git by RealGit, since looking git up on the changed path would find the
  // script again.
  CountingGit() {
    writeFile(bin.path / "git",
              "#!/bin/sh\ncase \"$*\" in *' config '*) echo x >> " + (bin.path / "log").string() + ";; esac\nexec " +
                  RealGit + " \"$@\"\n",
              true);
    path = std::make_unique<PathFirst>(bin.str());
  }
  // Each logged call adds one line, so the line count is the number of config questions so far.
  // Tests compare counts before and after a check.
  int asked() const { return lineCount(readFile(bin.path / "log")); }
};

}  // namespace

TEST(Config, KeptAnswersUntilAByteChanges) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  CountingGit git;
  // Five checks may cost two questions at most. The sixth check below must then leave the count
  // exactly where it was.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(UnsafeReadConfig(Ctx::Background(), repo));
  int after = git.asked();
  EXPECT_LE(after, 2);  // from the third test on, no git
  ASSERT_TRUE(UnsafeReadConfig(Ctx::Background(), repo));
  EXPECT_EQ(git.asked(), after);

  // One byte more in the configuration file: git is asked again, and refuses.
  std::string cfg = readFile(d.path / "r/.git/config");
  // The file stays valid and only gains a section, so the refusal below can come only from reading
  // it anew.
  writeFile(d.path / "r/.git/config", cfg + "[filter \"x\"]\n\tclean = cat\n");
  auto s = UnsafeReadConfig(Ctx::Background(), repo);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "its config runs programs: filter.x.clean");
  EXPECT_GT(git.asked(), after);
}

TEST(Config, ASubfolderSeesChangesToItsRepository) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  fs::create_directories(d.path / "r/sub");
  std::string sub = d / "r/sub";
  CountingGit git;
  // The checks name the subfolder, while the file that decides the answer lies in the .git folder
  // one level up. A kept answer has to be tied to that file, or the include added below would go
  // unnoticed.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(UnsafeReadConfig(Ctx::Background(), sub));
  int after = git.asked();
  ASSERT_TRUE(UnsafeReadConfig(Ctx::Background(), sub));
  EXPECT_EQ(git.asked(), after);  // kept for the subfolder too
  std::string cfg = readFile(d.path / "r/.git/config");
  writeFile(d.path / "r/.git/config", cfg + "[include]\n\tpath = /dev/null\n");
  auto s = UnsafeReadConfig(Ctx::Background(), sub);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "its config runs programs: include.path");
}

TEST(Config, WorktreeConfigThatSetsNothingIsAskedEachTime) {
  TempDir d;
  std::string main = newRepo(d.path / "main");
  // With extensions.worktreeConfig on, git also reads a configuration file belonging to the single
  // worktree. Here nothing has been set in it yet.
  sh("git worktree add -q -b side ../side && git config extensions.worktreeConfig true", main);
  std::string side = d / "side";
  CountingGit git;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(UnsafeReadConfig(Ctx::Background(), side));
  int before = git.asked();
  ASSERT_TRUE(UnsafeReadConfig(Ctx::Background(), side));
  // The opposite of the tests above: even after three equal checks, a fourth must start git again.
  EXPECT_GT(git.asked(), before);

  // What the worktree's own file sets is seen.
  sh(std::string(RealGit) + " config --worktree filter.w.process w", side);
  auto s = UnsafeReadConfig(Ctx::Background(), side);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "its config runs programs: filter.w.process");
  // The main worktree does not use that file.
  EXPECT_TRUE(UnsafeReadConfig(Ctx::Background(), main));
}

TEST(Config, EntriesByPattern) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  sh("git config merge.a.driver x && git config filter.b.clean y && git config lfs.url u", repo);
  // Three entries are set but only the merge driver fits this pattern, so exactly one pair comes
  // back.
  auto e = configEntries(Ctx::Background(), repo, R"(^merge\..*\.driver$)");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0], (configEntry{"merge.a.driver", "x"}));
  // All three entries match, lfs.url among them, although the checks let that key pass.
  // configEntries filters by pattern alone and leaves the allowed list to its callers.
  auto all = configEntries(Ctx::Background(), repo, WritePattern);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  forgetConfig(repo);
}

TEST(Names, TagsAndRemotesThatCannotBecomeOptions) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  EXPECT_TRUE(checkTagName(Ctx::Background(), repo, "v1.2"));
  EXPECT_TRUE(checkTagName(Ctx::Background(), repo, "release/1"));
  // These are names git does not accept for a tag, plus "-x", which a git command could take for
  // an option, and the empty name. The message quotes the name, so even the empty one is visible.
  for (std::string bad : {"a:b", "a*", "a..b", "x@{1}", "-x", "", "a b"}) {
    auto s = checkTagName(Ctx::Background(), repo, bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().Text(), base::Quote(bad) + " is not a valid tag name");
  }
  EXPECT_TRUE(checkRemoteName("origin"));
  auto r = checkRemoteName("--receive-pack=evil");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "\"--receive-pack=evil\" is not a valid remote name: it cannot begin with \"-\"");
}
