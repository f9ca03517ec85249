// Looking into the debugged programs and moving them on: threads, stacks,
// scopes, variables, evaluation, pausing, stepping and running to a line.

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/debug/body.hpp"
#include "host/debug/debugger.hpp"
#include "host/files/confine.hpp"
#include "lib/base/text.hpp"

namespace qm::debug {

namespace {

// A reference of 0 or less has nothing to expand and stays 0.
int64_t ref(int n, int64_t r) { return r <= 0 ? 0 : Qualified(n, r); }

// The value's key is a parameter because DAP answers evaluate with result, but variables and
// setVariable with value. Long texts are cut here, and the reference is qualified with the
// program's number so that a later request finds its way back.
proto::DebugVariable variable(int n, std::string name, const json::Value& v, const char* valueKey) {
  return {cut(name, MaxNameBytes), cut(text(v, valueKey), MaxOutputBytes), cut(text(v, "type"), MaxNameBytes),
          ref(n, number(v, "variablesReference")), number(v, "indexedVariables")};
}

Error badTarget() { return api::Errorf(api::CodeInvalid, "run to a line of a file in the folder"); }

}  // namespace

// Sends one request to one program, bounded by AskWithin as well as by the caller's context. A
// failure comes back as unavailable, and a missing answer keeps its own wording without the
// prefix. The answer is written on success; callers that need no body pass null.
Status Session::ask(const Ctx& ctx, Program& p, const std::string& command, const json::Value& args,
                    json::Value* answer) {
  auto [within, cancel] = base::WithTimeout(ctx, AskWithin);
  json::RawJSON body;
  auto s = p.c->Call(within, command, json::RawJSON{dump(args)}, answer ? &body : nullptr);
  cancel();
  if (!s) {
    if (base::Is(s.error(), ErrNoAnswer())) return Fail(api::Errorf(api::CodeUnavailable, "%s", ErrNoAnswer().Text()));
    return Fail(api::Errorf(api::CodeUnavailable, "the debugger: %s", s.error().Text()));
  }
  if (answer) *answer = object(body.text);
  return {};
}

// Undoes the qualification of an ID: the upper 32 bits are the program's number and the lower 32
// the adapter's own ID. For example, 8589934599 is 2 * 4294967296 + 7, so it gives program 2 and
// ID 7. An ID whose program is no longer listed is reported as not found.
Result<std::pair<std::shared_ptr<Program>, int64_t>> Session::of(int64_t id) const {
  auto progs = programs();
  if (!progs) return Fail(progs.error());
  const int64_t n = id >> 32;
  for (const auto& p : *progs)
    if (p->n == n) return std::pair{p, int64_t(uint32_t(id))};
  return Fail(api::Errorf(api::CodeNotFound, "that part of the program has ended"));
}

// Chooses a program for requests that name no thread or frame: the active one if there is one,
// otherwise the first in the list.
Result<std::shared_ptr<Program>> Session::stoppedIn() const {
  auto progs = programs();
  if (!progs) return Fail(progs.error());
  base::Lock l(mu_);
  return active_ ? active_ : progs->front();
}

// Gathers the threads of all the programs into one list, and MaxThreads bounds the total rather
// than each program's share. A program that fails to answer is skipped; its error is returned if
// no thread was found at all.
Result<std::vector<proto::DebugThread>> Session::Threads(const Ctx& ctx) {
  auto progs = programs();
  if (!progs) return Fail(progs.error());
  std::vector<proto::DebugThread> out;
  Error failed;
  for (const auto& p : *progs) {
    if (out.size() >= MaxThreads) break;
    json::Value a;
    if (auto s = ask(ctx, *p, "threads", json::Value::object(), &a); !s) {
      failed = s.error();
      continue;
    }
    for (const auto& t : list(a, "threads")) {
      if (out.size() >= MaxThreads) break;
      if (t.is_object()) out.push_back({Qualified(p->n, number(t, "id")), cut(text(t, "name"), MaxNameBytes)});
    }
  }
  if (out.empty() && failed) return Fail(failed);
  return out;
}

Result<std::vector<proto::DebugFrame>> Session::Stack(const Ctx& ctx, int64_t thread) {
  auto at = of(thread);
  if (!at) return Fail(at.error());
  auto& [p, id] = *at;
  json::Value a;
  if (auto s = ask(ctx, *p, "stackTrace", {{"threadId", id}, {"startFrame", 0}, {"levels", MaxFrames}}, &a); !s)
    return Fail(s.error());
  std::vector<proto::DebugFrame> out;
  for (const auto& f : list(a, "stackFrames")) {
    // The request already asks for at most MaxFrames, but the adapter may send more, so the limit
    // is applied again to the answer.
    if (out.size() >= MaxFrames) break;
    if (!f.is_object()) continue;
    proto::DebugFrame fr{Qualified(p->n, number(f, "id")), cut(text(f, "name"), MaxNameBytes), "", "",
                         int(number(f, "line")), int(number(f, "column"))};
    if (auto src = f.find("source"); src != f.end() && src->is_object()) {
      // A file outside the session's folder gives an empty relative path. The frame then carries
      // the source's name instead, so a client can tell a file it may open from one it can merely
      // label.
      fr.Path = Relative(dir_, text(*src, "path"));
      if (fr.Path.empty()) fr.Source = cut(text(*src, "name"), MaxNameBytes);
    }
    out.push_back(std::move(fr));
  }
  return out;
}

Result<std::vector<proto::DebugScope>> Session::Scopes(const Ctx& ctx, int64_t frame) {
  auto at = of(frame);
  if (!at) return Fail(at.error());
  auto& [p, id] = *at;
  json::Value a;
  if (auto s = ask(ctx, *p, "scopes", {{"frameId", id}}, &a); !s) return Fail(s.error());
  std::vector<proto::DebugScope> out;
  for (const auto& sc : list(a, "scopes")) {
    if (out.size() >= MaxScopes) break;
    if (sc.is_object()) out.push_back({cut(text(sc, "name"), MaxNameBytes), ref(p->n, number(sc, "variablesReference"))});
  }
  return out;
}

// A positive count asks for a slice of the indexed children, which lets a large array be read in
// pages. A start of -5 with a count of 10 is sent as start 0 and count 10. With a count of 0 or
// less the start is ignored and the children are asked for without a filter, up to MaxVariables of
// them.
Result<std::vector<proto::DebugVariable>> Session::Variables(const Ctx& ctx, int64_t reference, int start, int count) {
  auto at = of(reference);
  if (!at) return Fail(at.error());
  auto& [p, id] = *at;
  json::Value args = {{"variablesReference", id}};
  if (count > 0) {
    args["filter"] = "indexed";
    args["start"] = std::max(start, 0);
    args["count"] = std::min(count, int(MaxVariables));
  }
  json::Value a;
  if (auto s = ask(ctx, *p, "variables", args, &a); !s) return Fail(s.error());
  std::vector<proto::DebugVariable> out;
  for (const auto& v : list(a, "variables")) {
    if (out.size() >= MaxVariables) break;
    if (v.is_object()) out.push_back(variable(p->n, text(v, "name"), v, "value"));
  }
  return out;
}

// Frame 0 means no frame: the expression goes to the program from stoppedIn and the request
// carries no frameId. The text is trimmed before Watchable judges it, so the checked text is the
// one sent.
Result<proto::DebugVariable> Session::Evaluate(const Ctx& ctx, int64_t frame, std::string_view expression) {
  const std::string expr(base::TrimSpace(expression));
  if (auto s = Watchable(expr); !s) return Fail(s.error());
  std::shared_ptr<Program> p;
  json::Value args = {{"expression", expr}, {"context", adapter_->WatchContext()}};
  if (frame != 0) {
    auto at = of(frame);
    if (!at) return Fail(at.error());
    p = at->first;
    args["frameId"] = at->second;
  } else {
    auto in = stoppedIn();
    if (!in) return Fail(in.error());
    p = *in;
  }
  json::Value a;
  if (auto s = ask(ctx, *p, "evaluate", args, &a); !s) return Fail(s.error());
  return variable(p->n, expr, a, "result");
}

// The reference is that of the scope or variable that contains the name, not of the variable
// itself. The value returned is the adapter's answer, which may be written differently from what
// was typed.
Result<proto::DebugVariable> Session::SetVariable(const Ctx& ctx, int64_t reference, const std::string& name,
                                                  std::string_view value) {
  const std::string v(base::TrimSpace(value));
  if (auto s = Watchable(v); !s) return Fail(s.error());
  if (name.empty() || name.size() > MaxVariableName)
    return Fail(api::Errorf(api::CodeInvalid, "name the variable to set"));
  auto at = of(reference);
  if (!at) return Fail(at.error());
  auto& [p, id] = *at;
  json::Value a;
  if (auto s = ask(ctx, *p, "setVariable", {{"variablesReference", id}, {"name", name}, {"value", v}}, &a); !s)
    return Fail(s.error());
  return variable(p->n, name, a, "value");
}

// Thread 0 means no particular thread, so the first one listed by any program is paused. An error
// from Threads is passed on; an empty list is not an error and leads to the fallback below.
Status Session::Pause(const Ctx& ctx, int64_t thread) {
  std::shared_ptr<Program> p;
  int64_t id = 0;
  if (thread != 0) {
    auto at = of(thread);
    if (!at) return Fail(at.error());
    std::tie(p, id) = *at;
  } else {
    auto threads = Threads(ctx);
    if (!threads) return Fail(threads.error());
    if (!threads->empty()) {
      auto at = of(threads->front().ID);
      if (!at) return Fail(at.error());
      std::tie(p, id) = *at;
    } else {
      // A program that lists no thread yet (a js-debug child early on) still
      // takes a pause of its first one.
      auto in = stoppedIn();
      if (!in) return Fail(in.error());
      p = *in;
      id = 1;
    }
  }
  return ask(ctx, *p, "pause", {{"threadId", id}}, nullptr);
}

Status Session::Step(const Ctx& ctx, const std::string& command, int64_t thread) {
  auto at = of(thread);
  if (!at) return Fail(at.error());
  auto& [p, id] = *at;
  // The state is saved and the session marked as resumed before the request goes out. The program
  // may stop again before the answer arrives, and marking it afterwards would overwrite that newer
  // stop.
  proto::DebugState saved = State();
  resumed();
  if (auto s = ask(ctx, *p, command, {{"threadId", id}}, nullptr); !s) {
    restore(saved);
    return s;
  }
  return {};
}

// Takes back the resumed mark after a step that failed. It acts if the session is still running
// and was stopped before, so a stop or an end that arrived in the meantime stays.
void Session::restore(const proto::DebugState& saved) {
  proto::DebugState st;
  {
    base::Lock l(mu_);
    if (ended_ || state_.State != "running" || saved.State != "stopped") return;
    ++stops_;
    state_ = saved;
    st = state_;
  }
  // Published from a copy once the lock is released, so whatever publish calls is free to take
  // that lock.
  d_->publish(st);
}

// Runs to a line by adding a temporary breakpoint to the file's stored ones and continuing. A DAP
// setBreakpoints request replaces all the breakpoints of a file, so the stored ones have to be
// sent along or they would be lost. The store itself is not changed.
Status Session::RunTo(const Ctx& ctx, int64_t thread, const std::string& path, int line) {
  auto clean = files::Clean(path);
  if (!clean || clean->empty() || *clean == "." || line < 1) return Fail(badTarget());
  auto at = of(thread);
  if (!at) return Fail(at.error());
  auto p = at->first;
  if (State().State != "stopped") return Fail(api::Errorf(api::CodeConflict, "the program is not stopped"));
  auto stored = d_->breakpoints().Of(project_);
  std::vector<proto::DebugBreakpoint> list;
  if (auto it = stored.find(*clean); it != stored.end()) list = it->second;
  // A stored breakpoint on that line makes a temporary one needless, so the program is simply
  // continued.
  if (std::any_of(list.begin(), list.end(), [&](const auto& bp) { return bp.Line == line; }))
    return Step(ctx, "continue", thread);
  list.push_back({line, "", "", ""});
  // Bounded like every other request, so a stuck adapter cannot hold an RPC worker.
  auto [within, cancel] = base::WithTimeout(ctx, AskWithin);
  auto answers = place(within, *p->c, *clean, list);
  cancel();
  if (!answers) return Fail(api::Errorf(api::CodeUnavailable, "the debugger: %s", answers.error().Text()));
  // The temporary breakpoint was added last, so its answer is the last one. With breakpoints
  // stored at 4 and 9 and a run to 12, three answers are needed and the third must be verified.
  // Otherwise the file gets its stored breakpoints back and the program stays where it is.
  if (answers->size() < list.size() || !answers->back().verified) {
    putBack(p, *clean);
    return Fail(api::Errorf(api::CodeInvalid, "the program cannot stop at line %d", line));
  }
  {
    base::Lock l(mu_);
    // Noted before the program moves on, since it can reach the line before Step returns.
    runningTo_ = *clean;
    runningOn_ = p;
  }
  return Step(ctx, "continue", thread);
}

// Sends the file's stored breakpoints again, which removes the temporary one; an empty list clears
// the file. They are read afresh, so changes made since the run began are included. The context is
// independent of any caller's, whose deadline may have passed, and a failure is logged because
// there is no one to return it to.
void Session::putBack(const std::shared_ptr<Program>& p, const std::string& path) {
  auto stored = d_->breakpoints().Of(project_);
  std::vector<proto::DebugBreakpoint> list;
  if (auto it = stored.find(path); it != stored.end()) list = it->second;
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), AskWithin);
  auto placed = place(ctx, *p->c, path, list);
  cancel();
  if (!placed) d_->log().Printf("debug: putting back the breakpoints of %s: %v", path, placed.error());
}

}  // namespace qm::debug
