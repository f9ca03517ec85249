/*
 * Checks how a project id, a repository path and a checkout path become one folder, and the
 * helpers that list repositories, branches and worktrees or tidy typed paths. The Addresses
 * fixture builds real git repositories in a temporary folder, opens the project and keeps its id,
 * which the address tests pass back in. Refusals are compared as whole sentences built by message,
 * so a changed code or wording fails a test. The tests without the fixture make what little they
 * need themselves.
 */
#include "host/files/checkout.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/files/projects.hpp"
#include "host/files/testutil_test.hpp"

namespace qm::files {
namespace {

using namespace testing;

// An error without a code comes out as "uncoded: ...", so it can never equal an expected refusal
// by accident. A reason goes last in brackets, as in "forbidden: ... (watch_only)", and the
// brackets are left out when it is empty.
std::string message(const Error& e) {
  if (auto* c = base::As<base::CodedError>(e)) return c->code + ": " + c->message + (c->reason.empty() ? "" : " (" + c->reason + ")");
  return "uncoded: " + e.Text();
}

// A project folder holding repositories, one of them with linked worktrees
// outside the project and in a worktree set beside it.
class Addresses : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and makes gtest skip the test body, so a body that runs can
  // count on projects and id being set.
  void SetUp() override {
    top = TempDir();
    proj = top + "/proj";
    data = top + "/data";
    fs::create_directories(data);
    InitRepo(proj + "/app");
    InitRepo(proj + "/lib/core");
    fs::create_directories(proj + "/plain");
    ASSERT_TRUE(Git(proj + "/app", "worktree add -q -b feature/x " + top + "/app-wt"));
    // top/set has no .git of its own; it only holds a worktree named after the repository, which
    // is what makes it a worktree set in the tests below.
    ASSERT_TRUE(Git(proj + "/app", "worktree add -q -b set-branch " + top + "/set/app"));
    fs::create_symlink(proj + "/app", top + "/app-alias");
    // A relative target is read from the link's own folder, so this leads to proj/app, while
    // app-alias reaches the same place from outside the project.
    fs::create_symlink("app", proj + "/app-link");
    Protect(data);
    auto p = OpenProjects(data);
    ASSERT_TRUE(p);
    projects = std::move(*p);
    auto pr = projects->Open(proj);
    ASSERT_TRUE(pr);
    id = pr->ID;
  }
  // gtest calls this even after SetUp failed, so a half-built tree is removed as well and the
  // protected folder does not carry over into later tests.
  void TearDown() override {
    Protect("");
    fs::remove_all(top);
  }

