// Request cards: held permission hooks answered from a client, the refusals of
// answers, what later hook events make of a card, the hold running out, a
// dropped hook, the limits, and the fingerprint and card input rules.
#include <gtest/gtest.h>

#include <thread>

#include "host/claude/screen.hpp"
#include "host/claude/testutil_test.hpp"

namespace qm::claude {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace st = proto::state;

// One value for attaching the terminal and for each hook request, so that both name the same
// launch.
constexpr std::string_view Launch = "launch0000000001";

// Questions are named Q0, Q1 and so on, and the answers in the tests are keyed by those texts. The
// "extra" member is there to show that an answer carries the rest of the input through unchanged.
Json question(bool multi = false, int count = 1) {
  Json qs = Json::array();
  for (int i = 0; i < count; ++i)
    qs.push_back({{"question", "Q" + std::to_string(i)},
                  {"multiSelect", multi},
                  {"options", Json::array({{{"label", "red"}}, {{"label", "blue"}}})}});
  return {{"questions", qs}, {"extra", 1}};
}

// Each test makes one of these as a local, so a single test can run several managers, each with
// its own cards.
struct Cards : Fixture {
  std::shared_ptr<FakeTerm> term = std::make_shared<FakeTerm>(100);
  // One held hook on a thread of its own, until it is answered or dropped.
  struct Held {
    // Cancelling this context is how a test drops the hook.
    std::pair<Ctx, CancelFunc> ctx = base::WithCancel(Ctx::Background());
    // Written by the thread and read after the join in wait(), so it needs no lock.
    http::Response resp;
    std::thread t;
    // Cancel comes before the join, as a hook still held would block the join. The thread is no
    // longer joinable when wait() was called before.
    ~Held() {
      ctx.second();
      if (t.joinable()) t.join();
    }
    // Blocks until the hook returns. Call it at most once for one Held: a second join on the same
    // thread throws.
    http::Response wait() {
      t.join();
      return resp;
    }
  };
  // Kept by pointer, so the references held by the threads and the tests stay good when the vector
  // grows.
  std::vector<std::unique_ptr<Held>> held;

