// The commit log on real repositories made by real git: the commit layout
// against subjects holding its control bytes, pages and cursors while the
// branch moves on, the refusals of names, cursors, filters and paths, and the
// paths a page follows.
#include "host/vcs/log.hpp"

#include <unistd.h>

#include "host/files/state.hpp"
#include "host/vcs/testutil_test.hpp"

namespace qm::vcs {
namespace {

using namespace testing;

// n commits on main made at once, each changing f.txt; subjects "c<first>" on.
void commits(const std::string& repo, int n, int first = 1) {
  // Numbers and dates both grow with i, so commits(repo, 2, 7) after commits(repo, 6) adds c7 and
  // c8, each a second newer than the one before. The body differs each time, so each commit really
  // changes f.txt.
  std::string s;
  for (int i = first; i < first + n; ++i) {
    std::string msg = "c" + std::to_string(i) + "\n", body = std::to_string(i) + "\n";
    s += "commit refs/heads/main\ncommitter T <t@example.invalid> " + std::to_string(1700000000 + i) + " +0000\n";
    // The count given after data is in bytes and includes the line feed; a wrong one would make
    // git read the following commands as text.
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    // Only the first commit names its parent, the one main held before the import; the later ones
    // follow on from the branch within the stream.
    if (i == first) s += "from refs/heads/main^0\n";
    s += "M 644 inline f.txt\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
  }
  fastImport(repo, s);
  // The import leaves the index and working files as they were, so without the reset they would
  // differ from the new HEAD.
  sh("git reset -q --hard", repo);
}

std::vector<std::string> subjects(const LogResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Commits) out.push_back(c.Subject);
  return out;
}

Result<LogResult> logOf(const std::string& folder, LogParams p) { return Log(Ctx::Background(), folder, p); }

TEST(CommitLayout, FreshSeparatorsAndPiecesWithTheirFields) {
  commitLayout a = newCommitLayout(), b = newCommitLayout();
  EXPECT_NE(a.record, b.record);
  // 26 is a control byte, 24 hex digits and the control byte again; substr(1, 24) below takes out
  // the digits to show that both separators share them.
  ASSERT_EQ(a.record.size(), 26u);
  EXPECT_EQ(a.record.front(), '\x1e');
  EXPECT_EQ(a.field, "\x1f" + a.record.substr(1, 24) + "\x1f");
  const std::string& R = a.record;
  const std::string& F = a.field;
  // Four pieces: "junk" before the first separator and "short" with two fields are dropped, while
  // " abc \n" and "def" carry all seven fields and are kept. The blanks around abc, the two spaces
  // between the parents and the line ends of subject and message are there to be tidied away; the
  // empty parents field of def must give an empty list.
  std::string out = "junk" + R + " abc \n" + F + "p1  p2" + F + "Ann" + F + "a@x" + F + "2024-01-02T03:04:05+01:00" + F +
                    "subject\r\n" + F + "subject\n\nbody\n\n" + R + "short" + F + "x" + R + "def" + F + "" + F + "B" + F +
                    "b@x" + F + "d" + F + "s" + F + "m";
  auto p = a.parse(out, true);
  ASSERT_EQ(p.commits.size(), 2u);
  EXPECT_EQ(p.commits[0].ID, "abc");
  EXPECT_EQ(p.commits[0].Parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(p.commits[0].Subject, "subject");
  EXPECT_EQ(p.messages[0], "subject\n\nbody");
  EXPECT_TRUE(p.commits[1].Parents.empty());
  EXPECT_EQ(p.messages[1], "m");
  // A limit of six leaves the separator and the message inside the subject. Line ends are taken
  // off at the very end only, so the "\r\n" in the middle stays and the final "\n\n" goes.
  EXPECT_EQ(a.parse(out, false).commits[0].Subject, "subject\r\n" + F + "subject\n\nbody")
      << "without the message field the sixth takes the rest";
}

TEST(Log, ASubjectHoldingTheSeparatorBytesIsOneCommit) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string subject = "odd \x1e record \x1f field";
  // Octal 036 and 037 are the bytes 0x1E and 0x1F. The subject holds them bare, without the nonce,
  // so they must not split the commit.
  sh("git commit -q --allow-empty -m \"$(printf 'odd \\036 record \\037 field')\"", repo);
  auto r = logOf(repo, {});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Commits.size(), 2u);
  EXPECT_EQ(r->Commits[0].Subject, subject);
  EXPECT_EQ(r->Commits[0].Parents, std::vector<std::string>{r->Commits[1].ID});
  EXPECT_TRUE(r->Commits[1].Parents.empty()) << "the root commit";
  EXPECT_EQ(r->Commits[1].Author, "T");
  EXPECT_EQ(r->Commits[1].Email, "t@example.invalid");
  // 25 characters is the length of a date with its offset, as in 2024-01-02T03:04:05+01:00.
  EXPECT_EQ(r->Commits[1].Date.size(), 25u) << r->Commits[1].Date;
}

