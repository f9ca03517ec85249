// Permission and question requests as cards: a held "PermissionRequest" hook
// waits for an answer given in a client, and later hook events tell what became
// of the answer. Only launches with cards open them.
#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "host/api/errors.hpp"
#include "host/api/text.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/requests.hpp"
#include "host/claude/session.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/id/id.hpp"
#include "lib/json/writer.hpp"

namespace qm::claude {

using detail::Request;
using detail::Session;
namespace st = proto::state;
namespace oc = proto::outcome;

namespace {

// Counts open cards only, over all sessions; MaxOpenEach does the same for one session. At either
// limit open makes no card and the hook is let go at once with 204.
constexpr size_t MaxOpen = 32;
constexpr size_t MaxOpenEach = 8;
constexpr size_t KeepSettled = 100;
// The input of a card is shown untouched up to this many bytes. Above it, cardInput shortens the
// texts and marks the card truncated, and a truncated card can be denied but not allowed.
constexpr size_t ShownInput = 65536;
constexpr size_t ShownText = 4096;
constexpr size_t MaxReason = 4096;

using Sorted = nlohmann::json;  // objects with sorted keys

// The kind decides which answers decision accepts: "approvePlan" for a plan, "choice" or "dismiss"
// for a question, "allow" for a permission, and "deny" for each of them.
std::string waitKindOf(std::string_view tool) {
  if (tool == "ExitPlanMode") return "plan";
  if (tool == "AskUserQuestion") return "question";
  return "permission";
}

// Gives the 32 raw digest bytes, not hex; they serve only for comparing keys. A digest that fails
// throws, so no key is made from an unset buffer.
std::string sha256(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr)) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Does not throw on bad JSON: the result is then a discarded value, which callers must test with
// is_discarded() before using it.
Sorted parseSorted(std::string_view raw) {
  return Sorted::parse(raw.begin(), raw.end(), nullptr, false);
}

// With sorted keys and no spacing, equal values give equal bytes, which requestKey relies on.
// Invalid UTF-8 is replaced, since dump would otherwise throw on it.
std::string compact(const Sorted& v) { return v.dump(-1, ' ', false, Sorted::error_handler_t::replace); }

// Every text value, however deep, cut to n bytes on a character boundary.
void capValues(Sorted& v, size_t n) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.size() > n) s = api::Clip(s, n);
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) capValues(e, n);
  }
}

// Typed text as an answer: valid UTF-8 with no controls but line breaks and
// tabs, trimmed and cut.
std::string ownAnswer(std::string_view text) {
  std::string out;
  for (size_t i = 0, n; i < text.size(); i += n) {
    char32_t r = api::DecodeRune(text, i, n);
    if (r == 0xFFFD && n == 1 && !(text.substr(i).starts_with("\xEF\xBF\xBD"))) continue;  // invalid byte
    // Drops the control characters below 0x20 other than line break and tab, and those from 0x7F
    // to 0x9F; the bytes of a kept character are copied as they came.
    if (r == '\n' || r == '\t' || (r >= 0x20 && !(r >= 0x7F && r <= 0x9F))) out.append(text.substr(i, n));
  }
  std::string t(base::TrimSpace(out));
  // Trimmed again because the cut can fall just after a space. Text of nothing but blanks or
  // controls ends up empty, which the callers refuse.
  return std::string(base::TrimSpace(api::Clip(t, MaxReason)));
}

// Cuts before it trims, so leading blanks count towards MaxReason. Unlike ownAnswer it leaves
// control characters in place. An empty result makes decision use its own wording.
std::string reasonOf(std::string_view reason) {
  return std::string(base::TrimSpace(api::Clip(reason, MaxReason)));
}

// A question as far as an answer is checked against it: the text is the key its answer is stored
// under, and the labels are the choices that count as valid.
struct Question {
  std::string text;
  bool multi = false;
  std::vector<std::string> labels;
};

