// The branch, tag and remote methods through the registration: the audit entry
// of a deleted branch, the project's pull mode, the repository's own folder for
// the branch list, and a row for every method.
#include "host/api/pipe.hpp"
#include "host/api/testutil_test.hpp"
#include "host/vcs/register.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using api::testing::Json;
using api::testing::Parse;

// Knows a mode for project "p" alone. The mode starts empty, which means none is set, and a test
// can change it between calls because Register holds a pointer to this object.
class modesSeen : public PullModes {
 public:
  std::string PullMode(const std::string& projectId) override { return projectId == "p" ? mode : std::string(); }
  std::string mode;
};

// Sets up a server with the vcs methods registered over one real repository, and keeps what they
// report: history runs in book, audit entries in audited.
class registered : public ::testing::Test {
 protected:
  // Plays the part of the open projects: an empty checkout means the repository itself, side is
  // the one other working tree, and anything else is not found.
  files::CheckoutsFunc resolve = [this](const proto::CheckoutParams& p) -> Result<std::string> {
    if (p.ProjectID != "p") return Fail(api::CodedErr(api::CodeNotFound, "that project is not open"));
    if (p.Checkout.empty()) return repo;
    if (p.Checkout == side) return side;
    return Fail(api::CodedErr(api::CodeNotFound, "that is not a working tree of the project"));
  };

  void SetUp() override {
    Register(*fx.srv, resolve, &book, &modes, [this](const Ctx&, std::string_view kind, std::string_view detail) {
      // Takes the same lock as audits(), so an entry may arrive from another thread while a test
      // reads.
      std::lock_guard l(mu);
      audited.emplace_back(std::string(kind) + ": " + std::string(detail));
    });
    // A failure here keeps the test body from running, as gtest skips it after a fatal failure in
    // SetUp.
    ASSERT_TRUE(owner.Hello());
  }
  Json call(const std::string& method, Json params) {
    params["projectId"] = "p";
    return Parse(owner.Call(method, params.dump()));
  }
  std::vector<std::string> audits() {
    std::lock_guard l(mu);
    return audited;
  }

  api::testing::Fixture fx;
  api::Harness owner{*fx.srv, "owner"};
  // Has to stay ahead of repo and side, which are built from it in the order of declaration.
  TempDir t;
  std::string repo = repoWithCommit(t);
  // Only a path at first; a test that needs the working tree adds it there.
  std::string side = t / "side";
  historySeen book;
  modesSeen modes;
  std::mutex mu;
  std::vector<std::string> audited;
};

TEST_F(registered, ADeletedBranchIsAuditedOnceAndARefusedOneNot) {
  // The empty commit exists on ahead alone, so deleting the branch without force would lose it.
  sh("git checkout -q -b ahead && git commit -q --allow-empty -m a && git checkout -q main", repo);
  // Read now, because the name no longer resolves after the deletion.
  std::string tip = headOf(repo, "ahead");
  auto refused = call("vcs.branchDelete", {{"name", "ahead"}});
  EXPECT_EQ(refused["error"]["code"], "conflict") << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "ahead has commits that are not merged");
  // Git's own words go into the detail, apart from the message for the user.
  EXPECT_NE(refused["error"].value("detail", "").find("not fully merged"), std::string::npos) << refused.dump();
  EXPECT_TRUE(audits().empty());

  auto done = call("vcs.branchDelete", {{"name", "ahead"}, {"force", true}});
  ASSERT_TRUE(done.contains("result")) << done.dump();
  EXPECT_EQ(done["result"]["commit"], tip);
  EXPECT_EQ(audits(), std::vector<std::string>{"delete branch: ahead at " + tip + " in " + repo});
  // Both were changes: a history run each, ended, with no paths.
  auto runs = book.Runs();
  // The refused deletion counts as well: it opened a run and closed it, though it left no audit
  // entry.
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& r : runs) EXPECT_TRUE(r.ended && r.paths.empty());
}

