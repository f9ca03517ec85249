// Hook events and status-line reports: the endpoints' answers, the state
// machine's rows, what is refused, and what reaches the history, the limit
// tracker and the usage meter.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "host/claude/testutil_test.hpp"
#include "host/httpd/server.hpp"

// The heap as the sanitizer's allocator counts it, where there is one.
extern "C" {
// Weak, so the test still links in a build without the sanitizer's runtime; there both names have
// a null address, which HeapTally::Available checks before either is called.
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t), void (*)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
}

namespace qm::claude {
namespace {

using namespace testing;
namespace st = proto::state;

// The refusal tests use an id of the same length that differs only in its last character, so a
// comparison of a prefix or of the length alone would be caught.
constexpr std::string_view Launch = "launch0000000001";

// One manager with one session, driven by calling its endpoints directly, without a server. A test
// must call run before post or now, since run makes the manager; the fakes then show what the
// events caused outside the session.
struct Hooks : Fixture {
  // Shared with the manager, so a test can still end the terminal from its side after the session
  // has been attached to it.
  std::shared_ptr<FakeTerm> term = std::make_shared<FakeTerm>(100);

  // Session "a" in /w, running under Launch, in the given state.
  void run(std::string_view state = st::Starting, bool keyed = false, std::string provider = "") {
    // The fakes must be in the options before Manager::New reads them. They are members of the
    // fixture, so the pointers hold as long as the test's Hooks object does.
    o.history = &history;
    o.status = &status;
    auto made = Manager::New(o);
    // A failed ASSERT leaves only run, not the test that called it; the test goes on and fails at
    // its next step.
    ASSERT_TRUE(made) << made.error().Text();
    m = std::move(*made);
    auto s = session("a", "/w", state);
    s.Provider = std::move(provider);
    m->AddForTest(s, keyed);
    ASSERT_TRUE(m->AttachForTest("a", term, std::string(Launch)));
    // Drops the events told while the session was being set up, so that a later takeEvents returns
    // only what the test's own posts caused.
    takeEvents();
  }
  // Sends the event with the right token and, unless told otherwise, the current launch. What is
  // left to decide is whether the event counts, not whether the call may be made.
  http::Response post(Json event, std::string launch = std::string(Launch)) {
    auto r = hookRequest("session=a", event.dump(), m->HookToken(), launch);
    return m->Hook(r);
  }
  // A copy of the only session as the list shows it at this moment; call it again after each post.
  // With no session in the list, at(0) throws.
  proto::Session now() { return m->List().at(0); }

