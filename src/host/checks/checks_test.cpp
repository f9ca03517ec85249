/*
 * Exercises the project checks end to end, using real git repositories, real shell commands and
 * temporary folders. Repo commits a checks file, and a Runner opened on a separate data folder
 * allows, runs and records those checks, while Events collects what it broadcasts. Most runner
 * tests follow one path: Get gives the hash, Allow takes that hash, Run starts the checks in the
 * background, and settled polls Get until none is running. Scripts keep their marker files beside
 * the repository, not in it, because an untracked file makes the folder dirty and changes the
 * outcome. The last two tests go through the RPC methods instead of calling the runner alone.
 */
#include "host/checks/checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "host/api/errors.hpp"
#include "host/api/testutil_test.hpp"
#include "host/checks/rpc.hpp"
#include "lib/json/record.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::checks {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::TempDir;
using testkit::WriteFile;

// The parentheses make the redirection cover the whole command list, not just its last part. The
// folder goes into single quotes, so its path must hold none. ASSERT_EQ returns from this function
// only: a failed command marks the test as failed, but the caller carries on.
void sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && (" + cmd + ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// A repository with one commit whose checks file lists the given checks.
struct Repo {
  // Declared before dir, whose initializer reads tmp.path. The repository is a subfolder, so
  // "../left" or "../go" in a check's command lands in tmp, outside the work tree.
  TempDir tmp{"qm-checks"};
  std::string dir = tmp.path + "/repo";
  // Without checksJson there is no .quillmere folder at all. The default ignore text names the
  // file "ignored", which the dirty-folder test counts on.
  explicit Repo(const std::string& checksJson = "", const std::string& ignore = "ignored\n") {
    fs::create_directories(dir);
    sh(dir, "git init -q -b main . && git config user.email t@e && git config user.name T");
    WriteFile(dir + "/.gitignore", ignore);
    WriteFile(dir + "/a.txt", "a\n");
    if (!checksJson.empty()) {
      fs::create_directories(dir + "/.quillmere");
      WriteFile(dir + "/.quillmere/checks.json", checksJson);
    }
    sh(dir, "git add -A && git commit -q -m one");
  }
  // Commits the new file because Run refuses a folder with uncommitted changes. It needs the
  // .quillmere folder that the constructor makes for a non-empty checksJson, and a content that
  // differs from the last one, as git commit fails when there is nothing to commit.
  void setChecks(const std::string& json) {
    WriteFile(dir + "/.quillmere/checks.json", json);
    sh(dir, "git add -A && git commit -q -m checks");
  }
};

// Names and commands are pasted in without escaping, so callers write the JSON escapes themselves:
// "a\\tb" in C++ puts a\tb into the file, which JSON then decodes to a tab.
std::string checksJson(const std::vector<std::pair<std::string, std::string>>& checks) {
  std::string s = R"({"checks":[)";
  for (size_t i = 0; i < checks.size(); ++i) {
    if (i) s += ",";
    s += R"({"name":")" + checks[i].first + R"(","command":")" + checks[i].second + R"("})";
  }
  return s + "]}";
}

using api::testing::CodeOf;
using api::testing::MessageOf;

// The events a runner pushed, to wait on.
struct Events {
  // Guards got, since the runner may push an event while the test is reading.
  std::mutex mu;
  std::vector<proto::CheckRun> got;
  // The callback keeps a pointer to this object, so an Events must outlive the runner it is given
  // to; the tests declare it first, which destroys it last.
  Broadcast fn() {
    return [this](const proto::CheckRun& r) {
      std::lock_guard l(mu);
      got.push_back(r);
    };
  }
  std::vector<proto::CheckRun> all() {
    std::lock_guard l(mu);
    return got;
  }
};

// Waits until no run of the state is running.
bool settled(Runner& r, const std::string& project, const std::string& folder) {
  // A state without runs counts as settled at once, so this tells something only after a Run that
  // succeeded. A Get that fails is tried again until the minute is over.
  return testkit::Eventually(
      [&] {
        auto st = r.Get(Ctx::Background(), project, folder);
        if (!st) return false;
        for (const auto& run : st->Runs)
          if (run.Running) return false;
        return true;
      },
      std::chrono::seconds(60));
}

// Allows the folder's checks for project "p", runs them to their end and gives
// the state after.
Result<proto::ChecksState> allowAndRun(Runner& rn, const std::string& folder) {
  const Ctx bg = Ctx::Background();
  auto st = rn.Get(bg, "p", folder);
  if (!st) return st;
  // Allow wants the hash of the file as it was shown, so it gets the one Get just returned.
  if (Status s = rn.Allow("p", folder, st->Hash); !s) return Fail(s.error());
  if (Status s = rn.Run(bg, "p", folder); !s) return Fail(s.error());
  // Running out of time becomes an error here, so callers never inspect exit values of runs that
  // are still going.
  if (!settled(rn, "p", folder)) return Fail(base::New("the checks did not end"));
  return rn.Get(bg, "p", folder);
}

TEST(ChecksList, ReadsAndValidatesTheFile) {
  // The text is 42 bytes long, so padded(65536) appends 65494 spaces. Trailing spaces are valid
  // JSON, which leaves the size as the sole difference between the two size cases. padded needs n
  // to be at least 42, or the unsigned subtraction wraps round.
  const std::string padTo = "{\"checks\":[{\"name\":\"a\",\"command\":\"true\"}]}";
  auto padded = [&](size_t n) { return padTo + std::string(n - padTo.size(), ' '); };
  std::vector<std::pair<std::string, std::string>> many;
  // The names c0 to c20 all differ, so the refusal comes from the count and not from a repeated
  // name.
  for (int i = 0; i < 21; ++i) many.push_back({"c" + std::to_string(i), "true"});
  const std::string visible = "each check needs its own name and a command, each one line of visible characters";
  // Limits are tried from both sides where it matters: 80 bytes of name pass and 81 fail, 65536
  // bytes of file pass and 65537 fail.
  struct Case {
    std::string name, content, problem;  // problem: a part of the message; empty: valid
    size_t checks = 0;
  } cases[] = {
      {"exactly 64 KiB", padded(65536), "", 1},
      {"one byte over", padded(65537), "cannot be read, or is over 64 KB"},
      {"empty list", R"({"checks":[]})", "", 0},
      {"null list and other members", R"({"checks":null,"x":1})", "", 0},
      {"not JSON", "{", ".quillmere/checks.json is not valid JSON: "},
      {"not an object", "[]", "is not valid JSON"},
      {"a number for a name", R"({"checks":[{"name":1,"command":"true"}]})", "is not valid JSON"},
      {"21 checks", checksJson(many), ".quillmere/checks.json lists more than 20 checks"},
      {"tab in a name", checksJson({{"a\\tb", "true"}}), visible},
      {"zero-width space", checksJson({{"a\u200bb", "true"}}), visible},
      {"81-byte name", checksJson({{std::string(81, 'n'), "true"}}), visible},
      {"80-byte name", checksJson({{std::string(80, 'n'), "true"}}), "", 1},
      {"only spaces", checksJson({{"   ", "true"}}), visible},
      {"2001-byte command", checksJson({{"a", std::string(2001, 'x')}}), visible},
      {"repeated name", checksJson({{"a", "true"}, {"a", "false"}}), visible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::create_directories(d / ".quillmere");
    WriteFile(d / ".quillmere/checks.json", c.content);
    auto l = list(d.path);
    if (c.problem.empty()) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ(l->checks.size(), c.checks);
      EXPECT_EQ(l->hash.size(), 64u);
    } else {
      ASSERT_FALSE(l);
      EXPECT_NE(l.error().Text().find(c.problem), std::string::npos) << l.error().Text();
    }
  }

  TempDir none;
  // A missing file is no error. Its empty hash tells it apart from a file with an empty list,
  // which has no checks either but does have a 64-character hash.
  auto l = list(none.path);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->hash.empty());
  EXPECT_TRUE(l->checks.empty());

  // A link out of the folder counts as unreadable.
  TempDir outside, in;
  // The file behind the link is valid, so the refusal can only come from the link.
  WriteFile(outside / "checks.json", R"({"checks":[]})");
  ASSERT_EQ(::symlink(outside.path.c_str(), (in / ".quillmere").c_str()), 0);
  l = list(in.path);
  ASSERT_FALSE(l);
  // Compared in full, unlike the table's messages: the wording for a link differs from the one for
  // a file that is too large.
  EXPECT_EQ(l.error().Text(), ".quillmere/checks.json cannot be read");
}

