/*
 * Checks the readers of status, branches, upstreams and submodules. The parser tests compare fixed
 * text with expected records; the others build real repositories in a temporary folder, change
 * them with git commands and compare each new reading with the state just made. Steps within such
 * a test build on one another, so moving or removing one changes what the later expectations mean.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/gitx/config.hpp"
#include "lib/gitx/repos_test.hpp"
#include "lib/gitx/status.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

namespace {

// A failed reading is reported as a test failure and replaced by a default record, so the caller
// can go on without dereferencing an error.
WorktreeStatus keyed(const std::string& dir) {
  auto s = StatusKeyed(dir);
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? *s : WorktreeStatus();
}

}  // namespace

TEST(StatusParse, Headers) {
  // Starts from a default record, so a case names only the fields that differ and the comparison
  // also proves that the rest stayed untouched.
  auto with = [](auto set) {
    WorktreeStatus s;
    set(s);
    return s;
  };
  struct Case {
    std::string name, output;
    WorktreeStatus want;
  } cases[] = {
      {"counts",
       "# branch.oid 0123456789abcdef0123456789abcdef01234567\n# branch.head main\n# branch.upstream origin/main\n"
       "# branch.ab +3 -2\n",
       with([](WorktreeStatus& s) {
         s.Branch = "main";
         s.Head = "0123456";
         s.Commit = "0123456789abcdef0123456789abcdef01234567";
         s.Upstream = "origin/main";
         s.Ahead = 3;
         s.Behind = 2;
       })},
      {"gone upstream", "# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n",
       with([](WorktreeStatus& s) {
         // There is no branch.ab line, so the upstream is cleared, and an id of three characters
         // is its own short form.
         s.Branch = "main";
         s.Head = s.Commit = "abc";
       })},
      {"counts that do not read", "# branch.head x\n# branch.upstream o/x\n# branch.ab +a -b\n",
       with([](WorktreeStatus& s) {
         // "+a -b" still has two fields, so the upstream is kept while both counts are 0; in the
         // next case a third field makes the parser drop it.
         s.Branch = "x";
         s.Upstream = "o/x";
       })},
      {"three count fields", "# branch.head x\n# branch.upstream o/x\n# branch.ab +1 -2 -3\n",
       with([](WorktreeStatus& s) { s.Branch = "x"; })},
      {"unborn and detached", "# branch.oid (initial)\r\n# branch.head (detached)\r\n",
       with([](WorktreeStatus& s) { s.Detached = s.Unborn = true; })},
      {"entries",
       "1 .M N... 100644 100644 100644 a a x\n1 AD N... 000000 100644 000000 0 a y\n"
       "2 R. N... 100644 100644 100644 a a R100 new\told\n2 CD N... 100644 100644 100644 a a C100 n\to\n"
       "u UU N... 100644 100644 100644 100644 a b c u\n? new\n? other\n! ignored\n",
       with([](WorktreeStatus& s) {
         // The ".M", "R." and "UU" lines count; the "AD" and "CD" ones were deleted again from
         // disk and do not.
         s.Dirty = 3;
         // The two "?" lines; the ignored "!" line adds nothing.
         s.Untracked = 2;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStatus(c.output), c.want) << c.name;
}

TEST(StatusParse, EntryNames) {
  struct Case {
    std::string line;
    // An empty list means that the line names no file, nullopt that it could not be read.
    // statusKey gives up its key only for the latter.
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"1 .M N... 100644 100644 100644 a a with space.txt", std::vector<std::string>{"with space.txt"}},
      {"2 R. N... 100644 100644 100644 a a R100 new name\told name", std::vector<std::string>{"new name", "old name"}},
      {"? \"tab\\there\"", std::vector<std::string>{"tab\there"}},
      {"? \"caf\\303\\251\"", std::vector<std::string>{"caf\u00e9"}},
      {"? \"q\\\"uote\\\\\"", std::vector<std::string>{"q\"uote\\"}},
      {"u UU N... 100644 100644 100644 100644 a b c conflicted", std::vector<std::string>{"conflicted"}},
      {"# branch.head main", std::vector<std::string>{}},
      {"", std::vector<std::string>{}},
      {"1 .M N... 100644", std::nullopt},
      {"? \"unterminated", std::nullopt},
      {"? \"bad\\9\"", std::nullopt},
      {"? \"cut\\30\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(statusNames(c.line), c.want) << c.line;
}

TEST(Status, UnbornDetachedAndOperations) {
  ShortWaits w;
  TempDir t;
  fs::create_directories(t.path / "unborn");
  // HEAD names a branch that has no commit yet, so there is a branch name but no id.
  git(t / "unborn", "init -q -b trunk");
  auto u = keyed(t / "unborn");
  EXPECT_TRUE(u.Unborn);
  EXPECT_EQ(u.Branch, "trunk");
  EXPECT_EQ(u.Commit, "");
  EXPECT_EQ(u.Head, "");

  std::string repo = newRepo(t.path / "r");
  commitFile(repo, "a.txt", "main side\n", "main change");
  // Starting one commit back makes both branches change a.txt from the same parent, which the
  // rebase below needs for its conflict.
  git(repo, "checkout -q -b feature HEAD~1");
  commitFile(repo, "a.txt", "feature side\n", "feature change");
  std::string featureHead = headOf(repo);

  // Detached with no rebase or bisect under way, so nothing supplies a branch name.
  git(repo, "checkout -q --detach");
  auto d = keyed(repo);
  EXPECT_TRUE(d.Detached);
  EXPECT_EQ(d.Branch, "");
  EXPECT_EQ(d.Operation, "");
  EXPECT_EQ(d.Commit, featureHead);
  EXPECT_EQ(d.Head, featureHead.substr(0, 7));

  git(repo, "checkout -q feature");
  // The conflict makes git exit with an error, which is wanted here, hence "|| true". The rebase
  // stops with HEAD detached and its state still on disk.
  sh("git rebase main >/dev/null 2>&1 || true", repo);
  auto r = keyed(repo);
  EXPECT_TRUE(r.Detached);
  EXPECT_EQ(r.Branch, "feature");
  EXPECT_EQ(r.Operation, "rebasing");
  EXPECT_EQ(r.Dirty, 1);  // the conflicted file
  git(repo, "rebase --abort");

  // Enough commits that the bisect has one to check out.
  for (int i = 0; i < 4; ++i) commitFile(repo, "f.txt", std::to_string(i));
  // Bad at HEAD and good at HEAD~4 leave three commits in between, so git checks one out and HEAD
  // is detached.
  sh("git bisect start >/dev/null && git bisect bad && git bisect good HEAD~4 >/dev/null", repo);
  auto b = StatusOf(repo);
  EXPECT_FALSE(b.Unreadable);
  EXPECT_TRUE(b.Detached);
  EXPECT_EQ(b.Branch, "feature");
  EXPECT_EQ(b.Operation, "bisecting");
  // StatusOf asks for no key, however few entries there are.
  EXPECT_EQ(b.Key, "");
  sh("git bisect reset >/dev/null 2>&1", repo);

  // A bisect started on a detached HEAD keeps branch and operation empty.
  git(repo, "checkout -q --detach");
  // Git now records a commit id as the starting point, and operationBranch must not pass it off as
  // a branch.
  sh("git bisect start >/dev/null && git bisect bad && git bisect good HEAD~4 >/dev/null", repo);
  auto bd = StatusOf(repo);
  EXPECT_TRUE(bd.Detached);
  EXPECT_EQ(bd.Branch, "");
  EXPECT_EQ(bd.Operation, "");
}

TEST(Status, UpstreamCountsAndGoneUpstream) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  std::string bare = bareRemote(repo, t.path);
  std::string other = cloneOf(bare, t.path / "other");
  for (int i = 0; i < 2; ++i) commitFile(other, "o.txt", "o" + std::to_string(i), "theirs");
  git(other, "push -q origin main");
  for (int i = 0; i < 3; ++i) commitFile(repo, "m.txt", "m" + std::to_string(i), "ours");
  // The counts compare against the local copy of the remote branch, so the two commits pushed from
  // the other clone show only after a fetch. With three local ones that makes 3 ahead and 2
  // behind.
  git(repo, "fetch -q");
  auto s = keyed(repo);
  EXPECT_EQ(s.Upstream, "origin/main");
  EXPECT_EQ(s.Ahead, 3);
  EXPECT_EQ(s.Behind, 2);

  git(repo, "push -q -u origin main:gone 2>&1");
  git(repo, "branch -q --set-upstream-to=origin/gone");
  git(other, "push -q origin :gone 2>&1");
  // Pruning removes the local copy of the deleted branch while the config still names it as
  // upstream. Git then gives no counts, and the parser clears the name.
  git(repo, "fetch -q --prune");
  auto g = keyed(repo);
  EXPECT_EQ(g.Branch, "main");
  EXPECT_EQ(g.Upstream, "");
  EXPECT_EQ(g.Ahead, 0);
  EXPECT_EQ(g.Behind, 0);
}

TEST(Status, CountingAndTheKey) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  commitFile(repo, "b.txt", "b\n");
  auto clean = keyed(repo);
  EXPECT_FALSE(clean.HasChanges());
  EXPECT_EQ(clean.Key.size(), 64u);
  // Reading twice without a change must give the same key, or a key could never say "unchanged".
  EXPECT_EQ(keyed(repo).Key, clean.Key);

  // Added to the index, then deleted from disk: nothing counts.
  writeFile(t.path / "r/added.txt", "x");
  git(repo, "add added.txt");
  fs::remove(t.path / "r/added.txt");
  EXPECT_FALSE(keyed(repo).HasChanges());
  git(repo, "reset -q");

  // A move counts once.
  git(repo, "mv b.txt moved.txt");
  auto moved = keyed(repo);
  EXPECT_EQ(moved.Dirty, 1);
  // Undoes the move, so that the next count starts from a clean tree.
  git(repo, "mv moved.txt b.txt");

  writeFile(t.path / "r/a.txt", "changed\n");
  auto k1 = keyed(repo);
  EXPECT_EQ(k1.Dirty, 1);
  EXPECT_TRUE(k1.HasChanges());
  // Two empty keys would also be equal, so the comparison below proves something only if there is
  // a key.
  ASSERT_FALSE(k1.Key.empty());
  EXPECT_EQ(keyed(repo).Key, k1.Key);
  ageFile(repo + "/a.txt", 100s);  // a new modification time, the same status
  auto k2 = keyed(repo);
  // The status text is the same as before; only the time in the file's stamp can have changed the
  // key.
  EXPECT_NE(k2.Key, k1.Key);
  git(repo, "add a.txt");  // a new index
  auto k3 = keyed(repo);
  // Here a.txt keeps its stamp, but the entry's state in the output and the index itself are new.
  EXPECT_NE(k3.Key, k2.Key);
}

TEST(Status, QuotedPathsAreExaminedForTheKey) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // Git prints names with a tab, and by default non-ASCII ones, quoted and escaped. Were they
  // unquoted wrongly, the stamp would be " gone" both times and the two keys would be equal.
  for (std::string name : {"with space.txt", "tab\there.txt", "caf\u00e9.txt"}) {
    writeFile(t.path / "r" / name, "x");
    auto before = keyed(repo);
    ASSERT_FALSE(before.Key.empty()) << name;
    ageFile(repo + "/" + name, 50s);
    auto after = keyed(repo);
    EXPECT_NE(after.Key, before.Key) << name;
    EXPECT_EQ(after.Untracked, before.Untracked) << name;
  }
  // The files of all three rounds are still there.
  EXPECT_EQ(keyed(repo).Untracked, 3);
}

TEST(Status, ManyEntriesLeaveTheKeyEmpty) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // One file more than KeyedEntries allows. They lie in one new folder, so the count also shows
  // that git lists them singly.
  sh("mkdir many && i=0; while [ $i -lt 1001 ]; do : > many/f$i; i=$((i+1)); done", repo);
  auto s = keyed(repo);
  EXPECT_EQ(s.Untracked, 1001);
  EXPECT_EQ(s.Key, "");
  // Exactly 1000 entries are left, which shows that the limit itself still gets a key.
  fs::remove(t.path / "r/many/f0");
  auto k = keyed(repo);
  EXPECT_EQ(k.Untracked, 1000);
  EXPECT_EQ(k.Key.size(), 64u);
}

TEST(Status, UnsafeConfigAndFailures) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // If this filter ever ran it would leave a file named pwned; the test looks for it after both
  // readings.
  git(repo, "config filter.x.clean 'touch pwned'");
  auto s = StatusKeyed(repo);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::As<UnsafeConfigError>(s.error()));
  auto of = StatusOf(repo);
  // Compares the whole record, so a failed reading may carry nothing but the Unreadable flag.
  EXPECT_EQ(of, unreadableStatus());
  EXPECT_FALSE(fs::exists(t.path / "r/pwned"));

  fs::create_directories(t.path / "plain");
  // A folder outside any repository fails as well: an error from the one function, a flag from the
  // other.
  auto none = StatusKeyed(t / "plain");
  EXPECT_FALSE(none);
  EXPECT_TRUE(StatusOf(t / "plain").Unreadable);
}

TEST(Branches, NewestFirstWithTheirWorktrees) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // The fixed commit dates put one branch before and one after main. Each branch keeps its commit
  // when main is reset to where it was.
  sh("GIT_COMMITTER_DATE='2001-01-01T00:00:00' git commit -q --allow-empty -m old && git branch older && "
     "git reset -q --hard HEAD~1",
     repo);
  sh("GIT_COMMITTER_DATE='2030-01-01T00:00:00' git commit -q --allow-empty -m new && git branch newer && "
     "git reset -q --hard HEAD~1",
     repo);
  git(repo, "worktree add -q ../wt older");
  auto b = Branches(repo);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(b->size(), 3u);
  EXPECT_EQ((*b)[0], (Branch{"newer", false, ""}));
  EXPECT_EQ((*b)[1], (Branch{"main", true, repo}));
  EXPECT_EQ((*b)[2], (Branch{"older", false, t / "wt"}));

  // Asked from the worktree through a linked folder: paths in that spelling.
  fs::create_directory_symlink(t.path, t.path / "link");
  // Asked from the other worktree, the current branch is "older" and no longer "main", while the
  // order stays the same.
  auto viaLink = Branches(t / "link/wt");
  ASSERT_TRUE(viaLink);
  EXPECT_EQ((*viaLink)[1].CheckedIn, t / "link/r");
  EXPECT_TRUE((*viaLink)[2].Current);

  // The temporary folder holds repositories but is not one itself, so this is an error and not an
  // empty list.
  EXPECT_FALSE(Branches(t.str()));
}

TEST(Upstreams, ByNameAndAllAtOnce) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // No branch has an upstream yet, so git's config query fails; the result must still be an empty
  // map.
  auto none = Upstreams(repo);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  bareRemote(repo, t.path);
  git(repo, "branch local-only");
  // This upstream is a local branch, so its short name has no remote in front.
  git(repo, "branch -q tracks-local --track main");
  GitLog log;
  auto few = Upstreams(repo);
  ASSERT_TRUE(few) << few.error().Text();
  EXPECT_EQ(*few, (std::map<std::string, std::string>{{"main", "origin/main"}, {"tracks-local", "main"}}));
  ASSERT_EQ(log.with("for-each-ref").size(), 1u);
  // The names follow one another directly, so local-only, which has no upstream, was not asked
  // for.
  EXPECT_TRUE(Contains(log.with("for-each-ref")[0], "refs/heads/main refs/heads/tracks-local"));

  // Above 200 names the whole of refs/heads/ is listed in one command.
  std::string script;
  // Creates the branches in one git command, and the loop below appends their settings to the
  // config file directly, instead of starting git for each branch.
  for (int i = 0; i < 200; ++i) script += "create refs/heads/b" + std::to_string(i) + " HEAD\n";
  sh("git update-ref --stdin <<'EOF'\n" + script + "EOF\n", repo);
  std::string cfg;
  for (int i = 0; i < 200; ++i)
    cfg += "[branch \"b" + std::to_string(i) + "\"]\n\tremote = origin\n\tmerge = refs/heads/main\n";
  std::ofstream(repo + "/.git/config", std::ios::app) << cfg;
  log.clear();
  auto many = Upstreams(repo);
  ASSERT_TRUE(many);
  // The 200 new branches plus main and tracks-local.
  EXPECT_EQ(many->size(), 202u);
  EXPECT_EQ((*many)["b199"], "origin/main");
  // The full listing does include this branch, but with an empty upstream, so it must be filtered
  // out.
  EXPECT_FALSE(many->count("local-only"));
  ASSERT_EQ(log.with("for-each-ref").size(), 1u);
  // Nothing may follow "refs/heads/", which proves that the names were not passed singly.
  EXPECT_TRUE(log.with("for-each-ref")[0].ends_with("%(upstream:short) refs/heads/"));
}

TEST(Submodules, WorkInsideAndUnsafeConfig) {
  ShortWaits w;
  TempDir t;
  std::string lib = newRepo(t.path / "lib");
  std::string repo = newRepo(t.path / "r");
  // Git by default refuses to clone a submodule from a local path, so the file protocol is allowed
  // for this one command.
  sh("git -c protocol.file.allow=always submodule add -q '" + lib + "' sub 2>&1 && git commit -q -m sub", repo);
  identity(repo + "/sub");

  auto staged = run(repo, {"ls-files", "--stage", "-z"});
  EXPECT_EQ(gitlinks(staged.out), std::vector<std::string>{"sub"});
  // The length is given because the text holds NULs: 15 + 20 = 35 bytes. The literal is split so
  // that "\0" followed by "16" is not read as the octal escape \016.
  EXPECT_EQ(gitlinks(std::string("100644 abc 0\ta\0" "160000 def 0\tsp ace\0", 35)),
            (std::vector<std::string>{"sp ace"}));

  EXPECT_TRUE(submoduleWork(repo, {}).empty());
  EXPECT_FALSE(submodulesUnsafe(repo, {}, {}, 0));

  writeFile(t.path / "r/sub/a.txt", "changed inside\n");
  EXPECT_EQ(submoduleWork(repo, {}), std::vector<std::string>{"sub"});
  EXPECT_EQ(submoduleWork(repo, {"sub"}), std::vector<std::string>{"sub"});
  // Limited to another path, the changed submodule is not reported.
  EXPECT_TRUE(submoduleWork(repo, {"a.txt"}).empty());
  // The dirty submodule does not count in the worktree's own status.
  EXPECT_FALSE(keyed(repo).HasChanges());

  // Once its commit moved it is the parent's change, not work of its own.
  sh("git commit -q -am inside", repo + "/sub");
  // The submodule's field now shows a moved commit, which submoduleWork leaves out.
  EXPECT_TRUE(submoduleWork(repo, {}).empty());

  git(repo + "/sub", "config filter.x.clean 'touch pwned'");
  EXPECT_TRUE(submodulesUnsafe(repo, {}, {}, 0));
  EXPECT_TRUE(submoduleUnsafe(repo, "sub", 0));
  // Only submodules among the given paths are examined, so the unsafe one goes unseen here.
  EXPECT_FALSE(submodulesUnsafe(repo, {}, {"a.txt"}, 0));
  // Depth 4 is past the limit, so a checked-out submodule is refused before its config is read;
  // one that is not there is still no danger.
  EXPECT_TRUE(submoduleUnsafe(repo, "sub", 4));
  EXPECT_FALSE(submoduleUnsafe(repo, "not-there", 4));
  writeFile(t.path / "r/sub/a.txt", "changed again\n");
  // There is work inside again, but the unsafe config makes the answer empty before git looks at
  // it.
  EXPECT_TRUE(submoduleWork(repo, {}).empty());
  EXPECT_TRUE(submodulesUnsafe(t.str(), {}, {}, 0));  // git fails: unsafe
}