  // Ends and joins the threads while the manager they call into still exists.
  ~Cards() { held.clear(); }
  // The session starts as working. A failed ASSERT here leaves only this helper, and the test goes
  // on.
  void run(bool cards = true) {
    open();
    m->AddForTest(session("a", "/w", st::Working));
    ASSERT_TRUE(m->AttachForTest("a", term, std::string(Launch), cards));
  }
  Json event(std::string name, std::string tool, Json input) {
    return {{"hook_event_name", name}, {"tool_name", tool}, {"tool_input", input}};
  }
  // Holds a permission request; returns once its card is listed (or at once
  // when none opens).
  Held& ask(std::string tool, Json input, bool opens = true) {
    // Counted before the thread starts, so that a new card is told from the earlier ones: with one
    // card listed, the wait below is for a second.
    size_t before = m->Requests().size();
    auto h = std::make_unique<Held>();
    Held& ref = *h;
    std::string body = event("PermissionRequest", tool, input).dump();
    // The thread takes ref and not h, because h is moved into held just below. The body is copied,
    // since the thread outlives this call.
    h->t = std::thread([this, &ref, body] {
      auto r = hookRequest("session=a&hold=1", body, m->HookToken(), std::string(Launch));
      r.ctx = ref.ctx.first;
      ref.resp = m->Hook(r);
    });
    held.push_back(std::move(h));
    // With opens false nothing is waited for, so the caller must wait() on the result before it
    // checks what the hook did.
    if (opens) {
      EXPECT_TRUE(Eventually([&] { return m->Requests().size() > before; }));
    }
    return ref;
  }
  // Sent without hold=1 and on the caller's own thread, so its effect on a card can be checked as
  // soon as it returns.
  int hook(Json e) {
    auto r = hookRequest("session=a", e.dump(), m->HookToken(), std::string(Launch));
    return m->Hook(r).status;
  }
  // Needs at least one card: back() on an empty list is undefined.
  proto::PendingRequest last() { return m->Requests().back(); }
  std::string outcome(size_t i) { return m->Requests().at(i).Outcome; }
  // Answers the card at the end of the list. A test with two cards must therefore answer the first
  // before it asks for the second.
  Result<proto::PendingRequest> answer(std::string decision, std::string choice = "", bool typed = false,
                                       std::map<std::string, std::string> answers = {}, std::string reason = "") {
    proto::RequestAnswerParams a;
    a.ID = last().ID;
    a.Decision = std::move(decision);
    a.Choice = std::move(choice);
    a.Typed = typed;
    a.Answers = std::move(answers);
    a.Reason = std::move(reason);
    return m->Answer(a);
  }
};

// Without the mark a permission hook gets 204 and no card, though hold=1 was sent. An answer to an
// id that is not listed is refused as not_found.
TEST(Cards, NoneWithoutTheCardsMark) {
  Cards f;
  f.run(false);
  auto& h = f.ask("Bash", {{"command", "ls"}}, false);
  EXPECT_EQ(h.wait().status, 204);
  EXPECT_TRUE(f.m->Requests().empty());
  EXPECT_EQ(f.m->List()[0].State, st::Waiting) << "the event still counts";
  proto::RequestAnswerParams a;
  a.ID = "00";
  a.Decision = "allow";
  EXPECT_EQ(f.m->Answer(a).error().Text(), "not_found: that request is gone");
}

// The full path of one card: open, then sent once the answer reaches the held hook, then confirmed
// when PostToolUse reports the same tool with the same input.
TEST(Cards, AllowedThenConfirmed) {
  Cards f;
  f.run();
  Json input = {{"command", "ls -l"}, {"n", 1.5}};
  auto& h = f.ask("Bash", input);
  auto card = f.last();
  EXPECT_EQ(card.Kind, "permission");
  EXPECT_EQ(card.Outcome, "open");
  EXPECT_EQ(card.ID.size(), 32u);
  EXPECT_EQ(f.m->List()[0].State, st::Waiting);
  auto a = f.answer("allow");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Outcome, "sent");
  auto resp = h.wait();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/json");
  // Compared as text, so the order of the members counts: "decision" stands before
  // "hookEventName".
  EXPECT_EQ(resp.body, R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})");
  // The first answer stands; a later one is refused even when it decides otherwise.
  EXPECT_EQ(f.answer("deny").error().Text(), "conflict: that request was already answered");
  f.hook(f.event("PostToolUse", "Bash", input));
  EXPECT_EQ(f.outcome(0), "confirmed");
}