// The questions of an "AskUserQuestion" input, or none when it does not read.
std::optional<std::vector<Question>> questionsOf(const Sorted& input) {
  if (!input.is_object()) return std::nullopt;
  auto q = input.find("questions");
  // An input without questions reads as an empty list, not as unreadable. Both callers refuse
  // either one.
  if (q == input.end()) return std::vector<Question>{};
  if (!q->is_array()) return std::nullopt;
  std::vector<Question> out;
  for (const auto& e : *q) {
    if (!e.is_object()) return std::nullopt;
    Question one;
    if (auto t = e.find("question"); t != e.end()) {
      if (!t->is_string()) return std::nullopt;
      one.text = t->get<std::string>();
    }
    if (auto m = e.find("multiSelect"); m != e.end() && !m->is_null()) {
      if (!m->is_boolean()) return std::nullopt;
      one.multi = m->get<bool>();
    }
    if (auto o = e.find("options"); o != e.end() && !o->is_null()) {
      if (!o->is_array()) return std::nullopt;
      for (const auto& opt : *o) {
        if (!opt.is_object()) return std::nullopt;
        auto l = opt.find("label");
        if (l != opt.end() && !l->is_string()) return std::nullopt;
        // An option without a label still takes its place, as an empty label.
        one.labels.push_back(l == opt.end() ? "" : l->get<std::string>());
      }
    }
    out.push_back(std::move(one));
  }
  return out;
}

// Puts the answers into the call's input by question text, replacing answers already there and
// leaving the other fields alone, so the tool gets its own input back with the answers added.
std::optional<std::string> withAnswers(Sorted input, const std::map<std::string, std::string>& answers) {
  Sorted a = Sorted::object();
  for (const auto& [k, v] : answers) a[k] = v;
  input["answers"] = std::move(a);
  return compact(input);
}

bool among(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Tells whether two events speak of the same call. Keys are sorted first, so {"b":1,"a":2} and
// {"a":2,"b":1} match. A plan is keyed by the tool alone, whatever its input, and unreadable input
// counts as null.
std::string requestKey(std::string_view tool, std::string_view rawInput) {
  Sorted v = tool == "ExitPlanMode" ? Sorted() : parseSorted(rawInput);
  if (v.is_discarded()) v = Sorted();
  if (tool == "AskUserQuestion" && v.is_object()) {
    // An answered question can come back in a later event with the answers withAnswers put in.
    // Without dropping them, that event would not match the card opened for the unanswered call.
    v.erase("answers");
    v.erase("annotations");
  }
  std::string b(tool);
  // The zero byte marks where the tool name ends, so that name and input cannot run together into
  // the same bytes as another pair.
  b.push_back('\0');
  b += compact(v);
  return sha256(b);
}

// The second value is true when the first is not the whole input. An input that does not parse to
// an object is shown as {} and counts as cut.
std::pair<json::RawJSON, bool> cardInput(std::string_view raw) {
  Sorted v = parseSorted(raw);
  if (v.is_discarded() || !v.is_object()) return {json::RawJSON{"{}"}, true};
  if (raw.size() <= ShownInput) return {json::RawJSON{std::string(raw)}, false};
  capValues(v, ShownText);
  std::string shown = compact(v);
  // Many texts can still be too much after shortening: 20 of 4096 bytes make 81920, over the 65536
  // allowed, so nothing of the input is shown then.
  if (shown.size() > ShownInput) shown = "{}";
  return {json::RawJSON{shown}, true};
}

// The fingerprint of an event's call; an input too large to keep is told apart
// by its digest.
static std::string keyOf(const HookEvent& e) {
  if (e.InputDigest.empty() || e.ToolName == "ExitPlanMode") return requestKey(e.ToolName, e.RawInput);
  std::string b(e.ToolName);
  // JSON text cannot begin with the byte 1, so a key made from a digest never has the same source
  // bytes as one made by requestKey from the input itself.
  b += std::string_view("\0\1", 2);
  b += e.ToolName == "AskUserQuestion" ? e.InputDigestAsked : e.InputDigest;
  return sha256(b);
}

// Takes exactly one question that allows one choice. A picked choice must equal a label exactly; a
// typed one skips that check and has been cleaned by decision beforehand.
Result<std::string> answered(std::string_view input, const std::string& choice, bool typed) {
  Sorted v = parseSorted(input);
  auto qs = v.is_discarded() ? std::nullopt : questionsOf(v);
  if (!qs || qs->size() != 1 || (*qs)[0].multi || (!typed && !among((*qs)[0].labels, choice)))
    return Fail(api::Errorf(api::CodeInvalid, "pick one of the choices, or answer in the terminal"));
  return *withAnswers(std::move(v), {{(*qs)[0].text, choice}});
}

// For several questions at once, or one with several choices. The number of answers must equal the
// number of questions and each question must find its own by text, otherwise nothing is accepted.
Result<std::string> answeredAll(std::string_view input, const std::map<std::string, std::string>& answers) {
  auto refused = [] {
    return Fail(api::Errorf(api::CodeInvalid, "answer every question with its choices, or answer in the terminal"));
  };
  Sorted v = parseSorted(input);
  auto qs = v.is_discarded() ? std::nullopt : questionsOf(v);
  if (!qs || qs->empty() || qs->size() != answers.size()) return refused();
  std::map<std::string, std::string> kept;
  for (const auto& q : *qs) {
    auto a = answers.find(q.text);
    if (a == answers.end()) return refused();
    if (q.multi) {
      // Several choices arrive joined by ", " and each is checked in turn: "Red, Blue" is looked
      // up as "Red", then as "Blue". One unknown part refuses the whole answer.
      std::string_view rest = a->second;
      for (;;) {
        size_t cut = rest.find(", ");
        if (!among(q.labels, std::string(rest.substr(0, cut)))) return refused();
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 2);
      }
      kept[q.text] = a->second;
    } else {
      // With a single choice the text need not be one of the labels, so it is cleaned like typed
      // text instead of being looked up.
      std::string own = ownAnswer(a->second);
      if (own.empty()) return refused();
      kept[q.text] = own;
    }
  }
  return *withAnswers(std::move(v), kept);
}