TEST(ChecksHead, TellsDirtyFolders) {
  Repo r;
  Git git;
  auto h = git.Head(Ctx::Background(), r.dir);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->commit.size(), 40u);
  EXPECT_FALSE(h->dirty);

  struct Case {
    // The cases share one repository, so undo has to bring back a clean folder before the next
    // make.
    std::string name, make, undo;
    // The two index flags make git overlook changes to a file, so a flagged file that is present
    // counts as dirty even when its content is unchanged. A skip-worktree file that is absent is
    // what a sparse checkout looks like, and stays clean.
    bool dirty;
  } cases[] = {
      {"ignored file", "touch ignored", "rm ignored", false},
      {"untracked file", "touch new", "rm new", true},
      {"changed file", "echo b >a.txt", "git checkout -q a.txt", true},
      {"assume-unchanged", "git update-index --assume-unchanged a.txt",
       "git update-index --no-assume-unchanged a.txt", true},
      {"skip-worktree, file present", "git update-index --skip-worktree a.txt",
       "git update-index --no-skip-worktree a.txt", true},
      {"skip-worktree, file absent", "git update-index --skip-worktree a.txt && rm a.txt",
       "git update-index --no-skip-worktree a.txt && git checkout -q a.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh(r.dir, c.make);
    h = git.Head(Ctx::Background(), r.dir);
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->dirty, c.dirty);
    sh(r.dir, c.undo);
  }

  TempDir empty;
  // With no commit there is nothing to record results against, so Head fails instead of giving an
  // empty commit.
  sh(empty.path, "git init -q .");
  h = git.Head(Ctx::Background(), empty.path);
  ASSERT_FALSE(h);
  EXPECT_EQ(CodeOf(h.error()), "git");
  EXPECT_EQ(MessageOf(h.error()), "this folder has no commit to check");
}