  Options o = options();
  FakeHistory history;
  FakeStatus status;
};

Json ev(std::string name, Json extra = Json::object()) {
  Json e = {{"hook_event_name", name}, {"session_id", "0b5e3c1a-8d2f-4e6a-9c7b-1f2e3d4c5b6a"}};
  // Extra fields are assigned over the defaults, so a test can replace session_id itself as well
  // as add fields.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

// Method and token are judged before the payload: a GET with a good token and body still gets 403.
// A payload that parses but is not an object is as bad as one that does not parse, while a
// Notification without a type is a valid event and gets 204.
TEST(HookEndpoint, Refusals) {
  Hooks f;
  f.run();
  struct Case {
    std::string name, method, token, body;
    int status;
    std::string text;
  } cases[] = {
      {"a GET", "GET", f.m->HookToken(), ev("Stop").dump(), 403, "forbidden\n"},
      {"no token", "POST", "", ev("Stop").dump(), 403, "forbidden\n"},
      {"another token", "POST", std::string(64, 'a'), ev("Stop").dump(), 403, "forbidden\n"},
      {"not JSON", "POST", f.m->HookToken(), "{", 400, "bad payload\n"},
      {"not an object", "POST", f.m->HookToken(), "[1]", 400, "bad payload\n"},
      {"an event", "POST", f.m->HookToken(), ev("Notification").dump(), 204, ""},
  };
  for (const auto& c : cases) {
    auto r = hookRequest("session=a", c.body, c.token, std::string(Launch));
    // Set after the request is built, so that the GET row differs from an accepted call in nothing
    // but its method.
    r.method = c.method;
    auto a = f.m->Hook(r);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.text) << c.name;
  }
  // Over the cap: the body is never read whole.
  auto big = hookRequest("session=a", "", f.m->HookToken(), std::string(Launch));
  // Stands in for the reader to check the cap the endpoint asks for, 64 << 20 = 67108864 bytes,
  // and to fail as an oversized body would; the endpoint must turn that error into 413.
  big.read_body = [](size_t max) -> Result<std::string> {
    EXPECT_EQ(max, size_t(64) << 20);
    return Fail(http::ErrBodyTooLarge());
  };
  EXPECT_EQ(f.m->Hook(big).status, 413);
}

// A stale or unknown sender is answered 204 like any other, so the answer does not show that the
// event was dropped; only the unchanged state does. Covered are an empty launch, a different one,
// a session that does not exist and a session whose terminal has ended.
TEST(HookEvents, RefusedUnlessOfTheCurrentLaunch) {
  Hooks f;
  f.run(st::Working);
  for (std::string launch : {"", "launch0000000000"}) {
    EXPECT_EQ(f.post(ev("Stop"), launch).status, 204);
    EXPECT_EQ(f.now().State, st::Working) << launch;
  }
  auto r = hookRequest("session=gone", ev("Stop").dump(), f.m->HookToken(), std::string(Launch));
  EXPECT_EQ(f.m->Hook(r).status, 204);
  // The state follows the terminal's end on its own time, hence the wait. The exit's own events
  // are then taken away, so the last check sees only what the late prompt caused, which must be
  // nothing even though its launch id matches.
  f.term->End(0);
  ASSERT_TRUE(Eventually([&] { return f.now().State == st::Exited; }));
  f.takeEvents();
  f.post(ev("UserPromptSubmit", {{"prompt", "late"}}));
  EXPECT_EQ(f.now().State, st::Exited);
  EXPECT_TRUE(f.takeEvents().empty());
}

// Each row: the state before, the events in order, and what the session shows
// after the last.
TEST(HookEvents, StateMachine) {
  // Fields a row leaves out are still checked: waitingFor and tool must then be empty and
  // background zero. So the row for a tool done also proves that the tool's name is cleared.
  struct Case {
    std::string name;
    std::string_view before;
    std::vector<Json> events;
    std::string_view state;
    std::string waitingFor{}, tool{};
    // Tasks still open after the last event. Running, pending and completed together give 2, since
    // the completed one does not count, and the session rests as Idle instead of Finished. One
    // open task less one SubagentStop gives 0, and that moves it to Finished.
    int64_t background = 0;
  } cases[] = {
      {"a new session rests", st::Starting, {ev("SessionStart", {{"source", "startup"}})}, st::Idle},
      {"a compaction's start changes nothing", st::Working, {ev("SessionStart", {{"source", "compact"}})}, st::Working},
      {"a prompt", st::Idle, {ev("UserPromptSubmit", {{"prompt", "hi"}})}, st::Working},
      {"a tool", st::Working, {ev("PreToolUse", {{"tool_name", "Bash"}})}, st::Working, "", "Bash"},
      {"a plan", st::Working, {ev("PreToolUse", {{"tool_name", "ExitPlanMode"}})}, st::Waiting, "plan", "ExitPlanMode"},
      {"a question", st::Working, {ev("PreToolUse", {{"tool_name", "AskUserQuestion"}})}, st::Waiting, "question",
       "AskUserQuestion"},
      {"a permission", st::Working, {ev("PermissionRequest", {{"tool_name", "Edit"}})}, st::Waiting, "permission", "Edit"},
      {"a prompt for the last tool", st::Working,
       {ev("PreToolUse", {{"tool_name", "Bash"}}), ev("Notification", {{"notification_type", "permission_prompt"}})},
       st::Waiting, "permission", "Bash"},
      {"a prompt while waiting changes nothing", st::Working,
       {ev("PreToolUse", {{"tool_name", "ExitPlanMode"}}),
        ev("Notification", {{"notification_type", "permission_prompt"}})},
       st::Waiting, "plan", "ExitPlanMode"},
      {"another notification", st::Idle, {ev("Notification", {{"notification_type", "idle_prompt"}})}, st::Idle},
      {"a tool done", st::Waiting, {ev("PostToolUse", {{"tool_name", "Bash"}})}, st::Working},
      {"a tool interrupted", st::Working, {ev("PostToolUseFailure", {{"is_interrupt", true}})}, st::Idle},
      {"a tool failed", st::Working, {ev("PostToolUseFailure", {{"tool_name", "Bash"}})}, st::Working},
      {"a tool denied", st::Waiting, {ev("PermissionDenied", {{"tool_name", "Bash"}})}, st::Working},
      {"a turn done", st::Working, {ev("Stop")}, st::Finished},
      {"a turn done with work behind it", st::Working,
       {ev("Stop", {{"background_tasks",
                      Json::array({{{"id", "1"}, {"status", "running"}},
                                   {{"id", "2"}, {"status", "pending"}},
                                   {{"id", "3"}, {"status", "completed"}}})}})},
       st::Idle, "", "", 2},
      {"an unknown sub-agent's stop counts a task", st::Working,
       {ev("Stop", {{"background_tasks", Json::array({{{"id", "1"}, {"status", "running"}},
                                                      {{"id", "2"}, {"status", "running"}}})}}),
        ev("SubagentStop", {{"agent_id", "x"}})},
       st::Idle, "", "", 1},
      {"the last task's end finishes", st::Working,
       {ev("Stop", {{"background_tasks", Json::array({{{"id", "1"}, {"status", "running"}}})}}),
        ev("SubagentStop", {{"agent_id", "x"}})},
       st::Finished},
      {"sub-agents count", st::Working,
       {ev("SubagentStart", {{"agent_id", "x"}}), ev("SubagentStart", {{"agent_id", "y"}}),
        ev("SubagentStop", {{"agent_id", "x"}})},
       st::Working, "", "", 1},
      {"a manual compaction", st::Idle, {ev("PreCompact", {{"trigger", "manual"}})}, st::Working},
      {"an automatic compaction", st::Idle, {ev("PreCompact", {{"trigger", "auto"}})}, st::Idle},
      {"a manual compaction done", st::Working, {ev("PostCompact", {{"trigger", "manual"}})}, st::Idle},
      {"the session's end changes nothing", st::Working, {ev("SessionEnd")}, st::Working},
      {"an unknown event changes nothing", st::Working, {ev("Whatever")}, st::Working},
  };
  // Each row gets a manager of its own, so no task count, tool or waiting reason carries over from
  // the row before.
  for (const auto& c : cases) {
    Hooks f;
    f.run(c.before);
    // Even events that change nothing must be answered 204. The ASSERT stops at the first that is
    // not, because later events would then start from the wrong state.
    for (const auto& e : c.events) ASSERT_EQ(f.post(e).status, 204) << c.name;
    auto s = f.now();
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.WaitingFor, c.waitingFor) << c.name;
    EXPECT_EQ(s.Tool, c.tool) << c.name;
    EXPECT_EQ(s.Background, c.background) << c.name;
  }
}

// Events that leave the session as it was must not be passed on to listeners. The two quiet posts
// come first, so the single event after Stop can only be from Stop.
TEST(HookEvents, OnlyVisibleChangesAreTold) {
  Hooks f;
  f.run(st::Working);
  f.post(ev("SessionEnd"));
  f.post(ev("PreCompact", {{"trigger", "auto"}}));
  EXPECT_TRUE(f.takeEvents().empty());
  f.post(ev("Stop"));
  auto e = f.takeEvents();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].second["state"], "finished");
}