TEST(Log, PagesByCursorStayPutWhenTheBranchMovesOn) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  commits(repo, 6);  // first, c1 .. c6
  std::string head = gitSays("git rev-parse HEAD", repo);

  LogParams p;
  p.Limit = 3;
  auto one = logOf(repo, p);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(subjects(*one), (std::vector<std::string>{"c6", "c5", "c4"}));
  EXPECT_EQ(one->Next, head + ":3");

  // c7 and c8 are now ahead of the commit in the cursor. Skipping 3 from c6 still gives c3, c2,
  // c1; counted from the new head it would give c5, c4, c3, showing two commits twice.
  commits(repo, 2, 7);
  p.Cursor = one->Next;
  auto two = logOf(repo, p);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(subjects(*two), (std::vector<std::string>{"c3", "c2", "c1"}));
  EXPECT_EQ(two->Next, head + ":6");
  p.Cursor = two->Next;
  auto last = logOf(repo, p);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(subjects(*last), std::vector<std::string>{"first"});
  EXPECT_EQ(last->Next, "");

  // Exactly a page and one more: the page is full and names the next; a page
  // that ends the history names none.
  p = {};
  // head is c6, with seven commits up to it. A limit of 6 asks git for 7 and gets them, so there
  // is a next page; a limit of 7 asks for 8 and gets 7, so there is none.
  p.Ref = head;
  p.Limit = 6;
  EXPECT_EQ(logOf(repo, p)->Next, head + ":6");
  p.Limit = 7;
  EXPECT_EQ(logOf(repo, p)->Next, "");
  EXPECT_EQ(logOf(repo, p)->Commits.size(), 7u);
}

