// Sessions, usage and limits over "/ws": a pre-written "sessions.json" restored,
// renamed, pinned and ended by a client with the events other clients see, and
// saved again when the host stops; the real Claude Code found and reported by
// "claude.status"; the status-line switch and the account's limit; and a session
// of the real Claude Code against the stand-in model, started in a terminal,
// moved through its states by the hooks it posts, metered through its status
// line and ended with its processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <thread>

#include "claude_code.hpp"
#include "e2e/claude.hpp"
#include "host.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;

// Runs whole hosts on temporary homes and follows them through clients, largely by the events
// these asked for with Want. entry and unixIn build a stored session list, and in is a state check
// for the predicates handed to changeOf. Tests with a Claude Code session script the model's
// replies first, then start the host, open the project, start the session and follow it by its id.
// Where a test restarts the host, the new one gets the same Home, which carries over what was
// saved.
json entry(const std::string& id, json extra = json::object()) {
  json e = {{"id", id},           {"conversationId", id}, {"projectId", "p1"}, {"checkout", "/nowhere/p1"},
            {"name", "session " + id}, {"state", ""},         {"stateSince", ""},  {"background", 0},
            {"startedBy", "user"}, {"launchId", ""}};
  // Applied last, so a key in extra replaces the default above or is added, as "live" and "limit"
  // are.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// Whole seconds since 1970, with the fraction cut off. A negative d gives a time in the past,
// which the test below uses for a limit that has already run out.
int64_t unixIn(std::chrono::seconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + d).time_since_epoch())
      .count();
}

TEST(Sessions, RestoredListChangedEndedAndSavedAgain) {
  Home h;
  fs::create_directories(h.data);
  // Kept in a variable because limits.get must give back the same number; a second call of unixIn
  // could be a second later.
  int64_t reset = unixIn(std::chrono::hours(3));
  {
    std::ofstream f(h.data + "/sessions.json");
    // Of these four, "-x" is not restored. The limit of "two" ends in three hours and still holds,
    // while that of "three" ended an hour ago, so it comes back without a limit.
    f << json::array({entry("-x"), entry("one", {{"live", true}}),
                      entry("two", {{"limit", {{"reason", "rate_limit"}, {"resetsAt", reset}}}}),
                      entry("three", {{"limit", {{"reason", "billing"}, {"resetsAt", unixIn(-std::chrono::hours(1))}}}})})
             .dump(2);
  }
  auto host = std::make_unique<Host>(h);
  ASSERT_FALSE(host->addr.empty());
  Client a(*host), b(*host);
  ASSERT_TRUE(a.Ok() && b.Ok());
  // b changes nothing itself, so the events it receives come from what a asks for.
  b.Want({"session.changed", "session.exited"});

  json list = a.Result("sessions.list");
  ASSERT_EQ(list["sessions"].size(), 3u) << list.dump();
  EXPECT_EQ(list["sessions"][0]["id"], "one");
  EXPECT_EQ(list["sessions"][0]["state"], "unknown");
  EXPECT_EQ(list["sessions"][1]["state"], "limited");
  EXPECT_EQ(list["sessions"][2]["state"], "unknown");
  EXPECT_FALSE(list["sessions"][2].contains("limit"));
  // The account counts as limited because of session "two", whose reason and reset time it takes
  // over.
  EXPECT_EQ(a.Result("limits.get"), json({{"limited", true}, {"reason", "rate_limit"}, {"resetsAt", reset}}));

  json renamed = a.Result("sessions.rename", {{"id", "one"}, {"name", "  first  "}});
  EXPECT_EQ(renamed["name"], "first");
  json changed = b.WaitEvent("session.changed");
  EXPECT_EQ(changed["id"], "one");
  EXPECT_EQ(changed["name"], "first");
  EXPECT_EQ(a.Result("sessions.pin", {{"id", "two"}, {"pinned", true}})["pinned"], true);
  EXPECT_EQ(b.WaitEvent("session.changed")["pinned"], true);
  EXPECT_EQ(a.Result("sessions.end", {{"id", "three"}}), json::object());
  EXPECT_EQ(b.WaitEvent("session.exited"), json({{"id", "three"}, {"exitCode", -1}, {"ended", true}}));
  // One character over the longest name allowed. The refused name changes nothing: "first" is what
  // the file holds after the stop.
  json err = a.Error("sessions.rename", {{"id", "one"}, {"name", std::string(61, 'x')}});
  EXPECT_EQ(err["message"], "a name is 1 to 60 characters on one line");

  ASSERT_EQ(host->Stop(), 0) << host->Stderr();
  json saved = json::parse(Slurp(h.data + "/sessions.json"), nullptr, false);
  ASSERT_TRUE(saved.is_array());
  // "-x" was never restored and "three" was ended, which leaves "one" and "two" in their old
  // order.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["name"], "first");
  EXPECT_EQ(saved[0]["live"], true) << "still marked to start again";
  EXPECT_EQ(saved[1]["pinned"], true);

  // And restored as saved.
  host = std::make_unique<Host>(h);
  Client c(*host);
  list = c.Result("sessions.list");
  ASSERT_EQ(list["sessions"].size(), 2u);
  EXPECT_EQ(list["sessions"][0]["name"], "first");
}

