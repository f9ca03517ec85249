/*
 * Runs the push, pull, fetch and tag functions against real repositories in temporary folders,
 * mostly with a bare repository as the remote and a second clone playing another user. Tests check
 * the sentence returned, the commits that ended up on either side and, through GitLog, the exact
 * git commands issued. An empty log after a refusal shows that nothing was sent. Settings are
 * changed step by step within a test, so later checks often depend on the state earlier ones left.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "lib/gitx/dirs.hpp"
#include "lib/gitx/errors.hpp"
#include "lib/gitx/remote.hpp"
#include "lib/gitx/repos_test.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

namespace {

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Turns success into a text no refusal uses, so a comparison fails with a readable message instead
// of asking a success for its error.
std::string failText(const Result<std::string>& r) { return r ? "<no error>" : r.error().Text(); }

// A repository on a new branch `feature` with one commit of its own.
std::string onFeature(const fs::path& where) {
  std::string repo = newRepo(where);
  git(repo, "checkout -q -b feature");
  commitFile(repo, "f.txt", "feature\n");
  return repo;
}

}  // namespace

TEST(PushRemote, Choice) {
  EXPECT_EQ(failText(PushRemoteOf({}, "b")),
            "this repository has no remote to push to; add one from a terminal: git remote add origin <url>");
  EXPECT_EQ(*PushRemoteOf({"upstream"}, "b"), "upstream");
  // "origin" wins although it is not first in the list.
  EXPECT_EQ(*PushRemoteOf({"a", "origin"}, "b"), "origin");
  EXPECT_EQ(failText(PushRemoteOf({"a", "b"}, "feature")),
            "there is no \"origin\" among this repository's remotes (a, b), so which to push to is yours to choose; push "
            "once from a terminal and the panel will follow it: git push -u a feature");
}

TEST(Push, FirstPushChoosesTheRemote) {
  ShortWaits w;
  TempDir t;
  std::string repo = onFeature(t.path / "r");
  std::string bare = bareRemote(repo, t.path, "upstream");
  GitLog log;
  auto out = Push(repo, "", false);
  ASSERT_TRUE(out) << failText(out);
  // The spaces on both sides leave out the config reads of keys such as push.recurseSubmodules.
  auto pushes = log.with(" push ");
  ASSERT_EQ(pushes.size(), 1u);
  // The only remote is called "upstream", so this also shows that a sole remote is taken whatever
  // its name.
  EXPECT_TRUE(pushes[0].ends_with("push --set-upstream upstream refs/heads/feature --recurse-submodules=check"))
      << pushes[0];
  EXPECT_EQ(*UpstreamOf(repo), "upstream/feature");
  EXPECT_EQ(PushTarget(repo), (pushTarget{"upstream", "feature"}));
  EXPECT_EQ(headOf(bare, "feature"), headOf(repo));

  // Without setting the upstream, and with the user's own submodule setting.
  git(repo, "checkout -q -b second");
  git(repo, "config push.recurseSubmodules no");
  log.clear();
  ASSERT_TRUE(Push(repo, "", true));
  pushes = log.with(" push ");
  ASSERT_EQ(pushes.size(), 1u);
  // Neither --set-upstream nor --recurse-submodules is there: the first was declined by the
  // caller, and the second gives way to the user's setting, even though that is "no".
  EXPECT_TRUE(pushes[0].ends_with("push upstream refs/heads/second")) << pushes[0];
  EXPECT_EQ(*UpstreamOf(repo), "");
}

TEST(Push, RefusalsBeforeAnythingRuns) {
  ShortWaits w;
  TempDir t;
  std::string repo = onFeature(t.path / "r");
  std::string id = headOf(repo);
  // The paths lead nowhere; that does not matter, as the pushes here are refused before git would
  // contact them.
  git(repo, "remote add a /nowhere/a && git remote add b /nowhere/b");
  GitLog log;
  EXPECT_EQ(failText(Push(repo, "", false)),
            "there is no \"origin\" among this repository's remotes (a, b), so which to push to is yours to choose; push "
            "once from a terminal and the panel will follow it: git push -u a feature");
  // With one remote left the choice succeeds, so the next refusals can come only from the lease.
  git(repo, "remote remove b");
  // Four ids that are almost right: capitals, 12 digits, 41 digits, and the proper 40 characters
  // but starting with '-'.
  for (std::string lease : {upper(id), id.substr(0, 12), id + "0", std::string("-") + id.substr(1)})
    EXPECT_EQ(failText(Push(repo, lease, false)),
              "a force push needs the full id of the commit the remote branch is expected at")
        << lease;
  EXPECT_TRUE(log.with(" push ").empty());

  git(repo, "checkout -q --detach");
  EXPECT_EQ(failText(Push(repo, "", false)),
            "no branch is checked out here (a detached HEAD), so there is nothing to push or pull; check out a branch "
            "first");
  EXPECT_EQ(Push(repo, "", false).error(), errDetached());
  // HEAD now names a branch that has no commit, which gets past the detached check and must be
  // caught by the next one.
  git(repo, "checkout -q --orphan fresh");
  EXPECT_EQ(failText(Push(repo, "", false)), "nothing to push yet: fresh has no commits; commit something first");
  EXPECT_TRUE(log.with(" push ").empty());
}

TEST(Push, DivergedHistoriesAndLeases) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  std::string bare = bareRemote(repo, t.path);
  std::string other = cloneOf(bare, t.path / "other");
  // The clone pushes first and this repository commits without fetching, so the two histories part
  // after their common commit.
  commitFile(other, "theirs.txt", "theirs\n");
  git(other, "push -q origin main");
  commitFile(repo, "ours.txt", "ours\n");

  // With an upstream: the general rejection.
  EXPECT_EQ(failText(Push(repo, "", false)),
            "push rejected: the remote has commits this branch does not. Pull them in, then push again.");

  // A lease from before the other push is stale.
  std::string seen = headOf(repo, "origin/main");
  EXPECT_EQ(failText(Push(repo, seen, false)),
            "push refused: the remote branch has moved since it was last fetched, so it was not replaced. Fetch, look "
            "at what is there, and push again.");
  // The refused push must leave the other user's commit in place.
  EXPECT_EQ(headOf(bare, "main"), headOf(other));

  // After a fetch the lease names what is there, and the forced push replaces it.
  git(repo, "fetch -q");
  ASSERT_TRUE(Push(repo, headOf(repo, "origin/main"), false));
  EXPECT_EQ(headOf(bare, "main"), headOf(repo));

  // The remote chosen here already has the branch with other commits.
  git(repo, "checkout -q -b topic");
  commitFile(other, "t.txt", "t\n");
  sh("git push -q origin HEAD:refs/heads/topic 2>&1", other);
  EXPECT_EQ(failText(Push(repo, "", false)),
            "push rejected: origin already has a branch called topic, with commits this one does not have. Bring them "
            "in from a terminal (git pull origin topic), or push this work under another branch name.");
}

TEST(Push, LeaseNamesTheUpstreamBranch) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  std::string bare = bareRemote(repo, t.path);
  // Local and remote names differ on purpose: a lease built from the local name would guard
  // refs/heads/feature, the wrong branch.
  git(repo, "checkout -q -b feature --track origin/main");
  // Git's default, simple, refuses to push to an upstream of another name, so the push needs this
  // to go through.
  git(repo, "config push.default upstream");
  commitFile(repo, "f.txt", "f\n");
  GitLog log;
  ASSERT_TRUE(Push(repo, headOf(repo, "origin/main"), false));
  auto pushes = log.with(" push ");
  ASSERT_EQ(pushes.size(), 1u);
  // One commit was made since tracking began, so HEAD~1 is the commit origin/main stood at when
  // the lease was taken.
  EXPECT_TRUE(Contains(pushes[0], "--force-with-lease=refs/heads/main:" + headOf(repo, "HEAD~1"))) << pushes[0];
  EXPECT_EQ(headOf(bare, "main"), headOf(repo));
}

TEST(Push, UpstreamsThatGitWillNotPushTo) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  bareRemote(repo, t.path);
  // Creates "other" on the remote and fetches it, so that the next line has an origin/other to
  // track.
  sh("git push -q origin main:other 2>&1 && git fetch -q", repo);
  git(repo, "checkout -q -b feature --track origin/other");
  commitFile(repo, "f.txt", "f\n");
  EXPECT_EQ(failText(Push(repo, "", false)),
            "feature tracks origin/other, a branch of another name, so git will not push to it here. Give it one of its "
            "own by pushing once from a terminal: git push -u origin feature");

  git(repo, "checkout -q -b local-child --track main");
  commitFile(repo, "g.txt", "g\n");
  // Under simple, git refuses to push local-child to main, and Push builds its sentence from that
  // failure.
  git(repo, "config push.default simple");
  EXPECT_EQ(failText(Push(repo, "", false)),
            "local-child tracks the local branch main, not anything on a remote, so there is nowhere to push it. Give "
            "it an upstream of its own by pushing once from a terminal: git push -u origin local-child");
}

TEST(Upstream, SplitByTheLongestRemote) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  git(repo, "remote add origin /nowhere/1 && git remote add origin/mirror /nowhere/2");
  // "origin" is a prefix of this upstream too and would give the branch "mirror/main"; the longer
  // remote has to win.
  EXPECT_EQ(splitUpstream(repo, "origin/mirror/main"), (std::pair<std::string, std::string>{"origin/mirror", "main"}));
  EXPECT_EQ(splitUpstream(repo, "origin/main"), (std::pair<std::string, std::string>{"origin", "main"}));
  // No remote name fits a bare branch name, so both halves stay empty.
  EXPECT_EQ(splitUpstream(repo, "main"), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(Remotes(repo), (std::vector<std::string>{"origin", "origin/mirror"}));
  // The temporary folder itself is no repository, so git fails and the list is simply empty.
  EXPECT_TRUE(Remotes(t.str()).empty());
  EXPECT_EQ(*UpstreamOf(repo), "");
}

TEST(Pull, ModesAndRefusals) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  std::string bare = bareRemote(repo, t.path);
  std::string other = cloneOf(bare, t.path / "other");

  // main has an upstream, so it is the unknown mode that is refused. Pull looks at the mode last,
  // after branch and upstream.
  EXPECT_EQ(failText(Pull(repo, "octopus")), "not a way to pull: octopus");
  git(repo, "checkout -q -b lone");
  EXPECT_EQ(failText(Pull(repo, "")),
            "this branch does not track anything on the remote yet, so there is nothing to pull; push it first to set "
            "that up");
  git(repo, "checkout -q --detach");
  EXPECT_EQ(Pull(repo, "").error(), errDetached());
  git(repo, "checkout -q main");

  // Only the remote has moved, so a fast-forward is enough and both heads end up equal.
  commitFile(other, "o.txt", "o\n");
  git(other, "push -q origin main");
  GitLog log;
  auto ff = Pull(repo, "");
  ASSERT_TRUE(ff) << failText(ff);
  EXPECT_EQ(headOf(repo), headOf(other));
  auto pulls = log.with(" pull ");
  ASSERT_FALSE(pulls.empty());
  EXPECT_TRUE(pulls[0].ends_with("pull --ff-only --recurse-submodules")) << pulls[0];

  commitFile(other, "o2.txt", "o2\n");
  git(other, "push -q origin main");
  // Now both sides have a commit of their own, which a fast-forward could not join.
  commitFile(repo, "r.txt", "r\n");
  // The value is false, yet that it is set at all is enough for Pull to leave out its own flag.
  git(repo, "config submodule.recurse false");
  log.clear();
  auto rebased = Pull(repo, "rebase");
  ASSERT_TRUE(rebased) << failText(rebased);
  pulls = log.with(" pull ");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_TRUE(Contains(pulls[0], "-c rebase.updateRefs=false -c rebase.rebaseMerges=false -c "
                                 "merge.conflictStyle=diff3 pull --rebase=true"))
      << pulls[0];
  EXPECT_FALSE(Contains(pulls[0], "--recurse-submodules"));
  // After the rebase the local commit sits on top of the other user's, so its parent is their
  // head.
  EXPECT_EQ(headOf(repo, "HEAD~1"), headOf(other));

  // The rebased commit is still unpushed here, so one more commit on the remote makes the sides
  // diverge again.
  commitFile(other, "o3.txt", "o3\n");
  git(other, "push -q origin main");
  log.clear();
  ASSERT_TRUE(Pull(repo, "merge"));
  EXPECT_TRUE(Contains(log.with(" pull ")[0], "-c merge.conflictStyle=diff3 pull --no-rebase --ff --no-edit"));
  // The rebase before left a straight line, so the single merge commit counted is the one this
  // pull made.
  EXPECT_EQ(trimmed(git(repo, "rev-list --count --merges HEAD")), "1");
}

TEST(Pull, DivergedFastForward) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  std::string bare = bareRemote(repo, t.path);
  std::string other = cloneOf(bare, t.path / "other");
  // Three commits there and two here; the unequal counts would show up an exchange of ahead and
  // behind in the message.
  for (int i = 0; i < 3; ++i) commitFile(other, "o.txt", std::to_string(i));
  git(other, "push -q origin main");
  for (int i = 0; i < 2; ++i) commitFile(repo, "r.txt", std::to_string(i));
  auto res = Pull(repo, "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            "this branch and origin/main have both moved on (2 commits here, 3 there), so pulling has to merge or rebase "
            "them: diverged");
  // The caller must be able to recognise the case without reading the sentence.
  EXPECT_TRUE(base::Is(res.error(), ErrDiverged()));
}

TEST(Pull, IndexLockThatGoesAwayRunsAgain) {
  ShortWaits w(5s);
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  std::string bare = bareRemote(repo, t.path);
  std::string other = cloneOf(bare, t.path / "other");
  commitFile(other, "o.txt", "o\n");
  git(other, "push -q origin main");

  std::string lock = repo + "/.git/index.lock";
  // Git takes the mere presence of index.lock as a sign that another command is writing the index;
  // its content does not matter.
  writeFile(lock, "");
  // The lock goes once the first pull has met it.
  GitLog log;
  std::thread release([&] {
    // Pull asks git for a path only after its first run has failed, so this entry in the log is
    // the signal to remove the lock. Removing it on a timer could let the first pull succeed and
    // leave the second run untested.
    eventually([&] { return !log.with("--git-path").empty(); });
    fs::remove(lock);
  });
  auto out = Pull(repo, "");
  // Joined before any ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable ends the whole program.
  release.join();
  ASSERT_TRUE(out) << failText(out);
  EXPECT_EQ(log.with(" pull ").size(), 2u);
  EXPECT_EQ(headOf(repo), headOf(other));

  // A lock that stays is named.
  setWaits([] {
    Waits s = waits();
    s.lockWait = 50ms;
    return s;
  }());
  // Gives the pull a new commit to bring in, so that it has to write the index and meets the lock.
  commitFile(other, "o2.txt", "o\n");
  git(other, "push -q origin main");
  writeFile(lock, "");
  EXPECT_EQ(failText(Pull(repo, "")),
            "another git command is using this repository right now; try again in a moment. If nothing is running, " +
                lock + " was left behind by one that stopped part way, and deleting it lets git go on.");
}

TEST(Fetch, RemoteForBranchesTrackingLocalOnes) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  bareRemote(repo, t.path);
  // Tracking a local branch makes git store "." as the branch's remote.
  git(repo, "checkout -q -b child --track main");
  GitLog log;
  ASSERT_TRUE(Fetch(repo));
  auto fetches = log.with(" fetch ");
  ASSERT_EQ(fetches.size(), 1u);
  // The remote is named outright; without it git would take "." and fetch from the repository
  // itself.
  EXPECT_TRUE(fetches[0].ends_with("fetch --prune origin")) << fetches[0];

  // Without a branch there is no remote setting to look up, and git is left to pick the remote.
  git(repo, "checkout -q --detach");
  log.clear();
  ASSERT_TRUE(Fetch(repo));
  fetches = log.with(" fetch ");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_TRUE(fetches[0].ends_with("fetch --prune")) << fetches[0];
}

// Programs named in the repository's own config are not run by fetch, pull or
// push (nor by "ext::" addresses, whatever the config allows); the user's
// global settings still apply.
TEST(RemoteCommands, TheRepositorysOwnProgramsAreRefused) {
  ShortWaits w;
  TempDir t;
  const std::string marker = t / "ran", program = t / "program";
  // The program notes its arguments in the marker file, so the file's existence proves that it
  // ran. It exits with 1 so that a command relying on it fails.
  writeFile(program, "#!/bin/sh\necho \"$*\" >> '" + marker + "'\nexit 1\n", true);
  writeFile(t.path / "home" / ".gitconfig", "");
  // Moves the global config into the temporary folder, so the settings of whoever runs the tests
  // cannot change the outcome.
  EnvVar home("HOME", (t / "home").c_str()), xdg("XDG_CONFIG_HOME", nullptr), global("GIT_CONFIG_GLOBAL", nullptr);
  // These are cleared because GIT_SSH_COMMAND and GIT_ASKPASS take precedence over the config keys
  // under test.
  EnvVar ssh("GIT_SSH_COMMAND", nullptr), askpass("GIT_ASKPASS", nullptr), sshAskpass("SSH_ASKPASS", nullptr);

  // Git prints section and key names in lower case but keeps the middle part, such as the address
  // in a credential key, as written.
  auto refused = [](const std::string& key) {
    return "its config runs programs on fetch, pull and push: " + key + ". Run git in a terminal for those";
  };
  // The include.path case names no program, but the file it pulls in could. The last case puts its
  // key in the config of the worktree alone, which git reads only once the extension is on.
  struct {
    std::string setup;  // git commands in the repository
    std::string key;    // the key named in the refusal
  } cases[] = {
      {"config core.sshCommand '" + program + "'", "core.sshcommand"},
      {"config core.gitProxy '" + program + "'", "core.gitproxy"},
      {"config core.askPass '" + program + "'", "core.askpass"},
      {"config credential.helper '!" + program + "'", "credential.helper"},
      {"config credential.https://example.invalid.helper '!" + program + "'", "credential.https://example.invalid.helper"},
      {"config remote.origin.uploadpack '" + program + "'", "remote.origin.uploadpack"},
      {"config remote.origin.receivepack '" + program + "'", "remote.origin.receivepack"},
      {"config include.path '" + (t / "elsewhere") + "'", "include.path"},
      {"config extensions.worktreeConfig true && git config --worktree core.sshCommand '" + program + "'",
       "core.sshcommand"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    std::string repo = newRepo(t.path / ("r" + std::to_string(n++)));
    // n has already moved on, so r0 is paired with remote1; what counts is that no two cases share
    // a folder.
    bareRemote(repo, t.path / ("remote" + std::to_string(n)));
    commitFile(repo, "b.txt", "b\n");
    // Comes after the remote is set up and the file committed, so the setting is met first by the
    // calls under test.
    git(repo, c.setup);
    EXPECT_EQ(failText(Fetch(repo)), refused(c.key));
    EXPECT_EQ(failText(Pull(repo, "")), refused(c.key));
    EXPECT_EQ(failText(Push(repo, "", false)), refused(c.key));
    git(repo, "tag v1");
    EXPECT_EQ(failText(PushTag(repo, "v1")), refused(c.key));
  }
  // The refusal text alone would not prove it: the program might have run before the refusal.
  EXPECT_FALSE(fs::exists(marker)) << readFile(marker);

  // An empty helper runs nothing, and the user's own helper is theirs.
  std::string repo = newRepo(t.path / "plain");
  std::string bare = bareRemote(repo, t.path / "plain-remote");
  // The same program as before, but now in the user's global config, which is not refused.
  writeFile(t.path / "home" / ".gitconfig", "[credential]\n\thelper = !" + program + "\n");
  git(repo, "config credential.helper ''");
  commitFile(repo, "b.txt", "b\n");
  auto pushed = Push(repo, "", false);
  EXPECT_TRUE(pushed) << failText(pushed);
  EXPECT_EQ(headOf(bare, "main"), headOf(repo));

  // The user's ssh command reaches an ssh remote.
  writeFile(t.path / "home" / ".gitconfig", "[core]\n\tsshCommand = '" + program + "'\n");
  git(repo, "remote set-url origin ssh://git@example.invalid/x.git");
  // Fails because the program exits with 1. The marker then holds the host name, which shows that
  // git did call it for the connection.
  EXPECT_FALSE(Fetch(repo));
  EXPECT_TRUE(Contains(readFile(marker), "example.invalid")) << readFile(marker);
  // Removed so that the last check in this test again tells whether anything ran.
  fs::remove(marker);

  // "ext::" runs nothing even where the repository allows it.
  git(repo, "config protocol.allow always && git config protocol.ext.allow always");
  git(repo, "remote set-url origin 'ext::" + program + " %S'");
  auto ext = Fetch(repo);
  // The words are git's own refusal of the transport, so the fetch got as far as git and was
  // stopped there.
  EXPECT_TRUE(Contains(failText(ext), "not allowed")) << failText(ext);
  EXPECT_FALSE(Push(repo, "", false));
  EXPECT_FALSE(fs::exists(marker)) << readFile(marker);
}

TEST(Tags, PushAndDelete) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  GitLog log;
  // The remote is looked for before the tag is checked, so a missing remote is what gets reported,
  // though v1 does not exist yet.
  EXPECT_EQ(failText(DeleteRemoteTag(repo, "v1")),
            "this repository has no remote to push to; add one from a terminal: git remote add origin <url>");
  EXPECT_TRUE(log.with(" push ").empty());

  std::string bare = bareRemote(repo, t.path);
  git(repo, "tag v1");
  git(repo, "tag v2");
  ASSERT_TRUE(PushTag(repo, "v1"));
  // v2 exists locally as well and must not travel along.
  EXPECT_EQ(trimmed(git(bare, "tag")), "v1");
  auto removed = DeleteRemoteTag(repo, "v1");
  ASSERT_TRUE(removed) << failText(removed);
  EXPECT_EQ(*removed, "origin");
  EXPECT_EQ(trimmed(git(bare, "tag")), "");

  log.clear();
  // One that looks like an option, one with the colon that splits a refspec, and one with a
  // wildcard. None may reach a push command.
  for (std::string bad : {"-v1", "a:b", "x*"}) {
    EXPECT_FALSE(PushTag(repo, bad)) << bad;
    EXPECT_FALSE(DeleteRemoteTag(repo, bad)) << bad;
  }
  EXPECT_TRUE(log.with(" push ").empty());

  // Remote names from the repository's config cannot turn into options.
  git(repo, "remote rename origin -x 2>/dev/null || git config --rename-section remote.origin 'remote.-x'");
  // With a detached HEAD there is no push target, so the name comes from the list of remotes and
  // has to be stopped by the check there.
  git(repo, "checkout -q --detach");
  auto opt = PushTag(repo, "v2");
  ASSERT_FALSE(opt);
  EXPECT_TRUE(log.with(" push ").empty());
}

TEST(PushSettingsRisk, Rules) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  EXPECT_EQ(PushSettingsRisk(repo), "");  // no remote: no target
  bareRemote(repo, t.path);
  // A second remote for the settings to point at; main keeps tracking origin, which is therefore
  // the target they are compared with.
  git(repo, "remote add other /nowhere");
  // The wanted text is empty where a setting changes nothing, such as pushRemote naming the remote
  // already in use. "Current" and "TRUE" check that capitals make no difference.
  struct Case {
    std::string config, want;
  } cases[] = {
      {"", ""},
      {"push.default matching", "push.default would send more than the current branch"},
      {"push.default Current", ""},
      {"branch.main.pushRemote other", "branch.<name>.pushRemote sends the push to another remote"},
      {"branch.main.pushRemote origin", ""},
      {"remote.pushDefault other", "remote.pushDefault sends the push to another remote"},
      {"remote.origin.mirror TRUE", "remote.<name>.mirror makes the push send every ref"},
      {"push.followTags on", "push.followTags sends tags with the push"},
      {"push.followTags off", ""},
      {"push.pushOption ci.skip", "push.pushOption sends options to the remote"},
      {"remote.origin.push refs/heads/main:refs/heads/main", ""},
      {"remote.origin.push main", ""},
      {"remote.origin.push HEAD", ""},
      {"remote.origin.push refs/heads/*:refs/heads/*", "remote.<name>.push sends something other than the current branch"},
  };
  for (const auto& c : cases) {
    std::string cfg = repo + "/.git/config";
    std::string saved = readFile(cfg);
    if (!c.config.empty()) git(repo, "config " + c.config);
    EXPECT_EQ(PushSettingsRisk(repo), c.want) << c.config;
    // Puts the config back as it was, so that a risk from one case does not show up in the next.
    writeFile(cfg, saved);
  }
  // Without an upstream the upstream-only rules are not looked at.
  git(repo, "checkout -q -b lone");
  git(repo, "config remote.origin.push refs/heads/*:refs/heads/*");
  git(repo, "config push.default matching");
  // Both settings were reported in the table above, but here Push would name the remote and the
  // ref itself.
  EXPECT_EQ(PushSettingsRisk(repo), "");
  git(repo, "config push.followTags yes");
  // Sending tags along does not depend on an upstream, so this rule still applies.
  EXPECT_EQ(PushSettingsRisk(repo), "push.followTags sends tags with the push");
}

TEST(ConfigValues, AllValues) {
  ShortWaits w;
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  // A key that is not set gives an empty list, not an error.
  EXPECT_EQ(*configValues(repo, "push.pushOption"), std::vector<std::string>{});
  // --add keeps both values instead of replacing the first, and the blanks around "a" are trimmed
  // when read.
  git(repo, "config --add push.pushOption ' a ' && git config --add push.pushOption b");
  EXPECT_EQ(*configValues(repo, "push.pushOption"), (std::vector<std::string>{"a", "b"}));
  // The folder does not exist, so the read fails for a reason other than a missing key and must
  // not look like an empty setting.
  auto bad = configValues(t.str() + "/none", "push.pushOption");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "a git setting could not be read");
}
