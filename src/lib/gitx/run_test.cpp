/*
 * Tests the git runner from its plain text helpers up to real processes. Behaviour that depends on
 * git itself is checked with real git in throwaway repositories; time-outs, memory failures,
 * leftovers and queueing use shell scripts named git, placed first on PATH, which leave pids,
 * arguments or counts in files for the test to read back. PATH, the environment, the shortened
 * times and the gate belong to the whole process, so these tests must not run side by side on
 * threads of one process.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "lib/base/gofmt.hpp"
#include "lib/gitx/fixtures_test.hpp"
#include "lib/gitx/gate.hpp"
#include "lib/gitx/run.hpp"
#include "lib/gitx/text.hpp"

using namespace qm;
using namespace qm::gitx;
using namespace qm::gitx::testing;

// The label takes the word after the subcommand when it is no option: rev-parse HEAD keeps HEAD,
// rev-parse --show-toplevel stops at rev-parse. A lone -c has no value to pair with, so it is read
// as the subcommand itself.
TEST(Command, PrefixLabelAndSubcommand) {
  struct Case {
    Args args;
    std::string label, sub;
    bool hooksOff;
  } cases[] = {
      {{"status", "--porcelain=v2"}, "git status", "status", true},
      {{"worktree", "add", "-b", "x"}, "git worktree add", "worktree", false},
      {{"rev-parse", "--show-toplevel"}, "git rev-parse", "rev-parse", true},
      {{"rev-parse", "HEAD", "--"}, "git rev-parse HEAD", "rev-parse", true},
      {{"-c", "x=y", "push", "origin"}, "git push origin", "push", false},
      {{"-c", "grep.fullName=false", "grep", "-l"}, "git grep", "grep", true},
      {{"commit", "-m", "x"}, "git commit", "commit", false},
      {{"-c"}, "git", "-c", true},
      {{}, "git", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gitLabel(c.args), c.label);
    EXPECT_EQ(subcommandOf(c.args), c.sub);
    Args full = configFor(c.args);
    ASSERT_GE(full.size(), 2u);
    EXPECT_EQ(full[0], "-c");
    EXPECT_EQ(full[1], "core.fsmonitor=");
    // The hooks pair, when present, stands right behind the fsmonitor pair, at places 2 and 3. For
    // push, place 3 holds the caller's own x=y, so off is false.
    bool off = full.size() >= 4 && full[3] == "core.hooksPath=/dev/null";
    EXPECT_EQ(off, c.hooksOff) << c.label;
    // The caller's arguments stay unchanged at the tail. Their own -c pairs thus come after the
    // runner's, and git lets the later setting of a name win.
    EXPECT_TRUE(std::equal(c.args.begin(), c.args.end(), full.end() - long(c.args.size())));
  }
}

// Hooks off reaches git's every ref update the host makes with hooks off (a
// reference-transaction hook fires on any), and every other hook of those runs.
TEST(Command, HooksOffRunsNoHookOfTheRepository) {
  TempDir t;
  std::string repo = newRepo(t.path / "r");
  sh("echo two > a.txt && git commit -qam two && git branch side HEAD~1", repo);
  const std::string marker = t / "hook-ran";
  // The hooks are written only after the setup, because sh runs git without the runner's settings
  // and would leave the marker before the first check.
  for (const char* name : {"reference-transaction", "post-checkout", "post-merge", "post-rewrite", "pre-rebase",
                           "post-index-change", "pre-auto-gc"})
    writeFile(t.path / "r" / ".git" / "hooks" / name, "#!/bin/sh\necho \"$0 $*\" >> '" + marker + "'\n", true);
  const Args runs[] = {
      {"update-ref", "refs/heads/x", "HEAD"}, {"branch", "y"},
      {"tag", "t1"},                          {"tag", "-d", "t1"},
      {"symbolic-ref", "HEAD", "refs/heads/main"}, {"checkout", "-q", "side"},
      {"checkout", "-q", "main"},             {"switch", "-q", "side"},
      {"switch", "-q", "main"},               {"merge", "-q", "--no-edit", "side"},
      {"cherry-pick", "x"},                   {"reset", "-q", "--hard", "HEAD~1"},
      {"rebase", "-q", "side"},               {"branch", "-D", "y"},
      {"update-index", "--refresh"},          {"stash", "list"},
  };
  for (const auto& a : runs) {
    auto c = runCapture(Ctx::Background(), tuning().readTimeout, repo, a);
    (void)c;  // some refuse in this history; none may run a hook
    EXPECT_FALSE(fs::exists(marker)) << gitLabel(a) << ": " << readFile(marker);
  }
  // A changed tracked file gives stash something to save; the pop brings the change back for the
  // second push, and drop then discards that entry.
  writeFile(repo + "/a.txt", "three\n");
  for (const Args& a : {Args{"stash", "push", "-q"}, Args{"stash", "pop", "-q"}, Args{"stash", "push", "-q"},
                        Args{"stash", "drop", "-q"}}) {
    auto c = runCapture(Ctx::Background(), tuning().readTimeout, repo, a);
    EXPECT_FALSE(c.err) << gitLabel(a) << ": " << c.stderrText;
    EXPECT_FALSE(fs::exists(marker)) << gitLabel(a) << ": " << readFile(marker);
  }
  // The counter-check: the same hooks do fire for a plain update-ref, so the marker's absence
  // above comes from the runner's setting and not from scripts that cannot run.
  sh("git update-ref refs/heads/z HEAD", repo);
  EXPECT_TRUE(fs::exists(marker)) << "the hooks run when git is not told otherwise";
}

TEST(Command, EnvironmentReplacesByName) {
  EnvVar a("GIT_DIR", "/elsewhere"), b("git_work_tree", "/x"), c("GIT_INDEX_FILE", "/i"), d("GIT_EDITOR", "vim"),
      e("LC_ALL", "de_DE.UTF-8"), f("LC_CTYPE", nullptr), g("QM_KEEP_ME", "1");
  auto env = gitEnv({"GIT_INDEX_FILE=/private/index", "GIT_SEQUENCE_EDITOR=true"});
  std::map<std::string, std::vector<std::string>> byName;
  // Grouping by name exposes duplicates: with two entries of one name, the program reading the
  // environment decides which counts, and the caller's index could lose to the host's /i.
  for (const auto& x : env) byName[x.substr(0, x.find('='))].push_back(x.substr(x.find('=') + 1));
  for (const auto& [name, values] : byName) EXPECT_EQ(values.size(), 1u) << name;
  EXPECT_FALSE(byName.count("GIT_DIR"));
  EXPECT_FALSE(byName.count("git_work_tree"));
  // LC_ALL outranks LC_MESSAGES and would turn git's messages into German. It is removed and its
  // value moves to LC_CTYPE, so that the character set survives.
  EXPECT_FALSE(byName.count("LC_ALL"));
  EXPECT_EQ(byName["GIT_INDEX_FILE"], std::vector<std::string>{"/private/index"});
  EXPECT_EQ(byName["GIT_SEQUENCE_EDITOR"], std::vector<std::string>{"true"});
  EXPECT_EQ(byName["GIT_EDITOR"], std::vector<std::string>{":"});
  EXPECT_EQ(byName["GIT_TERMINAL_PROMPT"], std::vector<std::string>{"0"});
  // Zero keeps commands such as status from taking the index lock merely to save refreshed file
  // times.
  EXPECT_EQ(byName["GIT_OPTIONAL_LOCKS"], std::vector<std::string>{"0"});
  EXPECT_EQ(byName["LANGUAGE"], std::vector<std::string>{"C"});
  EXPECT_EQ(byName["LC_MESSAGES"], std::vector<std::string>{"C"});
  EXPECT_EQ(byName["LC_CTYPE"], std::vector<std::string>{"de_DE.UTF-8"});
  EXPECT_EQ(byName["QM_KEEP_ME"], std::vector<std::string>{"1"});
}

TEST(Words, ShorteningForPeople) {
  EXPECT_EQ(withoutHints("hint: one\nfatal: not a git repository\nhint: two"), "not a git repository");
  // The ownership report loses both headings and their tab-indented ids; the lines around them
  // stay.
  EXPECT_EQ(withoutHints("fatal: detected dubious ownership in repository at '/r'\n"
                         "'/r' is owned by:\n\t1000\nbut the current user is:\n\t0\n"
                         "To add an exception for this directory, call:"),
            "detected dubious ownership in repository at '/r'\nTo add an exception for this directory, call:");
  // When dropping the hints would leave nothing, the text comes back as it was, so that a failure
  // keeps some words.
  EXPECT_EQ(withoutHints("hint: only hints\nhint: here"), "hint: only hints\nhint: here");
  EXPECT_EQ(withoutHints("x is owned by:\nnot a tab line"), "not a tab line");

  EXPECT_EQ(firstLines("a\n\n b\nc", 5), "a\n b\nc");
  // Blank lines are not counted. A sixth line with text brings the ellipsis; in the next case only
  // a blank line follows the fifth, and none is added.
  EXPECT_EQ(firstLines("1\n2\n3\n4\n5\n6\n7", 5), "1\n2\n3\n4\n5\n\u2026");
  EXPECT_EQ(firstLines("1\n2\n3\n4\n5\n  \n", 5), "1\n2\n3\n4\n5");

  // What follows the last carriage return is kept: the first line gives "Counting: 100%", while
  // Done, with nothing after its return, disappears.
  EXPECT_EQ(cleanProgress("Counting: 1%\rCounting: 100%\n\nTo x\n  \r\nDone\r"), "Counting: 100%\nTo x");
}

TEST(Outputs, CappedBufferRefusesWholeWrites) {
  cappedBuffer b(10);
  EXPECT_TRUE(b.Write("123456"));
  // Six bytes held plus six more make 12, over 10, so none of the new ones is taken. The later
  // four bring the total to exactly 10, which the limit allows.
  auto s = b.Write("abcdef");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "git wrote more than the limit");
  EXPECT_EQ(b.String(), "123456");
  EXPECT_TRUE(b.over);
  EXPECT_TRUE(b.Write("7890"));  // still within the limit
  EXPECT_EQ(b.String(), "1234567890");
}

TEST(Errors, UnansweredAndGitsOwnWords) {
  auto exitWith = [](int status, int sig) {
    auto n = std::make_shared<base::ExitError>();
    n->status = status;
    n->signal = sig;
    return Error(std::move(n));
  };
  // Exit status 128 appears on both sides of the table, so it cannot decide alone: git's words
  // about the index or a lock mean the question went unanswered, while "not a git repository" is
  // an answer.
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error(), false},
      {newTimeoutError("git status: gave up after 20s"), true},
      {base::Errorf("git status: %w", base::ErrCanceled()), true},
      {newCommandError("git status: x", exitWith(-1, SIGKILL), "x"), true},
      {newCommandError("git add: index file open failed", exitWith(128, 0), "fatal: index file open failed"), true},
      {newCommandError("git add: y", exitWith(128, 0), "fatal: Unable to create '/r/.git/index.lock': File exists."),
       true},
      {newCommandError("git branch: z", exitWith(1, 0), "error: cannot lock ref 'refs/heads/x'"), true},
      {newCommandError("git status: not a git repository", exitWith(128, 0), "fatal: not a git repository"), false},
      {newGitError("index: Permission denied"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Unanswered(c.err), c.want) << c.err.Text();
  EXPECT_EQ(ErrorOutput(Error()), "");
  EXPECT_EQ(ErrorOutput(newGitError("words")), "words");
  EXPECT_EQ(ErrorOutput(base::Errorf("wrapped: %w", newCommandError("short", Error(), "full text"))), "full text");
  EXPECT_TRUE(base::Is(newTimeoutError("t"), base::ErrDeadlineExceeded()));
}

TEST(Remote, SentencesForLoginsHostsAndKeys) {
  std::string dir = "/home/u/p";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"git fetch: could not read Username for 'https://example.com': terminal prompts disabled",
       "the remote https://example.com wants a login, and git cannot ask for one from inside Quillmere. Sign in once "
       "from a terminal in /home/u/p (git fetch will do), or set up a credential helper; the panel then uses the saved "
       "login."},
      {"git push: terminal prompts disabled",
       "the remote wants a login, and git cannot ask for one from inside Quillmere. Sign in once from a terminal in "
       "/home/u/p (git fetch will do), or set up a credential helper; the panel then uses the saved login."},
      {"git fetch: No ED25519 host key is known for example.com and you have requested strict checking.\nHost key "
       "verification failed.",
       "ssh has not been told to trust example.com yet, and cannot ask whether to from inside Quillmere. Run git fetch "
       "once from a terminal in /home/u/p and answer yes when ssh asks; the panel then connects."},
      {"git fetch: Host key verification failed.\nfatal: Could not read from remote repository.",
       "ssh has not been told to trust the remote's host yet, and cannot ask whether to from inside Quillmere. Run git "
       "fetch once from a terminal in /home/u/p and answer yes when ssh asks; the panel then connects."},
      {"git pull: git@example.com: Permission denied (publickey).",
       "the remote refused the ssh key offered. If your key has a passphrase, ssh cannot ask for it from inside "
       "Quillmere: add it to your ssh agent (ssh-add) and try again. Otherwise the remote does not know this key; git "
       "fetch from a terminal in /home/u/p says more."},
  };
  for (const auto& c : cases) {
    Error e = remoteError(dir, newCommandError(c.text, Error(), c.text));
    ASSERT_NE(base::As<gitError>(e), nullptr) << c.text;
    EXPECT_EQ(e.Text(), c.want);
  }
  // This text ends like the unknown-host cases, yet must pass through unchanged: advice to answer
  // yes would be wrong for a host whose key has changed.
  Error changed = newCommandError("@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\nHost key verification failed.",
                                  Error(), "");
  EXPECT_EQ(remoteError(dir, changed), changed);
}

TEST(Runs, RealGitReadsAndRefusals) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  auto head = ReadOnly(Ctx::Background(), repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(base::TrimSpace(*head).size(), 40u);

  auto notRepo = ReadOnly(Ctx::Background(), d.str(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(notRepo);
  auto* ce = base::As<commandError>(notRepo.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(notRepo.error().Text(), "git rev-parse HEAD: not a git repository (or any of the parent directories): .git");
  EXPECT_TRUE(ce->full.starts_with("fatal: not a git repository"));
  ASSERT_NE(base::As<base::ExitError>(notRepo.error()), nullptr);
  EXPECT_EQ(base::As<base::ExitError>(notRepo.error())->status, 128);
  EXPECT_FALSE(Unanswered(notRepo.error()));

  auto blank = ReadOnly(Ctx::Background(), "  ", {"status", "--short"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "git status --short: no working tree was named");

  auto input = ReadOnlyInput(Ctx::Background(), repo, "HEAD:a.txt\n", 1 << 20, {"cat-file", "--batch"});
  ASSERT_TRUE(input) << input.error().Text();
  // cat-file --batch answers with a header, the content and a line break of its own: the 6 bytes
  // are hello and its newline, hence two breaks at the end.
  EXPECT_TRUE(input->ends_with(" blob 6\nhello\n\n")) << *input;

  auto capped = ReadOnlyCapped(Ctx::Background(), repo, 10, {"cat-file", "-p", "HEAD"});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().Text(), "git wrote more than the limit");
  auto prefix = ReadOnlyPrefix(Ctx::Background(), repo, 10, {"cat-file", "-p", "HEAD"});
  ASSERT_TRUE(prefix);
  EXPECT_TRUE(prefix->over);
  auto whole = ReadOnlyPrefix(Ctx::Background(), repo, 1 << 20, {"cat-file", "-p", "HEAD"});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->over);
  EXPECT_TRUE(whole->text.starts_with(prefix->text));  // whole writes that fit, nothing of the one that did not
  EXPECT_TRUE(whole->text.find("first") != std::string::npos);

  auto v = Version(Ctx::Background());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_FALSE(v->starts_with("git"));
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*v)[0]))) << *v;
}

TEST(Runs, HooksRunOnlyForTheCommandsThatKeepThem) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  std::string marker = d / "hook-ran";
  writeFile(d.path / "r/.git/hooks/post-checkout", "#!/bin/sh\necho ran >> " + marker + "\n", true);
  writeFile(d.path / "r/.git/hooks/pre-commit", "#!/bin/sh\necho commit >> " + marker + "\n", true);
  // Despite its name, ReadOnly does not refuse commands that write; the hook stays quiet because
  // checkout is not among the commands that keep their hooks.
  ASSERT_TRUE(ReadOnly(Ctx::Background(), repo, {"checkout", "-q", "-b", "other"}));
  EXPECT_EQ(readFile(marker), "");
  ASSERT_TRUE(ReadOnly(Ctx::Background(), repo, {"commit", "-q", "--allow-empty", "-m", "x"}));
  EXPECT_EQ(readFile(marker), "commit\n");
}

namespace {

// A folder of fake programs, first on PATH while the test runs.
struct FakeBin {
  TempDir d;
  // Declared after d and so destroyed before it: PATH is put back while the folder still exists.
  std::unique_ptr<PathFirst> path;
  FakeBin() { path = std::make_unique<PathFirst>(d.str()); }
  void add(const std::string& name, const std::string& script) { writeFile(d.path / name, "#!/bin/sh\n" + script, true); }
  std::string log() const { return readFile(d.path / "log"); }
  std::string file(const std::string& n) const { return d / n; }
};

}  // namespace

TEST(Runs, TimeOutEndsTheWholeGroup) {
  FakeBin bin;
  // The script starts a second process and waits, so killing the shell alone would leave sleep
  // running. Both pids are written before the wait, for the checks below.
  bin.add("git", "echo $$ > " + bin.file("pid") + "\nsleep 100 &\necho $! > " + bin.file("child") + "\nwait\n");
  ShortTimes quick(1s);
  auto r = ReadOnly(Ctx::Background(), "/", {"rev-parse", "HEAD"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "git rev-parse HEAD: gave up after 1s");
  ASSERT_TRUE(fs::exists(bin.file("child")));
  EXPECT_NE(base::As<timeoutError>(r.error()), nullptr);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_TRUE(Unanswered(r.error()));
  // The run has its own process group led by the shell, so the shell's pid is also the group
  // number that liveInGroup takes.
  pid_t leader = std::stoi(readFile(bin.file("pid")));
  pid_t child = std::stoi(readFile(bin.file("child")));
  EXPECT_TRUE(eventually([&] { return !alive(child) && !alive(leader); }));
  EXPECT_EQ(liveInGroup(leader), 0);
}

TEST(Runs, CancellationEndsTheGroupAndSaysSo) {
  FakeBin bin;
  // The pid goes to a side file that is then renamed: the watching thread sees either no file or a
  // complete one, not one still being written.
  bin.add("git", "echo $$ > " + bin.file("pid") + ".tmp; mv " + bin.file("pid") + ".tmp " + bin.file("pid") +
                     "\nsleep 100 & wait\n");
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // Cancelling only once the pid file exists makes sure that a running git is ended, not a run
  // still waiting to start.
  std::thread stop([&, c = cancel] {
    eventually([&] { return fs::exists(bin.file("pid")); });
    c();
  });
  auto r = ReadOnly(ctx, "/", {"status"});
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "git status: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  pid_t leader = std::stoi(readFile(bin.file("pid")));
  EXPECT_TRUE(eventually([&] { return liveInGroup(leader) == 0; }));
}

TEST(Runs, SevenLinesOfComplaint) {
  FakeBin bin;
  bin.add("git",
          "echo 'hint: try again' >&2\nfor i in 1 2 3 4 5 6 7; do echo \"fatal: line $i\" >&2; done\necho 'hint: x' >&2\n"
          "exit 1\n");
  auto r = ReadOnly(Ctx::Background(), "/", {"merge", "--no-ff", "topic"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "git merge: line 1\nline 2\nline 3\nline 4\nline 5\n\u2026");
  EXPECT_EQ(ErrorOutput(r.error()).substr(0, 15), "hint: try again");
  EXPECT_EQ(lineCount(ErrorOutput(r.error())), 8);
}

TEST(Runs, FailureQuotingOnlyTheOutput) {
  FakeBin bin;
  // Nothing goes to standard error here, so the message falls back to standard output, which is
  // where merge-tree reports conflicts.
  bin.add("git", "echo 'CONFLICT (content): Merge conflict in a.txt'\nexit 1\n");
  auto r = ReadOnly(Ctx::Background(), "/", {"merge-tree", "--write-tree", "a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "git merge-tree: CONFLICT (content): Merge conflict in a.txt");
  // This git ends by a signal without a word on either stream. The signal's name becomes the
  // message, and the run counts as unanswered though the runner did not stop it.
  bin.add("git", "kill -TERM $$\n");
  auto sig = ReadOnly(Ctx::Background(), "/", {"status"});
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "git status: signal: terminated");
  EXPECT_TRUE(Unanswered(sig.error()));
}

TEST(Runs, GitMissingFromPath) {
  TempDir empty;
  // PATH must hold the empty folder alone; with the usual folders behind it, the real git would
  // still be found.
  PathFirst only(empty.str(), true);
  auto r = ReadOnly(Ctx::Background(), "/", {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "git status: git was not found. Install git and make sure it is on PATH, then restart Quillmere.");
}

TEST(Runs, OneRetryAfterGitRanOutOfMemory) {
  FakeBin bin;
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  // The first run leaves the file once and fails like a git short of memory; the second finds that
  // file and hands over to RealGit, because the plain name git would start this script again.
  std::string script = "echo \"$@\" >> " + bin.file("log") + "\nif [ ! -f " + bin.file("once") + " ]; then touch " +
                       bin.file("once") + "; echo 'fatal: Not enough memory for initialization' >&2; exit 128; fi\nexec " +
                       RealGit + " \"$@\"\n";
  bin.add("git", script);
  ShortTimes quick;
  auto r = ReadOnly(Ctx::Background(), repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(lineCount(bin.log()), 2);

  // Only one retry: a git that always lacks memory fails after two tries.
  bin.add("git", "echo \"$@\" >> " + bin.file("log") + "\necho 'not enough memory for initialization' >&2\nexit 128\n");
  auto twice = ReadOnly(Ctx::Background(), repo, {"status"});
  ASSERT_FALSE(twice);
  // The log carries on from the case above: 2 lines there, plus a first try and one retry, make 4.
  // The lower-case wording is recognised as well.
  EXPECT_EQ(lineCount(bin.log()), 4);

  // Input that cannot be rewound is not replayed.
  struct once : input {
    // Rewind is not overridden, so the base class answers false. With done already set, a second
    // try would read no input.
    bool done = false;
    Result<size_t> Read(char* b, size_t n) override {
      if (done || n == 0) return size_t(0);
      done = true;
      b[0] = 'x';
      return size_t(1);
    }
  } in;
  byteBuffer out;
  auto r3 = runToEnv(Ctx::Background(), 20s, repo, {}, &in, out, {"hash-object", "--stdin"});
  EXPECT_TRUE(r3.err);
  EXPECT_EQ(lineCount(bin.log()), 5);

  // Neither is a run that has already written output.
  bin.add("git", "echo \"$@\" >> " + bin.file("log") + "\necho partial\necho 'not enough memory for initialization' >&2\nexit 128\n");
  auto r4 = ReadOnly(Ctx::Background(), repo, {"log"});
  EXPECT_FALSE(r4);
  EXPECT_EQ(lineCount(bin.log()), 6);
}

TEST(Runs, PrefixReadsStopGitEarly) {
  FakeBin bin;
  // exec keeps the shell's pid for yes, which prints without end; the run can succeed only if the
  // reading is stopped.
  bin.add("git", "echo $$ > " + bin.file("pid") + "\nexec yes\n");
  auto r = ReadOnlyPrefix(Ctx::Background(), "/", 1000, {"log"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->over);
  EXPECT_LE(r->text.size(), 1000u);
  EXPECT_EQ(r->text.find_first_not_of("y\n"), std::string::npos);
  pid_t pid = std::stoi(readFile(bin.file("pid")));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST(Runs, LeftoverHoldingPipesDoesNotFailASuccess) {
  FakeBin bin;
  // The sleep inherits git's standard output and holds the pipe open after git has ended. The
  // runner must stop waiting after pipeWait and still return what was written.
  bin.add("git", "sleep 100 &\necho $! > " + bin.file("left") + "\necho ok\n");
  ShortTimes quick;
  auto r = ReadOnly(Ctx::Background(), "/", {"status"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "ok\n");
  ::kill(std::stoi(readFile(bin.file("left"))), SIGKILL);
}

TEST(Gate, RealRunsNeverExceedTheSlots) {
  FakeBin bin;
  // Each fake git notes how many fake gits run at this moment, itself included.
  bin.add("git", "mkdir " + bin.file("run.$$") + "\nsleep 0.2\nls -d " + bin.file("run.") +
                     "* | wc -l >> " + bin.file("counts") + "\nrmdir " + bin.file("run.$$") + "\n");
  // Three times as many runs as slots force some to queue, and the 0.2 s sleep lets those inside
  // overlap. Each script removes its folder before it ends, so a finished run is not counted
  // beside its successor.
  const int runs = theGate().slots() * 3;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < runs; ++i)
    ts.emplace_back([&] {
      if (!ReadOnly(Ctx::Background(), "/", {"status"})) ++failed;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  int most = 0, n = 0;
  std::istringstream counts(readFile(bin.file("counts")));
  for (int c; counts >> c; ++n) most = std::max(most, c);
  EXPECT_EQ(n, runs);
  EXPECT_LE(most, theGate().slots());
  // The lower bound guards the test itself: had the runs gone one after another, the upper bound
  // would hold without proving anything.
  EXPECT_GE(most, 2);
}

TEST(Gate, QueuedRunsAndRemoteCommands) {
  FakeBin bin;
  bin.add("git", "echo \"$@\" >> " + bin.file("log") + "\n");
  // Hold every slot.
  std::vector<gateSlot> held;
  for (int i = 0; i < theGate().slots(); ++i) held.push_back(std::move(*theGate().enter(Ctx::Background(), false)));

  // Cancelled while queued: git never starts.
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  std::thread stop([&, c = cancel] {
    // Waiting until the gate reports one queued run makes the cancellation hit it in the queue.
    eventually([&] { return theGate().waiting() == 1; });
    c();
  });
  auto r = ReadOnly(ctx, "/", {"status"});
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "git status: context canceled");

  // Timed out while queued.
  {
    // The time-out includes the time in the queue, so the run gives up after 100 ms without a
    // slot.
    ShortTimes quick(100ms);
    auto t = ReadOnly(Ctx::Background(), "/", {"diff"});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "git diff: gave up after 100ms");
  }
  EXPECT_EQ(bin.log(), "");

  // Remote commands pass by the full gate, and keep their hooks.
  auto p = ReadOnly(Ctx::Background(), "/", {"-c", "x=y", "push", "origin"});
  // The slots are still held at this point, so a push that queued for one would end in a time-out.
  ASSERT_TRUE(p) << p.error().Text();
  // The fsmonitor pair is added but no hooksPath pair, and the caller's x=y follows it.
  EXPECT_EQ(bin.log(), "-c core.fsmonitor= -c x=y push origin\n");
  held.clear();
  EXPECT_EQ(theGate().held(), 0);
}

TEST(Remote, UnknownHostThroughSsh) {
  TempDir d;
  std::string repo = newRepo(d.path / "r");
  sh("git remote add origin ssh://git@example.invalid/repo.git", repo);
  FakeBin bin;
  // An inherited value would make git start another program than the fake ssh found on PATH.
  EnvVar noSsh("GIT_SSH_COMMAND", nullptr), noSsh2("GIT_SSH", nullptr);
  bin.add("ssh", "echo \"$@\" >> " + bin.file("log") +
                     "\necho 'No ED25519 host key is known for example.invalid and you have requested strict checking.' >&2\n"
                     "echo 'Host key verification failed.' >&2\nexit 255\n");
  auto r = runVerbose(repo, {"fetch", "origin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ssh has not been told to trust example.invalid yet, and cannot ask whether to from inside "
                              "Quillmere. Run git fetch once from a terminal in " +
                                  repo + " and answer yes when ssh asks; the panel then connects.");
  // The option reaches ssh through GIT_SSH_COMMAND; with it ssh fails where it would otherwise ask
  // and wait.
  EXPECT_TRUE(bin.log().find("-o BatchMode=yes") != std::string::npos) << bin.log();

  bin.add("ssh", "echo 'Host key verification failed.' >&2\nexit 255\n");
  auto r2 = runVerbose(repo, {"fetch", "origin"});
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Text().starts_with("ssh has not been told to trust the remote's host yet")) << r2.error().Text();

  // The user's own ssh command is left alone.
  sh("git config core.sshCommand 'ssh -i /k'", repo);
  // GIT_SSH_COMMAND outranks core.sshCommand in git, so setting it would lose the user's -i /k.
  EXPECT_TRUE(batchSSH(repo).empty());
  sh("git config --unset core.sshCommand", repo);
  EXPECT_EQ(batchSSH(repo), std::vector<std::string>{"GIT_SSH_COMMAND=ssh -o BatchMode=yes"});
  EnvVar set("GIT_SSH", "");
  EXPECT_TRUE(batchSSH(repo).empty());
}

TEST(Remote, ProgressIsCleanedFromALocalFetch) {
  TempDir d;
  std::string up = newRepo(d.path / "up");
  std::string repo = newRepo(d.path / "r");
  sh("git remote add up " + up, repo);
  // --progress makes git draw progress although standard error is no terminal, so there are
  // carriage returns to remove.
  auto r = runVerbose(repo, {"fetch", "--progress", "up"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->find('\r'), std::string::npos);
  EXPECT_TRUE(r->find("[new branch]") != std::string::npos) << *r;
}

TEST(Background, MarkAndGateShare) {
  EXPECT_FALSE(isBackground(Ctx::Background()));
  Ctx b = Background(Ctx::Background());
  EXPECT_TRUE(isBackground(b));
  auto [child, cancel] = base::WithCancel(b);
  // The mark is an ordinary context value, so a context derived from a marked one carries it too.
  EXPECT_TRUE(isBackground(child));
  cancel();
  EXPECT_GE(theGate().slots(), 4);
  // Background work gets half the slots: 2 of 4, 5 of 10.
  EXPECT_EQ(theGate().maxBack(), std::max(theGate().slots() / 2, 2));
}