// A page of the whole history at the top of a working tree, and every later
// page there, is one git run; the first page's cursor still names the commit
// it started from. Elsewhere (a subfolder checkout, a named start) git is asked
// first, and the answers are the same.
TEST(Log, APageIsOneGitRunAtTheTop) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  sh("mkdir -p web && echo 1 > web/a.txt && git add . && git commit -qm 'web: add'", repo);
  commits(repo, 4);  // c1 .. c4
  std::string head = gitSays("git rev-parse HEAD", repo);
  // Created after the setup, so that the runs it lists are those of the log calls alone.
  GitWrapper git;
  LogParams p;
  p.Limit = 2;
  auto one = logOf(repo, p);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(subjects(*one), (std::vector<std::string>{"c4", "c3"}));
  EXPECT_EQ(one->Next, head + ":2");
  p.Cursor = one->Next;
  auto two = logOf(repo, p);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(subjects(*two), (std::vector<std::string>{"c2", "c1"}));
  p.Cursor.clear();
  // The text matches c4 to c1 but neither "first" nor "web: add". Four matches against a limit of
  // 3 give a Next, and its commit is the resolved HEAD.
  p.Text = "c";
  p.Limit = 3;
  auto filtered = logOf(repo, p);
  ASSERT_TRUE(filtered) << filtered.error().Text();
  EXPECT_EQ(filtered->Next, head + ":3");
  // The two plain pages take one run each; the filtered first page takes one to resolve HEAD and
  // one for the log.
  EXPECT_EQ(git.Runs().size(), 4u) << "one run a page, two for the filtered first page";

  // A subfolder checkout and a linked worktree.
  sh("git worktree add -q ../wt", repo);
  for (std::string folder : {repo + "/web", t / "wt"}) {
    // Forgetting in each round makes the counts per folder and drops the run that added the
    // worktree. After the loop the list therefore holds the linked worktree's runs only.
    git.Forget();
    LogParams q;
    q.Limit = 1;
    auto r = logOf(folder, q);
    ASSERT_TRUE(r) << folder << ": " << r.error().Text();
    bool linked = folder == t / "wt";
    // Only "web: add" touched web, so its page of one has no next. The worktree starts at the same
    // commit as main, so it lists c4 and has more to show.
    EXPECT_EQ(r->Next, linked ? head + ":1" : "") << folder;
    EXPECT_EQ(subjects(*r), std::vector<std::string>{linked ? "c4" : "web: add"}) << folder;
    EXPECT_EQ(git.Count("log"), 1) << folder;
  }
  EXPECT_EQ(git.Runs().size(), 1u) << "a linked worktree's top is found by its .git file";
}

TEST(Log, PageSizes) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // With the first commit that makes 601, more than the largest page, so each limit below leaves a
  // next page. Limit 0 stands for the default of 100.
  commits(repo, 600);
  for (auto [limit, size] : {std::pair{0, 100}, {1, 1}, {500, 500}}) {
    LogParams p;
    p.Limit = limit;
    auto r = logOf(repo, p);
    ASSERT_TRUE(r) << limit << ": " << r.error().Text();
    EXPECT_EQ(int(r->Commits.size()), size) << limit;
    EXPECT_TRUE(r->Next.ends_with(":" + std::to_string(size))) << limit << ": " << r->Next;
  }
}

