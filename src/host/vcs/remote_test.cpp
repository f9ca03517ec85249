// Fetch, pull, push and the push plan against bare remotes on disk, two clones
// for diverged histories and stale leases, and remotes that refuse.
#include "host/vcs/remote.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

const Ctx bg = Ctx::Background();

std::vector<std::string> ids(const std::vector<CommitInfo>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.ID);
  return out;
}

// Two clones of one bare remote: a, where the user works, and b, where someone
// else pushes.
struct twoClones {
  // The members are built in the order they stand: the repository a, then the bare remote made
  // from it, then the clone b of that remote. Reordering them would hand an unset string to the
  // next helper.
  TempDir t;
  std::string a = repoWithCommit(t, "a");
  std::string bare = bareRemote(a, t.path);
  std::string b = cloneOf(bare, t / "b");
};

TEST(PushPlan, PlanThenPushWithTheLease) {
  // Histories used here: b pushes "theirs", a fetches it and then commits "mine" on the older
  // base. So a's main is one commit ahead of origin/main and one behind it.
  twoClones r;
  commitFile(r.b, "a.txt", "theirs\n", "theirs");
  sh("git push -q 2>&1", r.b);
  std::string theirs = headOf(r.b);
  // Without this fetch a would not know "theirs", and the plan could not list it as replaced.
  sh("git fetch -q", r.a);
  commitFile(r.a, "a.txt", "mine\n", "mine");
  std::string mine = headOf(r.a);

  auto plan = PlanPush(bg, r.a);
  ASSERT_TRUE(plan) << said(plan);
  EXPECT_EQ(plan->Branch, "main");
  EXPECT_EQ(plan->Remote, "origin");
  EXPECT_EQ(plan->Target, "main");
  EXPECT_FALSE(plan->NewBranch);
  EXPECT_EQ(ids(plan->Commits), std::vector<std::string>{mine});
  EXPECT_EQ(ids(plan->Replaced), std::vector<std::string>{theirs});
  EXPECT_EQ(plan->Replaced[0].Subject, "theirs");
  // The lease is the tip of the remote branch as a last fetched it, which is the single replaced
  // commit here.
  EXPECT_EQ(plan->Lease, theirs);

  // The remote moves on after the plan: the lease is stale and nothing is replaced.
  commitFile(r.b, "b.txt", "more\n", "more");
  // Now the bare remote holds "theirs" and "more", while the lease in hand still names "theirs".
  sh("git push -q 2>&1", r.b);
  PushParams p;
  p.Lease = plan->Lease;
  auto stale = Push(bg, r.a, p);
  EXPECT_EQ(said(stale),
            "git: push refused: the remote branch has moved since it was last fetched, so it was not replaced. Fetch, "
            "look at what is there, and push again.");
  // The refused push left the remote at b's newest commit.
  EXPECT_EQ(headOf(r.bare, "main"), headOf(r.b));

  // Fetching brings "more" into a's view, so the new plan counts two replaced commits and its
  // lease names the newer one. The push with that lease goes through and main on the remote
  // becomes "mine".
  ASSERT_TRUE(Fetch(bg, r.a));
  plan = PlanPush(bg, r.a);
  ASSERT_TRUE(plan) << said(plan);
  EXPECT_EQ(plan->Replaced.size(), 2u);
  p.Lease = plan->Lease;
  auto out = Push(bg, r.a, p);
  ASSERT_TRUE(out) << said(out);
  EXPECT_EQ(headOf(r.bare, "main"), mine);

  // Up to date: nothing to send, nothing replaced, no lease.
  plan = PlanPush(bg, r.a);
  ASSERT_TRUE(plan) << said(plan);
  // With no replaced commit there is nothing to guard, so the lease has to be empty and not the
  // remote's current commit.
  EXPECT_TRUE(plan->Commits.empty() && plan->Replaced.empty() && plan->Lease.empty());
}