TEST(ChecksRunner, AllowRunAndWatch) {
  // In the third command, \\\" in C++ becomes \" in the JSON and a plain quote in the shell.
  // ${GIT_DIR-none} gives "none" only when the variable is unset; one set to an empty value would
  // show as empty. The two checks that touch files come last, because what they leave behind makes
  // the folder dirty for those after them.
  Repo r(checksJson({{"fails", "echo out; echo err >&2; exit 1"},
                     {"passes", "echo hello"},
                     {"env", "echo \\\"${GIT_DIR-none} ${GIT_INDEX_FILE-none}\\\""},
                     {"untracked fails", "touch made1; exit 1"},
                     {"untracked passes", "touch made2"}}));
  TempDir data;
  Events ev;
  auto runner = Runner::Open(data.path, ev.fn());
  ASSERT_TRUE(runner) << runner.error().Text();
  Runner& rn = **runner;
  const Ctx bg = Ctx::Background();

  auto st = rn.Get(bg, "p1", r.dir);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Present);
  EXPECT_FALSE(st->Allowed);
  EXPECT_EQ(st->Checks.size(), 5u);
  EXPECT_TRUE(st->Runs.empty());

  Status s = rn.Run(bg, "p1", r.dir);
  EXPECT_EQ(CodeOf(s.error()), "forbidden");
  EXPECT_EQ(MessageOf(s.error()), "these checks have not been allowed");
  // The allowance is tied to the exact content that was shown, so a hash that does not match the
  // file is refused.
  s = rn.Allow("p1", r.dir, "0000");
  EXPECT_EQ(CodeOf(s.error()), "conflict");
  EXPECT_EQ(MessageOf(s.error()), ".quillmere/checks.json changed since it was shown");
  ASSERT_TRUE(rn.Allow("p1", r.dir, st->Hash));
  EXPECT_TRUE(rn.Get(bg, "p1", r.dir)->Allowed);
  // The same folder under another project id is not allowed: an allowance belongs to one project.
  EXPECT_FALSE(rn.Get(bg, "p2", r.dir)->Allowed);

  {
    // The checks never see git's location variables of the host.
    testkit::EnvVar gd("GIT_DIR", "/elsewhere/.git"), gi("GIT_INDEX_FILE", "/elsewhere/index");
    // Run has to look up the folder's own commit too, so its success shows that it is not led to
    // the repository named in GIT_DIR.
    ASSERT_TRUE(rn.Run(bg, "p1", r.dir));
    // Waits inside the block, so both variables stay set until the last check has ended.
    ASSERT_TRUE(settled(rn, "p1", r.dir));
  }
  // The untracked files of the checks make the folder dirty from here on.
  sh(r.dir, "rm -f made1 made2");
  st = rn.Get(bg, "p1", r.dir);
  ASSERT_EQ(st->Runs.size(), 5u);
  // A failing check keeps its status 1 although it left made1 behind. The last command exits with
  // 0 too, but a pass in a folder that no longer matches its commit is recorded as -1.
  std::vector<int64_t> exits;
  for (const auto& run : st->Runs) exits.push_back(run.Exit);
  EXPECT_EQ(exits, (std::vector<int64_t>{1, 0, 0, 1, -1}));

  // Each run is told twice: running when added, then at its end.
  auto events = ev.all();
  ASSERT_EQ(events.size(), 10u);
  // The five "running" events come first, in the order of the file, so the whole list is announced
  // before any check ends.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(events[i].Running);
    EXPECT_EQ(events[i].Name, st->Checks[i].Name);
  }
  // An end event carries the very record that Get returns later, and the checks end in list order:
  // event 7 is the end of run 2.
  for (size_t i = 5; i < 10; ++i) {
    EXPECT_FALSE(events[i].Running);
    EXPECT_EQ(events[i], st->Runs[i - 5]);
  }

  auto out = rn.Output("p1", st->Runs[0].LogFile);
  ASSERT_TRUE(out);
  // Both output streams go into one log, in the order they were written.
  EXPECT_EQ(out->Text, "out\nerr\n");
  EXPECT_FALSE(out->Truncated);
  EXPECT_EQ(rn.Output("p1", st->Runs[4].LogFile)->Text,
            "\n[quillmere: the folder changed while this ran, so it does not count]\n");
  EXPECT_EQ(rn.Output("p1", st->Runs[2].LogFile)->Text, "none none\n");
  // A log name is looked up within its project, so another project gets "not_found" for a log that
  // does exist.
  auto gone = rn.Output("p2", st->Runs[0].LogFile);
  EXPECT_EQ(CodeOf(gone.error()), "not_found");
  EXPECT_EQ(MessageOf(gone.error()), "that output is gone");
  struct stat sb{};
  ASSERT_EQ(::stat(rn.Dir().c_str(), &sb), 0);
  // Output can hold private text, so the folder and the logs in it are open to their owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((rn.Dir() + "/" + st->Runs[0].LogFile + ".log").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Changing one byte withdraws the allowance, and the earlier runs stop counting.
  r.setChecks(checksJson({{"passes", "echo hello!"}}));
  st = rn.Get(bg, "p1", r.dir);
  EXPECT_FALSE(st->Allowed);
  EXPECT_TRUE(st->Runs.empty());
  EXPECT_EQ(CodeOf(rn.Run(bg, "p1", r.dir).error()), "forbidden");
}