// Rows worth knowing: a reason of blanks gives the default message; " green\x01 " typed becomes
// "green", while "green" picked as a label is refused, as the labels are red and blue; several
// labels are joined with a comma and a space, so "red, blue" passes and "red,blue" does not. A
// 70000 character command can be denied but not allowed, because it can't be shown in full.
TEST(Cards, Answers) {
  struct Case {
    std::string name, tool;
    Json input;
    std::string decision, choice;
    bool typed;
    std::map<std::string, std::string> answers;
    std::string reason;
    std::string want;  // the decision sent, or the refusal
  } cases[] = {
      {"deny, no reason", "Bash", Json::object(), "deny", "", false, {}, "  ",
       R"({"behavior":"deny","message":"Denied from a paired device."})"},
      {"deny with a reason", "Bash", Json::object(), "deny", "", false, {}, " not now ",
       R"({"behavior":"deny","message":"not now"})"},
      {"a plan for a permission", "Bash", Json::object(), "approvePlan", "", false, {}, "",
       "that answer does not fit this request"},
      {"dismiss a permission", "Bash", Json::object(), "dismiss", "", false, {}, "", "only a question can be dismissed"},
      {"no such answer", "Bash", Json::object(), "maybe", "", false, {}, "", "unknown answer"},
      {"dismiss a question", "AskUserQuestion", question(), "dismiss", "", false, {}, "",
       R"({"behavior":"deny","message":"The user dismissed the question."})"},
      {"a label", "AskUserQuestion", question(), "choice", "red", false, {}, "",
       R"({"behavior":"allow","updatedInput":{"answers":{"Q0":"red"},"extra":1,"questions":[{"multiSelect":false,"options":[{"label":"red"},{"label":"blue"}],"question":"Q0"}]}})"},
      {"no label", "AskUserQuestion", question(), "choice", "green", false, {}, "",
       "pick one of the choices, or answer in the terminal"},
      {"typed", "AskUserQuestion", question(), "choice", " green\x01 ", true, {}, "",
       R"({"behavior":"allow","updatedInput":{"answers":{"Q0":"green"},"extra":1,"questions":[{"multiSelect":false,"options":[{"label":"red"},{"label":"blue"}],"question":"Q0"}]}})"},
      {"typed blank", "AskUserQuestion", question(), "choice", "   ", true, {}, "", "type an answer"},
      {"two labels", "AskUserQuestion", question(true), "choice", "", false, {{"Q0", "red, blue"}}, "",
       R"({"behavior":"allow","updatedInput":{"answers":{"Q0":"red, blue"},"extra":1,"questions":[{"multiSelect":true,"options":[{"label":"red"},{"label":"blue"}],"question":"Q0"}]}})"},
      {"labels joined by a comma", "AskUserQuestion", question(true), "choice", "", false, {{"Q0", "red,blue"}}, "",
       "answer every question with its choices, or answer in the terminal"},
      {"two of three", "AskUserQuestion", question(false, 3), "choice", "", false, {{"Q0", "a"}, {"Q1", "b"}}, "",
       "answer every question with its choices, or answer in the terminal"},
      {"approve a plan", "ExitPlanMode", {{"plan", "do it"}}, "approvePlan", "", false, {}, "",
       R"({"behavior":"allow","updatedInput":{"plan":"do it"}})"},
      {"allow a too large input", "Bash", {{"command", std::string(70000, 'x')}}, "allow", "", false, {}, "",
       "this is too large to show here; answer it in the terminal"},
      {"deny a too large input", "Bash", {{"command", std::string(70000, 'x')}}, "deny", "", false, {}, "",
       R"({"behavior":"deny","message":"Denied from a paired device."})"},
  };
  for (const auto& c : cases) {
    Cards f;
    f.run();
    auto& h = f.ask(c.tool, c.input);
    auto a = f.answer(c.decision, c.choice, c.typed, c.answers, c.reason);
    // A want that begins with a brace is the decision object; otherwise it is the refusal without
    // its "invalid: " prefix.
    if (!c.want.starts_with("{")) {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().Text(), "invalid: " + c.want) << c.name;
      // The hook is still held here, so there is no wait(): the end of f cancels it.
      EXPECT_EQ(f.last().Outcome, "open") << c.name << ": a refused answer leaves the card open";
      continue;
    }
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    // Only the decision is compared, written out again from the parsed body. The wanted strings
    // therefore list their members in alphabetical order.
    auto body = Json::parse(h.wait().body);
    EXPECT_EQ(body["hookSpecificOutput"]["decision"].dump(), c.want) << c.name;
  }
}

TEST(Cards, WhatBecomesOfACard) {
  Json in = {{"command", "make"}};
  {
    // The hold runs out; a late answer is recorded as not used.
    Cards f;
    f.run();
    auto& h = f.ask("Bash", in);
    // The hold must be asleep on the fake clock before the clock moves. A sleep begun after the
    // move would not be over, and wait() would block.
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(10min);
    EXPECT_EQ(h.wait().status, 204);
    EXPECT_EQ(f.outcome(0), "timedOut");
    // A late answer is not an error: the call succeeds and the card's outcome says it had no use.
    EXPECT_EQ(f.answer("allow")->Outcome, "unused");
  }
  {
    // Claude Code drops the hook: answered in the terminal; the session is unknown.
    Cards f;
    f.run();
    auto& h = f.ask("Bash", in);
    h.ctx.second();
    // Joined first, so that the hook has returned before the outcome is read.
    h.wait();
    EXPECT_EQ(f.outcome(0), "answeredAtDesk");
    EXPECT_EQ(f.m->List()[0].State, st::Unknown);
  }
  {
    // The turn ends before the tool runs.
    Cards f;
    f.run();
    f.ask("Bash", in);
    ASSERT_TRUE(f.answer("allow"));
    // The answer was sent but no run of the tool was reported, so the end of the turn leaves it
    // open whether the answer took effect.
    f.hook({{"hook_event_name", "Stop"}});
    EXPECT_EQ(f.outcome(0), "unknown");
    f.hook(f.event("PostToolUse", "Bash", in));
    EXPECT_EQ(f.outcome(0), "unknown") << "done: nothing matches it any more";
  }
  {
    // An interrupted run; a denied tool that ran all the same.
    Cards f;
    f.run();
    f.ask("Bash", in);
    ASSERT_TRUE(f.answer("allow"));
    auto fail = f.event("PostToolUseFailure", "Bash", in);
    fail["is_interrupt"] = true;
    f.hook(fail);
    EXPECT_EQ(f.outcome(0), "unknown");
    // A second card in the same session, at index 1. Its other command keeps it apart from the
    // first card, which is already done.
    f.ask("Bash", {{"command", "rm"}});
    ASSERT_TRUE(f.answer("deny"));
    f.hook(f.event("PostToolUse", "Bash", {{"command", "rm"}}));
    EXPECT_EQ(f.outcome(1), "unused");
  }
  {
    // Two open cards of one call and one run: neither can be told.
    Cards f;
    f.run();
    f.ask("Bash", in);
    // ask() waits for a second card here, which shows that equal calls are listed one by one and
    // not merged.
    f.ask("Bash", in);
    f.hook(f.event("PostToolUse", "Bash", in));
    EXPECT_EQ(f.outcome(0), "unknown");
    EXPECT_EQ(f.outcome(1), "unknown");
  }
  {
    // The session ends: open cards expire.
    Cards f;
    f.run();
    f.ask("Bash", in);
    ASSERT_TRUE(f.m->End("a"));
    EXPECT_EQ(f.outcome(0), "expired");
    // Ending the session also lets the held hook go, with 204 and so without a decision.
    EXPECT_EQ(f.held[0]->wait().status, 204);
  }
}

