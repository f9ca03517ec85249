#include "host/team/team.hpp"

#include <gtest/gtest.h>

#include "host/team/fixture_test.hpp"

namespace qm::team {
namespace {

// The rows share one fixture and run in sequence, so helpers started by earlier rows still count
// against the caller's limit when later rows run.
TEST(Spawn, ChecksTheArgumentsInOrder) {
  Fixture f;
  f.bind();
  f.sessions.add("boss", "manager", f.folder);
  f.sessions.add("work", "worker", f.folder);
  sh("mkdir -p api web && cd api && git init -q && cd ../web && git init -q", f.folder);
  const std::string ok;
  const std::string hidden = "the task, branch or repository name contains invisible characters";
  // Nine times the same name: the limit of eight applies to the list as given, before duplicates
  // are dropped.
  std::vector<std::string> nine(9, "api");
  struct Row {
    std::string what, caller;
    SpawnArgs args;
    std::string want;
  };
  // Four rows want ok, which exactly fills the four places of "boss". A further successful row for
  // that caller would meet the limit instead, so it needs another caller or fixture.
  const Row rows[] = {
      {"a worker may not start helpers", "work", {.Task = "x"}, "this session's role may not start helpers"},
      {"unknown role", "boss", {.Task = "x", .Role = "chef"}, "there is no role \"chef\""},
      {"a role's name in another case", "boss", {.Task = "x", .Role = "Reviewer"}, ok},
      {"white space only", "boss", {.Task = " \n\t "}, "a task is 1 to 16 KB of text"},
      {"16385 bytes", "boss", {.Task = std::string(16385, 'x')}, "a task is 1 to 16 KB of text"},
      {"16384 bytes after trimming", "boss", {.Task = "  " + std::string(16384, 'x') + "\n"}, ok},
      {"tab and newline in the task", "boss", {.Task = "one\ttwo\r\nthree"}, ok},
      {"zero-width space in the task", "boss", {.Task = "a\u200bb"}, hidden},
      {"tab in the branch", "boss", {.Task = "x", .Worktree = "a\tb"}, hidden},
      {"201-byte branch", "boss", {.Task = "x", .Worktree = std::string(201, 'b')}, hidden},
      {"invisible repository name", "boss", {.Task = "x", .Worktree = "b", .Repos = {"api\u2060"}}, hidden},
      {"unknown provider", "boss", {.Task = "x", .Provider = "nowhere"}, "there is no provider \"nowhere\""},
      {"bad model", "boss", {.Task = "x", .Model = "-rf"}, "that is not a model name"},
      {"nine repositories", "boss", {.Task = "x", .Worktree = "b", .Repos = nine},
       "a worktree is made in at most 8 repositories"},
      {"not a repository", "boss", {.Task = "x", .Worktree = "b", .Repos = {"api", "docs"}},
       "\"docs\" is not a repository of this project folder"},
      {"repositories without a branch are dropped", "boss", {.Task = "x", .Repos = {"docs"}}, ok},
  };
  for (const auto& r : rows) EXPECT_EQ(text(f.spawn(r.caller, r.args)), r.want) << r.what;
  // Nothing refused was started or reserved.
  ASSERT_EQ(f.sessions.started.size(), 4u);
  // The starts follow the order of the ok rows: 0 is the role in another case, 1 the trimmed task,
  // 2 the one with tab and newline, 3 the one with dropped repositories. The role was asked for as
  // "Reviewer" and is passed on by its id.
  EXPECT_EQ(f.sessions.started[0].first.RoleID, "reviewer");
  EXPECT_EQ(f.sessions.started[1].first.Prompt, std::string(16384, 'x'));
  // Without a branch no worktree is made, so "docs" is never checked, though the row before it is
  // refused for that very name.
  EXPECT_TRUE(f.sessions.started[3].first.Repos.empty());
  EXPECT_EQ(f.sessions.started[3].first.Repo, "");
}

TEST(Spawn, StartsWithTheCallersSettingsAndRecordsTheHelper) {
  Fixture f;
  f.bind();
  f.sessions.add("boss", "manager", f.folder);
  // No role, model or provider is named, so the defaults are what gets checked below.
  auto id = f.spawn("boss", {.Task = "  write the docs  "});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  ASSERT_EQ(f.sessions.started.size(), 1u);
  // Both names refer into the list of starts, so they are read before the later spawn adds to it.
  const auto& [p, parent] = f.sessions.started[0];
  EXPECT_EQ(parent, "boss");
  EXPECT_EQ(p.Prompt, "write the docs");
  EXPECT_EQ(p.RoleID, "worker");
  EXPECT_EQ(p.Checkout, f.folder);
  EXPECT_EQ(p.Provider, "anthropic");
  EXPECT_EQ(p.Model, "caller-model");
  EXPECT_EQ(p.PermissionMode, "acceptEdits");
  EXPECT_EQ(p.Cols, 120);
  EXPECT_EQ(p.Rows, 32);
  auto h = f.helper(*id);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ParentID, "boss");
  EXPECT_EQ(h->State, "starting");
  EXPECT_FALSE(h->Finished);
  // The file holds empty lists, not missing ones.
  std::string file = testkit::ReadFile(f.data / ("results/" + *id + ".json"));
  EXPECT_NE(file.find("\"commits\":[]"), std::string::npos) << file;
  EXPECT_NE(file.find("\"files\":[]"), std::string::npos);
  EXPECT_NE(file.find("\"base\":\"base0\""), std::string::npos);
  // The record is compact JSON on a single line.
  EXPECT_EQ(file.find('\n'), std::string::npos);
  // Unasked, a caller that has ended is not looked for either.
  f.sessions.exit("boss");
  EXPECT_EQ(text(f.spawn("boss", {.Task = "more"})), "");
  EXPECT_TRUE(f.team->Tree().Pending.empty());
  // No approval was needed, so the manager was never told of an open question.
  EXPECT_EQ(f.sessions.opens("boss"), 0);
}

// An asked model beats the role's, which beats the caller's. That holds while the helper stays on
// Anthropic; on a local provider unlike the caller's neither the role's nor the caller's model is
// carried over, and the model stays empty.
TEST(Spawn, ModelAndProviderChoice) {
  struct Row {
    std::string what, callerProvider, roleModel, roleProvider;
    SpawnArgs args;
    std::string model, provider;
  };
  const Row rows[] = {
      {"Anthropic, no role model: the caller's", "", "", "", {.Task = "x"}, "caller-model", "anthropic"},
      {"Anthropic, role model wins", "", "claude-opus-4", "", {.Task = "x"}, "claude-opus-4", "anthropic"},
      {"asked model wins", "", "claude-opus-4", "", {.Task = "x", .Model = "claude-haiku"}, "claude-haiku", "anthropic"},
      {"a local provider unlike the caller's: none", "", "claude-opus-4", "", {.Task = "x", .Provider = "Local"}, "",
       "0123456789abcdef"},
      {"the role's provider", "", "", "local", {.Task = "x"}, "", "0123456789abcdef"},
      {"the caller's local provider and model", "0123456789abcdef", "", "", {.Task = "x"}, "caller-model",
       "0123456789abcdef"},
  };
  // A new fixture for each row, because the row rewrites the "worker" role and reads the first
  // start.
  for (const auto& r : rows) {
    Fixture f;
    f.bind();
    // "worker" is the role a spawn gets when it names none, so its model and provider apply to the
    // rows. Providers are found by name in either case here, and the start receives the id.
    ASSERT_TRUE(f.roles->Save("worker", "worker", r.roleModel, r.roleProvider, false, ""));
    f.sessions.add("boss", "manager", f.folder, r.callerProvider);
    auto id = f.spawn("boss", r.args);
    ASSERT_TRUE(id.has_value()) << r.what << ": " << id.error().Text();
    EXPECT_EQ(f.sessions.started[0].first.Model, r.model) << r.what;
    EXPECT_EQ(f.sessions.started[0].first.Provider, r.provider) << r.what;
  }
}

// Spawns race from twenty threads, so places have to be reserved before a helper shows up as
// running; counting running sessions alone would let too many through.
TEST(Spawn, TwentyAtOnceStayWithinTheLimits) {
  Fixture f;
  f.bind();
  for (int i = 0; i < 5; ++i) f.sessions.add("p" + std::to_string(i), "manager", f.folder);
  std::vector<std::future<Result<std::string>>> runs;
  // The remainder spreads the calls as four for each of five parents. That stays within the limit
  // of four per session, so the machine's limit of eight is what refuses the other twelve.
  for (int i = 0; i < 20; ++i)
    runs.push_back(std::async(std::launch::async, [&f, i] { return f.spawn("p" + std::to_string(i % 5), {.Task = "t"}); }));
  std::map<std::string, int> per;
  int ok = 0;
  for (auto& r : runs) {
    auto got = r.get();
    // Which calls lose is up to the scheduler, so only the shared part of the refusal is compared.
    if (!got) {
      EXPECT_TRUE(text(got).find("which is the limit") != std::string::npos) << text(got);
      continue;
    }
    ++ok;
  }
  for (const auto& [p, parent] : f.sessions.started) per[parent]++;
  EXPECT_EQ(ok, OnComputer);
  for (const auto& [p, n] : per) EXPECT_LE(n, PerSession) << p;
  // This parent has no helpers yet, so the refusal can come only from the machine's limit.
  f.sessions.add("p9", "manager", f.folder);
  EXPECT_EQ(text(f.spawn("p9", {.Task = "t"})), "8 helpers are running on this machine, which is the limit");
}

// A finished helper whose session still runs keeps its place, so the refusal tells the caller
// which ones could be ended.
TEST(Spawn, PerSessionLimitNamesTheFinishedOnes) {
  Fixture f;
  f.bind();
  f.sessions.add("boss", "manager", f.folder);
  std::vector<std::string> ids;
  for (std::string name : {"zeta", "alpha", "mid", "last"}) {
    // Sets the name of the next started session; the messages below are built from these names.
    f.sessions.nameNext = name;
    auto id = f.spawn("boss", {.Task = "t"});
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    ids.push_back(*id);
  }
  EXPECT_EQ(text(f.spawn("boss", {.Task = "t"})),
            "4 helpers of this session are running, which is the limit, and none has finished: wait for one with the "
            "wait tool, or ask the user to end one in Team");
  f.event(ids[0], "finished", "done");
  // The event returns before the changes are read, and the helper counts as finished only once its
  // collection has stored the result.
  ASSERT_TRUE(f.finishedSoon(ids[0]));
  EXPECT_EQ(text(f.spawn("boss", {.Task = "t"})),
            "4 helpers of this session are running, which is the limit. zeta finished and still running: ask the user "
            "to end it in Team to free a place");
  // "alpha" finishes after "zeta" yet is named first, so the list does not follow the order of
  // finishing. With two names the advice also changes from ending "it" to ending "one".
  f.event(ids[1], "finished", "done");
  ASSERT_TRUE(f.finishedSoon(ids[1]));
  EXPECT_EQ(text(f.spawn("boss", {.Task = "t"})),
            "4 helpers of this session are running, which is the limit. alpha, zeta finished and still running: ask the "
            "user to end one in Team to free a place");
  // An exited helper frees its place, finished or not.
  f.sessions.exit(ids[2]);
  EXPECT_EQ(text(f.spawn("boss", {.Task = "t"})), "");
}

TEST(Spawn, HelpersNestTwoDeep) {
  Fixture f;
  f.bind();
  f.sessions.add("top", "manager", f.folder);
  // The role is given because the default "worker" may not start helpers. The second helper gets
  // it too, so the last refusal is about depth and not about the role.
  auto first = f.spawn("top", {.Task = "t", .Role = "manager"});
  ASSERT_TRUE(first.has_value());
  auto second = f.spawn(*first, {.Task = "t", .Role = "manager"});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(text(f.spawn(*second, {.Task = "t"})), "helpers can only be nested 2 deep");
}

// The two failures come at different points: first while reading what the folder has checked out,
// then in the manager's own start, whose error text reaches the caller unchanged.
TEST(Spawn, FailuresOfTheStartAndOfHeadLeaveNothing) {
  auto co = std::make_shared<FakeCheckout>();
  Fixture f(co);
  f.bind();
  f.sessions.add("boss", "manager", f.folder);
  co->headFails = true;
  EXPECT_EQ(text(f.spawn("boss", {.Task = "t"})),
            "the helper was not started: git did not say what the folder has checked out, so its changes could not be "
            "told apart (git was killed); try again");
  co->headFails = false;
  f.sessions.failStart = true;
  EXPECT_EQ(text(f.spawn("boss", {.Task = "t"})), "Claude could not be started");
  EXPECT_TRUE(f.team->Tree().Helpers.empty());
  f.sessions.failStart = false;
  // The reservations were given back: four still fit.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.spawn("boss", {.Task = "t"}).has_value());
}

// Approval: every way out removes the request and closes the caller's question.
struct Asked {
  // With false a spawn waits for the user's answer, while a plain Fixture starts helpers unasked.
  // Members are destroyed in reverse order, so run goes first, and a future from std::async blocks
  // there until its task ends. Each use must therefore end the spawn by an answer, the time limit
  // or a cancel, or the test hangs.
  Fixture f{std::make_shared<FakeCheckout>(), false};
  std::pair<Ctx, CancelFunc> call = base::WithCancel(Ctx::Background());
  std::future<Result<std::string>> run;
  std::string request;
  Asked() {
    f.bind();
    f.sessions.add("boss", "manager", f.folder);
    run = std::async(std::launch::async,
                     [this] { return f.spawn("boss", {.Task = "look", .Provider = "local"}, call.first); });
    // Waits for both signs, as the pending request and the question opened at the manager need not
    // appear at the same moment.
    EXPECT_TRUE(testkit::Eventually([&] { return f.team->Tree().Pending.size() == 1 && f.sessions.opens("boss") == 1; }));
    auto pending = f.team->Tree().Pending;
    if (!pending.empty()) request = pending[0].ID;
    // The spawn must already be sleeping on the fake clock. If a test moved the clock earlier, the
    // 300 seconds would be counted from the new time and the limit would not be reached.
    EXPECT_TRUE(f.clock.WaitForSleepers(1, 60s));
  }
  // Blocks until the spawn returns and may be called once, since get empties the future. It also
  // checks that the question was closed exactly once, whichever way the spawn ended.
  std::string outcome() {
    auto r = run.get();
    EXPECT_TRUE(f.team->Tree().Pending.empty());
    EXPECT_EQ(f.sessions.closes("boss"), 1);
    return r ? "started" : r.error().Text();
  }
};

// What the user sees is resolved, not as typed: the provider was asked for as "local" and shows
// its proper name, and the role left out shows as "worker".
TEST(Approval, TheRequestShowsWhatWillStart) {
  Asked a;
  auto req = a.f.team->Tree().Pending.at(0);
  EXPECT_EQ(req.ID.size(), 16u);
  EXPECT_EQ(req.ParentID, "boss");
  EXPECT_EQ(req.Parent, "session boss");
  EXPECT_EQ(req.Task, "look");
  EXPECT_EQ(req.Role, "worker");
  EXPECT_EQ(req.Model, "qwen3");  // the local provider's own model
  EXPECT_EQ(req.Provider, "Local");
  EXPECT_EQ(req.Mode, "acceptEdits");
  // The answer also ends the waiting spawn, which outcome then joins.
  ASSERT_TRUE(a.f.team->Approve(a.request, false));
  EXPECT_EQ(a.outcome(), "the user refused to start this helper");
}

TEST(Approval, EveryWayOut) {
  const std::string closedQ = "conflict: that question is no longer open";
  // Gives "code: message" for a coded error and the bare text for another, so one comparison
  // covers both the kind and the wording.
  auto coded = [](const Status& s) {
    if (s) return std::string();
    auto* c = api::AsCoded(s.error());
    return c ? c->code + ": " + c->message : s.error().Text();
  };
  {
    Asked a;
    ASSERT_TRUE(a.f.team->Approve(a.request, true));
    // Holds whether or not the spawn has already woken: either the first answer still fills the
    // place or the request is gone, and both give the same error.
    EXPECT_EQ(coded(a.f.team->Approve(a.request, true)), closedQ);  // the one-place queue is full
    EXPECT_EQ(a.outcome(), "started");
    EXPECT_EQ(coded(a.f.team->Approve(a.request, true)), closedQ);
  }
  {
    Asked a;
    // Exactly the limit, which already counts as unanswered; the block after this one stops a
    // second short, and the answer is still taken.
    a.f.clock.Advance(300s);
    EXPECT_EQ(a.outcome(), "nobody answered, so the helper was refused");
    EXPECT_TRUE(a.f.sessions.started.empty());
  }
  {
    Asked a;
    a.f.clock.Advance(299s);
    ASSERT_TRUE(a.f.team->Approve(a.request, true));
    EXPECT_EQ(a.outcome(), "started");
  }
  {
    Asked a;
    // The caller's end is noticed when the user answers, not by the waiting spawn, so the spawn
    // runs on to its time limit.
    a.f.sessions.exit("boss");
    EXPECT_EQ(coded(a.f.team->Approve(a.request, true)),
              "conflict: the session that asked for this helper has ended, so it was not started");
    EXPECT_EQ(a.f.team->Tree().Pending.size(), 1u);  // pending until its spawn ends
    a.f.clock.Advance(300s);
    EXPECT_EQ(a.outcome(), "nobody answered, so the helper was refused");
  }
  {
    Asked a;
    // Cancels the context given to the spawn, as when the tool call is given up; the caller gets
    // the plain cancel error.
    a.call.second();
    EXPECT_EQ(a.outcome(), Error(base::ErrCanceled()).Text());
    EXPECT_EQ(coded(a.f.team->Approve(a.request, true)), closedQ);
  }
  {
    Asked a;
    // An unknown id must leave the real request alone, which the next line shows by still
    // answering it.
    EXPECT_EQ(coded(a.f.team->Approve("0000000000000000", true)), closedQ);
    ASSERT_TRUE(a.f.team->Approve(a.request, false));
    EXPECT_EQ(a.outcome(), "the user refused to start this helper");
  }
}

// The two refused files fail differently: one is not JSON, the other decodes but has no session
// id. The .txt file is passed over by its name.
TEST(Records, UnreadableFilesAreLoggedAndLeft) {
  Fixture f;
  testkit::WriteFile(f.data / "results/bad.json", "not json");
  testkit::WriteFile(f.data / "results/empty.json", R"({"sessionId":"","parentId":"x"})");
  testkit::WriteFile(f.data / "results/note.txt", "ignored");
  f.open();
  EXPECT_TRUE(f.log.has("spawn: " + f.data / "results/bad.json is not a result"));
  EXPECT_TRUE(f.log.has("spawn: " + f.data / "results/empty.json is not a result"));
  EXPECT_TRUE(fs::exists(f.data / "results/bad.json"));
  EXPECT_TRUE(fs::exists(f.data / "results/empty.json"));
  EXPECT_TRUE(f.team->Tree().Helpers.empty());
}

// The two records differ in the stopping flag: "w" was at work when the host ended and "s" had
// stopped with its changes unread. Neither has a finish time, so both load as unfinished.
TEST(Records, ARestartShowsWorkersUnknownAndCollectsStoppedOnesAgain) {
  Fixture f;
  testkit::WriteFile(f.data / "results/w.json",
                     R"({"sessionId":"w","finalMessage":"","branch":"","commits":[],"files":[],"finishedAt":"",)"
                     R"("readByParent":false,"parentId":"boss","name":"working one","checkout":"/x","base":"b"})");
  testkit::WriteFile(f.data / "results/s.json",
                     R"({"sessionId":"s","finalMessage":"the answer","branch":"","commits":[],"files":[],)"
                     R"("finishedAt":"","readByParent":false,"parentId":"boss","name":"stopping one",)"
                     R"("checkout":"/x","base":"b","stopping":true})");
  // Loading alone collects nothing: "s" is still unfinished here and gets its result after bind.
  f.open();
  EXPECT_EQ(f.helper("w")->State, "unknown");
  EXPECT_EQ(f.helper("s")->State, "unknown");
  EXPECT_FALSE(f.helper("s")->Finished);
  f.bind();
  ASSERT_TRUE(f.finishedSoon("s"));
  record s = f.stored("s");
  EXPECT_EQ(s.FinalMessage, "the answer");
  EXPECT_FALSE(s.Stopping);
  // The fake names its file after the number of the listing call, so 0 shows that the restart
  // caused the first listing, and that "w" did not take it.
  EXPECT_EQ(s.Files, (std::vector<std::string>{"call0.txt"}));
  EXPECT_FALSE(f.helper("w")->Finished);
}

// The first collection is held inside its listing while the second runs to its end, then let go to
// show that its late result is dropped.
TEST(Records, OfTwoQuickFinishesOnlyTheSecondIsStored) {
  auto co = std::make_shared<FakeCheckout>();
  Fixture f(co);
  f.bind();
  f.sessions.add("boss", "manager", f.folder);
  auto id = f.spawn("boss", {.Task = "t"});
  ASSERT_TRUE(id.has_value());
  // The spawn has used listing 0 for the files already dirty, so the next one, number 1, is held.
  // It belongs to the first finish, and the second finish gets number 2.
  co->holdAt = co->calls.load();
  f.event(*id, "working");
  f.event(*id, "finished", "first answer");
  // The first collection must be inside its listing before the second finish is sent, or the two
  // could take their numbers the other way round.
  ASSERT_TRUE(testkit::Eventually([&] { return co->calls == co->holdAt + 1; }));
  // A finish counts only as a change of state, so the helper has to go back to work in between.
  f.event(*id, "working");
  f.event(*id, "finished", "second answer");
  ASSERT_TRUE(f.finishedSoon(*id));
  // Released before Close, which joins the held thread and would otherwise wait forever.
  co->held.set_value();
  f.team->Close();  // the first collection has ended too
  record r = f.stored(*id);
  EXPECT_EQ(r.FinalMessage, "second answer");
  EXPECT_EQ(r.Files, (std::vector<std::string>{"call2.txt"}));
}

// Five records surround the rule: "old" is eight days old with nothing listed and is the one to
// go. "recent" is within seven days, two are spared by a listed parent or by being listed
// themselves, and "running" has no finish time.
TEST(Records, PruneByTheClock) {
  Fixture f;
  auto at = [&](std::chrono::hours ago) { return base::FormatRFC3339Local(f.clock.Now() - ago); };
  auto write = [&](const std::string& id, const std::string& parent, const std::string& finished) {
    testkit::WriteFile(f.data / ("results/" + id + ".json"),
                       R"({"sessionId":")" + id + R"(","parentId":")" + parent + R"(","finishedAt":")" + finished +
                           R"(","commits":[],"files":[]})");
  };
  write("old", "gone", at(8 * 24h));
  write("recent", "gone", at(6 * 24h));
  write("oldListedParent", "boss", at(8 * 24h));
  write("oldListedSelf", "gone", at(8 * 24h));
  write("running", "gone", "");
  // The sessions are added before bind, because the pruning there reads the list.
  f.sessions.add("boss", "manager", f.folder);
  f.sessions.add("oldListedSelf", "worker", f.folder);
  f.sessions.exit("oldListedSelf");  // listed in any state
  f.open();
  f.bind();
  std::vector<std::string> left;
  for (const auto& h : f.team->Tree().Helpers) left.push_back(h.SessionID);
  EXPECT_EQ(left, (std::vector<std::string>{"oldListedParent", "oldListedSelf", "recent", "running"}));
  EXPECT_FALSE(fs::exists(f.data / "results/old.json"));
  EXPECT_TRUE(fs::exists(f.data / "results/recent.json"));
}

