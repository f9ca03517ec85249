// Patches on real repositories made by real git: exporting chosen files, and
// pasted patches checked and applied, each refusal leaving the checkout
// exactly as it was; links, a submodule, a subfolder checkout, a folder that
// is a link, and git's summaries read.
#include "host/vcs/patch.hpp"

#include <unistd.h>

#include "host/files/state.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;
using namespace std::string_literals;

// Two snapshots are equal only when git sees the same HEAD, index and working tree. The diffs are
// needed because porcelain v2 gives no content hash for an edited working file, so a second edit
// to a file already modified would not show in the status lines.
std::string statusText(const std::string& repo) {
  return sh("git status --porcelain=v2 --branch --untracked-files=all && git diff && git diff --cached", repo);
}

// The patch git makes of what the script stages, after which the repository
// is set back as it was.
std::string stagedPatch(const std::string& repo, const std::string& script) {
  sh(script, repo);
  std::string p = sh("git diff --cached --no-ext-diff", repo);
  // The reset restores tracked files and the clean removes what is left untracked, so several
  // patches can be built in a row from the same starting state. Uncommitted work in the repository
  // is lost.
  sh("git reset -q --hard && git clean -qfd", repo);
  return p;
}

// A patch creating path whose bytes number exactly size.
std::string patchOfSize(const std::string& path, size_t size) {
  // A line of 500 takes 502 bytes with its plus sign and newline, out of the 600 allotted to it,
  // which leaves room for the header. Size 6000 gives 10 lines and 5020 bytes of body; size 200
  // gives one line holding a single x.
  const size_t lines = std::max<size_t>(1, size / 600), each = size >= 600 ? 500 : 1;
  std::string head = "diff --git a/" + path + " b/" + path + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + path +
                     "\n@@ -0,0 +1," + std::to_string(lines) + " @@\n";
  std::string body;
  for (size_t i = 0; i < lines; ++i) body += "+" + std::string(each, 'x') + "\n";
  // Pads before the final newline, so the number of lines still matches the hunk header. The size
  // must not be smaller than the header and body so far: the subtraction is unsigned and would
  // wrap round to a huge count.
  body.insert(body.size() - 1, std::string(size - head.size() - body.size(), 'y'));
  return head + body;
}