TEST(ChecksRunner, RefusalsInOrder) {
  Repo noFile;
  Repo empty(R"({"checks":[]})");
  TempDir data;
  auto runner = Runner::Open(data.path);
  ASSERT_TRUE(runner);
  Runner& rn = **runner;
  const Ctx bg = Ctx::Background();

  auto st = rn.Get(bg, "p", noFile.dir);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Present);
  EXPECT_TRUE(st->Hash.empty());
  auto st2 = rn.Get(bg, "p", empty.dir);
  EXPECT_TRUE(st2->Present);
  EXPECT_EQ(st2->Hash.size(), 64u);

  // Now two reasons apply, uncommitted changes and a missing checks file. The answer names the
  // changes, so that test comes first.
  WriteFile(noFile.dir + "/new", "");
  EXPECT_EQ(MessageOf(rn.Run(bg, "p", noFile.dir).error()),
            "commit or revert your changes first; results are recorded per commit");
  ::unlink((noFile.dir + "/new").c_str());
  EXPECT_EQ(MessageOf(rn.Run(bg, "p", noFile.dir).error()), "no checks for this project");
  // An empty list is refused with the code for a missing item, although Get reports the file as
  // present.
  EXPECT_EQ(CodeOf(rn.Run(bg, "p", empty.dir).error()), "not_found");

  // A file that cannot be used: a problem in Get, "invalid" in Run and Allow.
  Repo bad(checksJson({{"a", "true"}, {"a", "true"}}));
  st = rn.Get(bg, "p", bad.dir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Present);
  EXPECT_NE(st->Problem.find("each check needs its own name"), std::string::npos);
  EXPECT_EQ(CodeOf(rn.Run(bg, "p", bad.dir).error()), "invalid");
  // The hash "x" is wrong as well, yet the answer is "invalid" and not "conflict": the file is
  // validated before the hashes are compared.
  EXPECT_EQ(CodeOf(rn.Allow("p", bad.dir, "x").error()), "invalid");

  // Busy here, accepted in another checkout of the same project.
  Repo slow(checksJson({{"wait", "while [ ! -e ../go ]; do sleep 0.05; done"}}));
  // The second worktree sits beside the first, so ../go means the same file in both.
  sh(slow.dir, "git worktree add -q ../second");
  const std::string second = slow.tmp.path + "/second";
  ASSERT_TRUE(rn.Allow("p", slow.dir, rn.Get(bg, "p", slow.dir)->Hash));
  ASSERT_TRUE(rn.Run(bg, "p", slow.dir));
  Status again = rn.Run(bg, "p", slow.dir);
  EXPECT_EQ(CodeOf(again.error()), "conflict");
  EXPECT_EQ(MessageOf(again.error()), "checks are already running here");
  // No second Allow is needed: the allowance goes by project and content, and the new worktree
  // holds the same checks file.
  EXPECT_TRUE(rn.Run(bg, "p", second));
  // Frees the waiting checks of both checkouts at once.
  WriteFile(slow.tmp.path + "/go", "");
  EXPECT_TRUE(settled(rn, "p", slow.dir));
  EXPECT_TRUE(settled(rn, "p", second));
  EXPECT_EQ(rn.Get(bg, "p", slow.dir)->Runs.at(0).Exit, 0);

  rn.Close();
  Status stopping = rn.Run(bg, "p", slow.dir);
  EXPECT_EQ(CodeOf(stopping.error()), "unavailable");
  EXPECT_EQ(MessageOf(stopping.error()), "Quillmere is stopping");
}

TEST(ChecksRunner, TimeLimitEndsTheWholeGroup) {
  // The first check starts one sleep in the background, notes its process id, then blocks on
  // another. Ending just the shell would leave the noted one alive.
  Repo r(checksJson({{"leaves", "sleep 100 & echo $! >../left; sleep 100"}, {"after", "echo next"}}));
  TempDir data;
  Runner::Options o;
  o.limit = std::chrono::seconds(1);
  auto runner = Runner::Open(data.path, {}, {}, std::move(o));
  ASSERT_TRUE(runner);
  Runner& rn = **runner;
  auto st = allowAndRun(rn, r.dir);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(st->Runs.size(), 2u);
  EXPECT_EQ(st->Runs[0].Exit, -1);
  // The commands print nothing, so the log consists of the runner's note, which begins with its
  // own line break.
  EXPECT_EQ(rn.Output("p", st->Runs[0].LogFile)->Text, "\n[quillmere: ended because it ran longer than 1s]\n");
  pid_t pid = std::stoi(ReadFile(r.tmp.path + "/left"));
  // Polled, because a killed process may take a moment to disappear.
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(pid); }));
  // The next check of the run starts after it.
  EXPECT_EQ(rn.Output("p", st->Runs[1].LogFile)->Text, "next\n");
}