// Follows one session through several events, so the order matters: each check relies on the value
// the earlier posts left behind.
TEST(HookEvents, ConversationNameModeAndPrompt) {
  Hooks f;
  f.run(st::Starting);
  // An id of the wrong form must not replace the conversation; the session keeps the one it
  // started with.
  f.post(ev("SessionStart", {{"session_id", "not an id"}}));
  EXPECT_EQ(f.now().ConversationID, "a");
  f.post(ev("SessionStart", {{"session_id", "0b5e3c1a-8d2f-4e6a-9c7b-1f2e3d4c5b6a"}}));
  EXPECT_EQ(f.now().ConversationID, "0b5e3c1a-8d2f-4e6a-9c7b-1f2e3d4c5b6a");
  // The name comes from the first line of the first prompt, with the spaces around it trimmed: two
  // leading spaces and the second line are dropped here. The next prompt must not rename the
  // session.
  f.post(ev("UserPromptSubmit", {{"prompt", "  fix the build\nand more"}, {"permission_mode", "plan"}}));
  EXPECT_EQ(f.now().Name, "fix the build");
  EXPECT_EQ(f.now().Mode, "plan");
  f.post(ev("UserPromptSubmit", {{"prompt", "something else"}, {"permission_mode", "sideways"}}));
  EXPECT_EQ(f.now().Name, "fix the build");
  EXPECT_EQ(f.now().Mode, "plan") << "not a permission mode";
  f.post(ev("PreToolUse", {{"tool_name", "Task"}, {"agent_id", "x"}, {"permission_mode", "default"}}));
  EXPECT_EQ(f.now().Mode, "plan") << "a sub-agent's mode is its own";
  // The name, and the mark that something was said, must reach the saved form too, not just the
  // live list.
  f.save();
  EXPECT_EQ(f.saved()[0]["name"], "fix the build");
  EXPECT_EQ(f.saved()[0]["said"], true);
}