  std::string top, proj, data, id;
  std::unique_ptr<Projects> projects;
};

// The answer is compared as text, so it must be the real folder and not the spelling asked for:
// app-alias has to come back as proj/app, and a path in quotes with blanks around it and a slash
// at its end has to come back bare.
TEST_F(Addresses, CheckoutResolves) {
  struct {
    std::string repo, checkout, want;
  } cases[] = {
      {"", "", proj},
      {"app", "", proj + "/app"},
      {"app", proj + "/app", proj + "/app"},
      {"app", top + "/app-alias", proj + "/app"},
      {"app", " \"" + proj + "/app/\" ", proj + "/app"},
      {"", proj + "/app", proj + "/app"},                 // a repository named by its folder
      {"lib/core", "", proj + "/lib/core"},
      {"app", top + "/app-wt", top + "/app-wt"},          // a linked worktree of the repository
      {"", top + "/app-wt", top + "/app-wt"},             // found through the repository it belongs to
      {"", top + "/set", top + "/set"},                   // a worktree set beside the project
      {"app", top + "/set/app", top + "/set/app"},
  };
  for (const auto& c : cases) {
    auto r = projects->Checkout(id, c.repo, c.checkout);
    // An ASSERT, because the next line reads the value and there is none after a refusal.
    ASSERT_TRUE(r) << c.repo << " | " << c.checkout << ": " << message(r.error());
    EXPECT_EQ(*r, c.want) << c.repo << " | " << c.checkout;
  }
}

// The id is known only once the project is open, so "*" stands for it in the table and the other
// project values are passed as written. A malformed, a missing and a plain folder all get the same
// sentence, so the reply does not tell a client which of them it was.
TEST_F(Addresses, CheckoutRefusals) {
  const std::string notRepo = "not_found: that is not a repository of the project";
  const std::string notTree = "not_found: that is not a working tree of the project";
  struct {
    std::string project, repo, checkout, want;
  } cases[] = {
      {"", "", "", "not_found: that project is not open"},
      {"0123456789abcdef", "", "", "not_found: that project is not open"},
      {"*", "", "scratch", "invalid: scratch files are not in a working tree"},
      {"*", ".", "", notRepo},
      {"*", "..", "", notRepo},
      {"*", "app/", "", notRepo},
      {"*", "app//x", "", notRepo},
      {"*", ".git", "", notRepo},
      {"*", "app/.GIT", "", notRepo},
      {"*", "a\\pp", "", notRepo},
      {"*", "/abs", "", notRepo},
      {"*", "../proj/app", "", notRepo},
      {"*", "app-link", "", notRepo},  // a link to a folder is no repository
      {"*", "plain", "", notRepo},
      {"*", "APP", "", notRepo},
      {"*", "missing", "", notRepo},
      {"*", "app", "app-wt", notTree},  // a relative checkout never resolves
      {"*", "app", top, notTree},
      {"*", "app", top + "/nowhere", notTree},
      {"*", "lib/core", top + "/app-wt", notTree},  // a worktree of another repository
  };
  for (const auto& c : cases) {
    std::string pid = c.project == "*" ? id : c.project;
    auto r = projects->Checkout(pid, c.repo, c.checkout);
    // The message after << is built only when the assertion fails, which is when r holds a folder,
    // so *r is valid there.
    ASSERT_FALSE(r) << c.repo << " | " << c.checkout << " -> " << *r;
    EXPECT_EQ(message(r.error()), c.want) << c.repo << " | " << c.checkout;
  }
}

TEST_F(Addresses, ScratchFolder) {
  // SetUp made only the data folder, so the two stat calls below also prove that this call created
  // both scratch and the project's folder in it.
  auto f = projects->Folder(id, "", "scratch");
  ASSERT_TRUE(f) << message(f.error());
  EXPECT_EQ(*f, data + "/scratch/" + id);
  struct stat st;
  ASSERT_EQ(::stat(f->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must give the owner
  // everything and others nothing. The parent is held to the same rule, since its entries are
  // project ids.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/scratch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(message(projects->Folder(id, "app", "scratch").error()),
            "invalid: scratch files belong to the project, not a repository");
  EXPECT_EQ(*projects->Folder(id, "app", ""), proj + "/app");
  // The role is judged before the folder is handed out: "watch" is refused the scratch files, yet
  // still gets the repository's folder three lines down.
  EXPECT_EQ(message(folderFor("watch", *projects, id, "", "scratch").error()),
            "forbidden: this device can only watch, and cannot read scratch files (watch_only)");
  EXPECT_TRUE(folderFor("owner", *projects, id, "", "scratch"));
  EXPECT_EQ(*folderFor("watch", *projects, id, "app", ""), proj + "/app");

  // A scratch folder that cannot be made.
  fs::remove_all(data + "/scratch");
  // A regular file where the folder belongs stops its creation whatever the user's rights, so this
  // also holds when the tests run as root, where taking away permissions would not.
  Write(data + "/scratch", "a file in the way");
  auto blocked = projects->Folder(id, "", "scratch");
  ASSERT_FALSE(blocked);
  // Only the fixed start is compared; the text after the last colon is left open.
  EXPECT_TRUE(message(blocked.error()).starts_with("unavailable: the scratch folder cannot be made: "))
      << message(blocked.error());
}

TEST_F(Addresses, StateFolderIsNoRepository) {
  // The folder is a real repository at a valid address, so the refusal can come only from its
  // being the protected folder. It is "forbidden" here, not the "not_found" of other refused
  // repositories.
  InitRepo(proj + "/state");
  Protect(proj + "/state");
  EXPECT_EQ(message(projects->Checkout(id, "state", "").error()),
            "forbidden: Quillmere's own state folder cannot be opened here");
  // Puts back the folder the fixture chose.
  Protect(data);
}

// Covers what the repository walk leaves out and how the worktree helpers answer for folders that
// are nearly, but not quite, what they look for.
TEST_F(Addresses, RepositoriesAndBranches) {
  InitRepo(proj + "/node_modules/dep");
  InitRepo(proj + "/.hidden/repo");
  InitRepo(proj + "/a/b/c/d");  // four levels down
  InitRepo(proj + "/a/b/c3");
  auto repos = Repos(proj);
  // The list is sorted by path. a/b/c3 is three levels down and found, a/b/c/d is four down and
  // not; node_modules, the dotted folder and the link app-link add nothing.
  EXPECT_EQ(repos, (std::vector<Repo>{{"a/b/c3", "main"}, {"app", "main"}, {"lib/core", "main"}}));
  // A folder that is itself a repository is listed under the empty path.
  EXPECT_EQ(Repos(proj + "/app"), (std::vector<Repo>{{"", "main"}}));
  EXPECT_EQ(Repos(proj + "/app/sub-that-is-missing").size(), 0u);
  EXPECT_EQ(HeadBranch(top + "/app-wt"), "feature/x");
  // A detached HEAD names a commit and no branch, so the answer is empty, just as for top, which
  // is no repository. Callers cannot tell the two apart by it.
  ASSERT_TRUE(Git(proj + "/lib/core", "checkout -q --detach"));
  EXPECT_EQ(HeadBranch(proj + "/lib/core"), "");
  EXPECT_EQ(HeadBranch(top), "");

  EXPECT_EQ(RepoOf(proj, top + "/app-wt"), std::optional<std::string>("app"));
  EXPECT_EQ(RepoOf(proj, proj + "/plain"), std::nullopt);
  EXPECT_EQ(LinkedWorktrees(top + "/set"), std::vector<std::string>{"app"});
  EXPECT_TRUE(LinkedWorktrees(proj).empty());  // a plain repository lies among them
  EXPECT_EQ(SetMembers(proj, top + "/set"), std::vector<std::string>{"app"});
  // app-wt is a worktree itself and not a folder of worktrees, so it has no members.
  EXPECT_TRUE(SetMembers(proj, top + "/app-wt").empty());
  EXPECT_TRUE(SetMembers(proj, proj).empty());
  auto wts = worktreeList(proj + "/app");
  ASSERT_TRUE(wts);
  // As git lists them: the main one, then by the worktrees' own names ("app", "app-wt").
  EXPECT_EQ(*wts, (std::vector<std::string>{proj + "/app", top + "/set/app", top + "/app-wt"}));
  EXPECT_FALSE(worktreeList(top));
  EXPECT_EQ(*CanonicalRepo(proj, "lib/core"), "lib/core");
  EXPECT_EQ(*RepoDir(proj, "lib/core"), proj + "/lib/core");
}

// Makes 250 repositories to show that the list stops at 200 and which 200 it keeps.
TEST(Walk, Limits) {
  std::string top = TempDir();
  // Folders that look like repositories to the walk (a ".git" folder with HEAD).
  for (int i = 0; i < 250; ++i) {
    char name[16];
    // The zeros in front make the order of the names the order of the numbers, so the 200 kept are
    // r000 to r199 and the last can be checked by name.
    std::snprintf(name, sizeof name, "r%03d", i);
    // Only "refs/heads/" is taken off the reference, so the branch keeps its own slash: "b/r000".
    Write(top + "/" + name + "/.git/HEAD", "ref: refs/heads/b/" + std::string(name) + "\n");
  }
  auto repos = Repos(top);
  ASSERT_EQ(repos.size(), 200u);
  EXPECT_EQ(repos[0], (Repo{"r000", "b/r000"}));
  EXPECT_EQ(repos[199].Path, "r199");
  fs::remove_all(top);
}

// A .git folder marks a repository for both functions, a .git file, as linked worktrees have, only
// for SplitByCheckout. So w/f.txt stays with the outer folder in the first answer and gets a part
// of its own in the second. a/d has no .git, so its file goes to a. Parts stand in the order their
// first path was met; sorted, the empty one would lead.
TEST(Split, ByCheckout) {
  std::string top = TempDir();
  fs::create_directories(top + "/a/.git");
  fs::create_directories(top + "/a/d");
  Write(top + "/w/.git", "gitdir: /elsewhere");
  std::vector<std::string> paths{"a/b.txt", "c.txt", "a/d/e.txt", "w/f.txt"};
  EXPECT_EQ(SplitByRepo(top, paths),
            (std::vector<RepoPart>{{"a", {"b.txt", "d/e.txt"}}, {"", {"c.txt", "w/f.txt"}}}));
  EXPECT_EQ(SplitByCheckout(top, paths),
            (std::vector<RepoPart>{{"a", {"b.txt", "d/e.txt"}}, {"", {"c.txt"}}, {"w", {"f.txt"}}}));
  fs::remove_all(top);
}

// Blanks are trimmed both outside and inside a pair of quotes before "~" is replaced, which is how
// "\" ~/q \"" ends in the home folder. A lone quote is no pair and stays, "~other" is not
// expanded, and the wide blank U+3000 is trimmed like a space.
TEST(UserPath, Table) {
  ::setenv("HOME", "/home/someone", 1);
  struct {
    const char *in, *want;
  } cases[] = {
      {"~", "/home/someone"},          {"~/code/x/", "/home/someone/code/x"}, {"~other", "~other"},
      {"  \"/a/b/\"  ", "/a/b"},        {"\"", "\""},                          {"\" ~/q \"", "/home/someone/q"},
      {"rel/../x", "x"},               {"", ""},                              {"\u3000/a//b\t", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(userPath(c.in), c.want) << c.in;
  // Letter case does not count for the folder names.
  EXPECT_TRUE(heavyFolder("Node_Modules"));
  EXPECT_FALSE(heavyFolder("src"));
}

}  // namespace
}  // namespace qm::files