TEST(Records, EventsKeepTheStateAndCutTheAnswer) {
  Fixture f;
  f.bind();
  f.sessions.add("boss", "manager", f.folder);
  auto id = f.spawn("boss", {.Task = "t"});
  ASSERT_TRUE(id.has_value());
  f.event(*id, "working");
  // One second past the limit of 600, so the silent helper turns unknown; the next event brings
  // "working" back.
  f.clock.Advance(601s);
  EXPECT_EQ(f.helper(*id)->State, "unknown");
  f.event(*id, "working");
  EXPECT_EQ(f.helper(*id)->State, "working");
  // 65535 ASCII bytes, then a character of three bytes broken by the cut.
  std::string answer = std::string(65535, 'a') + "€" + std::string(4462, 'b');
  // 65535 + 3 + 4462 = 70000. The cut at 65536 leaves one byte of the three-byte character, and
  // that byte is dropped.
  ASSERT_EQ(answer.size(), 70000u);
  // Being limited is a stop like finishing, so it stores an answer and collects the changes.
  f.event(*id, "limited", answer, proto::SessionLimit{.Reason = "billing"});
  ASSERT_TRUE(f.finishedSoon(*id));
  record r = f.stored(*id);
  EXPECT_EQ(r.FinalMessage, std::string(65535, 'a') + "\n[cut]");
  EXPECT_EQ(r.Files, (std::vector<std::string>{"call1.txt"}));  // the first listed what was dirty
  EXPECT_EQ(f.madeCount(), 0u);  // it works in the caller's folder
}

