// The adapter's helpers: what a watch connection sees of a status, where a
// git run of the local history is opened, the canonical address of a change,
// the main checkout, top-relative reads and files sent as streams.
#include "host/vcs/adapter.hpp"


#include "host/api/errors.hpp"
#include "host/api/pipe.hpp"
#include "host/api/testutil_test.hpp"
#include "host/vcs/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using proto::CheckoutParams;

TEST(TrimStatus, WhatAWatchConnectionSees) {
  StatusResult rebase;
  rebase.Operation = "rebase";
  rebase.MergeMessage = "left over";
  rebase.Progress = OperationProgress{"abcd", "s", 1, 2, 1};
  rebase.StaleLock = true;
  rebase.Head = "h";
  rebase.Changes = {Change{"a", "", ".", "M", false, {}}};
  // Copied from the rebase, so Progress and StaleLock are set here too and must vanish for a merge
  // as well.
  StatusResult merge = rebase;
  merge.Operation = "merge";
  merge.Merging = true;
  merge.MergeMessage = "Merge branch 'x'";

  struct {
    StatusResult in;
    std::string message;
    bool merging;
  } cases[] = {{rebase, "", false}, {merge, "Merge branch 'x'", true}};
  // Taken by value, since trimStatus changes the record in place.
  for (auto c : cases) {
    trimStatus(c.in);
    EXPECT_EQ(c.in.Operation, "");
    EXPECT_FALSE(c.in.Progress);
    EXPECT_FALSE(c.in.StaleLock);
    EXPECT_EQ(c.in.MergeMessage, c.message);
    EXPECT_EQ(c.in.Merging, c.merging);
    EXPECT_EQ(c.in.Head, "h");
    EXPECT_EQ(c.in.Changes.size(), 1u);
  }
}

// A project root holding a nested repository "lib" and a plain folder, with a
// linked worktree of the root's repository beside the root.
struct layout {
  TempDir t;
  std::string root, lib, plain, linked;
  // Reads the folders through this at call time, so it can be set up before the constructor fills
  // them in; a copied layout would still refer to the first one. It accepts three spellings of the
  // nested repository, which gives the canonical address something to normalise.
  files::CheckoutsFunc resolve = [this](const CheckoutParams& p) -> Result<std::string> {
    if (p.ProjectID != "p") return Fail(api::CodedErr(api::CodeNotFound, "that project is not open"));
    if (!p.Checkout.empty()) {
      if (p.Checkout == linked) return linked;
      return Fail(api::CodedErr(api::CodeNotFound, "that is not a working tree of the project"));
    }
    if (p.Repo.empty()) return root;
    if (p.Repo == "lib" || p.Repo == "./lib" || p.Repo == "lib/") return lib;
    return Fail(api::CodedErr(api::CodeNotFound, "that is not a repository of the project"));
  };
  // The order counts: the root needs its commit before the linked worktree can start a branch from
  // it, and lib is created inside the existing root.
  layout() {
    root = repoWithCommit(t, "proj");
    lib = newRepo(root + "/lib");
    plain = root + "/docs";
    fs::create_directories(plain);
    linked = t / "proj-side";
    sh("git worktree add -q " + linked + " -b side", root);
  }
};