// The limit is 4096 bytes, not characters. In the first case the two-byte character fills bytes
// 4096 and 4097, so keeping 4096 would split it and the cut falls back to 4095. Plain letters are
// cut at exactly 4096.
TEST(HookEvents, TextsAreCutOnACharacter) {
  struct Case {
    std::string prompt;
    size_t kept;
  } cases[] = {{std::string(4095, 'a') + "\xC3\xA9", 4095}, {std::string(4097, 'a'), 4096}};
  for (const auto& c : cases) {
    auto e = parseHook(ev("UserPromptSubmit", {{"prompt", c.prompt}}).dump());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Prompt.size(), c.kept);
  }
  // A field of another type is left empty; the event still counts.
  auto e = parseHook(R"({"hook_event_name":"Stop","tool_name":7})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "Stop");
}

// An edit is recorded twice: before the tool with no author, which sets apart whatever was there
// already, and after it under the session's name. A shell command is bracketed by its tool use id.
TEST(HookEvents, TouchedFilesAndTheHistory) {
  Hooks f;
  f.run(st::Working);
  f.post(ev("PreToolUse", {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/w/src/a.c"}}}}));
  f.post(ev("PostToolUse", {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/w/src/a.c"}}}}));
  // A file outside the session's directory keeps its full path and is listed as touched, but the
  // history is not told of it: no record line for it is expected below.
  f.post(ev("PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/elsewhere/b.c"}}}}));
  f.post(ev("PreToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "tu1"}}));
  f.post(ev("PostToolUse", {{"tool_name", "Bash"}, {"tool_use_id", "tu1"}}));
  // The session's end closes shell commands without naming one, which is why the last expected
  // history call has an empty id.
  f.post(ev("SessionEnd"));
  auto s = f.now();
  EXPECT_EQ(s.FilesTouched, (std::vector<std::string>{"src/a.c", "/elsewhere/b.c"}));
  // Writes are newest first, unlike FilesTouched, which keeps the order of arrival.
  ASSERT_EQ(s.Writes.size(), 2u);
  EXPECT_EQ(s.Writes[0].Path, "/elsewhere/b.c");
  EXPECT_EQ(f.history.calls, (std::vector<std::string>{
                                 "record /w src/a.c by ", "record /w src/a.c by session:session a",
                                 "shell started /w a tu1 by session:session a", "shell ended /w a tu1",
                                 "shell ended /w a "}));
}

// The two lists overflow in opposite ways. Of f0 to f500, FilesTouched keeps the first 500 and
// turns f500 away, while Writes keeps the newest 20, from f500 down to f481.
TEST(HookEvents, TouchListsKeepTheirLimits) {
  Hooks f;
  f.run(st::Working);
  for (int i = 0; i < 501; ++i)
    f.post(ev("PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/w/f" + std::to_string(i)}}}}));
  auto s = f.now();
  ASSERT_EQ(s.FilesTouched.size(), 500u);
  EXPECT_EQ(s.FilesTouched.back(), "f499");
  ASSERT_EQ(s.Writes.size(), 20u);
  EXPECT_EQ(s.Writes[0].Path, "f500");
  EXPECT_EQ(s.Writes[19].Path, "f481");
}