// No reset time leaves out the "until" part, and 1740848400 seconds is 17:00 UTC on 1 March 2025.
TEST(Records, LimitText) {
  EXPECT_EQ(limitText(proto::SessionLimit{.Reason = "billing"}),
            "limited: Claude's credit has run out. The user can continue it on another provider from Quillmere, or it "
            "waits for the reset");
  EXPECT_EQ(limitText(proto::SessionLimit{.Reason = "usage", .ResetsAt = 1740848400}),
            "limited: Claude's usage limit is reached, until 2025-03-01T17:00:00Z. The user can continue it on another "
            "provider from Quillmere, or it waits for the reset");
  // Searching at position 0 only makes this a test of the beginning. The full stop right after
  // "reached" shows that no time was added.
  EXPECT_EQ(limitText(std::nullopt).rfind("limited: Claude's usage limit is reached. ", 0), 0u);
}

// With real git: a helper that shares its caller's folder is not credited
// with what was changed there before it started.
TEST(Records, FilesDirtyBeforeTheStartAreLeftOut) {
  Fixture f(std::make_shared<Git>());
  std::string dir = newRepo(f.folder);
  // The committed files are changed again and an untracked one is added, so four paths are dirty
  // at the start: a.txt, b.txt, c.txt and untracked.txt.
  sh("echo 1 > b.txt && echo 1 > c.txt && git add -A && git commit -q -m more && echo dirty > a.txt && echo dirty > "
     "b.txt && echo dirty > c.txt && echo mine > untracked.txt",
     dir);
  f.bind();
  f.sessions.add("boss", "manager", dir);
  auto id = f.spawn("boss", {.Task = "t"});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(f.stored(*id).Dirty.size(), 4u);
  // b.txt gets new content and c.txt disappears, so their hashes no longer match and both count.
  // a.txt and untracked.txt are as they were and stay out.
  sh("echo again > b.txt && rm c.txt && echo new > new.txt", dir);
  f.event(*id, "finished", "done");
  ASSERT_TRUE(f.finishedSoon(*id));
  record r = f.stored(*id);
  EXPECT_EQ(r.Files, (std::vector<std::string>{"b.txt", "c.txt", "new.txt"}));
  EXPECT_EQ(r.Branch, "main");
  // The commit made above came before the start. Commits are counted from the base taken at the
  // spawn, so it is not the helper's.
  EXPECT_TRUE(r.Commits.empty());
  EXPECT_EQ(r.Unread, "");
}