TEST(PushPlan, ANewBranchAndTheRefusals) {
  twoClones r;
  // Creates 51 commits, one above PlanCommits, so that the list is cut at 50 and More is set.
  // Newest first means c51 leads, and c1 is the commit of the loop that falls off.
  sh("git checkout -q -b topic && for i in $(seq 51); do git commit -q --allow-empty -m c$i; done", r.a);
  auto plan = PlanPush(bg, r.a);
  ASSERT_TRUE(plan) << said(plan);
  EXPECT_TRUE(plan->NewBranch);
  EXPECT_EQ(plan->Target, "topic");
  EXPECT_EQ(plan->Commits.size(), 50u);
  EXPECT_TRUE(plan->More);
  EXPECT_EQ(plan->Commits[0].Subject, "c51");
  EXPECT_TRUE(plan->Replaced.empty());
  EXPECT_EQ(plan->Lease, "");

  TempDir t;
  // Each folder reaches a different refusal: unborn has a remote but no commit, alone has a commit
  // but no remote, and b has both but a detached HEAD.
  std::string unborn = t / "unborn", alone = repoWithCommit(t, "alone");
  sh("git init -q -b main " + unborn + " && git -C " + unborn + " remote add origin " + r.bare);
  sh("git checkout -q --detach", r.b);
  struct {
    std::string folder, want;
  } cases[] = {
      {r.b, "conflict: check out a branch first: HEAD is detached"},
      {unborn, "conflict: nothing to push yet: commit something first"},
      {alone, "conflict: there is no remote to push to, or more than one and none called origin"},
      {t / "nowhere", "not_found: this folder is not a git repository"},
  };
  for (const auto& c : cases) EXPECT_EQ(said(PlanPush(bg, c.folder)), c.want) << c.folder;
}

TEST(Push, ASettingThatSendsMoreIsConfirmedByteForByte) {
  twoClones r;
  // push.followTags sends annotated tags that point at commits being pushed, so the tag is made
  // with -a on a fresh commit. A lightweight tag would stay behind and the last check would fail.
  sh("git config push.followTags true && git commit -q --allow-empty -m next && git tag -a -m v v1", r.a);
  const std::string risk = "push.followTags sends tags with the push";
  PushParams p;
  // Tries no confirmation at all and then the sentence without its last letter, which shows that a
  // near match counts as none.
  for (std::string confirm : {std::string(), risk.substr(0, risk.size() - 1)}) {
    p.Confirm = confirm;
    auto refused = Push(bg, r.a, p);
    EXPECT_EQ(said(refused), "conflict: this push needs confirmation: " + risk) << confirm;
    // The detail carries the bare sentence, which is what a caller has to send back in Confirm.
    EXPECT_EQ(detailOf(refused.error()), risk);
  }
  // Neither refused attempt got as far as sending the tag.
  EXPECT_EQ(gitSays("git tag", r.bare), "");
  p.Confirm = risk;
  auto out = Push(bg, r.a, p);
  ASSERT_TRUE(out) << said(out);
  EXPECT_EQ(gitSays("git tag", r.bare), "v1");
}

TEST(Pull, DivergedBranchesAndAStopOnConflicts) {
  twoClones r;
  // Both sides rewrite a.txt from the same base commit, so the branches diverge by one commit each
  // and a merge of them must conflict.
  commitFile(r.b, "a.txt", "theirs\n", "theirs");
  sh("git push -q 2>&1", r.b);
  commitFile(r.a, "a.txt", "mine\n", "mine");

  EXPECT_EQ(said(Pull(bg, r.a, "squash")), "git: not a way to pull: squash");
  auto diverged = Pull(bg, r.a, "");
  ASSERT_FALSE(diverged);
  EXPECT_EQ(said(diverged),
            "conflict: this branch and origin/main have both moved on (1 commits here, 1 there), so pulling has to "
            "merge or rebase them: diverged");
  // A caller can tell this refusal from other conflicts by its detail, without reading the counts
  // in the message.
  EXPECT_EQ(detailOf(diverged.error()), "diverged");

  auto merged = Pull(bg, r.a, "merge");
  // Stopping on conflicts is a successful result: the files are in Conflicts, Output is empty, and
  // the merge stays open, as MERGE_HEAD shows.
  ASSERT_TRUE(merged) << said(merged);
  EXPECT_EQ(merged->Output, "");
  EXPECT_EQ(merged->Conflicts, (std::vector<ConflictFile>{{"a.txt", true, true, false}}));
  EXPECT_TRUE(fs::exists(r.a + "/.git/MERGE_HEAD"));
  // The line of seven bars opens the common ancestor's part of a conflict, which git's default
  // marker style leaves out.
  EXPECT_NE(readFile(r.a + "/a.txt").find("|||||||"), std::string::npos) << "diff3 markers";

  // Another pull with a mode waits for the merge; without one the runner and git decide.
  EXPECT_EQ(said(Pull(bg, r.a, "rebase")), "conflict: a merge is under way; continue it or abort it first");
  // This pull must still fail, since the merge is unfinished, but with a message other than the
  // "under way" refusal that a pull with a mode gets.
  auto plain = Pull(bg, r.a, "");
  ASSERT_FALSE(plain);
  EXPECT_EQ(said(plain).find("under way"), std::string::npos) << said(plain);
}