// Two outcomes are checked apart: whether the session shows as Limited, and whether the tracker is
// told of a hit. A keyed session whose account had already run out shows Limited without adding a
// hit.
TEST(HookEvents, UsageLimits) {
  struct Case {
    std::string name;
    bool keyed, ranOut;
    std::string provider, error;
    std::string_view state;
    std::vector<std::string> hits;
  } cases[] = {
      {"the account's limit", false, false, "", "rate_limit", st::Limited, {"rate_limit"}},
      {"billing", false, false, "anthropic", "billing_error", st::Limited, {"billing"}},
      {"a key's rate limit is the key's", true, false, "", "rate_limit", st::Finished, {}},
      {"unless the account ran out", true, true, "", "rate_limit", st::Limited, {}},
      {"another provider's limit is not the account's", false, false, "ollama", "rate_limit", st::Finished, {}},
      {"another failure", false, false, "", "server_error", st::Finished, {}},
  };
  for (const auto& c : cases) {
    Hooks f;
    // The tracker's answer is in place before the turn fails, because a Limited session must show
    // the reset time the tracker holds, zero included when it knows none.
    f.limits.state = {c.ranOut, c.ranOut ? "usage" : "", c.ranOut ? 1750003600 : 0};
    f.run(st::Working, c.keyed, c.provider);
    f.post(ev("StopFailure", {{"error", c.error}}));
    auto s = f.now();
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(f.limits.hits, c.hits) << c.name;
    if (c.state == st::Limited) {
      ASSERT_TRUE(s.Limit) << c.name;
      EXPECT_EQ(s.Limit->ResetsAt, f.limits.state.ResetsAt) << c.name;
    }
  }
  Hooks f;
  f.run(st::Working);
  f.post(ev("Stop"));
  EXPECT_EQ(f.limits.clears, 1) << "a turn that ends well ends the account's limit";
  // A resumed session comes to rest as Idle, also from the Finished state the Stop has just left.
  f.post(ev("SessionStart", {{"source", "resume"}}));
  EXPECT_EQ(f.now().State, st::Idle);
}

// The cap is 256 << 10 = 262144 bytes: a body of just that size passes and one byte more gets 413.
// The body of blanks is the one report counted below, so the endpoint hands the text on without
// judging it; a refusal by the meter becomes 400.
TEST(StatusEndpoint, ReportsOfTheCurrentLaunchReachTheMeter) {
  Hooks f;
  f.run(st::Working);
  // An empty token here means the right one, so only the row that tests the token has to name it.
  auto post = [&](std::string body, std::string launch = std::string(Launch), std::string token = "") {
    auto r = hookRequest("session=a", std::move(body), token.empty() ? f.m->HookToken() : token, launch);
    return f.m->StatusLine(r).status;
  };
  EXPECT_EQ(post(std::string(256 << 10, ' ')), 204);
  EXPECT_EQ(post(std::string((256 << 10) + 1, ' ')), 413);
  EXPECT_EQ(post("{}", std::string(Launch), std::string(64, 'f')), 403);
  EXPECT_EQ(post("{}", "launch0000000000"), 204);
  EXPECT_EQ(f.status.reports.size(), 1u) << "another launch's report is dropped";
  f.status.refuse = true;
  EXPECT_EQ(post("{}"), 400);
}


// Bytes on the heap and the most there were since Reset, all threads together.
class HeapTally {
 public:
  // Both functions are needed: one to install the hooks, the other to learn a block's size when it
  // is freed.
  static bool Available() { return __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size; }
  HeapTally() {
    // A static local, so the hooks are installed once per process however many tallies are made;
    // nothing here removes them again.
    static bool installed = Available() && __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
    EXPECT_TRUE(installed || !Available());
    Reset();
  }
  // Blocks made before the hooks were installed lower the count when freed, so now_ may even be
  // negative. Only the growth since this point means anything.
  void Reset() { peak_ = now_.load(); start_ = now_.load(); }
  int64_t PeakGrowth() const { return peak_.load() - start_; }

 private:
  // Runs inside the allocator on whichever thread allocates, so it must not allocate itself; it
  // touches only atomics.
  static void onMalloc(const volatile void*, size_t n) {
    int64_t v = now_ += int64_t(n);
    // Raises the peak to v unless it is already as high. When the exchange fails, p is reloaded
    // with the current peak, so the loop ends once another thread has stored a higher one.
    for (int64_t p = peak_.load(); v > p && !peak_.compare_exchange_weak(p, v);) {
    }
  }
  // The hook gets only the pointer, so the size to take off has to be asked of the allocator while
  // the block still exists.
  static void onFree(const volatile void* p) { now_ -= int64_t(__sanitizer_get_allocated_size(p)); }
  // Static because the hooks are bare functions with no object to reach; all tallies share these
  // counts and differ only in start_.
  static inline std::atomic<int64_t> now_{0}, peak_{0};
  int64_t start_ = 0;
};