TEST(Claude, StatusOfTheRealClaudeCode) {
  harness::ClaudeHome claude;
  Home h;
  // Found the way an install puts it on PATH, with a key in the host's environment.
  Host host(h, {.env = {{"PATH", harness::RealClaudeBin() + ":/usr/bin:/bin"}, {"ANTHROPIC_API_KEY", claude.key}}});
  ASSERT_FALSE(host.addr.empty());
  Client c(host);
  json st = c.Result("claude.status", {{"projectId", ""}});
  // The whole object is compared, so an additional field fails the test as well as a wrong one,
  // and the version found has to be exactly the pinned one.
  EXPECT_EQ(st, json({{"installed", true}, {"version", std::string(harness::PinnedVersion)}, {"signedIn", true}, {"apiKey", true}}))
      << st.dump();
}

TEST(Usage, StatusLineSwitchSurvivesARestart) {
  Home h;
  auto host = std::make_unique<Host>(h);
  Client a(*host);
  // The state of a fresh home: the switch is off and nothing has been measured, so the true read
  // after the restart can come only from what was saved.
  EXPECT_EQ(a.Result("usage.get"), json({{"statusLine", false}, {"windows", json::array()}, {"sessions", json::array()}}));
  EXPECT_EQ(a.Result("usage.setStatusLine", {{"on", true}})["statusLine"], true);
  EXPECT_EQ(a.Result("limits.get"), json({{"limited", false}}));
  ASSERT_EQ(host->Stop(), 0);
  // The new Host is built before the assignment destroys the old object, so without the Stop above
  // two hosts would run on one home.
  host = std::make_unique<Host>(h);
  Client b(*host);
  EXPECT_EQ(b.Result("usage.get")["statusLine"], true);
}

// Needs an event that has a "state": operator[] on a const json object must not be given a missing
// key.
bool in(const json& ev, std::string_view state) { return ev["state"] == state; }

TEST(ClaudeSession, StartedMovedByItsHooksMeteredAndEnded) {
  RealClaude r;
  // The names refer to the parts of r and copy nothing, so a script set on model is seen by
  // everything that uses r.
  auto& [model, claude, h] = r;
  testkit::WriteFile(claude.project + "/notes.txt", "the notes\n");
  // One turn takes two replies: the first makes Claude Code read the file, the second answers once
  // the tool's result is sent back. This is why the test later waits for two conversation
  // requests.
  model.Script({harness::Reply::ToolUse("Read", {{"file_path", claude.project + "/notes.txt"}}),
                harness::Reply::Text("Hello from the stand-in.")});
  Host host(h, r.options());
  ASSERT_FALSE(host.addr.empty()) << host.Stderr();
  Client c(host);
  // Asked for before the session starts, so that its earliest states are not missed.
  c.Want({"session.changed", "session.exited", "usage.changed"});
  ASSERT_EQ(c.Result("usage.setStatusLine", {{"on", true}})["statusLine"], true);
  std::string project = openProject(c, claude.project);
  ASSERT_FALSE(project.empty());

  json s = c.Result("sessions.start", {{"projectId", project}, {"prompt", "say hello"}, {"cols", 120}, {"rows", 40}});
  ASSERT_TRUE(s.is_object()) << host.Stderr();
  const std::string id = s.value("id", "");
  EXPECT_EQ(s["state"], "starting");
  EXPECT_EQ(s["name"], "say hello");
  EXPECT_EQ(s["checkout"], claude.project);
  // The pid is used with kill and killpg below. There 0 would mean the test's own process group,
  // which exists as long as the test runs, so the session would never seem gone.
  ASSERT_GT(s.value("pid", 0), 0);
  const pid_t pid = s["pid"];

  // The states the hooks move it through, in order, until its turn is done,
  // with the tool it ran on the way.
  std::vector<std::string> states;
  bool read = false;
  // Ends at "finished", after 30 events, or when none comes within 60 seconds. In the last two
  // cases the comparison below fails and shows the states reached so far.
  for (int i = 0; i < 30 && (states.empty() || states.back() != "finished"); ++i) {
    json ev = c.WaitEvent("session.changed", 60s);
    if (ev.is_null()) break;
    if (ev["id"] != id) continue;
    // Repeats are folded, because an event can report another change, such as the tool, within one
    // state: working, working, finished is kept as working, finished.
    if (states.empty() || states.back() != ev["state"]) states.push_back(ev["state"]);
    read |= ev.value("tool", "") == "Read";
  }
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "idle", "working", "finished"})) << host.Stderr();
  EXPECT_TRUE(read) << "the tool's hooks came";
  EXPECT_TRUE(model.WaitConversation(2));

  // The status line's report reaches the usage meter.
  bool metered = false;
  // A usage event need not list this session yet, so up to ten are looked through for its id.
  for (int i = 0; i < 10 && !metered; ++i) {
    json u = c.WaitEvent("usage.changed", 60s);
    if (u.is_null()) break;
    for (const auto& one : u["sessions"])
      if (one["id"] == id) metered = true;
  }
  EXPECT_TRUE(metered) << "no status-line report for the session";

  EXPECT_EQ(c.Result("sessions.end", {{"id", id}}), json::object());
  json exited = c.WaitEvent("session.exited");
  EXPECT_EQ(exited["id"], id);
  EXPECT_EQ(exited["ended"], true);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and just tests whether the target exists. The group is tested
    // along with the process, so a child left behind in it is noticed too. 200 rounds of 50 ms
    // allow about ten seconds.
    gone = ::kill(pid, 0) != 0 && ::killpg(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "Claude Code's processes outlived the session";
  EXPECT_TRUE(c.Result("sessions.list")["sessions"].empty());
}