// Only a folder that is itself a repository below the root moves its run to the root. The linked
// worktree lies beside the root, so its relative path climbs out, and docs has no repository of
// its own; both keep the folder and the paths they were given.
TEST(GitRun, NestedRepositoriesKeepTheirHistoryAtTheRoot) {
  layout l;
  struct {
    std::string name, folder;
    std::string wantFolder;
    std::vector<std::string> wantPaths;
  } cases[] = {
      {"nested at lib", l.lib, l.root, {"lib/a.txt", "lib/b/c.txt"}},
      {"the root itself", l.root, l.root, {"a.txt", "b/c.txt"}},
      {"a linked worktree outside the root", l.linked, l.linked, {"a.txt", "b/c.txt"}},
      {"a folder that is no repository of the project", l.plain, l.plain, {"a.txt", "b/c.txt"}},
  };
  for (const auto& c : cases) {
    historySeen seen;
    auto end = GitRun(seen, l.resolve, "p", c.folder, {"a.txt", "b/c.txt"});
    ASSERT_EQ(seen.Runs().size(), 1u) << c.name;
    EXPECT_EQ(seen.Runs()[0].folder, c.wantFolder) << c.name;
    EXPECT_EQ(seen.Runs()[0].paths, c.wantPaths) << c.name;
    end();
    // Shows that the end function handed back is the one of the recorded run, not a substitute.
    EXPECT_TRUE(seen.Runs()[0].ended) << c.name;
  }
  historySeen unknown;
  GitRun(unknown, l.resolve, "nope", l.lib, {"x"});
  EXPECT_EQ(unknown.Runs()[0].folder, l.lib) << "a resolver failure falls back to the folder";
}

TEST(Canonical, RepoAsTheResolverFoundIt) {
  layout l;
  EXPECT_EQ(canonical(l.resolve, {"p", "./lib", ""}), (CheckoutParams{"p", "lib", ""}));
  // The repo is looked up with an empty checkout, so the linked worktree has no influence on the
  // result and is passed through as it came.
  EXPECT_EQ(canonical(l.resolve, {"p", "lib/", l.linked}), (CheckoutParams{"p", "lib", l.linked}));
  // An empty repo returns before the resolver is asked, which is why the unknown checkout "x" does
  // no harm.
  EXPECT_EQ(canonical(l.resolve, {"p", "", "x"}), (CheckoutParams{"p", "", "x"})) << "the root as given";
  EXPECT_EQ(canonical(l.resolve, {"p", "gone", ""}), (CheckoutParams{"p", "gone", ""})) << "a doubt leaves it";
}

TEST(Main, TheMainCheckoutOfTheRepository) {
  layout l;
  // The linked worktree's common git folder belongs to the root. The project's folder lies inside
  // that checkout, so the resolver's first answer stands.
  auto fromLinked = Main(l.resolve, {"p", "", l.linked}, l.linked);
  ASSERT_TRUE(fromLinked);
  EXPECT_EQ(*fromLinked, l.root);
  auto fromRoot = Main(l.resolve, {"p", "", ""}, l.root);
  ASSERT_TRUE(fromRoot);
  EXPECT_EQ(*fromRoot, l.root);
  EXPECT_FALSE(Main(l.resolve, {"nope", "", ""}, l.root));

  // A project whose repository folder is itself a linked worktree: its main
  // checkout, when the resolver takes it as a working tree of the project.
  files::CheckoutsFunc overLinked = [&](const CheckoutParams& p) -> Result<std::string> {
    // The project's folder is now the linked worktree, which is outside the checkout holding the
    // common git folder. Main therefore asks a second time with that checkout named, and this
    // resolver accepts it.
    if (p.Checkout.empty()) return l.linked;
    if (p.Checkout == l.root) return l.root;
    return Fail(api::CodedErr(api::CodeNotFound, "that is not a working tree of the project"));
  };
  auto main = Main(overLinked, {"q", "", ""}, l.linked);
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, l.root);
}