// A check that is stopped or runs too long gets a hang-up first and is killed
// after a short grace: a shell that catches the hang-up and exits has its last
// words kept before the runner's note; one that catches it and carries on is
// killed all the same. A shell that a signal ends by itself counts as failed.
// The scripts are sourced, so $$ is the check's own shell;
// the shell's reports of the sleeps the hang-up ended go nowhere.
TEST(ChecksRunner, EndingAShellThatCatchesTheHangUp) {
  // The handler first ignores further hang-ups, so it runs through once. It writes "hup" with >
  // and the other handler appends "term", so a terminate signal after the hang-up would show as a
  // second line. A shell runs a trap only once its foreground command has ended; the short sleeps
  // keep that wait small.
  const std::string exits = "exec 2>/dev/null\n"
                            "trap 'trap \"\" HUP; echo hup >../seen; echo bye; exit 7' HUP\n"
                            "trap 'echo term >>../seen' TERM\n"
                            "echo $$ >../pid; echo ready\n"
                            "while :; do sleep 0.05; done\n";
  // Here the handler returns without exiting, so the loop goes on and only a kill can end the
  // shell.
  const std::string staysOn = "exec 2>/dev/null\n"
                              "trap 'echo hup >../seen' HUP\n"
                              "trap 'echo term >>../seen' TERM\n"
                              "echo $$ >../pid; echo ready\n"
                              "while :; do sleep 0.05; done\n";
  const std::string limitNote = "\n[quillmere: ended because it ran longer than 2s]\n";
  const std::string stopNote = "\n[quillmere: ended because Quillmere stopped]\n";
  struct Case {
    const char* name;
    std::string script;
    bool stop;  // the runner is closed; else the time limit ends it
    // The last script dies before "echo after" and never writes the seen file, so both texts are
    // empty for it, and no note is added because the runner did not end it.
    std::string log, seen;
  };
  const Case cases[] = {
      {"exits on the hang-up, time limit", exits, false, "ready\nbye\n" + limitNote, "hup\n"},
      {"exits on the hang-up, stopped", exits, true, "ready\nbye\n" + stopNote, "hup\n"},
      {"carries on after the hang-up, time limit", staysOn, false, "ready\n" + limitNote, "hup\n"},
      {"carries on after the hang-up, stopped", staysOn, true, "ready\n" + stopNote, "hup\n"},
      {"ends itself by a signal", "echo $$ >../pid; trap - TERM; kill -TERM $$; echo after\n", false, "", ""},
  };
  const Ctx bg = Ctx::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sourcing a script that lies outside the repository spares it the JSON escaping, and writing
    // it after the commit leaves the folder clean.
    Repo r(checksJson({{"script", ". ../check.sh"}}));
    WriteFile(r.tmp / "check.sh", c.script);
    TempDir data;
    Events ev;
    Runner::Options o;
    // The cases that close the runner keep the default limit, so that Close is what ends the
    // check.
    if (!c.stop) o.limit = std::chrono::seconds(2);
    auto runner = Runner::Open(data.path, ev.fn(), {}, std::move(o));
    ASSERT_TRUE(runner);
    Runner& rn = **runner;
    ASSERT_TRUE(rn.Allow("p", r.dir, rn.Get(bg, "p", r.dir)->Hash));
    ASSERT_TRUE(rn.Run(bg, "p", r.dir));
    // The run and its log name are on record as soon as Run returns, before the check has ended.
    const std::string logFile = rn.Get(bg, "p", r.dir)->Runs.at(0).LogFile;
    if (c.stop) {
      // The script prints "ready" after setting its traps. Closing earlier could send the hang-up
      // to a shell that does not catch it yet.
      ASSERT_TRUE(testkit::Eventually([&] { return ReadFile(rn.Dir() + "/" + logFile + ".log") == "ready\n"; }));
      rn.Close();
    } else {
      ASSERT_TRUE(settled(rn, "p", r.dir));
    }
    auto st = rn.Get(bg, "p", r.dir);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->Runs.size(), 1u);
    EXPECT_FALSE(st->Runs[0].Running);
    // Also -1 where the handler exits with 7: a check the runner had to end does not keep the
    // status it chose.
    EXPECT_EQ(st->Runs[0].Exit, -1);
    EXPECT_EQ(rn.Output("p", logFile)->Text, c.log);
    // Hang-up, never terminate; the kill that follows cannot be caught.
    EXPECT_EQ(ReadFile(r.tmp / "seen"), c.seen);
    pid_t pid = std::stoi(ReadFile(r.tmp / "pid"));
    EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(pid); }));
    // Told running, then ended with what it recorded.
    auto told = ev.all();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].Running);
    EXPECT_EQ(told[1], st->Runs[0]);
  }
}

TEST(ChecksRunner, LeftoversAndLargeOutput) {
  // Four backslashes in C++ are two in the JSON and one in the shell, so tr gets '\0' and turns
  // 5,000,000 zero bytes into x. The exit status 3 is set after the pipeline, which shows that the
  // shell got to its last command.
  Repo r(checksJson({{"loud", "head -c 5000000 /dev/zero | tr '\\\\0' x; exit 3"},
                     {"quick", "sleep 100 & echo $! >../left"}}));
  TempDir data;
  auto runner = Runner::Open(data.path);
  ASSERT_TRUE(runner);
  Runner& rn = **runner;
  auto st = allowAndRun(rn, r.dir);
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(st->Runs.size(), 2u);

  // The loud check runs on past the cap and its status counts.
  EXPECT_EQ(st->Runs[0].Exit, 3);
  std::string log = ReadFile(rn.Dir() + "/" + st->Runs[0].LogFile + ".log");
  // The log holds exactly LogCap bytes of output, and the closing note comes on top of that.
  EXPECT_EQ(log.size(), size_t(LogCap) + std::string("\n[the rest of the output is not kept]\n").size());
  EXPECT_TRUE(log.ends_with("xx\n[the rest of the output is not kept]\n"));
  auto tail = rn.Output("p", st->Runs[0].LogFile);
  EXPECT_TRUE(tail->Truncated);
  // Output gives back just the end of a long log, at most OutputTail bytes, and says so in
  // Truncated.
  EXPECT_EQ(tail->Text.size(), size_t(OutputTail));
  // A shell that exited leaves nothing running behind it.
  EXPECT_EQ(st->Runs[1].Exit, 0);
  pid_t pid = std::stoi(ReadFile(r.tmp.path + "/left"));
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(pid); }));
}

