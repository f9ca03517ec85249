// Version-control methods over the real "/ws" endpoint on the loopback: an
// owner connection and a watch-only one, real projects and real git (through
// a wrapper that counts its runs), and a local history that records its runs.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <thread>

#include "e2e/host.hpp"
#include "host/api/serve.hpp"
#include "host/api/server.hpp"
#include "host/files/projects.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/vcs/common.hpp"
#include "host/vcs/register.hpp"
#include "host/vcs/shelf_methods.hpp"
#include "host/vcs/testutil_test.hpp"
#include "host/vcs/worktrees.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using e2e::json;

// A coroutine that fixes the role of its connections to wire::Watch, so the endpoint and not the
// client decides what a connection may do. The context and socket are taken by value and live in
// the coroutine frame; srv is a bare pointer, so the server must outlive each connection.
boost::asio::awaitable<void> serveWatching(api::Server* srv, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  co_await api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(wire::Watch));
}

// One RPC server with version control registered, behind two loopback "/ws"
// endpoints: one serves owners, the other watch-only connections.
class overWS : public ::testing::Test {
 protected:
  // Builds everything in order of use: the projects that resolve looks in, the server, its
  // methods, and last the two endpoints, so no client can connect before the methods are
  // registered.
  void SetUp() override {
    fs::create_directories(t / "data");
    auto p = files::OpenProjects(t / "data");
    ASSERT_TRUE(p) << p.error().Text();
    projects = std::move(*p);
    rpc = api::Server::New({});
    Register(*rpc, resolve, &book);
    RegisterShelf(*rpc, resolve, book, shelves);
    // Removals and audit entries go into one list under one lock, so a test can compare their
    // order relative to each other and not just their contents.
    removals.OnRemoved([this](const std::string& path) {
      std::lock_guard l(seenMu);
      seen.push_back("removed " + path);
    });
    // The second argument tells whether a session runs in a folder, here by comparing the exact
    // path with runningIn. That string is read without a lock, so a test changes it between calls
    // it has already had answered.
    watcher = RegisterWorktrees(
        *rpc, resolve, [this](const std::string& f) { return f == runningIn; }, &removals,
        [this](const Ctx&, std::string_view kind, std::string_view detail) {
          std::lock_guard l(seenMu);
          seen.push_back(std::string(kind) + ": " + std::string(detail));
        });
    owner = serve(httpd::ServeHTTP(*rpc));
    httpd::WSOptions w;
    // Both endpoints take the same token, so every test client passes rpc->Token() and gets its
    // role from the address it connects to.
    w.token = rpc->Token();
    // The handler keeps a bare pointer. It holds because servers is declared after rpc and is
    // therefore destroyed before it.
    api::Server* srv = rpc.get();
    w.serve = [srv](Ctx ctx, std::shared_ptr<httpd::socket> s) { return serveWatching(srv, std::move(ctx), std::move(s)); };
    watch = serve(httpd::ServeHTTP(std::move(w)));
  }

  // The context is cancelled and the listeners closed first, then the server is given time to drop
  // its connections. The members go away right after this, so a connection still being served
  // would be using a destroyed server.
  void TearDown() override {
    cancel();
    servers.Close();
    EXPECT_TRUE(eventually([&] { return !rpc->Connected().IsSet(); })) << "connections still open";
  }

  std::string serve(http::Handler ws) { return servers.Serve(std::move(ws), base); }

  // Opens a folder as a project and gives its id, the projectId of the calls. It uses EXPECT
  // because gtest's ASSERT macros need a void function; on failure the test goes on with an empty
  // id and its calls fail too.
  std::string open(const std::string& folder) {
    auto p = projects->Open(folder);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? p->ID : std::string();
  }

  // Declared first and so destroyed last, after the members that work on files below it.
  TempDir t;
  GitWrapper git;
  historySeen book;
  ShelfFiles shelves{t / "data/shelf"};
  Removals removals;
  // Looks projects up through this at the time of a call, so it may be declared before projects is
  // filled in; SetUp fills it before any call can come.
  files::CheckoutsFunc resolve = [this](const proto::CheckoutParams& c) {
    return projects->Checkout(c.ProjectID, c.Repo, c.Checkout);
  };
  std::unique_ptr<RefWatcher> watcher;
  std::string runningIn;  // the folder a session runs in
  // The lock and the list are declared before rpc and so outlive it, as the callbacks registered
  // on the server write to both.
  std::mutex seenMu;
  std::vector<std::string> seen;  // audit entries and removals, in order
  // Hands over the entries and leaves the list empty, so the next call returns just what came
  // after this one. A test calls it once beforehand to throw away what its preparation left.
  std::vector<std::string> takeSeen() {
    std::lock_guard l(seenMu);
    return std::exchange(seen, {});
  }
  std::unique_ptr<files::Projects> projects;
  std::unique_ptr<api::Server> rpc;
  // The pair must stay ahead of base and cancel: members are initialized in the order they are
  // declared, and both are copied out of it.
  std::pair<Ctx, CancelFunc> baseCtx = base::WithCancel(Ctx::Background());
  Ctx base = baseCtx.first;
  CancelFunc cancel = baseCtx.second;
  httpd::testing::LoopbackServers servers;
  // The addresses of the two endpoints; a test picks a client's role by connecting to one or the
  // other.
  std::string owner, watch;
};

// Refusals by path for a watch connection: they must match however .git is spelled, cost nothing
// that lasts, and leave the connection usable.
TEST_F(overWS, AWatchConnectionRefusedInsideGitIsStillServed) {
  std::string repo = repoWithCommit(t);
  std::string id = open(repo);
  e2e::Client viewer(watch, rpc->Token()), user(owner, rpc->Token());
  ASSERT_TRUE(viewer.Ok() && user.Ok());
  EXPECT_EQ(viewer.Hello().value("role", ""), "watch");

  // Seven refusals of 16 MiB each would hold 112 MiB, over one connection's
  // 96 MiB, if a refusal kept its budget.
  const std::string refused = "this device can only watch, and cannot read inside .git";
  // Each spelling can name the .git directory on some file system: some ignore letter case, and
  // Windows drops a trailing dot or space from a name. The harmless src/a.txt beside it shows that
  // one bad path refuses the whole call.
  for (std::string spelling : {".git/config", ".GIT/HEAD", ".git./x", ".git /x", "sub/.git/x", ".git", ".Git/y"}) {
    auto a = viewer.Call("vcs.patch", {{"projectId", id}, {"paths", {"src/a.txt", spelling}}});
    e2e::ExpectError(a, "forbidden", refused, "watch_only", spelling);
  }
  // Six kept reservations of 16 MiB would already fill the 96 MiB, so these calls could not be
  // served if the refusals above had held theirs. Seven served calls in a row show the same for a
  // reservation that was used.
  for (int i = 0; i < 7; ++i) {
    auto fine = viewer.Call("vcs.patch", {{"projectId", id}, {"paths", {"src/a.txt"}}});
    EXPECT_TRUE(fine.contains("result")) << fine.dump();
  }
  // An owner is not checked by the watch rules: the body's own path check answers.
  e2e::ExpectError(user.Call("vcs.patch", {{"projectId", id}, {"paths", {".git/config"}}}), "invalid",
              "not a path inside the checkout: .git/config", "", "an owner's patch inside .git");
  // The same connection still gets its ordinary reads, while a method meant for owners is refused
  // as a whole, with the shorter message that speaks of no path.
  auto status = viewer.Call("vcs.status", {{"projectId", id}});
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(status["result"]["checkout"]["branch"], "main");
  e2e::ExpectError(viewer.Call("vcs.init", {{"projectId", id}}), "forbidden", "this device can only watch", "watch_only",
              "an owner's method");
}