// A request whose body comes in pieces of n bytes, as the server hands it on.
http::Request piecewise(const std::string& body, size_t n, const std::string& token) {
  // The reader holds its own copy of the body, so the request may outlive the caller's string. n
  // must not be zero, or the loop would never advance.
  auto r = hookRequest("session=a", body, token, std::string(Launch));
  r.header.Set("Content-Length", std::to_string(body.size()));
  r.read_body_to = [body, n](size_t max, const http::Request::BodySink& sink) -> Status {
    if (body.size() > max) return Fail(http::ErrBodyTooLarge());
    // The last piece is whatever is left: 10000 bytes in pieces of 4099 come as 4099, 4099 and
    // 1802. An error from the sink ends the reading at once and is returned as it is.
    for (size_t i = 0; i < body.size(); i += n)
      if (auto st = sink(std::string_view(body).substr(i, n)); !st) return st;
    return {};
  };
  return r;
}

TEST(HookEndpoint, LargeBodiesGiveTheEventsSmallOnesGive) {
  // Each event as it is, and again with a large field no event uses: the same
  // event comes out, whole texts cut as before.
  std::string long5k = std::string(4095, 'x') + "\xC3\xA9" + std::string(900, 'y');
  Json bigInput = {{"file_path", "/w/big.txt"}, {"content", std::string(2 << 20, 'c')}};
  // Odd input is here on purpose: keys in another case, a null task, numbers where text belongs
  // and a tool input that is no object. parseHook and readHookBody must agree on each of them.
  Json cases[] = {
      ev("UserPromptSubmit", {{"prompt", long5k}, {"permission_mode", "plan"}}),
      ev("PostToolUse", {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/w/a.c"}, {"old_string", "x"}}},
                         {"tool_use_id", "tu1"}}),
      ev("PreToolUse", {{"tool_name", "AskUserQuestion"}, {"tool_input", {{"questions", Json::array()}, {"n", 1.5}}}}),
      ev("Stop", {{"last_assistant_message", std::string(200000, 'm')},
                  {"background_tasks", Json::array({{{"id", "1"}, {"status", "running"}},
                                                    {{"id", "2"}, {"STATUS", "completed"}},
                                                    nullptr,
                                                    {{"id", "3"}, {"status", 5}}})}}),
      ev("PostToolUseFailure", {{"is_interrupt", true}, {"tool_input", "just text"}, {"agent_id", "ag"}}),
      ev("Notification", {{"NOTIFICATION_TYPE", "permission_prompt"}, {"tool_input", nullptr}, {"error", 7}}),
      ev("SubagentStop", {{"tool_input", {{"file_path", "/w/a"}}}, {"Tool_Input", {{"notebook_path", "/w/n"}}}}),
  };
  Hooks f;
  f.run();
  for (const auto& c : cases) {
    auto small = parseHook(c.dump());
    ASSERT_TRUE(small);
    Json padded = c;
    // This field alone is LargeHookBody bytes long, so the padded body is larger than that while
    // the event in it stays the same.
    padded["tool_response"] = {{"stdout", std::string(LargeHookBody, 'o')}};
    // Two piece sizes, the second no multiple of a power of two, so that keys, strings and escapes
    // are split at different places.
    for (size_t n : {size_t(1) << 16, size_t(4099)}) {
      auto got = readHookBody(piecewise(padded.dump(), n, f.m->HookToken()));
      ASSERT_EQ(got.refused, 0) << c.dump().substr(0, 80);
      const HookEvent& a = *small;
      const HookEvent& b = got.event;
      std::string what = c.dump().substr(0, 80);
      EXPECT_EQ(b.Name, a.Name) << what;
      EXPECT_EQ(b.SessionID, a.SessionID) << what;
      EXPECT_EQ(b.Prompt, a.Prompt) << what;
      EXPECT_EQ(b.PermissionMode, a.PermissionMode) << what;
      EXPECT_EQ(b.ToolName, a.ToolName) << what;
      EXPECT_EQ(b.ToolUseID, a.ToolUseID) << what;
      EXPECT_EQ(b.ToolInput.FilePath, a.ToolInput.FilePath) << what;
      EXPECT_EQ(b.ToolInput.NotebookPath, a.ToolInput.NotebookPath) << what;
      EXPECT_EQ(b.Notification, a.Notification) << what;
      EXPECT_EQ(b.Interrupted, a.Interrupted) << what;
      EXPECT_EQ(b.AgentID, a.AgentID) << what;
      EXPECT_EQ(b.LastMessage, a.LastMessage) << what;
      EXPECT_EQ(b.Error, a.Error) << what;
      EXPECT_EQ(b.RawInput, a.RawInput) << what;
      // The tool input itself is small here, so it is kept as raw text and needs no digest,
      // however large the body around it is.
      EXPECT_TRUE(b.InputDigest.empty()) << what;
      // The small path yields the list of tasks and the large one only a count, so the list is
      // counted here by the same rule. An event without tasks leaves Running unset, which compares
      // as 0.
      int64_t running = 0;
      for (const auto& t : a.BackgroundTasks)
        if (t.Status != "completed") ++running;
      EXPECT_EQ(b.Running.value_or(0), running) << what;
    }
  }

  // A tool input too large to keep is known by its digest, the same for the same
  // input however it is written, and shown cut.
  auto digestOf = [&](const std::string& body) {
    auto got = readHookBody(piecewise(body, 65536, f.m->HookToken()));
    EXPECT_EQ(got.refused, 0);
    EXPECT_TRUE(got.event.RawInput.empty());
    EXPECT_EQ(got.event.ToolInput.FilePath, "/w/big.txt");
    auto shown = json::Parse(got.event.InputShown.text);
    // The shown text must still parse after the cut: the long value is shortened to 4096 bytes
    // inside the JSON, not the JSON as a whole. The checks before the last keep a failed parse
    // from being dereferenced.
    EXPECT_TRUE(shown && shown->is_object() && (*shown)["content"].get<std::string>().size() == 4096);
    return got.event.InputDigest;
  };
  Json pre = ev("PreToolUse", {{"tool_name", "Write"}, {"tool_input", bigInput}});
  Json post = ev("PostToolUse", {{"tool_name", "Write"}, {"tool_input", bigInput}, {"tool_response", "ok"}});
  // Same path and same length as the others, with only the letters of the content changed, so the
  // digest has to cover the content itself.
  Json other = ev("PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/w/big.txt"}, {"content", std::string(2 << 20, 'd')}}}});
  // The second body is written with indentation and carries a response as well; neither may change
  // the digest, or a tool's end could not be matched to its start.
  std::string a = digestOf(pre.dump()), b = digestOf(post.dump(2)), c = digestOf(other.dump());
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);

  // Bad payloads and caps as before.
  EXPECT_EQ(readHookBody(piecewise("[" + std::string(LargeHookBody, ' ') + "1]", 4096, f.m->HookToken())).refused, 400);
  // An object that never closes: the error shows only when the body ends, after more than
  // LargeHookBody bytes have been read.
  EXPECT_EQ(readHookBody(piecewise("{\"a\":" + std::string(LargeHookBody, ' '), 4096, f.m->HookToken())).refused, 400);
  auto over = piecewise("{}", 4096, f.m->HookToken());
  over.read_body_to = [](size_t max, const http::Request::BodySink&) -> Status {
    EXPECT_EQ(max, MaxHookBody);
    return Fail(http::ErrBodyTooLarge());
  };
  EXPECT_EQ(readHookBody(over).refused, 413);
}