TEST(PatchSummaries, NumstatPathsAndLinkModes) {
  // The s suffix keeps the NUL bytes as content. A record with an empty path is a rename, followed
  // by its old and new names, and both are returned. The literal is split after a.txt because \0
  // followed by the digit 0 would be read as one octal escape.
  EXPECT_EQ(numstatPaths("1\t2\ta.txt\0"s "0\t0\t\0old name\0new name\0"s "-\t-\tbin.dat\0"s),
            (std::vector<std::string>{"a.txt", "old name", "new name", "bin.dat"}));
  EXPECT_TRUE(numstatPaths("").empty());
  // Git's mode 120000 is a link and 160000 a submodule. The last case has the digits 120000 inside
  // a longer word, so a plain search for them would wrongly refuse it.
  struct {
    std::string summary;
    bool refused;
  } cases[] = {
      {" create mode 120000 link\n", true},
      {" delete mode 160000 sub\n", true},
      {" mode change 100644 => 120000 f\n", true},
      {" create mode 100644 f\n rename a => b (100%)\n", false},
      {" mode change 100644 => 100755 x\n", false},
      {" create mode 0120000x\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linkOrModuleIn(c.summary), c.refused) << c.summary;
}

TEST(Patch, ChosenFilesStagedAndUnstagedTogether) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("echo b > b.txt && git add b.txt && git commit -qm b && echo staged >> a.txt && git add a.txt && "
     "echo unstaged >> a.txt && git mv b.txt c.txt && echo new > untracked.txt",
     repo);
  auto p = Patch(Ctx::Background(), repo, {"a.txt", "c.txt", "untracked.txt", "unchanged.txt"});
  ASSERT_TRUE(p) << p.error().Text();
  // The rename comes out with its old name although only c.txt was asked for, and a.txt shows its
  // staged and unstaged lines in one patch.
  for (std::string h : {"+staged", "+unstaged", "rename from b.txt", "rename to c.txt"})
    EXPECT_NE(p->Diff.find(h), std::string::npos) << h << "\n" << p->Diff;
  // An untracked file among the chosen ones is left out without an error.
  EXPECT_EQ(p->Diff.find("untracked"), std::string::npos);
  EXPECT_FALSE(p->Version.empty());

  // The same path 1001 times: the limit counts the names given, not the distinct files.
  std::vector<std::string> many(1001, "a.txt");
  EXPECT_EQ(said(Patch(Ctx::Background(), repo, many).error()), "invalid: a patch is of 1 to 1000 files");
  EXPECT_EQ(said(Patch(Ctx::Background(), repo, {}).error()), "invalid: a patch is of 1 to 1000 files");
  EXPECT_EQ(said(Patch(Ctx::Background(), repo, {"a.txt", ".git/config"}).error()),
            "invalid: not a path inside the checkout: .git/config");

  // A repository with no commit yet has no HEAD to compare with, and the staged file must still
  // come out as a new one.
  fs::create_directories(t / "fresh");
  sh("git init -q -b main . && echo one > one.txt && git add one.txt", t / "fresh");
  auto fresh = Patch(Ctx::Background(), t / "fresh", {"one.txt"});
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_NE(fresh->Diff.find("new file mode 100644"), std::string::npos) << fresh->Diff;
}

TEST(ApplyPatch, RefusalsLeaveTheCheckoutAsItWas) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string subsrc = repoWithCommit(t, "subsrc");
  sh("mkdir -p web docs real state && echo w > web/w.txt && echo d > docs/d.txt && echo f > real/f.txt && "
     "ln -s real linked && ln -s a.txt old-link && echo '{}' > state/config.json && "
     "git -c protocol.file.allow=always submodule -q add " + subsrc + " sub && git add . && git commit -qm layout",
     repo);
  // A hard link gives the state file a second name outside the state folder, which its path alone
  // does not reveal.
  ASSERT_EQ(::link((repo + "/state/config.json").c_str(), (repo + "/cfg.json").c_str()), 0);
  sh("git add cfg.json && git commit -qm link", repo);
  // Moves the submodule on by one commit so that git diff has a change of its recorded commit to
  // print. It is then put back, so the cases start from a checkout without changes.
  sh("git commit -q --allow-empty -m more", repo + "/sub");
  std::string moduleMove = sh("git diff --no-ext-diff --submodule=short sub", repo);
  sh("git -C sub checkout -q HEAD~1", repo);

  auto change = [](const std::string& path, const std::string& from, const std::string& to) {
    return "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path + "\n@@ -1 +1 @@\n-" + from +
           "\n+" + to + "\n";
  };
  std::string many;
  // 1001 patches of 200 bytes come to about 200 KB, well under the size limit, so the refusal can
  // only come from the number of files.
  for (int i = 0; i < 1001; ++i) many += patchOfSize("n" + std::to_string(i) + ".txt", 200);
  const std::string linkRefusal = "invalid: the patch makes or changes a link or a submodule, which is not applied";
  // The subfolder case also holds a valid change to web/w.txt, which shows that one path outside
  // refuses the whole patch. The stagedPatch calls run git and reset the checkout while this table
  // is built, so the snapshot is taken after it.
  struct {
    std::string name, folder, patch, refusal;
  } cases[] = {
      {"one byte over 512 KB", repo, patchOfSize("big.txt", MaxPatchBytes + 1), "too_large: a patch is at most 512 KB"},
      {"blank", repo, "\n \n\t\n", "invalid: the patch is empty"},
      {"not a patch", repo, "hello\n",
       "invalid: not a patch git can read: error: No valid patches in input (allow with \"--allow-empty\")"},
      {"a new link", repo, stagedPatch(repo, "ln -s a.txt new-link && git add new-link"), linkRefusal},
      {"a link removed", repo, stagedPatch(repo, "git rm -q old-link"), linkRefusal},
      {"a file turned into a link", repo, stagedPatch(repo, "rm a.txt && ln -s docs a.txt && git add a.txt"),
       linkRefusal},
      {"a submodule moved", repo, moduleMove, linkRefusal},
      {"outside the subfolder", repo + "/web", change("docs/d.txt", "d", "e") + change("web/w.txt", "w", "x"),
       "invalid: the patch changes docs/d.txt, outside the checkout"},
      {"through a linked folder", repo, change("linked/f.txt", "f", "g"),
       "invalid: linked/f.txt is reached through a link, or is not a plain file, so git does not change it"},
      {"inside .git", repo, change(".git/description", "x", "y"),
       "invalid: not a path inside the checkout: .git/description"},
      {"a second name of a state file", repo, change("cfg.json", "{}", "{\"a\":1}"),
       "forbidden: cfg.json is one of Quillmere's own files, so it cannot be shown here"},
      {"the host's data", repo, change("state/config.json", "{}", "{\"a\":1}"),
       "not_found: not a path inside the checkout: state/config.json"},
      {"too many files", repo, many, "too_large: a patch changes at most 1000 files"},
      {"one that does not apply", repo, change("a.txt", "not there", "x"),
       "conflict: the patch does not apply: error: patch failed: a.txt:1\nerror: a.txt: patch does not apply"},
  };
  ASSERT_NE(moduleMove.find(" 160000\n"), std::string::npos) << moduleMove;
  const std::string before = statusText(repo);
  files::Protect(repo + "/state");
  // Each patch goes through both modes: a check must give the same refusal as a real application,
  // and neither may touch the checkout.
  for (const auto& c : cases)
    for (bool check : {true, false}) {
      auto r = ApplyPatch(Ctx::Background(), c.folder, c.patch, check);
      EXPECT_EQ(said(r ? Error() : r.error()), c.refusal) << c.name << (check ? " (check)" : "");
      EXPECT_EQ(statusText(repo), before) << c.name;
    }
  auto exact = ApplyPatch(Ctx::Background(), repo, patchOfSize("big.txt", MaxPatchBytes), true);
  // Comes before the ASSERT, because a fatal failure returns from the test at once and would skip
  // this call.
  files::Protect("");
  ASSERT_TRUE(exact) << "512 KB exactly is read: " << exact.error().Text();
  EXPECT_EQ(*exact, std::vector<std::string>{"big.txt"});
  EXPECT_EQ(statusText(repo), before) << "a check changes nothing";
}