TEST(ClaudeSession, PermissionAnsweredInTheTerminalThenTheQueuedPrompt) {
  RealClaude r;
  auto& [model, claude, h] = r;
  // The first two replies make up the first turn, the tool call and its closing text; the third
  // answers the queued prompt. Together they are the three conversation requests awaited at the
  // end.
  model.Script({harness::Reply::ToolUse("Bash", {{"command", "echo checked > out.txt"}, {"description", "write"}}),
                harness::Reply::Text("Written."), harness::Reply::Text("Second turn done.")});
  Host host(h, r.options());
  ASSERT_FALSE(host.addr.empty()) << host.Stderr();
  Client c(host);
  c.Want({"session.changed"});
  std::string project = openProject(c, claude.project);
  ASSERT_FALSE(project.empty());
  // The default mode asks before a shell command runs.
  json s = c.Result("sessions.start",
                    {{"projectId", project}, {"prompt", "write the file"}, {"permissionMode", "default"}, {"cols", 120}, {"rows", 40}});
  ASSERT_TRUE(s.is_object()) << host.Stderr();
  const std::string id = s.value("id", "");
  // Keystrokes go to the terminal by this id, while queueing and ending use the session's own id.
  const std::string termId = s.value("termId", "");

  // The calls below follow the session in order: waiting, finished, working, finished. The second
  // "finished" belongs to the queued prompt, so the "working" between them must not be left out.
  auto until = [&](auto pred) { return changeOf(c, id, pred); };
  json waiting = until([](const json& ev) { return ev["state"] == "waiting"; });
  ASSERT_FALSE(waiting.is_null()) << host.Stderr();
  EXPECT_EQ(waiting["waitingFor"], "permission");
  EXPECT_EQ(waiting["tool"], "Bash");
  EXPECT_TRUE(c.Result("requests.list")["requests"].empty()) << "no cards on this platform";

  // Queued while it waits; typed once the turn is over.
  json q = c.Result("sessions.queue", {{"id", id}, {"text", "and now\r\nthe second"}});
  // The line break "\r\n" is stored as a single "\r".
  EXPECT_EQ(q["queued"], "and now\rthe second");
  // The highlighted answer is "Yes".
  EXPECT_EQ(c.Result("term.input", {{"id", termId}, {"data", "\r"}}), json::object());
  ASSERT_FALSE(until([](const json& ev) { return ev["state"] == "finished"; }).is_null()) << host.Stderr();
  // The file shows that the command really ran after the answer; echo adds the newline.
  EXPECT_EQ(testkit::ReadFile(claude.project + "/out.txt"), "checked\n");
  ASSERT_FALSE(until([](const json& ev) { return ev["state"] == "working"; }).is_null()) << "the queued prompt was typed";
  ASSERT_FALSE(until([](const json& ev) { return ev["state"] == "finished"; }).is_null());
  EXPECT_TRUE(model.WaitConversation(3));
  // The default lets a missing field count as empty, so either form shows that nothing is queued
  // any more.
  EXPECT_EQ(c.Result("sessions.list")["sessions"][0].value("queued", ""), "");
  EXPECT_EQ(c.Result("sessions.end", {{"id", id}}), json::object());
}