TEST(HookEndpoint, LargeBodiesTakeTurnsAndAWaitEndsWithItsRequest) {
  Hooks f;
  f.run();
  std::string body = ev("Notification").dump();
  // The position is that of the closing brace, so the padding goes in as one more field and the
  // body remains a valid object.
  body.insert(body.size() - 1, ",\"pad\":\"" + std::string(LargeHookBody, 'p') + "\"");
  base::Event holding, release;
  auto held = piecewise(body, body.size(), f.m->HookToken());
  // Blocks in the middle of its read, which keeps the turn taken until release is set. It captures
  // by reference, so the thread has to be joined before these locals go.
  held.read_body_to = [&](size_t, const http::Request::BodySink& sink) -> Status {
    holding.Set();
    release.Wait(Ctx::Background());
    return sink(body);
  };
  std::thread first([&] { EXPECT_EQ(f.m->Hook(held).status, 204); });
  // Without this wait the second post could get in before the first has its turn, and would not be
  // refused.
  holding.Wait(Ctx::Background());
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  auto waiting = piecewise(body, 4096, f.m->HookToken());
  waiting.ctx = ctx;
  // Cancelled before the call, so the wait for a turn ends right away. Otherwise this thread would
  // wait for the first post, which itself waits for the release further down.
  cancel();
  auto refused = f.m->Hook(waiting);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "busy\n");
  release.Set();
  first.join();
  // With the turn given back, the same body is accepted, which shows that the refused wait did not
  // keep a place. The request is assigned to a variable because Hook takes a reference it may
  // change.
  EXPECT_EQ(f.m->Hook(waiting = piecewise(body, 4096, f.m->HookToken())).status, 204);
  EXPECT_EQ(LargeHookReadsAtOnceForTest(), 1);
}