TEST_F(overWS, AStatusForAWatchConnectionKeepsTheMergeMessageOfAMergeOnly) {
  std::string repo = repoWithCommit(t);
  // Both branches change a.txt, so the merge stops on a conflict and leaves its prepared message
  // behind. Git exits with a failure status then, which the closing || true absorbs.
  sh("git checkout -q -b side && echo side > a.txt && git commit -qam side && git checkout -q main && "
     "echo main > a.txt && git commit -qam main && git merge side >/dev/null 2>&1 || true",
     repo);
  std::string id = open(repo);
  e2e::Client viewer(watch, rpc->Token()), user(owner, rpc->Token());
  // Both roles ask about the same repository in the same state, so any difference between the two
  // answers comes from the role.
  auto seen = viewer.Result("vcs.status", {{"projectId", id}});
  auto full = user.Result("vcs.status", {{"projectId", id}});
  EXPECT_EQ(full.value("operation", ""), "merge");
  // A watch connection is not told which operation is under way, but it still gets the merging
  // flag and the message, and its list of changes equals the owner's.
  EXPECT_FALSE(seen.contains("operation")) << seen.dump();
  EXPECT_EQ(seen.value("mergeMessage", ""), "Merge branch 'side'");
  EXPECT_EQ(seen.value("merging", false), true);
  EXPECT_EQ(seen["changes"], full["changes"]);
}

// A change that its own body refuses has already opened a history run. The run must still be ended
// and the event still sent, as the caller may have changed something before failing.
TEST_F(overWS, AFailingChangeEndsItsGitRunAndIsAnnounced) {
  std::string repo = repoWithCommit(t);
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token()), other(owner, rpc->Token());
  // The event is awaited on a second connection, which shows that it reaches clients other than
  // the one that made the call.
  other.Want({"vcs.changed"});
  e2e::ExpectError(user.Call("vcs.init", {{"projectId", id}}), "conflict", "this folder is already in a git repository",
              "", "init inside a repository");
  EXPECT_EQ(other.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  auto runs = book.Runs();
  // One run, on the project's folder and with no paths, since an init names no file of its own.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].folder, repo);
  EXPECT_TRUE(runs[0].paths.empty());
  EXPECT_TRUE(runs[0].ended);

  std::string plain = t / "plain";
  fs::create_directories(plain);
  // The plain folder lies beside the first repository and not inside it, so here the same method
  // succeeds.
  std::string fresh = open(plain);
  EXPECT_EQ(user.Result("vcs.init", {{"projectId", fresh}}), json::object());
  EXPECT_EQ(other.WaitEvent("vcs.changed"), json({{"projectId", fresh}}));
  EXPECT_TRUE(fs::is_directory(plain + "/.git"));
  // A repository without a commit still has a status, and its changes come as an empty array, not
  // as null or an absent field.
  EXPECT_EQ(user.Result("vcs.status", {{"projectId", fresh}})["changes"], json::array());
}

// The versions before a stage and a revert are read beside their status, yet
// before either changes the index or a file: a history slow to open its run
// still finds them as they were.
TEST_F(overWS, AStageAndARevertChangeNothingBeforeTheHistoryHasLooked) {
  std::string repo = repoWithCommit(t);
  sh("echo changed > a.txt", repo);
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token());
  std::mutex mu;
  std::vector<std::string> found;  // a.txt and what is staged, as each run opened
  // The hook runs as a run opens and holds it for 300 ms, time enough for a stage or revert that
  // did not wait to show in what is read next. It refers to locals of this test, so no run may
  // open once the test has returned.
  book.opening = [&](const std::string& folder) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string at = readFile(folder + "/a.txt") + "staged: " + sh("git diff --cached --name-only", folder);
    // The hook is called while the server works on a request, not by the test body itself, so
    // found needs a lock.
    std::lock_guard l(mu);
    found.push_back(at);
  };
  EXPECT_EQ(user.Result("vcs.stage", {{"projectId", id}, {"paths", {"a.txt"}}}), json::object());
  EXPECT_EQ(sh("git diff --cached --name-only", repo), "a.txt\n");
  EXPECT_EQ(user.Result("vcs.revert", {{"projectId", id}, {"paths", {"a.txt"}}}), json::object());
  // The change was staged by now, so a revert that took the file from the index would leave
  // "changed" here. Getting "hello" back means that the committed version was restored.
  EXPECT_EQ(readFile(repo + "/a.txt"), "hello\n");
  std::lock_guard l(mu);
  // The first run opened with the file edited and nothing staged, the second with a.txt staged and
  // the edit still in place: each saw the state before its own change.
  EXPECT_EQ(found, (std::vector<std::string>{"changed\nstaged: ", "changed\nstaged: a.txt\n"}));
  for (const auto& r : book.Runs()) EXPECT_TRUE(r.ended);
  EXPECT_EQ(book.Runs().size(), 2u);
}

// A full disk is the one sentence every write gives, however little room is
// left, and the changes stay as they were.
TEST_F(overWS, AFullDiskIsTheOneSentenceForStashCommitAndNewWorktree) {
  // The room left is nothing, 4 KiB or 8 KiB, so a write may fail at its first file or some way
  // in. The 3000 numbered lines of a.txt come to 13,893 bytes before compression, more than the
  // largest of the three.
  for (size_t keep : {size_t(0), size_t(4) << 10, size_t(8) << 10}) {
    testkit::SmallDisk disk;
    ASSERT_TRUE(disk.Ok());
    std::string repo = gitx::testing::newRepo(disk / "repo");
    sh("seq 1 3000 > a.txt && echo new > b.txt", repo);
    // Taken while there is still room: the state that each failed write below has to leave behind.
    std::string id = open(repo), head = headOf(repo), before = unchanged(repo);
    e2e::Client user(owner, rpc->Token());
    ASSERT_TRUE(disk.Fill(keep));
    // Three writes that fail in different places: a stash that takes in the new file b.txt, a
    // commit of both files, and a worktree that needs a branch and a folder of its own.
    struct {
      const char* name;
      std::string method;
      json params;
    } writes[] = {
        {"stash", "vcs.stash", {{"projectId", id}, {"untracked", true}}},
        {"commit", "vcs.commit",
         {{"projectId", id}, {"paths", {"a.txt", "b.txt"}}, {"message", "m"}, {"expectedHead", head}}},
        {"new worktree", "vcs.worktrees.create", {{"projectId", id}, {"repo", ""}, {"branch", "side"}}},
    };
    for (const auto& w : writes) {
      std::string what = std::string(w.name) + " with " + std::to_string(keep) + " bytes left";
      e2e::ExpectError(user.Call(w.method, w.params), "unavailable", std::string(MsgDiskFull), "", what);
      // Room is made before the comparison, so the git runs that make it do not meet the full disk
      // themselves. The disk is filled again afterwards for the next write.
      disk.Empty();
      EXPECT_EQ(unchanged(repo), before) << what;
      EXPECT_EQ(headOf(repo), head) << what;
      ASSERT_TRUE(disk.Fill(keep)) << what;
    }
    // A failed create has to take back both things it may have begun, the folder beside the
    // repository and the branch; a branch left over would stand in the way of a second try.
    EXPECT_FALSE(fs::exists(disk / "repo-side"));
    disk.Empty();
    EXPECT_EQ(gitSays("git branch --list side", repo), "");
  }
}