TEST(Log, RefusalsOfNamesCursorsFiltersAndPaths) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  std::string head = gitSays("git rev-parse HEAD", repo), abbrev = head.substr(0, 8);
  // Sets up the clashing names: fix is both a branch and a tag, and another branch is called like
  // the first eight digits of a commit id.
  sh("git branch fix && git tag fix && git branch " + abbrev + " && mkdir -p state && echo '{}' > state/x.json", repo);
  // A hard link gives the state file a second name outside the state folder, so the name alone
  // does not tell what it is.
  ASSERT_EQ(::link((repo + "/state/x.json").c_str(), (repo + "/cfg.json").c_str()), 0);
  auto with = [](auto set) {
    LogParams p;
    set(p);
    return p;
  };
  std::string filter = "invalid: a log filter is one line of at most 200 bytes";
  // Limits are tried on both sides: a filter of 200 bytes passes and one of 201 does not; a skip
  // of 1000001 is refused here and 1000000 is read below. The expression beside a cursor shows
  // that Ref is checked even when the cursor decides the start.
  struct {
    std::string name;
    LogParams p;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a page of 501", with([](LogParams& p) { p.Limit = 501; }), "invalid: a log page holds 1 to 500 commits"},
      {"a page of -1", with([](LogParams& p) { p.Limit = -1; }), "invalid: a log page holds 1 to 500 commits"},
      {"an author of 200 bytes", with([](LogParams& p) { p.Author = std::string(200, 'a'); }), ""},
      {"an author of 201 bytes", with([](LogParams& p) { p.Author = std::string(201, 'a'); }), filter},
      {"an author with a line feed", with([](LogParams& p) { p.Author = "a\nb"; }), filter},
      {"a text with a carriage return", with([](LogParams& p) { p.Text = "a\rb"; }), filter},
      {"a text with a NUL", with([](LogParams& p) { p.Text = std::string("a\0b", 3); }), filter},
      {"an expression", with([](LogParams& p) { p.Ref = "HEAD~2"; }), "invalid: not a branch or commit: HEAD~2"},
      {"a range", with([](LogParams& p) { p.Ref = "a..b"; }), "invalid: not a branch or commit: a..b"},
      {"an option", with([](LogParams& p) { p.Ref = "--all"; }), "invalid: not a branch or commit: --all"},
      {"an expression beside a cursor", with([&](LogParams& p) { p.Ref = "@{-1}"; p.Cursor = head + ":0"; }),
       "invalid: not a branch or commit: @{-1}"},
      {"a branch", with([](LogParams& p) { p.Ref = "main"; }), ""},
      {"a short cursor id", with([](LogParams& p) { p.Cursor = "abc:5"; }), "invalid: not a log cursor: abc:5"},
      {"a skip too far", with([](LogParams& p) { p.Cursor = "abcd:1000001"; }),
       "invalid: not a log cursor: abcd:1000001"},
      {"a negative skip", with([](LogParams& p) { p.Cursor = "abcd:-1"; }), "invalid: not a log cursor: abcd:-1"},
      {"no skip", with([](LogParams& p) { p.Cursor = "abcd"; }), "invalid: not a log cursor: abcd"},
      {"an upper-case id", with([](LogParams& p) { p.Cursor = "ABCD:0"; }), "invalid: not a log cursor: ABCD:0"},
      {"a cursor", with([&](LogParams& p) { p.Cursor = head + ":0"; }), ""},
      {"a branch beside a tag", with([](LogParams& p) { p.Ref = "fix"; }),
       "conflict: fix names refs/heads/fix and refs/tags/fix; pick it from a list, or name it in full"},
      {"a branch named like a commit", with([&](LogParams& p) { p.Ref = abbrev; }),
       "conflict: " + abbrev + " names refs/heads/" + abbrev + " and a commit; pick it from a list, or name it in full"},
      {"the branch in full", with([](LogParams& p) { p.Ref = "refs/heads/fix"; }), ""},
      {"no such name", with([](LogParams& p) { p.Ref = "nothing"; }), "not_found: no commit called nothing"},
      {"a path inside .git", with([](LogParams& p) { p.Path = ".git/HEAD"; }),
       "invalid: not a path inside the checkout: .git/HEAD"},
      {"a path outside", with([](LogParams& p) { p.Path = "../x"; }), "invalid: not a path inside the checkout: ../x"},
      {"a path in the host's data", with([](LogParams& p) { p.Path = "state/x.json"; }),
       "not_found: not a path inside the checkout: state/x.json"},
      {"a second name of a state file", with([](LogParams& p) { p.Path = "cfg.json"; }),
       "forbidden: cfg.json is one of Quillmere's own files, so it cannot be shown here"},
  };
  // The protected folder is set without naming a checkout, so it is in force for these cases only
  // and taken back before later tests run. Without it state/x.json and cfg.json would count as
  // ordinary files.
  files::Protect(repo + "/state");
  for (const auto& c : cases) {
    auto r = logOf(repo, c.p);
    EXPECT_EQ(said(r ? Error() : r.error()), c.refusal) << c.name;
  }
  files::Protect("");

  // Four digits are the shortest id a cursor takes; "abc:5" was refused above.
  EXPECT_TRUE(parseCursor("abcd:0"));
  EXPECT_EQ(parseCursor(head + ":1000000")->skip, 1000000);
}