TEST(ChecksRunner, StoppedHostAndRestart) {
  Repo r(checksJson({{"long", "echo started; sleep 100"}, {"next", "true"}}));
  TempDir data;
  const Ctx bg = Ctx::Background();
  std::string first, second;
  {
    // The inner block destroys this runner before the state file is edited and opened again below.
    auto runner = Runner::Open(data.path);
    Runner& rn = **runner;
    ASSERT_TRUE(rn.Allow("p", r.dir, rn.Get(bg, "p", r.dir)->Hash));
    ASSERT_TRUE(rn.Run(bg, "p", r.dir));
    auto ids = rn.Get(bg, "p", r.dir)->Runs;
    first = ids.at(0).LogFile;
    second = ids.at(1).LogFile;
    // Waits for the first output, so that Close meets a check that is really under way.
    ASSERT_TRUE(testkit::Eventually([&] { return ReadFile(rn.Dir() + "/" + first + ".log") == "started\n"; }));
    rn.Close();
    auto st = rn.Get(bg, "p", r.dir);
    EXPECT_EQ(st->Runs.at(0).Exit, -1);
    EXPECT_FALSE(st->Runs.at(0).Running);
    // The empty line in between comes from the note's leading line break after the check's own.
    EXPECT_EQ(rn.Output("p", first)->Text, "started\n\n[quillmere: ended because Quillmere stopped]\n");
    EXPECT_EQ(st->Runs.at(1).Exit, -1);
    // The second check never started, so it has no log file. Its record exists all the same, and
    // Output answers with an empty text instead of "not_found".
    EXPECT_FALSE(fs::exists(rn.Dir() + "/" + second + ".log"));
    EXPECT_EQ(rn.Output("p", second)->Text, "");
  }
  // A host killed mid-run leaves runs marked running; the next start ends them.
  std::string state = ReadFile(data / "checks/state.json");
  // The search text is 10 characters long, the length replaced below, and depends on how the state
  // file is spaced; the assertion fails if that layout changes.
  auto at = state.find("\"exit\": -1");
  ASSERT_NE(at, std::string::npos);
  // The edited run claims exit 0 while running. Opening must set it to -1, or an interrupted check
  // would count as passed.
  state.replace(at, 10, "\"exit\": 0, \"running\": true");
  WriteFile(data / "checks/state.json", state);
  auto again = Runner::Open(data.path);
  ASSERT_TRUE(again);
  auto st = (*again)->Get(bg, "p", r.dir);
  for (const auto& run : st->Runs) {
    EXPECT_FALSE(run.Running);
    EXPECT_EQ(run.Exit, -1);
  }
}

TEST(ChecksRunner, PruneForgetAndAFailedSave) {
  std::vector<std::pair<std::string, std::string>> twenty;
  // Twenty is the most a checks file may list, so one run fills the list of records.
  for (int i = 0; i < 20; ++i) twenty.push_back({"c" + std::to_string(i), "true"});
  Repo r(checksJson(twenty));
  TempDir data;
  // Atomic because the save function may be called from the runner's own thread. It is declared
  // before the runner, since the lambda below refers to it.
  std::atomic<bool> failSave{false};
  Runner::Options o;
  o.save = [&](const std::string& p, const saved& s) -> Status {
    // ENOSPC is the system's "no space left" error, which api::DiskFull is expected to recognise
    // through the path error.
    if (failSave) return Fail(base::PathErr("write", p, ENOSPC));
    return statefile::Save(p, s);
  };
  auto runner = Runner::Open(data.path, {}, {}, std::move(o));
  Runner& rn = **runner;
  const Ctx bg = Ctx::Background();
  ASSERT_TRUE(rn.Allow("p", r.dir, rn.Get(bg, "p", r.dir)->Hash));
  ASSERT_TRUE(rn.Run(bg, "p", r.dir));
  ASSERT_TRUE(settled(rn, "p", r.dir));
  auto before = rn.Get(bg, "p", r.dir)->Runs;
  ASSERT_EQ(before.size(), 20u);

  // A run whose state cannot be saved changes nothing.
  failSave = true;
  Status s = rn.Run(bg, "p", r.dir);
  EXPECT_TRUE(api::DiskFull(s.error())) << s.error().Text();
  EXPECT_EQ(rn.Get(bg, "p", r.dir)->Runs, before);
  // The old logs survive as well, so they may be deleted only after the new state has been saved.
  EXPECT_TRUE(fs::exists(rn.Dir() + "/" + before[0].LogFile + ".log"));
  failSave = false;

  ASSERT_TRUE(rn.Run(bg, "p", r.dir));
  ASSERT_TRUE(settled(rn, "p", r.dir));
  auto after = rn.Get(bg, "p", r.dir)->Runs;
  // A re-run replaces the earlier records instead of adding to them: 20 before and 20 after, not
  // 40.
  ASSERT_EQ(after.size(), 20u);
  EXPECT_NE(after[0].LogFile, before[0].LogFile);
  EXPECT_EQ(CodeOf(rn.Output("p", before[0].LogFile).error()), "not_found");
  EXPECT_FALSE(fs::exists(rn.Dir() + "/" + before[0].LogFile + ".log"));
  saved file;
  ASSERT_TRUE(*statefile::Load(rn.Dir() + "/state.json", file));
  // The file on disk is pruned too, not just the state in memory.
  EXPECT_EQ(file.Runs.size(), 20u);

  // Forgetting: a failed save keeps everything; then the project goes whole.
  failSave = true;
  // The function passed in tells which project ids to keep. This one keeps none, but without a
  // save nothing may be dropped.
  EXPECT_FALSE(rn.Forget([](const std::string&) { return false; }));
  EXPECT_TRUE(rn.Get(bg, "p", r.dir)->Allowed);
  failSave = false;
  ASSERT_TRUE(rn.Forget([](const std::string& id) { return id != "p"; }));
  auto st = rn.Get(bg, "p", r.dir);
  EXPECT_FALSE(st->Allowed);
  EXPECT_TRUE(st->Runs.empty());
  EXPECT_FALSE(fs::exists(rn.Dir() + "/" + after[0].LogFile + ".log"));
}