// Refusals made before a method's body is reached, for a wrong project, checkout or shape of
// params. Unlike a refusal by the body itself, they run no git, open no history run and announce
// nothing.
TEST_F(overWS, RefusalsBeforeTheBodyRunNothing) {
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/a.txt", "changed\n");
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token());
  user.Want({"vcs.changed"});
  // Drops the runs counted so far, so that the empty list expected below covers the refused calls
  // alone.
  git.Forget();
  // Params that are absent count as an empty object and so fail on the project, with not_found;
  // params of the wrong type are refused as invalid before any project is looked up.
  struct {
    std::string name, method;
    json params;
    std::string code, message;
  } cases[] = {
      {"an unknown project", "vcs.init", {{"projectId", "0123456789abcdef"}}, "not_found", "that project is not open"},
      {"no params at all", "vcs.status", nullptr, "not_found", "that project is not open"},
      {"a checkout that is not one", "vcs.status", {{"projectId", id}, {"checkout", t / "elsewhere"}}, "not_found",
       "that is not a working tree of the project"},
      {"a project id of the wrong type", "vcs.status", {{"projectId", 5}}, "invalid", "bad params"},
      {"paths that are not a list", "vcs.stage", {{"projectId", id}, {"paths", "a.txt"}}, "invalid", "bad params"},
      {"params that are not an object", "vcs.init", json::array({1, 2}), "invalid", "bad params"},
  };
  for (const auto& c : cases) e2e::ExpectError(user.Call(c.method, c.params), c.code, c.message, "", c.name);
  EXPECT_EQ(git.Runs(), std::vector<std::string>{}) << "no git ran";
  EXPECT_TRUE(book.Runs().empty());
  // The next change is the first one announced.
  EXPECT_EQ(user.Result("vcs.stage", {{"projectId", id}, {"paths", {"a.txt"}}}), json::object());
  // Exactly one event is waiting. Had any of the six refusals been announced, its event would be
  // in this list as well.
  EXPECT_EQ(user.Pending(), std::vector<std::string>{"vcs.changed"});
}

// The caller names files relative to the nested repository, but the history is kept for the
// project folder, so the paths must be turned into ones from the project root.
TEST_F(overWS, ANestedRepositoryKeepsItsHistoryAtTheProjectRoot) {
  std::string root = repoWithCommit(t, "proj");
  newRepo(root + "/lib");
  writeFile(root + "/a.txt", "changed\n");
  writeFile(root + "/lib/a.txt", "changed\n");
  writeFile(root + "/lib/b/c.txt", "new\n");
  std::string id = open(root);
  e2e::Client user(owner, rpc->Token());
  user.Want({"vcs.changed"});
  EXPECT_EQ(user.Result("vcs.stage", {{"projectId", id}, {"repo", "lib"}, {"paths", {"a.txt", "b/c.txt"}}}),
            json::object());
  // The event names the nested repository, so a client can tell which one changed; for the root
  // repository the field is left out.
  EXPECT_EQ(user.WaitEvent("vcs.changed"), json({{"projectId", id}, {"repo", "lib"}}));
  EXPECT_EQ(user.Result("vcs.stage", {{"projectId", id}, {"paths", {"a.txt"}}}), json::object());
  auto runs = book.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].folder, root);
  // With the repo "lib", a.txt becomes lib/a.txt and b/c.txt becomes lib/b/c.txt. The root's own
  // a.txt, staged next, keeps its plain name, so the two files stay apart in one history.
  EXPECT_EQ(runs[0].paths, (std::vector<std::string>{"lib/a.txt", "lib/b/c.txt"}));
  EXPECT_EQ(runs[1].folder, root);
  EXPECT_EQ(runs[1].paths, (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(runs[0].ended && runs[1].ended);
}

TEST_F(overWS, APastedPatchNamesItsFilesForTheHistoryUnlessOnlyTried) {
  std::string repo = repoWithCommit(t);
  sh("mkdir -p web && echo w > web/w.txt && git add . && git commit -qm web", repo);
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token());
  user.Want({"vcs.changed"});
  const std::string patch = "diff --git a/web/w.txt b/web/w.txt\n--- a/web/w.txt\n+++ b/web/w.txt\n@@ -1 +1 @@\n-w\n+x\n";
  // The order of the cases matters: "no longer applies" sends the same patch a second time, after
  // "applied" has replaced the line it wants to remove.
  struct {
    std::string name;
    json params;
    json answer;                     // the result, or the error's code and message
    // A patch that turns out not to apply still names its file, because the history must hear of
    // it before git tries. One that is only tried, or is empty, names none.
    std::vector<std::string> named;  // what the history's run was told
  } cases[] = {
      {"only tried", {{"patch", patch}, {"check", true}}, {{"files", {"web/w.txt"}}}, {}},
      {"refused", {{"patch", "\n\n"}}, {{"code", "invalid"}, {"message", "the patch is empty"}}, {}},
      {"applied", {{"patch", patch}}, {{"files", {"web/w.txt"}}}, {"web/w.txt"}},
      {"no longer applies", {{"patch", patch}}, {{"code", "conflict"}}, {"web/w.txt"}},
  };
  // The index gives the number of runs to expect: every case opens exactly one, whether it
  // succeeds or not, so after case i there are i + 1.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    json params = c.params;
    params["projectId"] = id;
    json a = user.Call("vcs.applyPatch", params);
    // An answer with a code stands for an error, and just the fields it lists are compared; the
    // last case therefore leaves its message open.
    if (c.answer.contains("code")) {
      ASSERT_TRUE(a.contains("error")) << c.name << ": " << a.dump();
      for (auto& [k, v] : c.answer.items()) EXPECT_EQ(a["error"][k], v) << c.name;
    } else {
      EXPECT_EQ(a["result"], c.answer) << c.name << ": " << a.dump();
    }
    EXPECT_EQ(user.WaitEvent("vcs.changed"), json({{"projectId", id}})) << c.name;
    auto runs = book.Runs();
    ASSERT_EQ(runs.size(), i + 1) << c.name;
    EXPECT_EQ(runs.back().paths, c.named) << c.name;
    EXPECT_TRUE(runs.back().ended) << c.name;
  }
  EXPECT_EQ(readFile(repo + "/web/w.txt"), "x\n");
}

