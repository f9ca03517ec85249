// Naming a checkout's repository for its shelves, and the adoption of the
// shelves of a repository whose folder moved inside the project.
#include "host/vcs/shelf_methods.hpp"

#include "host/vcs/shelve.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// A project with a repository at its root, a linked worktree of it beside the
// root, and a nested repository at services/api.
struct project {
  TempDir t;
  std::string root, api, linked;
  ShelfFiles store{t / "shelf"};
  files::CheckoutsFunc resolve = [this](const proto::CheckoutParams& p) -> Result<std::string> {
    if (p.ProjectID != "p") return Fail(api::CodedErr(api::CodeNotFound, "that project is not open"));
    return root;
  };
  project() {
    root = repoWithCommit(t, "proj");
    api = newRepo(root + "/services/api");
    sh("echo api > a.txt && git commit -q --amend -am api", api);  // a history of its own
    linked = t / "proj-side";
    sh("git worktree add -q " + linked + " -b side", root);
  }
  std::string repoOf(const std::string& folder) {
    auto r = shelfRepo(resolve, "p", folder);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : "?";
  }
  Shelved shelf(const std::string& id, const std::vector<std::string>& roots) {
    Shelved s;
    s.ID = id;
    s.Name = id;
    s.Date = "2026-01-01T00:00:00Z";
    s.Files = {"a.txt"};
    s.Patch = "x";
    s.Roots = roots;
    return s;
  }
  std::vector<std::string> repos() {
    auto r = store.Repos("p");
    EXPECT_TRUE(r);
    return r ? *r : std::vector<std::string>{};
  }
  qm::Status visit(const std::string& folder) {
    proto::CheckoutParams at;
    at.ProjectID = "p";
    return withShelfRepo(resolve, store, at, folder, [](const std::string&) -> qm::Status { return {}; });
  }
};

std::string rootOf(const std::string& repo) { return gitSays("git rev-list --max-parents=0 HEAD", repo); }

// A folder with a ".git" of its own names its repository without asking git.
TEST(ShelfRepo, EveryWorktreeOfARepositoryHasOnePath) {
  project p;
  GitWrapper git;
  EXPECT_EQ(p.repoOf(p.root), "");
  EXPECT_EQ(p.repoOf(p.linked), "");
  EXPECT_EQ(p.repoOf(p.root + "/services"), "");
  EXPECT_EQ(p.repoOf(p.api), "services/api");
  EXPECT_EQ(git.Runs().size(), 1u) << "only the folder without a .git of its own asks git";
}

TEST(ShelfRepo, AMovedRepositoryTakesItsShelvesAlong) {
  project p;
  // Shelves of the api repository while it lay at old/api, of an unrelated
  // history at gone, and of the root.
  ASSERT_TRUE(p.store.Put("p", "old/api", p.shelf("000000000000000a", {rootOf(p.api)})));
  ASSERT_TRUE(p.store.Put("p", "gone", p.shelf("000000000000000b", {std::string(40, 'e')})));
  ASSERT_TRUE(p.store.Put("p", "", p.shelf("000000000000000c", {rootOf(p.root)})));

  // A repository without commits adopts nothing.
  std::string empty = p.root + "/fresh";
  fs::create_directories(empty);
  sh("git init -q .", empty);
  ASSERT_TRUE(p.visit(empty));
  EXPECT_EQ(p.repos().size(), 3u);

  ASSERT_TRUE(p.visit(p.api));
  auto repos = p.repos();
  std::sort(repos.begin(), repos.end());
  EXPECT_EQ(repos, (std::vector<std::string>{"", "gone", "services/api"}));
  EXPECT_TRUE(p.store.Get("p", "services/api", "000000000000000a"));

  // A path that names a repository again is not gone, whatever its history.
  ASSERT_TRUE(p.store.Put("p", "other", p.shelf("000000000000000d", {rootOf(p.api)})));
  newRepo(p.root + "/other");
  ASSERT_TRUE(p.visit(p.api));
  EXPECT_TRUE(p.store.Get("p", "other", "000000000000000d"));
}

TEST(ShelfRepo, AShelfOfAWorktreeIsSeenFromTheMainFolder) {
  project p;
  sh("echo side > a.txt", p.linked);
  ShelveParams params;
  params.ProjectID = "p";
  params.Name = "from the side";
  params.Paths = {"a.txt"};
  auto shelved = Shelve(Ctx::Background(), p.linked, p.store, "p", p.repoOf(p.linked), params);
  ASSERT_TRUE(shelved) << shelved.error().Text();
  auto list = Shelves(p.store, "p", p.repoOf(p.root));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Name, "from the side");
}

}  // namespace
}  // namespace qm::vcs