// ---- the cards ----

bool Requests::offersCards() const { return o_.platform == "windows" && version_.RunsAtLeast(CardsVersion); }

// Cards are appended as they open, so this is the session's oldest open one.
std::shared_ptr<Request> Requests::openRequest(const detail::Core& c, const Session& s) const {
  for (const auto& r : c.requests)
    if (r->pub.SessionID == s.pub.ID && r->pub.Outcome == oc::Open) return r;
  return nullptr;
}

// The callback runs with the core's lock held and gets the card as it stands, so the outcome must
// be set before this is called.
void Requests::requestChanged(detail::Core&, Request& r) {
  if (o_.requestChanged) o_.requestChanged(r.pub);
}

void Requests::closeRequest(detail::Core& c, Request& r, std::string_view outcome) {
  if (r.pub.Outcome != oc::Open) return;
  r.pub.Outcome = std::string(outcome);
  // An empty reply wakes the held hook without a decision, and serveHeld then answers 204. A card
  // that is no longer open has its reply already, hence the check above.
  r.reply->put("");
  requestChanged(c, r);
}

void Requests::closeRequests(detail::Core& c, const std::string& sessionId, std::string_view outcome) {
  for (auto& r : c.requests) {
    if (r->pub.SessionID != sessionId) continue;
    if (r->pub.Outcome == oc::Open) {
      closeRequest(c, *r, outcome);
    } else if (r->pub.Outcome == oc::Sent) {
      // The answer went out, but the session's cards end here before an event told whether it was
      // used.
      r->pub.Outcome = std::string(oc::Unknown);
      requestChanged(c, *r);
    }
    r->done = true;
  }
}