TEST_F(overWS, TheHistoryViewsChooseTheirBodyAndNameTheSession) {
  std::string repo = repoWithCommit(t);
  std::string first = gitSays("git rev-parse HEAD", repo);
  // Leaves three layers in a.txt: "two" is committed, "staged" is in the index and "unstaged" is
  // in the working file alone, so each kind of diff shows a different set of added lines.
  sh("echo two >> a.txt && git commit -qam second && echo staged >> a.txt && git add a.txt && "
     "echo unstaged >> a.txt",
     repo);
  std::string second = gitSays("git rev-parse HEAD", repo);
  // Ties the second commit to a session's title. The first gets none, so the answers below cover
  // both cases.
  book.Made(second, "tidy up");
  std::string id = open(repo);
  e2e::Client viewer(watch, rpc->Token());

  git.Forget();
  e2e::ExpectError(viewer.Call("vcs.diff", {{"projectId", id}, {"path", "a.txt"}, {"staged", true}, {"unstaged", true}}),
              "invalid", "a diff is staged or unstaged, not both", "", "both kinds");
  EXPECT_EQ(git.Runs(), std::vector<std::string>{}) << "nothing ran for the refusal";
  // The plus sign matters in what a diff must lack: "two" or "staged" may stand there as an
  // unchanged context line. The commit's diff lacks even the bare word, which rules out both later
  // lines.
  struct {
    std::string name;
    json params;
    std::string holds, lacks;
  } diffs[] = {
      {"against HEAD", {}, "+staged\n+unstaged\n", "+two"},
      {"staged", {{"staged", true}}, "+staged\n", "+unstaged"},
      {"unstaged", {{"unstaged", true}}, "+unstaged\n", "+staged"},
      {"in a commit, the flags aside", {{"commit", second}, {"staged", true}, {"unstaged", true}}, "+two\n", "staged"},
  };
  for (const auto& d : diffs) {
    json params = d.params;
    params["projectId"] = id;
    params["path"] = "a.txt";
    std::string text = viewer.Result("vcs.diff", params).value("diff", "");
    EXPECT_NE(text.find(d.holds), std::string::npos) << d.name << "\n" << text;
    EXPECT_EQ(text.find(d.lacks), std::string::npos) << d.name << "\n" << text;
  }

  json log = viewer.Result("vcs.log", {{"projectId", id}});
  ASSERT_EQ(log["commits"].size(), 2u) << log.dump();
  // The log is newest first, so entry 0 is the commit with the session. A commit without one has
  // no session field at all, not an empty one.
  EXPECT_EQ(log["commits"][0].value("session", ""), "tidy up");
  EXPECT_FALSE(log["commits"][1].contains("session"));
  EXPECT_EQ(viewer.Result("vcs.show", {{"projectId", id}, {"commit", second}}).value("session", ""), "tidy up");
  e2e::ExpectError(viewer.Call("vcs.log", {{"projectId", id}, {"path", ".git/HEAD"}}), "forbidden",
              "this device can only watch, and cannot read inside .git", "watch_only", "a log inside .git");

  // Without "from" the commit is compared with the working tree, and the answer has no "from"
  // either. With it, "from" is the older side and "ref" the newer, and a branch name comes back as
  // the id of its commit.
  json against = viewer.Result("vcs.worktreeDiff", {{"projectId", id}, {"ref", first}});
  EXPECT_EQ(against["commit"], first);
  EXPECT_FALSE(against.contains("from")) << "the working tree against the commit";
  json between = viewer.Result("vcs.worktreeDiff", {{"projectId", id}, {"ref", "main"}, {"from", first}});
  EXPECT_EQ(between["commit"], second);
  EXPECT_EQ(between["from"], first);
  EXPECT_EQ(between["files"], json::array({{{"path", "a.txt"}, {"status", "M"}}}));
  EXPECT_TRUE(book.Runs().empty()) << "reads open no history run";
}

// A revert destroys uncommitted content, and for a file that git does not know it deletes the
// file. The history therefore has to be told of both kinds, as git could not bring the second
// back.
TEST_F(overWS, ARevertNamesItsFilesToTheHistoryFirst) {
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/a.txt", "edited\n");
  writeFile(repo + "/notes.txt", "not in git\n");
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token());
  user.Want({"vcs.changed"});
  EXPECT_EQ(user.Result("vcs.revert", {{"projectId", id}, {"paths", {"a.txt", "notes.txt"}}}), json::object());
  EXPECT_EQ(user.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  EXPECT_EQ(readFile(repo + "/a.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(repo + "/notes.txt"));
  auto runs = book.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].paths, (std::vector<std::string>{"a.txt", "notes.txt"}));
  EXPECT_TRUE(runs[0].ended);
  // An empty list is refused and not taken to mean every file.
  e2e::ExpectError(user.Call("vcs.unstage", {{"projectId", id}, {"paths", json::array()}}), "invalid",
              "no files were chosen", "", "nothing chosen");
}

TEST_F(overWS, CommitsAndHunksChooseTheirBodyAndNameTheirFiles) {
  std::string repo = repoWithCommit(t);
  std::string body;
  // Thirty lines, so that a change to the first gives one small hunk with its context and leaves
  // the rest of the file out of it.
  for (int i = 1; i <= 30; ++i) body += "line " + std::to_string(i) + "\n";
  sh("mkdir web && git mv a.txt web/a.txt && git commit -qm web", repo);
  writeFile(repo + "/web/f.txt", body);
  sh("git add web/f.txt && git commit -qm f", repo);
  // A project opened on the subfolder "web" of its repository.
  std::string web = repo + "/web";
  std::string id = open(web);
  e2e::Client user(owner, rpc->Token());
  user.Want({"vcs.changed"});
  // Takes its argument by value and adds the project id, so each call below spells out just what
  // is particular to it.
  auto params = [&](json p) {
    p["projectId"] = id;
    return p;
  };

  // Replaces the first line alone: what follows the first newline of body is kept as it was.
  writeFile(web + "/f.txt", "LINE 1\n" + body.substr(body.find('\n') + 1));
  // The hunk is chosen by its number in this diff, so the version that came with the diff is
  // handed back with it.
  std::string version = user.Result("vcs.diff", params({{"path", "f.txt"}, {"unstaged", true}})).value("version", "");
  EXPECT_EQ(user.Result("vcs.hunk", params({{"path", "f.txt"}, {"action", "stage"}, {"hunk", 0}, {"version", version}})),
            json::object());
  EXPECT_EQ(user.WaitEvent("vcs.changed")["projectId"], id);
  // An amend replaces a commit, so it must say which one it expects to find. Even this refusal
  // opens a history run, the second of the four compared at the end.
  e2e::ExpectError(user.Call("vcs.commit", params({{"paths", {"f.txt"}}, {"message", "m"}, {"amend", true}})), "invalid",
              "an amend names the commit it replaces", "", "an amend without its head");
  std::string head = gitSays("git rev-parse HEAD", repo);
  json made = user.Result("vcs.commit", params({{"paths", {"f.txt"}}, {"message", "staged line"}, {"staged", true},
                                                {"expectedHead", head}}));
  EXPECT_EQ(made.value("commit", ""), gitSays("git rev-parse HEAD", repo));
  EXPECT_EQ(sh("git show HEAD:web/f.txt", repo).substr(0, 7), "LINE 1\n");

  // Undo the committed hunk of the branch: the path is from the top, the history is told the checkout's own.
  std::string into = gitSays("git rev-parse HEAD~1", repo), now = gitSays("git rev-parse HEAD", repo);
  EXPECT_EQ(user.Result("vcs.undoHunk", params({{"path", "web/f.txt"}, {"into", into}, {"commit", now}, {"hunk", 0},
                                                 {"lines", "-line 1\n+LINE 1\n line 2\n line 3\n line 4"}})),
            json::object());
  // The hunk is undone in the working file, which is back to the thirty original lines, while the
  // commit stays.
  EXPECT_EQ(readFile(web + "/f.txt"), body);
  auto runs = book.Runs();
  ASSERT_GE(runs.size(), 4u);
  std::vector<std::vector<std::string>> named;
  for (const auto& r : runs) named.push_back(r.paths);
  EXPECT_EQ(named, (std::vector<std::vector<std::string>>{{}, {}, {}, {"f.txt"}}))
      << "a staged hunk and a commit name no file; an undone hunk its path in the checkout";
  // The history belongs to the project's folder, here the subfolder, and not to the top of the
  // repository.
  for (const auto& r : runs) EXPECT_EQ(r.folder, web);
}

