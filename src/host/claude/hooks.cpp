// What Claude Code reports back: hook events posted to "/hook" (by Claude Code
// itself or by the `hook` command it runs) drive each session's state, and
// status-line reports posted to "/statusline" reach the usage meter.
#include <algorithm>

#include "host/api/text.hpp"
#include "host/claude/claude.hpp"
#include "host/claude/hooks.hpp"
#include "host/claude/requests.hpp"
#include "host/claude/session.hpp"
#include "host/claude/text.hpp"
#include "lib/base/path.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/hostcall/hostcall.hpp"
#include "lib/id/id.hpp"
#include "lib/json/record.hpp"

namespace qm::claude {

using detail::isDefaultProvider;
using detail::Session;
namespace st = proto::state;

namespace {

constexpr size_t MaxText = 4096;
const std::vector<std::string_view> EditTools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};
// A status not listed here, an empty one included, counts as still running.
const std::vector<std::string_view> DoneTasks = {"failed", "killed", "stopped", "completed"};
// After one of these, apply clears deskRan, so a request still open can put the session back to
// waiting. PreToolUse is not listed and leaves the flag as it is.
const std::vector<std::string_view> DeskEvents = {"Stop",           "PostToolUse",       "StopFailure",
                                                  "PermissionDenied", "UserPromptSubmit", "PermissionRequest",
                                                  "PostToolUseFailure"};

bool among(const std::vector<std::string_view>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// What a waiting session waits for when this tool asks.
std::string_view waitKind(std::string_view tool) {
  if (tool == "ExitPlanMode") return "plan";
  if (tool == "AskUserQuestion") return "question";
  return "permission";
}

// The limit a failed stop reports, "" for none.
std::string limitReason(const HookEvent& e) {
  if (e.Error == "rate_limit") return std::string(proto::limitreason::RateLimit);
  if (e.Error == "billing_error") return std::string(proto::limitreason::Billing);
  return {};
}

// path lies inside folder (both cleaned): the path relative to it.
std::optional<std::string> inside(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return std::nullopt;
  std::string f = base::Clean(folder), p = base::Clean(path);
  // A relative path is taken from the folder. With folder "/w/app", "src/a.c" becomes
  // "/w/app/src/a.c" and gives "src/a.c", while "../x" becomes "/w/x" and gives nothing.
  if (!base::IsAbs(p)) p = base::Clean(f + "/" + p);
  // The root already ends in "/", so the separator test below would fail for it.
  if (f == "/") return p.size() > 1 ? std::optional<std::string>(p.substr(1)) : std::nullopt;
  // The separator test keeps "/w/app2" out of "/w/app"; the folder itself is not inside either.
  if (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/') return p.substr(f.size() + 1);
  return std::nullopt;
}

// Notes an edited file: among those touched, and first of the writes.
void touch(Session& s, const std::string& path, base::SysTime at) {
  if (path.empty()) return;
  std::string p = inside(s.pub.Checkout, path).value_or(path);
  auto& files = s.pub.FilesTouched;
  // This list keeps the order of first touch and stops growing at MaxTouched. Writes instead holds
  // each path once, newest first, and drops the oldest past MaxWrites, so a late file can be in
  // Writes alone.
  if (std::find(files.begin(), files.end(), p) == files.end() && files.size() < MaxTouched) files.push_back(p);
  auto& w = s.pub.Writes;
  std::erase_if(w, [&](const proto::FileWrite& f) { return f.Path == p; });
  w.insert(w.begin(), proto::FileWrite{p, base::FormatRFC3339Local(at)});
  if (w.size() > MaxWrites) w.resize(MaxWrites);
}

}  // namespace

Result<HookEvent> parseHook(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return Fail(base::New("bad payload"));
  HookEvent e;
  // A field of an unexpected type is left empty; the rest of the event counts.
  (void)json::DecodeInto(body, e);
  // A missing or null input leaves RawInput empty. With the replace handler, dump writes a
  // substitute for invalid UTF-8 instead of throwing.
  if (auto in = v->find("tool_input"); in != v->end() && !in->is_null())
    e.RawInput = in->dump(-1, ' ', false, json::Value::error_handler_t::replace);
  for (std::string* t : {&e.Name, &e.SessionID, &e.Source, &e.Trigger, &e.Prompt, &e.ToolName, &e.ToolInput.FilePath,
                         &e.ToolInput.NotebookPath, &e.Notification, &e.AgentID, &e.PermissionMode, &e.ToolUseID,
                         &e.Error})
    if (t->size() > MaxText) *t = api::Clip(*t, MaxText);
  return e;
}

// Moves the session's state by one event, with c.mu held. False means the event's name has no rule
// here, and apply then stops before its limit, save and notify steps.
bool Hooks::follow(detail::Core& c, Session& s, const HookEvent& e) {
  auto working = [&](const std::string& tool) QM_REQUIRES(c.mu) {
    c.setState(s, st::Working);
    s.pub.Tool = tool;
    // Work has resumed, so a later SubagentStop must not turn this session to Finished.
    s.stopped = false;
  };
  auto wait = [&](std::string_view kind, const std::string& tool) QM_REQUIRES(c.mu) {
    c.setState(s, st::Waiting);
    s.pub.WaitingFor = std::string(kind);
    s.pub.Tool = tool;
  };
  auto rest = [&](std::string_view state) QM_REQUIRES(c.mu) {
    c.setState(s, state);
    s.pub.Tool.clear();
  };
  const std::string& n = e.Name;
  if (n == "SessionStart") {
    // A start after a compaction leaves the state alone. Otherwise a limit still set makes the
    // session Limited rather than Idle.
    if (e.Source != "compact") rest(s.pub.Limit ? st::Limited : st::Idle);
    if (id::Valid(e.SessionID)) s.pub.ConversationID = e.SessionID;
  } else if (n == "UserPromptSubmit") {
    working("");
    s.finalMessage.clear();
    s.prompt.clear();
    s.images.clear();
    s.said = true;
    if (!s.screenLost) s.pub.Notice.clear();
    s.pub.Limit.reset();
    if (!s.named)
      if (std::string name = shorten(e.Prompt); !name.empty()) {
        s.pub.Name = name;
        s.named = true;
      }
  } else if (n == "PreToolUse") {
    // "permission" is waitKind's fallback: before an ordinary tool runs nothing has been asked
    // yet, so the session works. A plan or a question waits for the user from the start.
    auto kind = waitKind(e.ToolName);
    if (kind == "permission") working(e.ToolName);
    else wait(kind, e.ToolName);
  } else if (n == "PermissionRequest") {
    wait(waitKind(e.ToolName), e.ToolName);
  } else if (n == "Notification") {
    // The session's current tool decides the kind, not the event's. A session already waiting
    // keeps the reason it has.
    if (e.Notification == "permission_prompt" && s.pub.State != st::Waiting) wait(waitKind(s.pub.Tool), s.pub.Tool);
  } else if (n == "PostToolUse") {
    working("");
    if (among(EditTools, e.ToolName)) {
      touch(s, e.ToolInput.FilePath, s.lastSign);
      touch(s, e.ToolInput.NotebookPath, s.lastSign);
    }
  } else if (n == "PostToolUseFailure") {
    if (e.Interrupted) rest(st::Idle);
    else working("");
  } else if (n == "PermissionDenied") {
    working("");
  } else if (n == "SubagentStart" || n == "SubagentStop") {
    if (!e.AgentID.empty()) {
      // Stop empties the set and counts what still runs in shells, so the end of an agent not in
      // the set lowers shells. After a Stop with 2 running, two such ends bring Background from 2
      // to 1 to 0, and the check below then makes the Idle session Finished.
      if (n == "SubagentStart") s.agents.insert(e.AgentID);
      else if (s.agents.erase(e.AgentID) == 0 && s.shells > 0) --s.shells;
      s.pub.Background = int64_t(s.agents.size()) + s.shells;
    }
    if (s.stopped && s.pub.State == st::Idle && s.pub.Background == 0) rest(st::Finished);
  } else if (n == "Stop" || n == "StopFailure") {
    s.stopped = true;
    if (!e.LastMessage.empty()) s.finalMessage = e.LastMessage;
    int64_t running = 0;
    if (e.Running) running = *e.Running;
    else
      for (const auto& t : e.BackgroundTasks)
        if (!among(DoneTasks, t.Status)) ++running;
    s.shells = running;
    s.pub.Background = running;
    // Background is later summed as the set's size plus shells, so agents left in the set would be
    // added on top of this count.
    s.agents.clear();
    std::string reason;
    if (n == "StopFailure" && isDefaultProvider(s.pub.Provider)) {
      reason = limitReason(e);
      // For a session on its own key, a rate limit counts only if the shared limit already stood
      // when the event came, which apply noted in ranOut. Otherwise the stop ends like a plain
      // one. A billing error counts either way.
      if (reason == proto::limitreason::RateLimit && s.keyed && !s.ranOut) reason.clear();
    }
    if (!reason.empty()) {
      rest(st::Limited);
      s.pub.Limit = proto::SessionLimit{reason, 0};
    } else {
      rest(running == 0 ? st::Finished : st::Idle);
    }
  } else if (n == "PreCompact") {
    if (e.Trigger == "manual") working("");
  } else if (n == "PostCompact") {
    if (e.Trigger == "manual") rest(st::Idle);
  } else {
    return false;
  }
  return true;
}

// Runs after follow, whose Limited state and pub.Limit it reads. A session without a key reports
// the hit before the reset time is read; a keyed one reports nothing and takes the time only for a
// rate limit, so after a billing error its ResetsAt stays 0. A plain Stop without a key clears the
// limit.
void Hooks::noteLimit(Session& s, const HookEvent& e) const {
  if (!o_.limits || !isDefaultProvider(s.pub.Provider)) return;
  std::string reason = limitReason(e);
  if (s.pub.State == st::Limited && e.Name == "StopFailure" && !reason.empty()) {
    if (!s.keyed) o_.limits->Hit(reason);
    else if (reason != proto::limitreason::RateLimit) return;
    if (s.pub.Limit) s.pub.Limit->ResetsAt = o_.limits->State().ResetsAt;
  } else if (e.Name == "Stop" && !s.keyed) {
    o_.limits->Clear();
  }
}

std::shared_ptr<Session> Hooks::apply(detail::Core& c, const std::string& id, const std::string& launchId,
                                      const HookEvent& e) {
  auto found = c.find(id);
  if (!found) return nullptr;
  auto s = *found;
  // An event of an earlier launch carries another id and is dropped. An empty id is refused
  // outright, as it would equal a LaunchID that is empty.
  if (launchId.empty() || launchId != s->pub.LaunchID || s->pub.State == st::Exited) return nullptr;
  if (!s->begun.IsSet()) s->begun.Set();
  requests_.settle(c, *s, e);

  // Taken after settle, so the comparisons below see only what changes from here on.
  proto::Session before = s->pub;
  bool pending = !s->prompt.empty() || !s->images.empty();
  bool said = s->said;
  c.alive(*s);
  if (e.AgentID.empty()) {
    static const std::vector<std::string_view>& modes = PermissionModes;
    if (among(modes, e.PermissionMode)) s->pub.Mode = e.PermissionMode;
  }
  // Set before follow, which reads it to judge a keyed session's rate limit.
  s->ranOut = o_.limits && o_.limits->State().Limited;
  // The session is still returned: SessionEnd has no rule in follow, yet applyAndKeep has shell
  // runs to end for it.
  if (!follow(c, *s, e)) return s;
  noteLimit(*s, e);
  if (among(DeskEvents, e.Name)) s->deskRan = false;
  // An open request outranks the state follow chose: with two tools in flight, the PostToolUse of
  // one sets Working while the other still waits for an answer.
  if (auto r = requests_.openRequest(c, *s); r && s->pub.State != st::Waiting && !s->deskRan) {
    c.setState(*s, st::Waiting);
    s->pub.WaitingFor = r->pub.Kind;
    s->pub.Tool = r->pub.ToolName;
  }
  if (s->asking > 0 && s->pub.State == st::Working) {
    c.setState(*s, st::Waiting);
    s->pub.WaitingFor = "spawn";
  }

  const proto::Session& after = s->pub;
  // State and tool changes alone don't save, except on entering Limited. Comparing sizes is enough
  // for FilesTouched, since touch only appends to it.
  bool save = before.ConversationID != after.ConversationID || before.Name != after.Name || before.Mode != after.Mode ||
              before.FilesTouched.size() != after.FilesTouched.size() ||
              (pending && s->prompt.empty() && s->images.empty()) || said != s->said || before.Notice != after.Notice ||
              (after.State == st::Limited && before.State != st::Limited);
  if (save) c.scheduleSave();
  c.tell(*s);
  bool same = before.State == after.State && before.WaitingFor == after.WaitingFor && before.Tool == after.Tool &&
              before.Name == after.Name && before.Background == after.Background &&
              before.ConversationID == after.ConversationID &&
              before.FilesTouched.size() == after.FilesTouched.size() && before.Writes == after.Writes &&
              before.Notice == after.Notice && before.Limit == after.Limit && before.MovedFrom == after.MovedFrom &&
              before.StuckSince == after.StuckSince && before.StuckLong == after.StuckLong;
  if (!same) c.changed(*s);
  return s;
}

std::shared_ptr<Session> Hooks::applyAndKeep(const std::string& id, const std::string& launchId, const HookEvent& e) {
  // Filled under the lock and used after its release, so the history calls neither hold core_.mu
  // nor read a session that may change meanwhile.
  struct Note {
    std::string folder, path, tool, runId;
    proto::HistoryAuthor by;
    bool edit = false, before = false, shellStart = false, shellEnd = false;
  } note;
  std::shared_ptr<Session> s;
  {
    base::Lock l(core_.mu);
    s = apply(core_, id, launchId, e);
    if (!s || !o_.history) return s;
    note.folder = s->pub.Checkout;
    proto::HistoryAuthor by{"session", s->pub.Name};
    const std::string& n = e.Name;
    if ((n == "PreToolUse" || n == "PostToolUse") && among(EditTools, e.ToolName)) {
      const std::string& p = !e.ToolInput.FilePath.empty() ? e.ToolInput.FilePath : e.ToolInput.NotebookPath;
      if (auto rel = inside(note.folder, p)) {
        note.edit = true;
        note.path = *rel;
        // The record before the edit has no author; only the one after it names the session.
        if (n == "PostToolUse") note.by = by;
      }
    }
    if (e.ToolName == "Bash" && n == "PreToolUse") {
      note.shellStart = true;
      note.runId = e.ToolUseID;
      note.by = by;
    } else if (e.ToolName == "Bash" && (n == "PostToolUse" || n == "PostToolUseFailure" || n == "PermissionDenied")) {
      note.shellEnd = true;
      note.runId = e.ToolUseID;
    } else if (n == "Stop" || n == "StopFailure" || n == "SessionEnd") {
      note.shellEnd = true;
    }
  }
  if (note.edit) o_.history->Record(note.folder, note.path, note.by);
  if (note.shellStart) o_.history->ShellStarted(note.folder, id, note.runId, note.by);
  if (note.shellEnd) o_.history->ShellEnded(note.folder, id, note.runId);
  return s;
}

http::Response Hooks::Hook(http::Request& req) {
  if (req.method != "POST" || !hostcall::HasBearer(req, token_)) return http::ErrorResponse(403, "forbidden");
  auto read = readHookBody(req);
  if (read.refused == 413) return http::ErrorResponse(413, "too large");
  if (read.refused == 503) return http::ErrorResponse(503, "busy");
  if (read.refused) return http::ErrorResponse(400, "bad payload");
  const HookEvent* e = &read.event;
  std::string id = req.Query("session");
  std::string launchId(req.header.Get("Quillmere-Launch"));
  http::Response none;
  none.status = 204;
  // A held request goes to serveHeld instead of applyAndKeep, and its answer is the response.
  if (req.Query("hold") == "1" && e->Name == "PermissionRequest") return requests_.serveHeld(req, id, launchId, *e);
  auto s = applyAndKeep(id, launchId, *e);
  // Asked for only when apply accepted the event, so a prompt from an old launch can't take the
  // text.
  if (s && e->Name == "UserPromptSubmit" && o_.team) {
    std::string text = o_.team->Handover(id);
    if (!text.empty()) {
      json::Value out = {{"hookSpecificOutput", {{"hookEventName", "UserPromptSubmit"}, {"additionalContext", text}}}};
      http::Response r;
      r.status = 200;
      r.header.Set("Content-Type", "application/json");
      r.body = out.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
      return r;
    }
  }
  return none;
}

http::Response Hooks::StatusLine(http::Request& req) {
  if (req.method != "POST" || !hostcall::HasBearer(req, token_)) return http::ErrorResponse(403, "forbidden");
  auto body = req.ReadBody(MaxStatusBody);
  if (!body) return http::ErrorResponse(413, "too large");
  std::string id = req.Query("session");
  std::string launchId(req.header.Get("Quillmere-Launch"));
  // The same launch check as in apply. A report that fails it is passed over and still answered
  // 204. The lock is released before Report runs.
  bool counts = false;
  {
    base::Lock l(core_.mu);
    auto s = core_.find(id);
    counts = s && !launchId.empty() && (*s)->pub.LaunchID == launchId && (*s)->pub.State != st::Exited;
  }
  if (counts && o_.status)
    if (auto r = o_.status->Report(id, *body); !r) return http::ErrorResponse(400, "bad payload");
  http::Response none;
  none.status = 204;
  return none;
}

}  // namespace qm::claude