std::shared_ptr<Request> Requests::open(detail::Core& c, const std::string& id, const std::string& launchId,
                                        const HookEvent& e) {
  // The event is applied to the session first, so the session's state follows it even when no card
  // comes of it.
  auto s = apply_(id, launchId, e);
  if (!s || !s->cards) return nullptr;
  size_t all = 0, mine = 0;
  for (const auto& r : c.requests)
    if (r->pub.Outcome == oc::Open) {
      ++all;
      if (r->pub.SessionID == id) ++mine;
    }
  if (all >= MaxOpen || mine >= MaxOpenEach) return nullptr;

  auto r = std::make_shared<Request>();
  auto [shown, cut] = e.InputDigest.empty() ? cardInput(e.RawInput) : std::pair{e.InputShown, true};
  r->pub.ID = id::New(16);
  r->pub.SessionID = id;
  r->pub.Kind = waitKindOf(e.ToolName);
  r->pub.ToolName = e.ToolName;
  r->pub.ToolInput = std::move(shown);
  r->pub.Truncated = cut;
  r->pub.OpenedAt = base::FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now()));
  r->pub.Outcome = std::string(oc::Open);
  r->key = keyOf(e);
  r->agent = e.AgentID;
  r->reply = std::make_shared<detail::Reply>();
  // The input is kept only when it was shown whole. Decisions that need it are refused for
  // truncated cards, so the empty field is not read.
  if (!cut) r->input = e.RawInput;

  // Asked again about the same call: what became of an earlier answer cannot be told.
  for (auto& old : c.requests)
    if (old->pub.SessionID == id && old->agent == r->agent && old->key == r->key && old->pub.Outcome != oc::Open) {
      if (old->pub.Outcome == oc::Sent) {
        old->pub.Outcome = std::string(oc::Unknown);
        requestChanged(c, *old);
      }
      // Takes the older card out of ran's search. Left in, it would match along with the new one,
      // and the event that settles the new card would look ambiguous.
      old->done = true;
    }
  size_t settled = 0;
  for (const auto& old : c.requests)
    if (old->pub.Outcome != oc::Open) ++settled;
  // Erases from the front, so the oldest settled cards go first, until fewer than KeepSettled
  // remain: with 100 settled, one goes. Open cards are stepped over, and a hook still finishing
  // keeps its card through its own shared pointer.
  for (auto it = c.requests.begin(); it != c.requests.end() && settled >= KeepSettled;) {
    if ((*it)->pub.Outcome != oc::Open) {
      it = c.requests.erase(it);
      --settled;
    } else {
      ++it;
    }
  }
  c.requests.push_back(r);
  if (o_.requestOpened) o_.requestOpened(r->pub);
  return r;
}

// The held hook's request ended before a reply could be delivered. An open card counts as answered
// at the desk; an answer already given becomes unused, unless a later event has settled the card.
void Requests::lost(detail::Core& c, Request& r) {
  if (r.pub.Outcome == oc::Open) {
    closeRequest(c, r, oc::AnsweredAtDesk);
    r.done = true;
    auto found = c.find(r.pub.SessionID);
    // The card was closed just above, so only another open card can keep the session waiting. With
    // none left, what the session does now is not known.
    if (found && (*found)->pub.State == st::Waiting && !openRequest(c, **found)) {
      Session& s = **found;
      c.setState(s, st::Unknown);
      s.pub.Tool.clear();
      c.tell(s);
      c.changed(s);
    }
  } else if ((r.pub.Outcome == oc::Sent || r.pub.Outcome == oc::DeniedSent) && !r.done) {
    r.pub.Outcome = std::string(oc::Unused);
    r.done = true;
    requestChanged(c, r);
  }
}

// Ends of a turn settle the whole session's cards, the end of a subagent only its own, and a
// tool's result the card of that very call. Open cards are left alone by the first two.
void Requests::settle(detail::Core& c, const Session& s, const HookEvent& e) {
  const std::string& n = e.Name;
  auto forget = [&](bool sameAgent) QM_REQUIRES(c.mu) {
    for (auto& r : c.requests) {
      if (r->pub.SessionID != s.pub.ID || r->pub.Outcome == oc::Open) continue;
      if (sameAgent && r->agent != e.AgentID) continue;
      if (r->pub.Outcome == oc::Sent) {
        r->pub.Outcome = std::string(oc::Unknown);
        requestChanged(c, *r);
      }
      // When the main agent's turn ends, a subagent may still be running, so its cards stay
      // undone. They may read as unknown for now, but a later tool event can still confirm them
      // through ran.
      if (sameAgent || r->agent.empty()) r->done = true;
    }
  };
  if (n == "Stop" || n == "StopFailure" || n == "UserPromptSubmit") forget(false);
  else if (n == "SubagentStop" && !e.AgentID.empty()) forget(true);
  else if (n == "PostToolUse" || n == "PostToolUseFailure") ran(c, s, e);
}

