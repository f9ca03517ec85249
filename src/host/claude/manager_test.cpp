/*
 * Drives the session Manager through a Fixture with a settable clock, hand-fired timers, a set of
 * open projects, recorded events and a data folder. A typical test writes a saved list if it needs
 * one, opens the manager, adds sessions and attaches fake terminals, then acts and checks List(),
 * the events or the saved JSON. Order matters: the file must be in place before open(), and
 * takeEvents() drains what came before, so calling it just ahead of a step isolates that step's
 * events. The manager notices the end of a process asynchronously, so tests poll for the new state
 * with Eventually. The last test checks the text helpers without a manager.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "host/claude/testutil_test.hpp"
#include "host/claude/text.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::claude {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace st = proto::state;

// Keeps the list's order, so comparing the result checks order as well as membership.
std::vector<std::string> ids(const std::vector<proto::Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

// The pointer points into the list passed in. With a temporary, as in byID(f.m->List(),
// "x")->State, it is good only until the end of that full expression; keep the list in a variable
// to hold on to the pointer. An unknown id gives null, which the callers here don't check.
const proto::Session* byID(const std::vector<proto::Session>& list, const std::string& id) {
  for (const auto& s : list)
    if (s.ID == id) return &s;
  return nullptr;
}

// Twelve entries go in and eight come out. The first four have ids that are refused: a leading
// dash, 65 characters, empty, and one with a slash. The others each carry one variation of marks,
// limit or leftover process data.
TEST(Restore, PreWrittenFiles) {
  Fixture f;
  f.projects.Add("p1", "/work/p1");
  std::string long65(65, 'a');
  f.write(Json::array({
      entry("-x"),
      entry(long65),
      entry(""),
      entry("a/b"),
      entry("kept-1", {{"live", true}, {"inTurn", true}, {"pinned", true}, {"queued", "next step"}}),
      entry("past", {{"limit", {{"reason", "rate_limit"}, {"resetsAt", f.in(-60s)}}}}),
      entry("future", {{"limit", {{"reason", "rate_limit"}, {"resetsAt", f.in(2h)}}}}),
      entry("later-keyed", {{"keyed", true}, {"limit", {{"reason", "billing"}, {"resetsAt", f.in(5h)}}}}),
      entry("later-ollama", {{"provider", "ollama"}, {"limit", {{"reason", "billing"}, {"resetsAt", f.in(6h)}}}}),
      entry("no-end", {{"limit", {{"reason", "billing"}}}}),
      // A hand-edited entry that still holds an old process's figures.
      entry("stale", {{"state", "working"}, {"pid", 4242}, {"termId", "t9"}, {"launchId", "abc"}, {"tool", "Bash"},
                      {"exitCode", 3}, {"background", 2}, {"inTurn", true}}),
      entry("other-project", {{"projectId", "p2"}, {"live", true}}),
  }));
  f.open();
  auto list = f.m->List();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"kept-1", "past", "future", "later-keyed", "later-ollama", "no-end",
                                                 "stale", "other-project"}))
      << "bad ids are dropped, the rest keep the file's order";

  auto* k = byID(list, "kept-1");
  EXPECT_EQ(k->State, "unknown");
  // The state is newly set at start-up, so its time is the clock's present time.
  EXPECT_EQ(k->StateSince, base::FormatRFC3339Local(f.clock.Now()));
  EXPECT_TRUE(k->Pinned);
  EXPECT_EQ(k->Queued, "next step");
  EXPECT_TRUE(k->Resuming) << "marked to start again, its project open";
  EXPECT_FALSE(byID(list, "other-project")->Resuming) << "its project is not open";

  EXPECT_EQ(byID(list, "past")->State, "unknown");
  EXPECT_FALSE(byID(list, "past")->Limit) << "a limit that has reset is dropped";
  EXPECT_EQ(byID(list, "future")->State, "limited");
  // With no reset time there is no moment at which the limit could count as over, so it stays.
  EXPECT_EQ(byID(list, "no-end")->State, "limited");

  // Nothing the entry says about its former process is believed: state, pid, terminal, launch,
  // tool, exit code and background count all return to their empty values.
  auto* stale = byID(list, "stale");
  EXPECT_EQ(stale->State, "unknown");
  EXPECT_EQ(stale->PID, 0);
  EXPECT_EQ(stale->TermID, "");
  EXPECT_EQ(stale->LaunchID, "");
  EXPECT_EQ(stale->Tool, "");
  EXPECT_FALSE(stale->ExitCode);
  EXPECT_EQ(stale->Background, 0);
  EXPECT_FALSE(f.m->RunningIn("/work/p1")) << "nothing of an earlier run counts as running";

  // The account's limit: the latest reset among sessions on the account itself.
  ASSERT_EQ(f.limits.restored.size(), 1u);
  // Of the limits in the file, "past" is already over and "no-end" has no reset time. The keyed
  // and the ollama sessions reset later, at 5 h and 6 h, but don't run on the account, so they
  // must not win. That leaves "future" at 2 h.
  EXPECT_EQ(f.limits.restored[0], (std::pair<std::string, int64_t>{"rate_limit", f.in(2h)}));

  // Saved again, the live and turn marks carry over; "inTurn" only with "live".
  f.m->Pin("past", true);
  // The pin is a real change, so there is something new to write.
  f.save();
  Json s = f.saved();
  ASSERT_TRUE(s.is_array());
  std::map<std::string, Json> by;
  for (auto& e : s) by[e["id"]] = e;
  EXPECT_EQ(by["kept-1"]["live"], true);
  EXPECT_EQ(by["kept-1"]["inTurn"], true);
  // "stale" came in with "inTurn" but without "live", so neither key is written back.
  EXPECT_FALSE(by["stale"].contains("live"));
  EXPECT_FALSE(by["stale"].contains("inTurn"));
  EXPECT_FALSE(by["past"].contains("limit"));
}

// Both limits reset at the same moment. The entry earlier in the file wins, so a later one has to
// be strictly later to replace it.
TEST(Restore, LimitTieGoesToTheFirst) {
  Fixture f;
  int64_t t = f.in(1h);
  f.write(Json::array({entry("a", {{"limit", {{"reason", "billing"}, {"resetsAt", t}}}}),
                       entry("b", {{"limit", {{"reason", "rate_limit"}, {"resetsAt", t}}}})}));
  f.open();
  ASSERT_EQ(f.limits.restored.size(), 1u);
  EXPECT_EQ(f.limits.restored[0].first, "billing");
}

TEST(Restore, MissingDamagedAndUnreadableFiles) {
  {
    Fixture f;
    f.open();
    EXPECT_TRUE(f.m->List().empty());
    EXPECT_TRUE(f.limits.restored.empty()) << "no entries, nothing restored";
    // The token is 64 lower-case hex digits, which is 32 bytes, and it exists even when there was
    // no file to restore.
    EXPECT_EQ(f.m->HookToken().size(), 64u);
    EXPECT_EQ(f.m->HookToken().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Four kinds of damage: text that isn't JSON, an object where a list belongs, a field of the
  // wrong type, and a list element that isn't an object. One bad field is enough to give up the
  // whole list, yet the manager still opens.
  for (std::string damaged : {"{not json", R"({"id":"x"})", R"([{"id":"x","pinned":"yes"}])", "[1]"}) {
    SCOPED_TRACE(damaged);
    Fixture f;
    testkit::WriteFile(f.path(), damaged);
    f.open();
    EXPECT_TRUE(f.m->List().empty());
    // One file remains, and it no longer has its own name but a "damaged-" suffix. The
    // rfind(prefix, 0) == 0 form tests only whether the name starts with the prefix.
    auto names = testkit::Names(f.data.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("sessions.json.damaged-", 0), 0u) << names[0];
  }
  {
    // A folder where the file should be cannot be read: start-up ends.
    Fixture f;
    fs::create_directory(f.path());
    EXPECT_FALSE(Manager::New(f.options()));
  }
}

// Three sessions cover the cases for the marks: one in the middle of a turn, one whose process has
// ended, and one idle with its process still there. They are saved in the order they were added,
// which is what the indexes into the saved list rely on.
TEST(Save, RuntimeKeysEmptiedAndLiveMarks) {
  Fixture f;
  f.open();
  auto running = session("run", "/w", st::Working);
  running.FilesTouched = {"a.go"};
  running.Writes = {{"a.go", "2025-06-15T10:00:00Z"}};
  running.Tool = "Bash";
  running.WaitingFor = "permission";
  running.Background = 2;
  f.m->AddForTest(running);
  f.m->AddForTest(session("exited", "/w", st::Idle));
  f.m->AddForTest(session("waiting", "/w", st::Idle));
  auto t1 = std::make_shared<FakeTerm>(101, "t1");
  auto t2 = std::make_shared<FakeTerm>(102, "t2");
  auto t3 = std::make_shared<FakeTerm>(103, "t3");
  ASSERT_TRUE(f.m->AttachForTest("run", t1, "launch0000000001"));
  ASSERT_TRUE(f.m->AttachForTest("exited", t2, "launch0000000002"));
  ASSERT_TRUE(f.m->AttachForTest("waiting", t3, "launch0000000003"));
  t2->End(0);
  // The save must come after the manager has recorded the exit; until then this session would
  // still count as live.
  ASSERT_TRUE(Eventually([&] { return byID(f.m->List(), "exited")->State == "exited"; }));
  f.save();

  Json s = f.saved();
  ASSERT_EQ(s.size(), 3u);
  // Every runtime key is emptied or left out; the rest keeps its value.
  Json want = {{"id", "run"},
               {"conversationId", "run"},
               {"projectId", "p1"},
               {"checkout", "/w"},
               {"name", "session run"},
               {"state", ""},
               {"stateSince", ""},
               {"background", 0},
               {"startedBy", "user"},
               {"launchId", ""},
               {"filesTouched", {"a.go"}},
               {"writes", {{{"path", "a.go"}, {"at", "2025-06-15T10:00:00Z"}}}},
               {"live", true},
               {"inTurn", true}};
  // The whole object is compared, so a runtime key that slips into the file fails the test too.
  // The tool, the waiting reason, the pid and the terminal id are left out, while state,
  // stateSince, background and launchId stay as empty values. "inTurn" is there because the
  // session was working.
  EXPECT_EQ(s[0], want);
  // The twelve characters are the bracket and newline, two spaces, the brace and newline, four
  // spaces, then the quote and first letter of "id".
  EXPECT_EQ(testkit::ReadFile(f.path()).substr(0, 12), "[\n  {\n    \"i") << "two-space indentation";
  EXPECT_FALSE(s[1].contains("live")) << "an exited session is not started again";
  EXPECT_EQ(s[2]["live"], true);
}

TEST(Save, PacedRetriedAndLoggedOnce) {
  Fixture f;
  f.write(Json::array({entry("a")}));
  f.open();
  // Twenty changes inside the pause make one write.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.m->Pin("a", i % 2 == 0));
  ASSERT_TRUE(f.m->Rename("a", "the final name"));
  // The first change starts the timer, and the others, the rename included, wait for the same one.
  ASSERT_EQ(f.timers.live().size(), 1u);
  EXPECT_EQ(f.timers.live()[0]->wait, Manager::SaveEvery);
  f.save();
  // Counts each timer ever made, fired ones too, so 1 shows that no later change started another.
  EXPECT_EQ(f.timers.all.size(), 1u);
  EXPECT_EQ(f.saved()[0]["name"], "the final name");
  // The last pass of the loop has i = 19 and so pins with false. The flag ends up off, and an
  // unset flag is left out of the file.
  EXPECT_FALSE(f.saved()[0].contains("pinned"));

  // A failing save keeps the list, logs once, and tries again every 5 s.
  fs::remove(f.path());
  // A folder under the file's name makes each write fail until it is removed.
  fs::create_directory(f.path());
  ASSERT_TRUE(f.m->Rename("a", "renamed while failing"));
  f.timers.fire();
  // The failed save has put exactly one timer in place of the fired one, now with the retry wait.
  auto live = f.timers.live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->wait, Manager::RetryEvery);
  f.timers.fire();
  f.timers.fire();
  // Three saves have failed by now, the first and two retries, but only the first is logged.
  auto lines = f.takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("claude: saving sessions: ", 0), 0u) << lines[0];
  EXPECT_EQ(f.m->List()[0].Name, "renamed while failing");

  fs::remove(f.path());
  // The waiting retry is enough to write the newest list; no further change is needed.
  ASSERT_TRUE(f.timers.fire());
  EXPECT_EQ(f.saved()[0]["name"], "renamed while failing");
  EXPECT_TRUE(f.timers.live().empty()) << "saved: no more tries";
}

TEST(Rename, NamesAndEvents) {
  Fixture f;
  f.write(Json::array({entry("a")}));
  f.open();
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  // Length counts characters, not bytes: 20 + 1 + 39 makes 60 characters in 61 bytes and is
  // accepted, while 61 plain letters are refused. Blanks around a name are trimmed first, so a
  // name of blanks alone is empty and refused. Line breaks, tabs and zero-width characters inside
  // a name cause a refusal; they are not quietly removed.
  const Case cases[] = {
      {"  blanks around  ", "blanks around"},
      {std::string(60, 'n'), std::string(60, 'n')},
      {std::string(20, 'x') + "\xC3\xA9" + std::string(39, 'y'), std::string(20, 'x') + "\xC3\xA9" + std::string(39, 'y')},
      {std::string(61, 'n'), ""},
      {"two\nlines", ""},
      {"tab\there", ""},
      {"zero\xE2\x80\x8Bwidth", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.takeEvents();
    auto r = f.m->Rename("a", c.name);
    if (c.want.empty()) {
      // A refused name must leave no trace, so no event may follow the error.
      ASSERT_FALSE(r);
      auto* coded = api::AsCoded(r.error());
      ASSERT_TRUE(coded);
      EXPECT_EQ(coded->code, "invalid");
      EXPECT_EQ(coded->message, "a name is 1 to 60 characters on one line");
      EXPECT_TRUE(f.takeEvents().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Name, c.want);
    auto ev = f.takeEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, "session.changed");
    EXPECT_EQ(ev[0].second["name"], c.want);
  }
  auto gone = f.m->Rename("nope", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(api::AsCoded(gone.error())->message, "that session is gone");
}

TEST(Pin, ChangedOnlyWhenTheFlagChanges) {
  Fixture f;
  f.write(Json::array({entry("a")}));
  f.open();
  // The entry starts unpinned. Setting the flag to the value it already has succeeds, but sends no
  // event and starts no save timer.
  auto r = f.m->Pin("a", false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(f.takeEvents().empty());
  EXPECT_TRUE(f.timers.live().empty()) << "nothing to save";
  r = f.m->Pin("a", true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Pinned);
  auto ev = f.takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second["pinned"], true);
  EXPECT_EQ(api::AsCoded(f.m->Pin("nope", true).error())->code, "not_found");
}

// The first event carries the list because it has not been sent before. The second rename leaves
// it as it was, so the key is omitted, and a receiver must read a missing "filesTouched" as
// unchanged, not as empty.
TEST(Changed, FilesTouchedOnlyWhenTheListChanged) {
  Fixture f;
  f.open();
  auto s = session("a", "/w", st::Idle);
  s.FilesTouched = {"x.go", "y.go"};
  f.m->AddForTest(s);
  ASSERT_TRUE(f.m->Rename("a", "one"));
  ASSERT_TRUE(f.m->Rename("a", "two"));
  auto ev = f.takeEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].second["filesTouched"], Json({"x.go", "y.go"}));
  EXPECT_FALSE(ev[1].second.contains("filesTouched")) << "unchanged: left out";
  EXPECT_EQ(f.m->List()[0].FilesTouched.size(), 2u) << "the list always carries them";
}

// A restored session has no process to close, so End finishes at once and reports -1 as its exit
// code. The session's files in the folder go with it.
TEST(End, RestoredSessionWithoutATerminal) {
  Fixture f;
  f.write(Json::array({entry("a"), entry("b")}));
  f.open();
  fs::create_directory(f.data / "sessions");
  testkit::WriteFile(f.data / "sessions/a.settings.json", "{}");
  testkit::WriteFile(f.data / "sessions/a.mcp.json", "{}");
  testkit::WriteFile(f.data / "sessions/b.settings.json", "{}");
  ASSERT_TRUE(f.m->End("a"));
  auto ev = f.takeEvents();
  ASSERT_EQ(ev.size(), 1u) << "no session.changed";
  EXPECT_EQ(ev[0].first, "session.exited");
  // "ended" marks an end that was asked for; a process that stops by itself sends the event
  // without this key.
  EXPECT_EQ(ev[0].second, Json::parse(R"({"id":"a","exitCode":-1,"ended":true})"));
  EXPECT_EQ(ids(f.m->List()), std::vector<std::string>{"b"});
  // Both files of "a" are gone and the one of "b" is untouched, so removal goes by session id.
  EXPECT_EQ(testkit::Names(f.data / "sessions"), std::vector<std::string>{"b.settings.json"});
  f.save();
  EXPECT_EQ(f.saved().size(), 1u);
  EXPECT_EQ(api::AsCoded(f.m->End("a").error())->message, "that session is gone");
}

TEST(End, ClosesTheTerminalAndTakesItsCode) {
  Fixture f;
  f.open();
  f.m->AddForTest(session("a", "/w", st::Working));
  auto t = std::make_shared<FakeTerm>(200);
  // The code the fake process ends with once it is closed. End must pass it on in place of -1.
  t->closeCode = 130;
  ASSERT_TRUE(f.m->AttachForTest("a", t, "launch0000000001"));
  f.takeEvents();
  ASSERT_TRUE(f.m->End("a"));
  EXPECT_EQ(t->closes, 1);
  auto ev = f.takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, Json::parse(R"({"id":"a","exitCode":130,"ended":true})"));
  EXPECT_TRUE(f.m->List().empty());
}

// Session "a" working in a terminal whose process does not end when closed.
std::shared_ptr<FakeTerm> stayingSession(Fixture& f) {
  f.open();
  f.m->AddForTest(session("a", "/w", st::Working));
  auto t = std::make_shared<FakeTerm>(200);
  t->endsOnClose = false;
  EXPECT_TRUE(f.m->AttachForTest("a", t, "launch0000000001"));
  return t;
}

TEST(End, AProcessThatStaysGivesMinusOneAfterTheWait) {
  Fixture f;
  auto t = stayingSession(f);
  f.takeEvents();
  ASSERT_TRUE(f.m->End("a"));
  // End still succeeds and removes the session. As no exit code arrived during the wait, -1 is
  // reported.
  auto ev = f.takeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second["exitCode"], -1);
  t->End(0);  // its late end changes nothing: the session is gone
}

TEST(End, SecondEndWhileOneRuns) {
  Fixture f;
  auto t = stayingSession(f);
  // End blocks while the process stays, so the first call needs a thread of its own for a second
  // one to overlap with it.
  std::thread first([&] { EXPECT_TRUE(f.m->End("a")); });
  // The first End has claimed the session and waits for its process.
  ASSERT_TRUE(Eventually([&] { return t->closes == 1; }));
  auto second = f.m->End("a");
  ASSERT_FALSE(second);
  EXPECT_EQ(api::AsCoded(second.error())->code, "conflict");
  EXPECT_EQ(api::AsCoded(second.error())->message, "that session is already being restarted or ended");
  // Ending the process releases the first call. The join must come before the fixture goes out of
  // scope, since the thread uses it.
  t->End(0);
  first.join();
}

TEST(Watch, AnEndedProcessExitsItsSession) {
  Fixture f;
  f.open();
  f.m->AddForTest(session("a", "/w", st::Working));
  auto t = std::make_shared<FakeTerm>(300, "term-a");
  ASSERT_TRUE(f.m->AttachForTest("a", t, "launch0000000001"));
  EXPECT_EQ(f.m->List()[0].PID, 300);
  EXPECT_EQ(f.m->List()[0].TermID, "term-a");
  f.takeEvents();
  t->End(2);
  ASSERT_TRUE(Eventually([&] { return f.m->List()[0].State == "exited"; }));
  auto s = f.m->List()[0];
  EXPECT_EQ(s.ExitCode, 2);
  EXPECT_EQ(s.PID, 0);
  auto ev = f.takeEvents();
  // An exit the manager observes gives two events in this order: the changed session, then the
  // exit. End gives only the second, because there the session leaves the list.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "session.changed");
  EXPECT_EQ(ev[0].second["state"], "exited");
  EXPECT_EQ(ev[1].first, "session.exited");
  EXPECT_EQ(ev[1].second, Json::parse(R"({"id":"a","exitCode":2})"));
  EXPECT_EQ(f.m->List().size(), 1u) << "an exited session stays in the list";
}

TEST(Watch, AnOldTerminalEndingChangesNothing) {
  Fixture f;
  f.open();
  f.m->AddForTest(session("a", "/w", st::Working));
  auto old = std::make_shared<FakeTerm>(300, "old");
  auto fresh = std::make_shared<FakeTerm>(301, "new");
  ASSERT_TRUE(f.m->AttachForTest("a", old, "launch0000000001"));
  // A second attach replaces the first, and from here only the new terminal speaks for the
  // session.
  ASSERT_TRUE(f.m->AttachForTest("a", fresh, "launch0000000002"));
  f.takeEvents();
  old->End(1);
  // The new launch's end is seen; the old one's was not.
  fresh->End(0);
  ASSERT_TRUE(Eventually([&] { return f.m->List()[0].State == "exited"; }));
  auto ev = f.takeEvents();
  ASSERT_EQ(ev.size(), 2u);
  // Two events in all, with exit code 0, show that the old terminal's end with code 1 was neither
  // reported nor recorded.
  EXPECT_EQ(ev[1].second, Json::parse(R"({"id":"a","exitCode":0})"));
}

// A caller is accepted only with the id of a session and the launch id of the process now running
// in it. Each refusal gives the same code and message, so the answer doesn't tell which of the two
// was wrong.
TEST(Caller, OnlyTheRunningLaunch) {
  Fixture f;
  f.open();
  f.m->AddForTest(session("a", "/w", st::Working));
  f.m->AddForTest(session("b", "/w", st::Working));
  auto t = std::make_shared<FakeTerm>(300);
  ASSERT_TRUE(f.m->AttachForTest("a", t, "launch0000000001"));
  auto ok = f.m->Caller("a", "launch0000000001");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ID, "a");
  struct Case {
    const char* name;
    std::string id, launch;
  };
  // The last case matters most: "b" was never launched, and an empty launch id must not pass as a
  // match for a session that has none.
  const Case refused[] = {{"unknown session", "zz", "launch0000000001"},
                          {"no launch id", "a", ""},
                          {"another launch", "a", "launch0000000009"},
                          {"never launched", "b", ""}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = f.m->Caller(c.id, c.launch);
    ASSERT_FALSE(r);
    EXPECT_EQ(api::AsCoded(r.error())->code, "forbidden");
    EXPECT_EQ(api::AsCoded(r.error())->message, "no such session");
  }
  t->End(0);
  ASSERT_TRUE(Eventually([&] { return f.m->List()[0].State == "exited"; }));
  EXPECT_FALSE(f.m->Caller("a", "launch0000000001")) << "an exited session calls nothing";
}

TEST(Folders, RunningInAndQuietIn) {
  Fixture f;
  f.open();
  struct S {
    std::string id, checkout;
    std::string_view state;
    bool running;  // has a process
  };
  // State and process are set independently, because RunningIn looks for a process and QuietIn
  // looks at the state.
  const S sessions[] = {
      {"work", "/w/repo", st::Working, true},
      {"idle", "/w/idle", st::Idle, true},
      {"restored", "/w/restored", st::Unknown, false},
      {"wait", "/w/repo/sub", st::Waiting, false},
      {"done", "/w/done", st::Exited, true},
  };
  for (const auto& s : sessions) {
    f.m->AddForTest(session(s.id, s.checkout, s.state));
    if (s.running) {
      ASSERT_TRUE(f.m->AttachForTest(s.id, std::make_shared<FakeTerm>(400), "launch0000000001"));
    }
  }
  struct Case {
    std::string folder;
    bool running, quiet;
  };
  // A session counts for a folder that is its checkout or lies above it, compared by whole path
  // parts. "/w/repo" runs and is busy through "work". "/w/restored" has no process, but its
  // unknown state still prevents quiet. "/w/done" has a terminal attached, yet its exited state
  // makes it neither running nor busy. An empty folder matches no session.
  const Case cases[] = {
      {"/w/repo", true, false},         // its own folder
      {"/w/repo/", true, false},        // cleaned
      {"/w", true, false},              // a folder the sessions lie in
      {"/", true, false},
      {"/w/repository", false, true},   // a name that only begins the same
      {"/w/repo/sub/deeper", false, true},  // inside a checkout: not the session's folder
      {"/w/idle", true, true},          // running, but quiet
      {"/w/restored", false, false},    // busy state, no process
      {"/w/done", false, true},
      {"/elsewhere", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(f.m->RunningIn(c.folder), c.running);
    EXPECT_EQ(f.m->QuietIn(c.folder), c.quiet);
  }
}

// Uses a real git repository and a linked worktree. The session's checkout is the folder "feature"
// that holds the worktree, not the worktree itself, so asking about "feature/app" looks below the
// session's folder, which ordinarily wouldn't count.
TEST(Folders, InsideAWorktreeSet) {
  Fixture f;
  std::string root = f.data / "proj", set = f.data / "feature";
  fs::create_directories(root + "/app");
  auto git = [](const std::string& args) { return std::system(("git " + args + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(git("-C " + root + "/app init -q -b main"), 0);
  // The new worktree's branch needs a commit to start from. The identity is given on the command
  // line so the commit works on a machine with no git user set.
  ASSERT_EQ(git("-C " + root + "/app -c user.name=t -c user.email=t@e commit -q --allow-empty -m one"), 0);
  ASSERT_EQ(git("-C " + root + "/app worktree add -q -b feature " + set + "/app"), 0);
  f.projects.Add("p1", root);
  f.open();
  f.m->AddForTest(session("set", set, st::Working));
  ASSERT_TRUE(f.m->AttachForTest("set", std::make_shared<FakeTerm>(400), "launch0000000001"));
  f.m->AddForTest(session("plain", root + "/app", st::Working, "p1"));
  ASSERT_TRUE(f.m->AttachForTest("plain", std::make_shared<FakeTerm>(401), "launch0000000002"));

  EXPECT_TRUE(f.m->RunningIn(set + "/app")) << "a member of the set the session runs in";
  EXPECT_FALSE(f.m->QuietIn(set + "/app"));
  EXPECT_FALSE(f.m->RunningIn(root + "/app/src")) << "inside an ordinary checkout does not count";
  // Membership of the set is looked up through the open projects each time, so the answer changes
  // while the session and its process stay the same.
  f.projects.open.clear();
  EXPECT_FALSE(f.m->RunningIn(set + "/app")) << "without its project the set is not known";
}

// Of the sessions in "p1", the restored and the exited one are dropped along with their files. The
// running one stays because its process is still there, but it loses its mark to start again. The
// session of "p2" is left as it was.
TEST(ForgetProject, RunningStaysTheRestGo) {
  Fixture f;
  f.projects.Add("p1", "/work/p1");
  f.write(Json::array({entry("restored", {{"live", true}}), entry("other", {{"projectId", "p2"}, {"live", true}})}));
  f.open();
  f.m->AddForTest(session("running", "/work/p1", st::Working));
  f.m->AddForTest(session("ended", "/work/p1", st::Working));
  auto run = std::make_shared<FakeTerm>(500), end = std::make_shared<FakeTerm>(501);
  ASSERT_TRUE(f.m->AttachForTest("running", run, "launch0000000001"));
  ASSERT_TRUE(f.m->AttachForTest("ended", end, "launch0000000002"));
  end->End(0);
  ASSERT_TRUE(Eventually([&] { return byID(f.m->List(), "ended")->State == "exited"; }));
  f.takeEvents();
  fs::create_directory(f.data / "sessions");
  testkit::WriteFile(f.data / "sessions/restored.settings.json", "{}");

  f.m->ForgetProject("p1");
  EXPECT_TRUE(f.takeEvents().empty());
  // Restored sessions come before those added later, hence "other" first.
  EXPECT_EQ(ids(f.m->List()), (std::vector<std::string>{"other", "running"}));
  EXPECT_FALSE(byID(f.m->List(), "running")->Resuming);
  EXPECT_TRUE(testkit::Names(f.data / "sessions").empty());
  f.save();
  Json s = f.saved();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["live"], true) << "another project's session keeps its mark";
  EXPECT_FALSE(s[1].contains("live")) << "a running session of a forgotten project is not started again";

  // Once it ends it stays until ended by the user; nothing starts it again.
  run->End(0);
  ASSERT_TRUE(Eventually([&] { return byID(f.m->List(), "running")->State == "exited"; }));
}

TEST(Stop, SavesNowAndMarksWhatEndedWithTheHost) {
  Fixture f;
  f.open();
  f.m->AddForTest(session("just", "/w", st::Working));
  f.m->AddForTest(session("earlier", "/w", st::Working));
  f.m->AddForTest(session("still", "/w", st::Working));
  auto a = std::make_shared<FakeTerm>(1), b = std::make_shared<FakeTerm>(2), c = std::make_shared<FakeTerm>(3);
  ASSERT_TRUE(f.m->AttachForTest("just", a, "launch0000000001"));
  ASSERT_TRUE(f.m->AttachForTest("earlier", b, "launch0000000002"));
  ASSERT_TRUE(f.m->AttachForTest("still", c, "launch0000000003"));
  b->End(0);
  // Wait for the exit to be recorded before moving the clock; otherwise it could be stamped with
  // the later time.
  ASSERT_TRUE(Eventually([&] { return byID(f.m->List(), "earlier")->State == "exited"; }));
  f.clock.Advance(60s);
  a->End(0);
  ASSERT_TRUE(Eventually([&] { return byID(f.m->List(), "just")->State == "exited"; }));
  f.clock.Advance(1s);

  // By the clock, "earlier" ended 61 s ago and "just" 1 s ago. An end so shortly before the stop
  // is taken as part of the host going down, so "just" keeps its live mark even though its state
  // is exited.
  f.m->Stop();
  Json s = f.saved();
  ASSERT_TRUE(s.is_array()) << "saved at once, without the timer";
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["live"], true) << "ended a second before the stop";
  EXPECT_FALSE(s[1].contains("live")) << "ended a minute before";
  EXPECT_EQ(s[2]["live"], true);
  EXPECT_EQ(s[2]["inTurn"], true) << "stopped during its turn";

  // After the stop, an end of Claude Code is not an end of the session.
  f.takeEvents();
  c->End(9);
  // Something that must not happen can't be polled for, so the test gives the manager a moment in
  // which it could wrongly react.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(byID(f.m->List(), "still")->State, "working");
  f.m->Stop();  // again: harmless
}

TEST(Text, ShortenAndIDs) {
  struct Case {
    std::string in, want;
  };
  // Unlike Rename, shorten repairs its input and doesn't refuse it. It keeps the first line, turns
  // a tab into a space, drops invisible and control characters, and cuts 70 letters to 60. Only
  // the escape byte itself goes, so "[31m" remains as text. The leading U+2028 is dropped and not
  // taken as a line end, which would have left nothing.
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"first line\nsecond", "first line"},
      {"a\tb", "a b"},
      {"in\xE2\x80\x8Bvisible\xE2\x81\xA0x\xF3\xA0\x80\x81y", "invisiblexy"},
      {"\x1b[31mred", "[31mred"},
      {std::string(70, 'z'), std::string(60, 'z')},
      {"\xE2\x80\xA8 sep", "sep"},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.in), c.want) << c.in;
  std::string id = newID();
  // The layout is that of a version 4 UUID: 36 characters with dashes, the version digit at index
  // 14, and at index 19 the variant digit, one of 8, 9, a or b.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(newID(), id);
}

}  // namespace
}  // namespace qm::claude