TEST(ChecksMethods, GetAllowRunOutput) {
  Repo r(checksJson({{"hi", "echo hi"}}));
  TempDir data;
  api::testing::Fixture fx;
  std::vector<std::string> audits;
  std::mutex mu;
  auto opened = Runner::Open(data.path, fx.srv->Notify<"check.changed">());
  ASSERT_TRUE(opened);
  std::shared_ptr<Runner> runner = std::move(*opened);
  // Stands in for the project lookup: one known id, and an error whose code reaches the caller of
  // the method unchanged.
  files::CheckoutsFunc checkouts = [&](const proto::CheckoutParams& p) -> Result<std::string> {
    if (p.ProjectID != "p") return Fail(api::Errorf(api::CodeNotFound, "no such project"));
    return r.dir;
  };
  Register(
      *fx.srv, runner, checkouts,
      [&](const Ctx&, std::string_view action, std::string_view target) {
        std::lock_guard l(mu);
        audits.push_back(std::string(action) + " " + std::string(target));
      });
  api::Harness h(*fx.srv);
  h.Hello();
  auto call = [&](std::string_view m, const std::string& params) { return api::testing::Parse(h.Call(m, params)); };

  auto got = call("checks.get", R"({"projectId":"p"})");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  std::string hash = got["result"]["hash"];
  EXPECT_EQ(call("checks.get", R"({"projectId":"q"})")["error"]["code"], "not_found");
  EXPECT_EQ(call("checks.allow", R"({"projectId":"p","hash":"stale"})")["error"]["code"], "conflict");
  EXPECT_EQ(call("checks.allow", R"({"projectId":"p","hash":")" + hash + "\"}")["result"], api::testing::Json::object());
  {
    std::lock_guard l(mu);
    // One entry only, so the refused request with the stale hash was not audited.
    EXPECT_EQ(audits, std::vector<std::string>{"checks_allow " + r.dir});
  }
  EXPECT_EQ(call("checks.run", R"({"projectId":"p"})")["result"], api::testing::Json::object());
  ASSERT_TRUE(settled(*runner, "p", r.dir));
  got = call("checks.get", R"({"projectId":"p"})");
  auto run = got["result"]["runs"][0];
  EXPECT_EQ(run["exit"], 0);
  // The field is left out when false, not sent as false. The event search below relies on that to
  // tell an end event from a start event.
  EXPECT_FALSE(run.contains("running"));
  auto out = call("checks.output", R"({"projectId":"p","logFile":")" + std::string(run["logFile"]) + "\"}");
  EXPECT_EQ(out["result"], (api::testing::Json{{"text", "hi\n"}, {"truncated", false}}));
  EXPECT_TRUE(testkit::Eventually([&] {
    auto evs = h.TakeEvents();
    for (const auto& e : evs)
      if (e.find("check.changed") != std::string::npos && e.find("\"running\"") == std::string::npos) return true;
    return false;
  }));

  // A watch-only connection reads but neither allows nor runs.
  api::Harness watch(*fx.srv, "watch");
  watch.Hello();
  auto w = [&](std::string_view m, const std::string& params) { return api::testing::Parse(watch.Call(m, params)); };
  EXPECT_TRUE(w("checks.get", R"({"projectId":"p"})").contains("result"));
  // The checks were allowed above, so "forbidden" here comes from the connection and not from a
  // missing allowance.
  EXPECT_EQ(w("checks.run", R"({"projectId":"p"})")["error"]["code"], "forbidden");
}