// A tool event means the call got past its request. It is matched by session, agent and key among
// the cards not yet done.
void Requests::ran(detail::Core& c, const Session& s, const HookEvent& e) {
  std::string key = keyOf(e);
  std::vector<std::shared_ptr<Request>> hit;
  for (auto& r : c.requests)
    if (r->pub.SessionID == s.pub.ID && r->agent == e.AgentID && !r->done && r->key == key) hit.push_back(r);
  if (hit.empty()) return;
  // Identical calls share one key, so it cannot be told which of them ran; none is confirmed and
  // all are taken out of later matching.
  if (hit.size() > 1) {
    for (auto& r : hit) {
      if (r->pub.Outcome == oc::Open) {
        closeRequest(c, *r, oc::Unknown);
      } else if (r->pub.Outcome == oc::Sent) {
        r->pub.Outcome = std::string(oc::Unknown);
        requestChanged(c, *r);
      }
      r->done = true;
    }
    return;
  }
  Request& r = *hit[0];
  r.done = true;
  std::string before = r.pub.Outcome;
  // The tool ran while the card was still open, so the request was settled somewhere other than
  // through the card.
  if (before == oc::Open) {
    closeRequest(c, r, oc::AnsweredAtDesk);
    return;
  }
  // Unknown is included because settle may have given up on a subagent's card too early. An
  // interrupted run confirms nothing, and a call that ran despite a denial shows that the denial
  // was not used.
  if ((before == oc::Sent || before == oc::Unknown) && !e.Interrupted) r.pub.Outcome = std::string(oc::Confirmed);
  else if (before == oc::Sent) r.pub.Outcome = std::string(oc::Unknown);
  else if (before == oc::DeniedSent) r.pub.Outcome = std::string(oc::Unused);
  if (r.pub.Outcome != before) requestChanged(c, r);
}

std::vector<proto::PendingRequest> Requests::All() const {
  const detail::Core& c = core_;
  base::Lock l(c.mu);
  std::vector<proto::PendingRequest> out;
  for (const auto& r : c.requests) out.push_back(r->pub);
  return out;
}

// Builds the JSON the hook returns, or an error that leaves the card untouched. The decision has
// to fit the card's kind.
Result<std::string> Requests::decision(const Request& r, const proto::RequestAnswerParams& a) const {
  Sorted d = Sorted::object();
  const std::string& kind = r.pub.Kind;
  if (a.Decision == "deny" || a.Decision == "dismiss") {
    if (a.Decision == "dismiss" && kind != "question")
      return Fail(api::Errorf(api::CodeInvalid, "only a question can be dismissed"));
    std::string reason = reasonOf(a.Reason);
    d["behavior"] = "deny";
    d["message"] = !reason.empty()           ? reason
                   : a.Decision == "deny" ? "Denied from a paired device."
                                          : "The user dismissed the question.";
  } else if (a.Decision == "allow" || a.Decision == "choice" || a.Decision == "approvePlan") {
    bool fits = (a.Decision == "allow" && kind == "permission") || (a.Decision == "choice" && kind == "question") ||
                (a.Decision == "approvePlan" && kind == "plan");
    if (!fits) return Fail(api::Errorf(api::CodeInvalid, "that answer does not fit this request"));
    // Checked only for answers that let the call go on: nobody should approve what was not shown
    // in full. Denying and dismissing do not get this far.
    if (r.pub.Truncated)
      return Fail(api::Errorf(api::CodeInvalid, "this is too large to show here; answer it in the terminal"));
    d["behavior"] = "allow";
    if (kind == "plan") {
      d["updatedInput"] = parseSorted(r.input);
    } else if (kind == "question") {
      // Only a starting value; one of the branches below replaces it before it is read.
      Result<std::string> in = Fail(base::New(""));
      if (!a.Answers.empty()) {
        in = answeredAll(r.input, a.Answers);
      } else {
        std::string choice = a.Choice;
        if (a.Typed) {
          choice = ownAnswer(choice);
          if (choice.empty()) return Fail(api::Errorf(api::CodeInvalid, "type an answer"));
        }
        in = answered(r.input, choice, a.Typed);
      }
      if (!in) return Fail(in.error());
      d["updatedInput"] = parseSorted(*in);
    }
  } else {
    return Fail(api::Errorf(api::CodeInvalid, "unknown answer"));
  }
  Sorted body = {{"hookSpecificOutput", {{"decision", d}, {"hookEventName", "PermissionRequest"}}}};
  return compact(body);
}