// Both sides change a.txt after the clone, so the histories diverge and merging them conflicts.
// The same pull is then asked twice, and only the project's mode differs.
TEST_F(registered, APullWithoutAModeTakesTheProjects) {
  std::string bare = bareRemote(repo, t.path);
  std::string other = cloneOf(bare, t / "other");
  commitFile(other, "a.txt", "theirs\n", "theirs");
  sh("git push -q 2>&1", other);
  commitFile(repo, "a.txt", "mine\n", "mine");
  ASSERT_TRUE(call("vcs.fetch", Json::object()).contains("result"));

  // With no mode from the caller or the project, the pull is refused and does not pick one by
  // itself.
  auto asked = call("vcs.pull", Json::object());
  EXPECT_EQ(asked["error"]["code"], "conflict") << asked.dump();
  EXPECT_EQ(asked["error"]["detail"], "diverged");
  modes.mode = "merge";
  auto merged = call("vcs.pull", Json::object());
  // A merge that stops at conflicts is a result and not an error; the status below shows it still
  // under way.
  ASSERT_TRUE(merged.contains("result")) << merged.dump();
  EXPECT_EQ(merged["result"]["output"], "");
  EXPECT_EQ(merged["result"]["conflicts"], Json::parse(R"([{"path":"a.txt","ours":true,"theirs":true}])"));
  auto status = call("vcs.status", Json::object());
  EXPECT_EQ(status["result"]["operation"], "merge") << status.dump();
}

TEST_F(registered, TheBranchListIsTheRepositorysWhateverTheCheckout) {
  // The repository stays on main while the new working tree is on side, so the two answers for
  // current can be told apart.
  sh("git worktree add -q " + side + " -b side", repo);
  auto list = call("vcs.branches", {{"checkout", side}});
  ASSERT_TRUE(list.contains("result")) << list.dump();
  EXPECT_EQ(list["result"]["current"], "main");
  auto refs = call("vcs.refs", {{"checkout", side}});
  // Unlike the branch list, refs answers for the checkout it was asked about.
  EXPECT_EQ(refs["result"]["current"], "side") << refs.dump();
}

TEST_F(registered, ASwitchNamesTheFilesItWritesAndANewBranchOnlyWhenSwitchedTo) {
  // The branch other differs from main in two files: a.txt is changed and b.txt is new.
  sh("git checkout -q -b other && echo b > b.txt && echo changed > a.txt && git add . && git commit -q -m o && "
     "git checkout -q main",
     repo);
  // The order matters, since each row starts on the branch the one before left checked out.
  // Creating kept switches nothing, and here sits on main's own commit, so neither writes a file.
  // Going to moved and back crosses the difference between main and other, so both files are named
  // each way.
  struct {
    std::string method;
    Json params;
    std::vector<std::string> paths;
  } cases[] = {
      {"vcs.branchCreate", {{"name", "kept"}, {"from", "other"}}, {}},
      {"vcs.branchCreate", {{"name", "here"}, {"switch", true}}, {}},
      {"vcs.switch", {{"branch", "main"}}, {}},
      {"vcs.branchCreate", {{"name", "moved"}, {"from", "other"}, {"switch", true}}, {"a.txt", "b.txt"}},
      {"vcs.switch", {{"branch", "main"}}, {"a.txt", "b.txt"}},
  };
  for (const auto& c : cases) {
    // The book keeps the runs of earlier rows, so a row is checked by one run more and by the last
    // entry.
    size_t before = book.Runs().size();
    auto a = call(c.method, c.params);
    ASSERT_TRUE(a.contains("result")) << c.method << " " << c.params.dump() << ": " << a.dump();
    auto runs = book.Runs();
    ASSERT_EQ(runs.size(), before + 1) << c.params.dump();
    auto paths = runs.back().paths;
    // Sorted because the order in which the files are named is not part of the promise.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << c.method << " " << c.params.dump();
  }
}

// A project that is not open makes the resolver refuse, so each method can be asked with no other
// parameters and without touching the repository. A method with no row would not give this
// message.
TEST_F(registered, EveryMethodHasItsRow) {
  for (const char* m : {"vcs.pushPlan", "vcs.unlock", "vcs.fetch", "vcs.pull", "vcs.push", "vcs.refs", "vcs.switch",
                        "vcs.branchCreate", "vcs.branchRename", "vcs.branchDelete", "vcs.tagCreate", "vcs.tagPush",
                        "vcs.tagDelete", "vcs.tagRestore", "vcs.branches"}) {
    // Calls the harness directly, since call() would set the project to "p".
    auto a = Parse(owner.Call(m, R"({"projectId":"elsewhere"})"));
    EXPECT_EQ(a["error"]["message"], "that project is not open") << m << ": " << a.dump();
  }
}

}  // namespace
}  // namespace qm::vcs