TEST_F(overWS, AFileAtARefComesOnItsOwnStream) {
  std::string repo = repoWithCommit(t);
  std::string bytes;
  // Seven has no factor in common with 256, so the bytes run through all 256 values before they
  // repeat, zero and newline included. Anything that treated the content as text would damage it.
  for (int i = 0; i < 3 * 1048576; ++i) bytes += char(i * 7 % 256);
  writeFile(repo + "/sub/bin.dat", bytes);
  sh("git add -A && git commit -qm bin", repo);
  std::string id = open(repo);
  e2e::Client viewer(watch, rpc->Token()), user(owner, rpc->Token());

  json got = user.Result("vcs.fileAt", {{"projectId", id}, {"path", "sub/bin.dat"}, {"ref", "main"}});
  EXPECT_EQ(got["commit"], gitSays("git rev-parse HEAD", repo));
  EXPECT_EQ(got["size"], bytes.size());
  auto carried = user.Drain(got.value("stream", 0u));
  EXPECT_TRUE(carried.ended);
  // Compared inside EXPECT_TRUE, so that a failure does not print two strings of 3 MiB.
  EXPECT_TRUE(carried.bytes == bytes) << "the stream carries exactly the file";

  // A file that does not exist at the ref is an answer and not an error: it has the missing flag,
  // a size of 0 and no stream to drain.
  json missing = user.Result("vcs.fileAt", {{"projectId", id}, {"path", "later.txt"}, {"ref", "main"}});
  EXPECT_EQ(missing, json({{"commit", got["commit"]}, {"path", "later.txt"}, {"missing", true}, {"size", 0}}));

  // Each read holds 5 MiB of the watch connection's 96 MiB only until the
  // file is read: twenty-five reads would not fit if it were kept.
  for (int i = 0; i < 25; ++i) {
    // If the 5 MiB were kept, nineteen reads would hold 95 MiB and the twentieth would be refused,
    // so twenty-five go well past the limit.
    json r = viewer.Result("vcs.fileAt", {{"projectId", id}, {"path", "sub/bin.dat"}, {"ref", "main"}});
    ASSERT_EQ(viewer.Drain(r.value("stream", 0u)).bytes.size(), bytes.size()) << i;
  }
  e2e::ExpectError(viewer.Call("vcs.fileAt", {{"projectId", id}, {"path", ".git/HEAD"}, {"ref", "main"}}), "forbidden",
              "this device can only watch, and cannot read inside .git", "watch_only", "inside .git");
}

// With "top" a path counts from the top of the repository, which may lie above the project's
// folder. A watch connection must stay inside the project even so, while an owner is not held to
// that.
TEST_F(overWS, AWatchConnectionReadsByTheTopOnlyInsideItsCheckout) {
  std::string repo = repoWithCommit(t);
  sh("mkdir web && echo w > web/w.txt && git add -A && git commit -qm web", repo);
  std::string id = open(repo + "/web");  // a project that is a folder below the top of its repository
  e2e::Client viewer(watch, rpc->Token()), user(owner, rpc->Token());
  json web = {{"projectId", id}, {"ref", "main"}, {"top", true}};
  auto with = [&](const std::string& path) {
    json p = web;
    p["path"] = path;
    return p;
  };
  git.Forget();
  e2e::ExpectError(viewer.Call("vcs.fileAt", with("a.txt")), "forbidden",
              "this device can only watch, and reads no file outside the project", "watch_only", "outside web");
  // No tree was listed, so the refusal came before git was asked whether the file exists.
  EXPECT_EQ(git.Count("ls-tree"), 0);
  json inside = viewer.Result("vcs.fileAt", with("web/w.txt"));
  EXPECT_EQ(inside["path"], "web/w.txt");
  EXPECT_EQ(viewer.Drain(inside.value("stream", 0u)).bytes, "w\n");
  json owned = user.Result("vcs.fileAt", with("a.txt"));
  EXPECT_EQ(user.Drain(owned.value("stream", 0u)).bytes, "hello\n") << "an owner reads anywhere";
}

TEST_F(overWS, ABranchSummaryOfAWatchConnectionNearItsBudget) {
  std::string repo = repoWithCommit(t);
  writeFile(repo + "/big.dat", std::string(5 * 1048576, 'b'));
  // The linked worktree starts from main after big.dat was committed, so its branch is ahead by
  // one commit and by s.txt alone.
  sh("git add -A && git commit -qm big && git worktree add -q ../wt -b side && cd ../wt && echo s > s.txt && "
     "git add s.txt && git commit -qm 'on side'",
     repo);
  std::string side = gitSays("git rev-parse side", repo);
  book.Made(side, "side work");
  std::string id = open(repo);
  e2e::Client viewer(watch, rpc->Token()), user(owner, rpc->Token());
  json params = {{"projectId", id}, {"checkout", t / "wt"}};

  json s = viewer.Result("vcs.branchSummary", params);
  EXPECT_EQ(s["branch"], "side");
  EXPECT_EQ(s["into"], "main");
  EXPECT_EQ(s["total"], 1);
  EXPECT_EQ(s["commits"][0].value("session", ""), "side work");
  EXPECT_EQ(s["files"], json::array({{{"path", "s.txt"}, {"added", 1}, {"removed", 0}}}));

  // Streams the viewer does not read hold 90 of its 96 MiB.
  for (int i = 0; i < 18; ++i)
    ASSERT_TRUE(viewer.Result("vcs.fileAt", {{"projectId", id}, {"path", "big.dat"}, {"ref", "main"}})
                    .contains("stream"));
  // Eighteen streams of 5 MiB leave 6 MiB free, less than a summary reserves. The count starts
  // anew here, so that it covers the refused call alone.
  git.Forget();
  e2e::ExpectError(viewer.Call("vcs.branchSummary", params), "unavailable",
              "too much is waiting to be received; try again shortly", "", "near the budget");
  EXPECT_EQ(git.Count("rev-list") + git.Count("log"), 0) << "refused before any git work";
  EXPECT_EQ(user.Result("vcs.branchSummary", params)["total"], 1) << "an owner reserves nothing";

  json compared = viewer.Call("vcs.compareBranches", {{"projectId", id}, {"a", "side"}, {"b", "main"}});
  EXPECT_TRUE(compared.contains("error")) << "8 MiB more does not fit either";
  // The owner's comparison shows that the request was sound: side has one commit that main lacks,
  // and main has none that side lacks, which comes as an empty array.
  compared = user.Result("vcs.compareBranches", {{"projectId", id}, {"a", "side"}, {"b", "main"}});
  EXPECT_EQ(compared["onlyA"][0].value("session", ""), "side work");
  EXPECT_EQ(compared["onlyB"], json::array());
}