// The merge gate over the RPC methods with real git and real checks: each
// sentence in the preview and as the merge's refusal, then the merge allowed
// after a passing re-run on the same commit.
TEST(MergeGate, EachSentenceBlocksUntilTheChecksPass) {
  using api::testing::Json;
  TempDir tmp{"qm-gate"};
  // The two marker files lie outside both worktrees and are named by absolute path, so creating
  // them changes the checks' results but neither the commit nor the folder's state.
  const std::string main = tmp.path + "/repo", feature = tmp.path + "/feature", go = tmp.path + "/go",
                    pass = tmp.path + "/pass";
  fs::create_directories(main + "/.quillmere");
  // The main branch lists a different check from the feature branch. The sentences below name
  // "wait" and "bad", so the gate goes by the branch's own file.
  WriteFile(main + "/.quillmere/checks.json", R"({"checks":[{"name":"ok","command":"true"}]})");
  sh(main, "git init -q -b main . && git config user.email t@e && git config user.name T && git add -A && "
           "git commit -qm one && git worktree add -q ../feature -b feature");
  WriteFile(feature + "/.quillmere/checks.json",
            R"({"checks":[{"name":"wait","command":"while [ ! -f )" + go +
                R"( ]; do sleep 0.05; done"},{"name":"bad","command":"test -f )" + pass + R"("}]})");
  sh(feature, "echo x > x.txt && git add -A && git commit -qm feature");

  TempDir data{"qm-gate-data"};
  api::testing::Fixture fx;
  auto opened = Runner::Open(data.path, fx.srv->Notify<"check.changed">());
  ASSERT_TRUE(opened);
  std::shared_ptr<Runner> runner = std::move(*opened);
  files::CheckoutsFunc resolve = [&](const proto::CheckoutParams& p) -> Result<std::string> {
    if (p.ProjectID != "p") return Fail(api::Errorf(api::CodeNotFound, "no such project"));
    // An empty checkout stands for the project's main folder.
    return p.Checkout.empty() ? main : p.Checkout;
  };
  std::mutex mu;
  std::vector<std::string> audits;
  Register(*fx.srv, runner, resolve);
  // The last argument is a shared_ptr with an empty owner: it points at the object noHistory gives
  // and never deletes it.
  RegisterMerge(
      *fx.srv, runner, resolve,
      [&](const Ctx&, std::string_view action, std::string_view target) {
        std::lock_guard l(mu);
        audits.push_back(std::string(action) + " " + std::string(target));
      },
      std::shared_ptr<vcs::GitRuns>(std::shared_ptr<void>(), &vcs::noHistory()));
  api::Harness h(*fx.srv);
  h.Hello();
  auto call = [&](std::string_view m, const Json& params) { return api::testing::Parse(h.Call(m, params.dump())); };
  const Json at = {{"projectId", "p"}, {"checkout", feature}};

  // The preview's sentence, and the same sentence refusing the merge.
  auto blocks = [&](const std::string& want, int64_t passed) {
    auto s = call("vcs.mergePreview", at);
    ASSERT_TRUE(s.contains("result")) << s.dump();
    EXPECT_EQ(s["result"].value("blocked", ""), want);
    EXPECT_EQ(s["result"]["passed"], passed) << want;
    // Sends back the commits the preview named, so the merge is refused for the sentence expected
    // and not because a branch has moved.
    Json m = at;
    m["commit"] = s["result"]["commit"], m["intoCommit"] = s["result"]["intoCommit"];
    auto r = call("vcs.merge", m);
    EXPECT_EQ(r["error"]["code"], "conflict") << r.dump();
    EXPECT_EQ(r["error"]["message"], want);
  };
  auto runChecks = [&] {
    EXPECT_TRUE(call("checks.run", at).contains("result"));
  };
  // Stricter than the function of the same name above: it also wants as many runs as there are
  // checks, so a state without runs does not pass as finished.
  auto settled = [&] {
    return testkit::Eventually(
        [&] {
          auto st = runner->Get(Ctx::Background(), "p", feature);
          if (!st || st->Runs.size() != st->Checks.size()) return false;
          for (const auto& r : st->Runs)
            if (r.Running) return false;
          return true;
        },
        std::chrono::seconds(60));
  };

  blocks("The checks have not been allowed to run.", 0);
  std::string hash = call("checks.get", at)["result"]["hash"];
  ASSERT_TRUE(call("checks.allow", Json{{"projectId", "p"}, {"checkout", feature}, {"hash", hash}}).contains("result"));
  blocks("wait has not run on this commit.", 0);
  runChecks();
  // Certain at this point, because the file "wait" looks for is created only on the next line.
  blocks("wait is still running.", 0);
  WriteFile(go, "");
  ASSERT_TRUE(settled());
  blocks("bad failed.", 1);
  // "bad" has still failed, but the uncommitted change takes precedence in the sentence.
  sh(feature, "echo more >> x.txt");
  blocks("There are uncommitted changes.", 1);
  sh(feature, "git checkout -q x.txt");
  // Calls the gate directly with a commit id other than the branch's, as if the branch had moved
  // since it was reviewed. This sentence, too, goes ahead of the failed check.
  auto moved = runner->Gate(Ctx::Background(), "p", feature, main, std::string(40, '0'));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->blocked, "The branch has new commits; review it again.");

  // A passing re-run on the same commit lets the merge through.
  WriteFile(pass, "");
  runChecks();
  // checks.run has replaced the old runs by the time it returns, so the earlier results cannot
  // satisfy this wait.
  ASSERT_TRUE(settled());
  auto s = call("vcs.mergePreview", at)["result"];
  EXPECT_FALSE(s.contains("blocked")) << s.dump();
  EXPECT_EQ(s["passed"], 2);
  // Takes out the events so far, so that the one sought below comes from the merge.
  h.TakeEvents();
  Json m = at;
  m["commit"] = s["commit"], m["intoCommit"] = s["intoCommit"];
  auto merged = call("vcs.merge", m);
  ASSERT_TRUE(merged.contains("result")) << merged.dump();
  EXPECT_EQ(merged["result"]["commit"].get<std::string>().size(), 40u);
  {
    std::lock_guard l(mu);
    // One entry in all: the refused merges above left none.
    EXPECT_EQ(audits, std::vector<std::string>{"merge " + s["commit"].get<std::string>() + " into " + main});
  }
  // The event sought must not mention a checkout, since the folder the merge changed is the main
  // one.
  EXPECT_TRUE(testkit::Eventually([&] {
    for (const auto& e : h.TakeEvents())
      if (e.find("vcs.changed") != std::string::npos && e.find("checkout") == std::string::npos) return true;
    return false;
  }));

  // A checks file the branch broke, then one it removed while main keeps its own.
  sh(feature, "echo '{' > .quillmere/checks.json && git commit -qam broken");
  auto broken = call("vcs.mergePreview", at)["result"].value("blocked", "");
  EXPECT_TRUE(broken.starts_with(".quillmere/checks.json is not valid JSON")) << broken;
  sh(feature, "git rm -q .quillmere/checks.json && git commit -qm removed");
  blocks("This branch removes the project's checks.", 0);
}

}  // namespace
}  // namespace qm::checks