TEST(Log, NothingCommittedYet) {
  TempDir t;
  fs::create_directories(t / "empty");
  sh("git init -q -b main .", t / "empty");
  auto r = logOf(t / "empty", {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, LogResult{});
  LogParams p;
  // HEAD points at main, but the branch has no commit. Without a name that is an empty log; asked
  // for by name it is an error.
  p.Ref = "main";
  EXPECT_EQ(said(logOf(t / "empty", p).error()), "not_found: no commit called main");
  // The folder only contains a repository in a subfolder. This must not pass for an empty history,
  // although HEAD does not resolve here either.
  EXPECT_EQ(said(logOf(t.str(), {}).error()), "not_found: this folder is not a git repository");
}

TEST(Log, FiltersMatchPlainTextIgnoringCase) {
  TempDir t;
  std::string repo = repoWithCommit(t);
  // "axb: not a dot" is there to catch a search for "a.b" that reads the dot as a pattern.
  sh("git commit -q --allow-empty -m 'fix the parser' && git commit -q --allow-empty -m 'axb: not a dot' && "
     "git commit -q --allow-empty -m 'a.b: a dot' && "
     "git -c user.name='Zoë Other' commit -q --allow-empty -m 'by someone else'",
     repo);
  // found is in log order, newest first. Where both filters are given, a commit has to match both.
  struct {
    std::string author, text;
    std::vector<std::string> found;
  } cases[] = {
      {"", "Fix", {"fix the parser"}},
      {"", "a.b", {"a.b: a dot"}},
      {"zoë", "", {"by someone else"}},
      {"t", "dot", {"a.b: a dot", "axb: not a dot"}},
      {"nobody", "", {}},
  };
  for (const auto& c : cases) {
    LogParams p;
    p.Author = c.author;
    p.Text = c.text;
    auto r = logOf(repo, p);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(subjects(*r), c.found) << c.author << " / " << c.text;
  }
}

TEST(Log, PathsFolderFilesFollowedAndSubfolderCheckouts) {
  TempDir t;
  GitWrapper git;
  std::string repo = repoWithCommit(t);
  // Five commits: two touch only docs, and web/src/old.txt is added, renamed to new.txt and then
  // changed. The docs commits must stay out of the web answers.
  sh("mkdir -p web/src docs && echo 1 > web/src/old.txt && git add . && git commit -qm 'web: add' && "
     "echo d > docs/d.txt && git add . && git commit -qm 'docs: add' && "
     "git mv web/src/old.txt web/src/new.txt && git commit -qm 'web: rename' && "
     "echo 2 >> web/src/new.txt && git commit -qam 'web: change' && "
     "git rm -q docs/d.txt && git commit -qm 'docs: remove'",
     repo);
  // The rename shows in the folder cases without --follow, because both names lie inside web. For
  // new.txt only following reaches "web: add", where the file was still old.txt. In the subfolder
  // checkout the paths are relative to web, and an empty path still limits the log to that folder.
  struct {
    std::string name, folder, path;
    std::vector<std::string> found;
    bool follows;
  } cases[] = {
      {"a folder", repo, "web", {"web: change", "web: rename", "web: add"}, false},
      {"a folder with a slash", repo, "web/src/", {"web: change", "web: rename", "web: add"}, false},
      {"a renamed file", repo, "web/src/new.txt", {"web: change", "web: rename", "web: add"}, true},
      {"a deleted file", repo, "docs/d.txt", {"docs: remove", "docs: add"}, true},
      {"a subfolder checkout", repo + "/web", "", {"web: change", "web: rename", "web: add"}, false},
      {"a file of a subfolder checkout", repo + "/web", "src/new.txt", {"web: change", "web: rename", "web: add"},
       true},
  };
  for (const auto& c : cases) {
    git.Forget();
    LogParams p;
    p.Path = c.path;
    auto r = logOf(c.folder, p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(subjects(*r), c.found) << c.name;
    // Checks the arguments as well as the answer, since a folder must be asked for without
    // --follow even where the commits come out right.
    EXPECT_EQ(git.Count("--follow"), c.follows ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace qm::vcs