TEST(Pull, ASubmoduleFollowsTheSuperproject) {
  TempDir t;
  std::string lib = repoWithCommit(t, "lib");
  std::string super = repoWithCommit(t, "super");
  // Git by default refuses the file protocol when it clones a submodule by itself, so the commands
  // of the setup allow it one by one.
  sh("git -c protocol.file.allow=always submodule add -q " + lib + " lib 2>&1 && git commit -q -m 'add lib'", super);
  std::string bare = bareRemote(super, t.path);
  std::string other = t / "other";
  sh("git -c protocol.file.allow=always clone -q --recurse-submodules " + bare + " " + other + " 2>&1");
  // The pull under test runs without such an option, so the permission is stored in the
  // submodule's own configuration, where its fetch finds it.
  sh("git config protocol.file.allow always", other + "/lib");
  identity(other);

  commitFile(lib, "a.txt", "v2\n", "v2");
  // Moves the submodule to v2 inside super, records that commit in the superproject and pushes it.
  // The clone in other has no commits of its own, so the pull without a mode can fast-forward.
  sh("git -C lib pull -q 2>&1 && git commit -q -am 'lib v2' && git push -q 2>&1", super);
  auto pulled = Pull(bg, other, "");
  ASSERT_TRUE(pulled) << said(pulled);
  EXPECT_EQ(headOf(other + "/lib"), headOf(lib)) << "the submodule's checkout moved with the pull";
}

// Answers every request 401, as a remote that wants a login does.
class unauthorised {
 public:
  // The port stays 0 from the zeroed address, so the system picks a free one and getsockname reads
  // back which. Listening starts before the thread does, so a client may connect at once.
  unauthorised() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    serving_ = std::thread([this] {
      for (;;) {
        // Blocks until a client comes; once the destructor has shut the listening socket down it
        // fails, and that ends the thread.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // An empty body and a closed connection let the client finish after one reply. The length
        // sent is the array's size less one, which leaves out the terminating NUL.
        const char reply[] =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        (void)::write(c, reply, sizeof reply - 1);
        ::close(c);
      }
    });
  }
  // The order matters: the shutdown wakes the blocked accept, the join waits for the thread to
  // leave, and the descriptor is closed after that, so its number cannot be reused while the
  // thread still holds it.
  ~unauthorised() {
    ::shutdown(fd_, SHUT_RDWR);
    serving_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread serving_;
};

TEST(Fetch, RemotesThatRefuseAreExplained) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  unauthorised http;
  sh("git remote add origin " + http.url(), repo);
  auto login = Fetch(bg, repo);
  // Compares the 16 characters before the address, because the port differs from run to run.
  EXPECT_EQ(said(login).substr(0, 16), "git: the remote ") << said(login);
  EXPECT_NE(said(login).find("wants a login, and git cannot ask for one from inside Quillmere"), std::string::npos)
      << said(login);

  // Stands in for ssh: it prints the line ssh gives for an unknown host key and exits with 255, as
  // ssh does for its own errors. Git runs it through GIT_SSH_COMMAND, so no host is contacted.
  writeFile(t / "ssh", "#!/bin/sh\necho 'Host key verification failed.' >&2\nexit 255\n", true);
  EnvVar ssh("GIT_SSH_COMMAND", (t / "ssh").c_str());
  sh("git remote set-url origin ssh://git@example.invalid/repo.git", repo);
  auto host = Fetch(bg, repo);
  EXPECT_NE(said(host).find("ssh has not been told to trust"), std::string::npos) << said(host);

  // Without a remote-tracking branch: the branches of a repository with none, or detached.
  auto none = Branches(bg, t / "nowhere");
  EXPECT_EQ(said(none), "not_found: this folder is not a git repository");
}

TEST(Branches, CurrentAndTheNewestFirst) {
  TempDir t;
  std::string repo = repoWithCommit(t), unborn = t / "unborn";
  sh("git init -q -b main " + unborn);
  // The committer date set far ahead puts newer first. The branches main and older share one
  // commit, and main is expected before older.
  sh("git branch older && git checkout -q -b newer && GIT_COMMITTER_DATE=2030-01-01T00:00:00Z git commit -q "
     "--allow-empty -m n",
     repo);
  struct {
    std::string folder, setup, current;
    std::vector<std::string> branches;
  } cases[] = {
      {repo, "", "newer", {"newer", "main", "older"}},
      {repo, "git checkout -q --detach", "", {"newer", "main", "older"}},
      {unborn, "", "", {}},
  };
  // The cases run in order on the same repository: the second detaches HEAD, which empties Current
  // but keeps the three branches. An unborn main is listed neither as current nor as a branch.
  for (const auto& c : cases) {
    if (!c.setup.empty()) sh(c.setup, c.folder);
    auto b = Branches(bg, c.folder);
    ASSERT_TRUE(b) << said(b);
    EXPECT_EQ(b->Current, c.current);
    EXPECT_EQ(b->Branches, c.branches);
  }
}

}  // namespace
}  // namespace qm::vcs