TEST(Records, AGoneFolderIsTheUnreadNote) {
  Fixture f(std::make_shared<Git>());
  std::string dir = newRepo(f.data / "wt");
  f.bind();
  f.sessions.add("boss", "manager", dir);
  auto id = f.spawn("boss", {.Task = "t"});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // Removed after the spawn, which needs the folder to read its base. The finish is still stored,
  // with the note in place of the changes.
  fs::remove_all(dir);
  f.event(*id, "finished", "done");
  ASSERT_TRUE(f.finishedSoon(*id));
  EXPECT_EQ(f.stored(*id).Unread, "its folder " + dir + " is gone");
  EXPECT_TRUE(f.log.has("spawn: what " + dir + " changed could not all be read: "));
}

// On a new branch: the repositories the worktree is made in, each one's base,
// and at the finish what each member changed. The stand-in manager makes the
// worktrees with git.
TEST(Worktrees, ARepositoryOrASetOfThem) {
  Fixture f(std::make_shared<Git>());
  std::string api = newRepo(f.folder + "/api"), web = newRepo(f.folder + "/web");
  std::string apiBase = std::string(base::TrimSpace(sh("git rev-parse HEAD", api)));
  std::string webBase = std::string(base::TrimSpace(sh("git rev-parse HEAD", web)));
  f.bind();
  f.sessions.add("boss", "manager", f.folder);
  // A single repository becomes the worktree folder itself, while a set gets one folder with a
  // worktree per repository inside, named after it. The stored paths below rely on this layout.
  f.sessions.makeFolder = [&](const proto::SessionStartParams& p) {
    std::string at = f.data / ("wt-" + p.NewBranch);
    if (!p.Repo.empty()) {
      sh("git worktree add -q -b '" + p.NewBranch + "' '" + at + "'", f.folder + "/" + p.Repo);
      return at;
    }
    for (const auto& r : p.Repos) sh("git worktree add -q -b '" + p.NewBranch + "' '" + at + "/" + r + "'", f.folder + "/" + r);
    return at;
  };

  // Without repos, the caller's touched files pick one: the latest first.
  EXPECT_EQ(text(f.spawn("boss", {.Task = "t", .Worktree = "none"})),
            "this project folder holds several repositories: name the ones for the worktree with repos, from api, web");
  {
    std::lock_guard l(f.sessions.mu);
    // The last entry is the latest touched file, so "api" is chosen although "web" was touched
    // earlier.
    f.sessions.list[0].FilesTouched = {"web/old.txt", "../outside.txt", "api/src/new.txt"};
  }
  auto one = f.spawn("boss", {.Task = "t", .Worktree = "solo"});
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(f.sessions.started.back().first.Repo, "api");
  record r1 = f.stored(*one);
  EXPECT_EQ(r1.Base, apiBase);
  // A worktree made for the helper starts clean, so the dirty list is empty and its commits can be
  // credited.
  EXPECT_TRUE(r1.Own);
  EXPECT_TRUE(r1.Dirty.empty());

  auto set = f.spawn("boss", {.Task = "t", .Worktree = "wide", .Repos = {"web", "api", "web"}});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  // The repeated "web" is dropped and the order asked for is kept; the bases and worktrees below
  // come out sorted by name instead.
  EXPECT_EQ(f.sessions.started.back().first.Repos, (std::vector<std::string>{"web", "api"}));
  record r2 = f.stored(*set);
  // A set leaves the single base empty and fills the map; a filled map is what sends the finish
  // down the path for several repositories.
  EXPECT_EQ(r2.Base, "");
  EXPECT_EQ(r2.Bases, (std::map<std::string, std::string>{{"api", apiBase}, {"web", webBase}}));
  std::string at = f.data / "wt-wide";
  EXPECT_EQ(f.helper(*set)->Worktrees, (std::vector<std::string>{at + "/api", at + "/web"}));

  // One member commits and the other only edits, so the report has to join both kinds, with
  // commits and paths marked by their repository.
  sh("echo page > page.html && git add page.html && git commit -q -m 'add a page'", at + "/web");
  sh("echo more >> a.txt", at + "/api");
  f.event(*set, "finished", "both done");
  ASSERT_TRUE(f.finishedSoon(*set));
  record done = f.stored(*set);
  EXPECT_EQ(done.Branch, "wide");
  ASSERT_EQ(done.Commits.size(), 1u);
  EXPECT_TRUE(done.Commits[0].starts_with("web: ")) << done.Commits[0];
  EXPECT_EQ(done.Files, (std::vector<std::string>{"api/a.txt", "web/page.html"}));
  // The web commit is credited to the helper, once its answer is stored.
  ASSERT_TRUE(testkit::Eventually([&] { return f.madeCount() == 1; }));
  std::lock_guard l(f.madeMu);
  // One call for the whole set, holding the single commit; the edit in "api" was never committed
  // and adds none.
  EXPECT_EQ(f.made[0].first.size(), 1u);
  EXPECT_EQ(f.made[0].second, f.helper(*set)->Name);
}

}  // namespace
}  // namespace qm::team