TEST(HookEndpoint, LargeBodiesOverLoopbackAreNotHeldWhole) {
  namespace asio = boost::asio;
  Hooks f;
  f.run();
  httpd::Mux mux;
  Manager* m = f.m.get();
  mux.Handle("/hook", [m](http::Request& r) { return m->Hook(r); });
  httpd::Server srv(httpd::Options{}, mux.AsHandler());
  // Port 0 lets the system pick a free one, so runs side by side do not collide. It has to be read
  // before the listener is moved into the serving thread.
  auto l = httpd::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = l->Port();
  std::thread serving([&, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });

  // Four 60 MiB posts at once, each writing a file: every one is applied, one
  // is read at a time, and none is held whole.
  const size_t size = size_t(60) << 20;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    std::string b = ev("PostToolUse", {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/w/big" + std::to_string(i)}, {"content", ""}}}}).dump();
    // The text searched for is 11 characters long, so the filling lands inside the empty value.
    // Its length is worked out before the insert, which makes the whole body exactly size bytes.
    b.insert(b.find("\"content\":\"") + 11, std::string(size - b.size(), 'c'));
    bodies.push_back(std::move(b));
  }
  // Started after the bodies are built, so their 240 MiB are not counted. Client and server share
  // this heap, and the posts write straight from those strings.
  HeapTally heap;
  LargeHookReadsAtOnceForTest();
  std::vector<std::thread> posts;
  std::vector<std::string> answers(4);
  for (int i = 0; i < 4; ++i)
    posts.emplace_back([&, i] {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
      std::string head = "POST /hook?session=a HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                         m->HookToken() + "\r\nQuillmere-Launch: " + std::string(Launch) +
                         "\r\nContent-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n";
      asio::write(s, asio::buffer(head));
      // Returns once the socket has taken all of the body, so a post whose turn has not come is
      // held back here by the connection and not by a buffer in the server.
      asio::write(s, asio::buffer(bodies[i]));
      char buf[64] = {};
      boost::system::error_code ec;
      // With the error code overload a broken connection does not throw in the thread; it leaves a
      // short answer that fails the comparison below. Each thread writes only its own element, so
      // no lock is needed.
      size_t n = s.read_some(asio::buffer(buf), ec);
      answers[i] = std::string(buf, n).substr(0, 12);
    });
  for (auto& t : posts) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "HTTP/1.1 204");
  EXPECT_EQ(LargeHookReadsAtOnceForTest(), 1);
  if (HeapTally::Available()) {
    // 16 MiB is far below one 60 MiB body, so holding even a single post whole would fail here.
    EXPECT_LT(heap.PeakGrowth(), int64_t(16) << 20);
  }
  auto touched = f.now().FilesTouched;
  // The posts finish in any order, so the list is sorted before it is compared.
  std::sort(touched.begin(), touched.end());
  EXPECT_EQ(touched, (std::vector<std::string>{"big0", "big1", "big2", "big3"}));
  // Close makes Serve return; only then can the join end, and the thread must be joined before its
  // object goes.
  srv.Close();
  serving.join();
}

}  // namespace
}  // namespace qm::claude