TEST(ClaudeSession, ItsConversationReadSearchedAndResumedAfterAHostRestart) {
  RealClaude r;
  auto& [model, claude, h] = r;
  // One reply for the turn before the restart and one for the turn after it; the model keeps
  // running while the hosts change.
  model.Script({harness::Reply::Text("Noted: kiwi."), harness::Reply::Text("The word was kiwi.")});
  // Host and client are held by pointer so that both can be dropped and replaced in the middle of
  // the test.
  auto host = std::make_unique<Host>(h, r.options());
  ASSERT_FALSE(host->addr.empty()) << host->Stderr();
  auto c = std::make_unique<Client>(*host);
  c->Want({"session.changed"});
  std::string project = openProject(*c, claude.project);
  ASSERT_FALSE(project.empty());
  json s = c->Result("sessions.start", {{"projectId", project}, {"prompt", "remember the word kiwi"}, {"cols", 120}, {"rows", 40}});
  ASSERT_TRUE(s.is_object()) << host->Stderr();
  // id names the session in the host and conv the conversation that Claude Code stores. Both have
  // to be the same after the restart.
  const std::string id = s["id"], conv = s["conversationId"];
  ASSERT_FALSE(changeOf(*c, id, [](const json& ev) { return in(ev, "finished"); }).is_null()) << host->Stderr();

  // What Claude Code stored, read back.
  json which = {{"projectId", project}, {"conversationId", conv}};
  EXPECT_TRUE(c->Result("sessions.listEarlier", {{"projectId", project}})["conversations"].empty()) << "its session runs";
  // The prompt has the word in small letters, so a hit shows that the search ignores case.
  json found = c->Result("sessions.search", {{"projectId", project}, {"query", "KIWI"}});
  // One match, although the prompt and the scripted reply both hold the word: matches go by
  // conversation, with the places found as snippets inside.
  ASSERT_EQ(found["matches"].size(), 1u) << found.dump();
  EXPECT_EQ(found["matches"][0]["conversationId"], conv);
  EXPECT_EQ(found["matches"][0]["sessionId"], id);
  EXPECT_EQ(found["matches"][0]["snippets"][0], "You: remember the word kiwi") << found.dump();
  // Claude Code may still be writing the reply to its file when its turn is
  // reported over.
  json page;
  // The result of the wait is not checked: if time runs out, the comparison below fails and prints
  // the last page read.
  testkit::Eventually([&] {
    page = c->Result("sessions.turns", which);
    return page["turns"].size() == 2;
  });
  EXPECT_EQ(page["turns"], json::parse(R"([{"text":"remember the word kiwi"},{"claude":true,"text":"Noted: kiwi."}])"))
      << page.dump();
  // Both turns fit on one page, so there is no "next" to continue from.
  EXPECT_FALSE(page.contains("next"));
  json x = c->Result("sessions.transcript", which);
  // The file name comes from the session's prompt. The answer carries the name and a stream, and
  // the text itself is read by draining that stream.
  EXPECT_EQ(x["name"], "remember the word kiwi.md");
  auto md = c->Drain(x["stream"]);
  EXPECT_TRUE(md.ended);
  EXPECT_NE(md.bytes.find("\n## You\n\nremember the word kiwi\n\n## Claude\n\nNoted: kiwi.\n"), std::string::npos)
      << md.bytes;

  // The host stops while the session runs; the next host starts it again on
  // its conversation, which a new prompt continues.
  c.reset();
  // The session is not ended before this stop, which is what lets the next host bring it back.
  ASSERT_EQ(host->Stop(), 0) << host->Stderr();
  host = std::make_unique<Host>(h, r.options());
  ASSERT_FALSE(host->addr.empty()) << host->Stderr();
  c = std::make_unique<Client>(*host);
  c->Want({"session.changed"});
  // No prompt has been sent to this host yet, so reaching "idle" shows that the session was
  // started again by itself. Waiting for it also puts the new prompt after that start.
  ASSERT_FALSE(changeOf(*c, id, [](const json& ev) { return in(ev, "idle"); }).is_null()) << host->Stderr();
  json again = c->Result("sessions.list")["sessions"][0];
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(again["conversationId"], conv);
  EXPECT_EQ(c->Result("sessions.queue", {{"id", id}, {"text", "which word was it?"}})["queued"], "which word was it?");
  ASSERT_FALSE(changeOf(*c, id, [](const json& ev) { return in(ev, "finished"); }).is_null()) << host->Stderr();
  ASSERT_TRUE(model.WaitConversation(2));
  bool carried = false;
  // Looks for the request that asks the new question. Its body must also hold the first prompt; a
  // fresh conversation would have the question without it. If several requests fit, the last one
  // decides.
  for (const auto& req : model.Requests())
    if (req.Conversation() && req.LastUserText() == "which word was it?")
      carried = req.body.find("remember the word kiwi") != std::string::npos;
  EXPECT_TRUE(carried) << "the resumed conversation holds the first turn";
  EXPECT_EQ(c->Result("sessions.end", {{"id", id}}), json::object());
}

}  // namespace
}  // namespace qm::e2e