TEST(ApplyPatch, ChecksThenAppliesToTheWorkingTreeOnly) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // git add -N records the new file without its content, so a plain git diff prints it as a
  // creation beside the edit of w.txt.
  sh("mkdir -p web/deep && echo w > web/w.txt && git add . && git commit -qm web && echo x >> web/w.txt && "
     "echo new > web/deep/n.txt && git add -N web/deep/n.txt",
     repo);
  std::string patch = sh("git diff --no-ext-diff", repo);
  sh("git reset -q --hard && git clean -qfd", repo);
  std::string before = statusText(repo);

  // The patch names its files from the top of the repository while the folder given is web, so
  // web/deep/n.txt comes back as deep/n.txt.
  auto checked = ApplyPatch(Ctx::Background(), repo + "/web", patch, true);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(*checked, (std::vector<std::string>{"deep/n.txt", "w.txt"})) << "relative to the checkout";
  EXPECT_EQ(statusText(repo), before);

  auto applied = ApplyPatch(Ctx::Background(), repo + "/web", patch, false);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(*applied, *checked);
  EXPECT_EQ(readFile(repo + "/web/w.txt"), "w\nx\n");
  EXPECT_EQ(readFile(repo + "/web/deep/n.txt"), "new\n") << "a folder that did not exist yet is made";
  EXPECT_EQ(sh("git diff --cached --name-only", repo), "") << "the index is left alone";

  // By now w.txt has its x line and n.txt exists. Only the start of the message is compared, as
  // the rest is git's own text.
  auto again = ApplyPatch(Ctx::Background(), repo + "/web", patch, true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(said(again.error()).starts_with("conflict: the patch does not apply: ")) << said(again.error());

  // A plain patch names its paths from the checkout, as git reads it there.
  auto plain = ApplyPatch(Ctx::Background(), repo + "/web", "--- a/w.txt\n+++ b/w.txt\n@@ -1,2 +1 @@\n-w\n-x\n+y\n",
                          false);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, std::vector<std::string>{"w.txt"});
  EXPECT_EQ(readFile(repo + "/web/w.txt"), "y\n");

  // Both branches rewrite a.txt, so the merge stops on a conflict and exits non-zero, which the
  // final true absorbs.
  sh("git checkout -q -b side && echo s > a.txt && git commit -qam s && git checkout -q main && echo m > a.txt && "
     "git commit -qam m && git merge side >/dev/null 2>&1 || true",
     repo);
  EXPECT_EQ(said(ApplyPatch(Ctx::Background(), repo, patch, true).error()),
            "conflict: a merge is under way; continue it or abort it first");
}

}  // namespace
}  // namespace qm::vcs