Result<proto::PendingRequest> Requests::Answer(const proto::RequestAnswerParams& a) {
  detail::Core& c = core_;
  base::Lock l(c.mu);
  auto it = std::find_if(c.requests.begin(), c.requests.end(), [&](const auto& r) { return r->pub.ID == a.ID; });
  if (it == c.requests.end()) return Fail(api::Errorf(api::CodeNotFound, "that request is gone"));
  Request& r = **it;
  const std::string& o = r.pub.Outcome;
  if (o == oc::Open) {
    // Made before the outcome changes, so a refused answer leaves the card open and the hook
    // waiting, and the client can try again.
    auto body = decision(r, a);
    if (!body) return Fail(body.error());
    bool deny = a.Decision == "deny" || a.Decision == "dismiss";
    r.pub.Outcome = std::string(deny ? oc::DeniedSent : oc::Sent);
    r.reply->put(*body);
    requestChanged(c, r);
    return r.pub;
  }
  // An answer that comes too late is no error: the client gets the card back and sees from its
  // outcome that the answer did not count.
  if (o == oc::Unused || o == oc::Unknown) return r.pub;
  if (o == oc::Expired || o == oc::TimedOut || o == oc::AnsweredAtDesk) {
    r.pub.Outcome = std::string(oc::Unused);
    requestChanged(c, r);
    return r.pub;
  }
  // Reached for cards whose answer was sent, denied or confirmed, so the first answer stands when
  // two clients reply.
  return Fail(api::Errorf(api::CodeConflict, "that request was already answered"));
}

http::Response Requests::serveHeld(http::Request& req, const std::string& id, const std::string& launchId,
                                   const HookEvent& e) {
  detail::Core& c = core_;
  http::Response none;
  none.status = 204;
  std::shared_ptr<Request> card;
  {
    // Held only while the card is opened. Answer takes the same lock, so waiting with it held
    // would keep the answer from ever arriving.
    base::Lock l(c.mu);
    card = open(c, id, launchId, e);
  }
  if (!card) return none;
  auto reply = card->reply;
  auto wait = base::WithCancel(req.ctx);
  // Lets a reply end the wait below, which also ends when the request itself is cancelled or the
  // timer runs out.
  reply->wakeWith(wait.second);
  bool timedOut = false;
  // Derived from the wait, so the timer stops as soon as the wait ends. It sets timedOut before
  // cancelling, and that is read only after the join.
  auto sleep = base::WithCancel(wait.first);
  std::thread timer([&] {
    if (clock_.Sleep(sleep.first, hold_)) {
      timedOut = true;
      wait.second();
    }
  });
  wait.first.Wait();
  sleep.second();
  timer.join();

  auto write = [&](const std::string& body) {
    if (body.empty()) return none;
    http::Response r;
    r.status = 200;
    r.header.Set("Content-Type", "application/json");
    r.body = body;
    return r;
  };
  // Looked at before timedOut, so an answer that arrived together with the timeout still counts.
  // An empty body means the card was closed without a decision.
  if (auto body = reply->take()) {
    // There is an answer but the caller has gone, so it cannot be delivered and the card must not
    // go on reading as sent.
    if (!body->empty() && req.ctx.Done()) {
      base::Lock l(c.mu);
      lost(c, *card);
      return none;
    }
    return write(*body);
  }
  base::Lock l(c.mu);
  if (timedOut) {
    // An answer may have come in before the lock was taken. The card is then no longer open, this
    // does nothing, and the take below returns that answer instead of the empty reply.
    closeRequest(c, *card, oc::TimedOut);
    return write(reply->take().value_or(""));
  }
  lost(c, *card);
  return none;
}

// The handlers keep a reference to the manager, so it must outlive their use by the server.
void registerRequests(api::Server& srv, Manager& m) {
  srv.Handle<"requests.list">([&m](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::RequestList> {
    return proto::RequestList{m.Requests()};
  });
  srv.Handle<"requests.answer">(
      [&m](const Ctx&, api::Conn&, const proto::RequestAnswerParams& p) -> Result<proto::PendingRequest> {
        return m.Answer(p);
      });
}

}  // namespace qm::claude