TEST_F(overWS, BlameAndLineHistoryThroughTheAdapter) {
  std::string repo = repoWithCommit(t);
  std::string id = open(repo);
  e2e::Client viewer(watch, rpc->Token());
  json blame = viewer.Result("vcs.blame", {{"projectId", id}, {"path", "a.txt"}});
  // The commit in a range is an index into the commits array of the same answer, not an id, so 0
  // points at the entry checked next. As the first commit of the repository it has an empty list
  // of parents.
  EXPECT_EQ(blame["ranges"], json::array({{{"line", 1}, {"count", 1}, {"commit", 0}}}));
  EXPECT_EQ(blame["commits"][0]["parents"], json::array());
  json lines = viewer.Result("vcs.lineLog", {{"projectId", id}, {"path", "a.txt"}, {"start", 1}, {"end", 1}});
  EXPECT_EQ(lines["commits"][0].value("subject", ""), "first");
  EXPECT_FALSE(lines["commits"][0].contains("session"));
  e2e::ExpectError(viewer.Call("vcs.lineLog", {{"projectId", id}, {"path", ".git/HEAD"}, {"start", 1}, {"end", 1}}),
              "forbidden", "this device can only watch, and cannot read inside .git", "watch_only", "inside .git");
  EXPECT_TRUE(book.Runs().empty()) << "reads open no history run";
}

TEST_F(overWS, StashesByIdNameWhatTheyWrite) {
  std::string repo = repoWithCommit(t);
  // The stash changes b.txt and the working tree changes a.txt. As they touch different files, the
  // stash can be applied over the uncommitted edit.
  sh("echo b > b.txt && git add b.txt && git commit -qm b && echo stashed > b.txt && git stash -q && "
     "echo dirty > a.txt",
     repo);
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token()), other(owner, rpc->Token());
  other.Want({"vcs.changed"});
  json list = user.Result("vcs.stashes", {{"projectId", id}});
  ASSERT_EQ(list["stashes"].size(), 1u) << list.dump();
  std::string stash = list["stashes"][0]["id"];

  // The apply names the changed file and the stash's file; a kept stash stays.
  EXPECT_EQ(user.Result("vcs.unstash", {{"projectId", id}, {"id", stash}, {"keep", true}}), json::object());
  EXPECT_EQ(other.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  auto runs = book.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].paths, (std::vector<std::string>{"a.txt", "b.txt"}));

  // The keep flag has no effect on a drop: the list is empty afterwards. The answer gives the
  // commit and message that a restore needs to put the stash back on the list.
  json dropped = user.Result("vcs.stashDrop", {{"projectId", id}, {"id", stash}, {"keep", true}});
  EXPECT_EQ(dropped, json({{"commit", stash}, {"message", "WIP on main: " + gitSays("git log -1 --format='%h %s'", repo)}}));
  EXPECT_EQ(user.Result("vcs.stashes", {{"projectId", id}})["stashes"], json::array());
  EXPECT_EQ(user.Result("vcs.stashRestore", {{"projectId", id}, {"commit", stash}, {"message", dropped["message"]}}),
            json::object());
  // The restore above already put this commit back, and a second one must not list it twice.
  e2e::ExpectError(user.Call("vcs.stashRestore", {{"projectId", id}, {"commit", stash}, {"message", "m"}}), "conflict",
              "that stash is on the list already", "", "a second restore");
  e2e::ExpectError(user.Call("vcs.stashDrop", {{"projectId", id}, {"id", std::string(40, '0')}}), "not_found",
              "that stash is not there any more", "", "an unknown stash");
  runs = book.Runs();
  // The five are the apply, the drop, the restore, the refused restore and the refused drop; the
  // reads of the list open none. After the apply no run names a file, as a drop or restore changes
  // the list of stashes and not the working tree.
  ASSERT_EQ(runs.size(), 5u);
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_TRUE(runs[i].paths.empty()) << i;

  EXPECT_EQ(user.Result("vcs.stash", {{"projectId", id}, {"message", "again"}}), json::object());
  runs = book.Runs();
  // Both files are named because both are changed by now: a.txt from the start, b.txt by the stash
  // applied and kept earlier.
  EXPECT_EQ(runs.back().paths, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(sh("git status --porcelain", repo), "");
}

// A shelf made in one working tree is listed, shown and applied from another one of the same
// repository, and is gone from both once it has been applied.
TEST_F(overWS, ShelvesAreSharedByTheWorktreesOfARepository) {
  std::string repo = repoWithCommit(t);
  std::string linked = t / "repo-side";
  sh("git worktree add -q " + linked + " -b side && echo edit > a.txt", repo);
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token()), other(owner, rpc->Token());
  other.Want({"vcs.changed"});
  EXPECT_EQ(user.Result("vcs.shelves", {{"projectId", id}}), json({{"shelves", json::array()}}));

  json shelf = user.Result("vcs.shelve", {{"projectId", id}, {"name", "aside"}, {"paths", {"a.txt"}}});
  ASSERT_TRUE(shelf.contains("id")) << shelf.dump();
  EXPECT_EQ(shelf["files"], json({"a.txt"}));
  EXPECT_FALSE(shelf.contains("left"));
  EXPECT_EQ(other.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  EXPECT_EQ(readFile(repo + "/a.txt"), "hello\n");

  json fromSide = user.Result("vcs.shelves", {{"projectId", id}, {"checkout", linked}});
  ASSERT_EQ(fromSide["shelves"].size(), 1u) << fromSide.dump();
  EXPECT_EQ(fromSide["shelves"][0]["id"], shelf["id"]);
  json diff = user.Result("vcs.shelfDiff", {{"projectId", id}, {"checkout", linked}, {"id", shelf["id"]}});
  EXPECT_NE(diff.value("diff", "").find("+edit"), std::string::npos) << diff.dump();

  // The id has the form of a shelf's id but names none. The refusal still opens a run, the second
  // of the four counted below.
  e2e::ExpectError(user.Call("vcs.unshelve", {{"projectId", id}, {"id", "00000000000000ff"}}), "not_found",
              "that shelf is not there any more", "", "an unknown shelf");
  json back = user.Result("vcs.unshelve", {{"projectId", id}, {"checkout", linked}, {"id", shelf["id"]}});
  EXPECT_EQ(back, json({{"files", {"a.txt"}}}));
  EXPECT_EQ(readFile(linked + "/a.txt"), "edit\n");
  // Asked from the first working tree, though the shelf was applied in the linked one: the removal
  // holds for the whole repository.
  e2e::ExpectError(user.Call("vcs.shelfDrop", {{"projectId", id}, {"id", shelf["id"]}}), "not_found",
              "that shelf is not there any more", "", "a shelf already applied");

  auto runs = book.Runs();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].paths, std::vector<std::string>{"a.txt"});  // shelve
  EXPECT_TRUE(runs[1].paths.empty());                            // an unknown shelf names nothing
  EXPECT_EQ(runs[2].paths, std::vector<std::string>{"a.txt"});  // unshelve: the stored files
  // The run belongs to the checkout that was written to, not to the one where the shelf was made.
  EXPECT_EQ(runs[2].folder, linked);
  EXPECT_TRUE(runs[3].paths.empty());                            // drop
}