class harnessed : public ::testing::Test {
 protected:
  api::testing::Fixture fx;
  // "vcs.fileAt" as a stand-in handler that reads nothing from git: the
  // params after watchTop and watchRead, and the content given.
  std::string content;
  // Filled by the handler before it answers, so a test reads it after Call has returned.
  FileAtParams seen;
  void SetUp() override {
    fx.srv->Handle<"vcs.fileAt">([this](const Ctx& ctx, api::Conn& c, const FileAtParams& p) -> Result<FileAtResult> {
      auto q = watchTop(ctx, c, p.Path == "none" ? std::string() : root, p);
      if (!q) return Fail(q.error());
      seen = *q;
      // Runs on the params from watchTop, because the ".git" test expects a path relative to the
      // checkout folder.
      auto release = watchRead(c, root, *q);
      if (!release) return Fail(release.error());
      (*release)();
      // Stream and size start at 0; sendFile fills them in.
      FileAtResult r{"c0ffee", p.Path, false, 0, 0};
      if (auto s = sendFile(ctx, c, content, r); !s) return Fail(s.error());
      return r;
    });
  }
  TempDir t;
  // A subfolder of the repository, so paths from the top carry the prefix "web/". This only names
  // the folder: the tests create it before git is asked about it. It is declared after t, which
  // its initialiser uses.
  std::string root = repoWithCommit(t) + "/web";
};

TEST_F(harnessed, WatchTopKeepsAWatchConnectionInsideTheCheckout) {
  fs::create_directories(root);
  api::Harness watch(*fx.srv, "watch"), owner(*fx.srv, "owner");
  ASSERT_TRUE(watch.Hello() && owner.Hello());
  auto call = [](api::Harness& h, const std::string& path, bool top) {
    api::testing::Json p = {{"projectId", "p"}, {"path", path}, {"ref", "HEAD"}};
    // Sent only when true, so the other calls also cover params without the field.
    if (top) p["top"] = true;
    return api::testing::Parse(h.Call("vcs.fileAt", p.dump()));
  };
  // The file need not exist, as the handler reads nothing from git; what counts is the path left
  // after the prefix is cut.
  auto ok = call(watch, "web/src/a.txt", true);
  EXPECT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_EQ(seen.Path, "src/a.txt");

  auto outside = call(watch, "docs/b.txt", true);
  EXPECT_EQ(outside["error"]["code"], "forbidden") << outside.dump();
  EXPECT_EQ(outside["error"]["message"], "this device can only watch, and reads no file outside the project");
  EXPECT_EQ(outside["error"]["reason"], "watch_only");

  // This path starts with "web/" and would pass the prefix test. The code "invalid" instead of
  // "forbidden" shows that the path check comes earlier.
  auto intoGit = call(watch, "web/.git/config", true);
  EXPECT_EQ(intoGit["error"]["code"], "invalid") << "checkPath refuses it first: " << intoGit.dump();

  // Two separate reasons to leave the params alone: the watch connection did not ask by the top,
  // and the owner is not restricted even when it does.
  for (auto [h, path, top] : {std::tuple{&watch, "docs/b.txt", false}, std::tuple{&owner, "docs/b.txt", true}}) {
    auto r = call(*h, path, top);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(seen.Path, "docs/b.txt") << "passed unchanged";
  }
}

TEST_F(harnessed, SendFileStreamsTheContent) {
  fs::create_directories(root);
  api::Harness owner(*fx.srv, "owner");
  ASSERT_TRUE(owner.Hello());
  // Empty content must still get a stream with an end frame. The 200000 bytes may arrive in
  // several data frames, so the payloads are joined before comparing.
  for (std::string body : {std::string(), std::string(200000, 'z')}) {
    content = body;
    auto r = api::testing::Parse(owner.Call("vcs.fileAt", R"({"projectId":"p","path":"a.txt","ref":"HEAD"})"));
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["size"], body.size());
    uint32_t id = r["result"]["stream"];
    ASSERT_NE(id, 0u);
    std::string got;
    for (;;) {
      auto f = owner.Next();
      ASSERT_TRUE(f);
      // Frames of other streams can come in between and are skipped; the loop ends at this
      // stream's end frame, or fails when no frame comes.
      if (f->stream != id) continue;
      if (f->type == proto::TypeEnd) break;
      if (f->type == proto::TypeData) got += f->payload;
    }
    EXPECT_EQ(got, body);
  }
}

}  // namespace
}  // namespace qm::vcs