// Eight open cards are the most here. The ninth hook gets 204 with no card, so it is asked with
// opens false; waiting for a card would fail the test.
TEST(Cards, Limits) {
  Cards f;
  f.run();
  for (int i = 0; i < 8; ++i) f.ask("Bash", {{"command", std::to_string(i)}});
  auto& ninth = f.ask("Bash", {{"command", "9"}}, false);
  EXPECT_EQ(ninth.wait().status, 204);
  EXPECT_EQ(f.m->Requests().size(), 8u);
}

TEST(Cards, FingerprintAndInput) {
  Json q = question();
  Json answered = q;
  // An answered question is sent back with an "answers" member. The key has to leave it out, or
  // the later event would not match the card.
  answered["answers"] = {{"Q0", "red"}};
  answered["annotations"] = Json::object();
  EXPECT_EQ(requestKey("AskUserQuestion", q.dump()), requestKey("AskUserQuestion", answered.dump()));
  // The tool's name is part of the key: the same input under two tools gives two keys.
  EXPECT_NE(requestKey("Bash", q.dump()), requestKey("AskUserQuestion", q.dump()));
  // Member order and spacing do not change the key.
  EXPECT_EQ(requestKey("Bash", R"({"b":1,"a":2})"), requestKey("Bash", R"({"a":2, "b":1})"));
  // Two different plans share one key, as the plan's text does not count.
  EXPECT_EQ(requestKey("ExitPlanMode", R"({"plan":"a"})"), requestKey("ExitPlanMode", R"({"plan":"b"})"));
  EXPECT_EQ(requestKey("Bash", "").size(), 32u);

  auto [small, cut] = cardInput(R"({"a":"b"})");
  EXPECT_EQ(small.text, R"({"a":"b"})");
  EXPECT_FALSE(cut);
  // Valid JSON, but not an object: shown as an empty object and marked as cut, like text that does
  // not parse.
  EXPECT_EQ(cardInput("[1,2]"), std::make_pair(json::RawJSON{"{}"}, true));
  EXPECT_EQ(cardInput("not json"), std::make_pair(json::RawJSON{"{}"}, true));
  // Both strings are over the limit, at 7000 and 70000 characters. The second sits inside a list,
  // so nested strings must be cut to 4096 as well.
  Json big = {{"text", std::string(4000, 'a') + std::string(3000, 'b')}, {"list", {std::string(70000, 'c')}}};
  auto [shown, bigCut] = cardInput(big.dump());
  EXPECT_TRUE(bigCut);
  auto j = Json::parse(shown.text);
  EXPECT_EQ(j["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(j["list"][0].get<std::string>().size(), 4096u);
}

}  // namespace
}  // namespace qm::claude