// A project opened at the subfolder sub of a repository shares its shelves
// with a linked worktree of the repository, but a shelf made there applies
// only in a checkout of that subfolder.
TEST_F(overWS, AShelfOfASubfolderProjectAppliesOnlyThere) {
  std::string repo = repoWithCommit(t);
  std::string linked = t / "repo-side";
  sh("mkdir sub && echo x > sub/x.txt && git add sub && git commit -qm sub && git worktree add -q " + linked +
         " -b side && echo edit > sub/x.txt",
     repo);
  std::string id = open(repo + "/sub");
  e2e::Client user(owner, rpc->Token());
  json shelf = user.Result("vcs.shelve", {{"projectId", id}, {"name", "aside"}, {"paths", {"x.txt"}}});
  ASSERT_TRUE(shelf.contains("id")) << shelf.dump();
  EXPECT_EQ(readFile(repo + "/sub/x.txt"), "x\n");
  // The shelf is listed at the top-level checkout too, although it cannot be applied there.
  json fromSide = user.Result("vcs.shelves", {{"projectId", id}, {"checkout", linked}});
  ASSERT_EQ(fromSide["shelves"].size(), 1u) << fromSide.dump();

  e2e::ExpectError(user.Call("vcs.unshelve", {{"projectId", id}, {"checkout", linked}, {"id", shelf["id"]}}), "conflict",
              "the shelf was made in the folder sub of the repository; unshelve it from a checkout opened there", "",
              "another place");
  // The shelf knows its file as x.txt, so applying it at the top would have created this file in
  // the wrong folder.
  EXPECT_FALSE(fs::exists(linked + "/x.txt"));
  // The refusal left the shelf in place, so it can still be applied from a checkout of its own
  // subfolder.
  EXPECT_EQ(user.Result("vcs.unshelve", {{"projectId", id}, {"id", shelf["id"]}}), json({{"files", {"x.txt"}}}));
  EXPECT_EQ(readFile(repo + "/sub/x.txt"), "edit\n");
}

TEST_F(overWS, WorktreesAreMadeListedRemovedAndDiscarded) {
  std::string repo = repoWithCommit(t);
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token()), other(owner, rpc->Token());
  other.Want({"vcs.changed"});
  // No folder is given, so it is derived from the repository's folder and the branch: repo and
  // topic make repo-topic, beside the repository.
  json made = user.Result("vcs.worktrees.create", {{"projectId", id}, {"branch", "topic"}});
  std::string topic = t / "repo-topic";
  EXPECT_EQ(made, json({{"path", topic}, {"branch", "topic"}}));
  EXPECT_EQ(other.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  // Git cannot hold a branch topic and a branch topic/x together, since the name of the first
  // would also have to be a directory for the second.
  e2e::ExpectError(user.Call("vcs.worktrees.create", {{"projectId", id}, {"branch", "topic/x"}}), "invalid",
              "the branch topic is in the way of topic/x", "", "a branch in the way");

  json list = user.Result("vcs.worktrees.list", {{"projectId", id}});
  EXPECT_EQ(list["overlaps"], json::array());
  EXPECT_EQ(list["order"], json::array());
  ASSERT_EQ(list["worktrees"].size(), 2u) << list.dump();
  EXPECT_EQ(list["worktrees"][0], json({{"path", repo}, {"branch", "main"}, {"main", true}, {"kept", "the project folder"}}));
  // The new branch has no commit of its own, so it counts as merged. There is no "kept" field,
  // which is what allows it to be removed below.
  EXPECT_EQ(list["worktrees"][1], json({{"path", topic}, {"branch", "topic"}, {"merged", true}, {"made", true}}));
  runningIn = topic;
  EXPECT_EQ(user.Result("vcs.worktrees.list", {{"projectId", id}})["worktrees"][1].value("kept", ""),
            "a session is running in it");
  json params = {{"projectId", id}, {"path", topic}, {"deleteBranch", true}};
  // The refused call and the one that succeeds later use the same params, so the running session
  // is the only difference.
  e2e::ExpectError(user.Call("vcs.worktrees.remove", params), "conflict", "this working tree is kept: a session is running in it",
              "", "a session runs in it");
  runningIn.clear();

  EXPECT_EQ(user.Result("vcs.worktrees.ignored", params), json({{"count", 0}, {"bytes", 0}, {"paths", json::array()}}));
  // A path has to be that of a listed working tree. The second of these would lead from the
  // repository to the topic worktree itself, and is refused all the same because it is relative.
  for (const std::string& outside : {repo + "/../x", std::string("../repo-topic"), repo + "/.git"}) {
    e2e::ExpectError(user.Call("vcs.worktrees.remove", {{"projectId", id}, {"path", outside}}), "not_found",
                std::string(MsgWorktreeGone), "", outside);
    e2e::ExpectError(user.Call("vcs.worktrees.ignored", {{"projectId", id}, {"path", outside}}), "not_found",
                "that is not a working tree of the project", "", outside);
  }
  (void)takeSeen();
  std::string head = gitSays("git rev-parse HEAD", repo);
  EXPECT_EQ(user.Result("vcs.worktrees.remove", params), json::object());
  EXPECT_FALSE(fs::exists(topic));
  // The entry for the branch records the commit it pointed to and comes before the notice of the
  // removed folder, so the branch can be made again from the record.
  EXPECT_EQ(takeSeen(), (std::vector<std::string>{"delete branch: topic at " + head + " in " + repo, "removed " + topic}));

  // Discarded: the uncommitted work and the branch are kept on one ref.
  std::string w = user.Result("vcs.worktrees.create", {{"projectId", id}, {"branch", "w"}}).value("path", "");
  writeFile(w + "/draft.txt", "draft\n");
  EXPECT_EQ(user.Result("vcs.worktrees.remove", {{"projectId", id}, {"path", w}, {"discard", true}}), json::object());
  // The pattern ends at the folder of discarded refs, so it lists whatever the removal stored
  // there; one ref is expected.
  std::string ref = gitSays("git for-each-ref --format='%(refname)' refs/quillmere/discarded/", repo);
  std::string kept = gitSays("git rev-parse " + ref, repo);
  // Three entries in order: the uncommitted work with the commit and ref that keep it, the branch
  // with its last commit, and then the removed folder.
  EXPECT_EQ(takeSeen(), (std::vector<std::string>{"discard uncommitted work: " + w + " at " + kept + " in " + repo +
                                                      ", kept as " + ref,
                                                  "discard branch: w at " + head + " in " + repo, "removed " + w}));
  // Nothing is left to prune, so both removals also cleared git's own record of the working trees.
  EXPECT_EQ(user.Result("vcs.worktrees.prune", {{"projectId", id}}), json({{"pruned", 0}}));
}

TEST_F(overWS, TheRefWatcherTellsOfCommitsAndCheckoutsMadeElsewhere) {
  std::string repo = repoWithCommit(t);
  std::string id = open(repo);
  e2e::Client viewer(watch, rpc->Token());
  viewer.Want({"vcs.changed", "vcs.repos"});
  EXPECT_EQ(viewer.Result("vcs.repos", {{"projectId", id}}),
            json({{"repos", json::array({json({{"path", ""}, {"branch", "main"}})})}}));
  // Made by git directly and not through a method, so no call can have announced it and the event
  // must come from the watcher. Poll is called by hand, which spares the test a wait for a timer.
  sh("git commit -q --allow-empty -m elsewhere", repo);
  watcher->Poll();
  EXPECT_EQ(viewer.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  sh("git checkout -q -b other", repo);
  watcher->Poll();
  // Switching to a new branch makes no commit, yet it changes what vcs.repos answers, so the
  // watcher sends that event besides vcs.changed.
  EXPECT_EQ(viewer.WaitEvent("vcs.repos"), json({{"projectId", id}}));
  EXPECT_EQ(viewer.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  EXPECT_EQ(viewer.Result("vcs.repos", {{"projectId", id}})["repos"][0].value("branch", ""), "other");
}

TEST_F(overWS, AStashBranchNamesBothDiffs) {
  std::string repo = repoWithCommit(t);
  // The stash is made on the first commit, then main moves on by later.txt, and a.txt is left
  // edited. So the current commit, the stash's base and the working tree all differ.
  sh("echo s > s.txt && git add s.txt && git stash -q && echo later > later.txt && git add later.txt && "
     "git commit -qm later && echo dirty > a.txt",
     repo);
  std::string id = open(repo);
  e2e::Client user(owner, rpc->Token());
  std::string stash = user.Result("vcs.stashes", {{"projectId", id}})["stashes"][0]["id"];
  e2e::ExpectError(user.Call("vcs.stashBranch", {{"projectId", id}, {"id", stash}, {"name", "-x"}}), "invalid",
              "that is not a branch name", "", "a bad name");
  // Puts a.txt back, so the second attempt starts from a clean tree and its run must no longer
  // name that file.
  sh("git checkout -q -- a.txt", repo);
  EXPECT_EQ(user.Result("vcs.stashBranch", {{"projectId", id}, {"id", stash}, {"name", "from-stash"}}), json::object());
  EXPECT_EQ(gitSays("git branch --show-current", repo), "from-stash");
  EXPECT_EQ(readFile(repo + "/s.txt"), "s\n");
  auto runs = book.Runs();
  ASSERT_EQ(runs.size(), 2u);
  // The changed file, then HEAD against the stash's base, then the changed file and the stash's own.
  EXPECT_EQ(runs[0].paths, (std::vector<std::string>{"a.txt", "later.txt", "a.txt", "s.txt"}));
  // later.txt is named because the new branch starts at the stash's base, which lacks that file,
  // so the checkout removes it. s.txt comes from the stash itself.
  EXPECT_EQ(runs[1].paths, (std::vector<std::string>{"later.txt", "s.txt"}));
}

TEST_F(overWS, CherryPicksStopResolveAndContinueOverWS) {
  std::string repo = repoWithCommit(t);
  // Commit t on topic and commit m on main both change a.txt and b.txt, so picking t conflicts in
  // both. Commit n adds a file of its own and can be picked without a conflict.
  sh("git checkout -q -b topic && echo t > b.txt && echo t > a.txt && git add -A && git commit -qm t && "
     "echo n > n.txt && git add n.txt && git commit -qm n && git checkout -q main && echo m > b.txt && "
     "echo m > a.txt && git add -A && git commit -qm m",
     repo);
  std::string id = open(repo);
  std::string picked = gitSays("git rev-parse topic~1", repo), next = gitSays("git rev-parse topic", repo);
  e2e::Client user(owner, rpc->Token()), other(owner, rpc->Token());
  other.Want({"vcs.changed"});

  // Too many commits: no touch list is worked out, the refusal still announced.
  std::vector<std::string> many(101, picked);
  e2e::ExpectError(user.Call("vcs.cherryPick", {{"projectId", id}, {"commits", many}}), "invalid",
              "a cherry-pick is of 1 to 100 commits", "", "101 commits");
  EXPECT_EQ(other.WaitEvent("vcs.changed"), json({{"projectId", id}}));
  ASSERT_EQ(book.Runs().size(), 1u);
  EXPECT_TRUE(book.Runs()[0].paths.empty());

  // The later commit is given first on purpose: the files are named to the history in the order
  // given, while the picking itself follows the order of the commits.
  json stop = user.Result("vcs.cherryPick", {{"projectId", id}, {"commits", {next, picked}}});
  EXPECT_EQ(stop, json({{"conflicts", {{{"path", "a.txt"}, {"ours", true}, {"theirs", true}},
                                        {{"path", "b.txt"}, {"ours", true}, {"theirs", true}}}}}));
  // Each commit's own files, in the order given.
  EXPECT_EQ(book.Runs()[1].paths, (std::vector<std::string>{"n.txt", "a.txt", "b.txt"}));
  // The list given when the pick stopped is the same as the one a client gets when it asks later,
  // for instance after connecting again.
  EXPECT_EQ(user.Result("vcs.conflicts", {{"projectId", id}}), json({{"files", stop["conflicts"]}}));
  e2e::ExpectError(user.Call("vcs.continue", {{"projectId", id}}), "conflict", "a.txt has an unresolved conflict", "",
              "conflicts left");
  EXPECT_EQ(user.Result("vcs.resolve", {{"projectId", id}, {"path", "a.txt"}, {"take", "theirs"}}), json::object());
  EXPECT_EQ(book.Runs().back().paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(user.Result("vcs.resolve", {{"projectId", id}, {"path", "b.txt"}, {"take", "ours"}}), json::object());
  EXPECT_EQ(user.Result("vcs.continue", {{"projectId", id}}), json::object());
  // The log is newest first, so t was picked before n although the call gave n first. Continuing
  // committed the resolved t and then went on to n by itself.
  EXPECT_EQ(sh("git log --format=%s -3", repo), "n\nt\nm\n");
  // With no bisect under way the answer still has its full shape, with empty lists and a count of
  // 0.
  EXPECT_EQ(user.Result("vcs.bisect", {{"projectId", id}}),
            json({{"active", false}, {"good", json::array()}, {"skipped", json::array()}, {"remaining", 0}}));
  e2e::ExpectError(user.Call("vcs.abort", {{"projectId", id}}), "conflict", "nothing is under way to abort", "",
              "nothing under way");
}

}  // namespace
}  // namespace qm::vcs
