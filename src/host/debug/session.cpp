// The debug session's conversation with its adapter: start-up, breakpoint
// placement, following events, and the end.

#include <algorithm>

#include "host/api/errors.hpp"
#include "host/debug/body.hpp"
#include "host/debug/debugger.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/path.hpp"

namespace qm::debug {

namespace {

// Runs the request within limit.
Status askWithin(Client& c, Duration limit, const std::string& command, const json::Value& args, json::RawJSON* body) {
  // The context starts from Background, so limit applies here whatever becomes of the client
  // request that led to the call. body may be null when the answer does not matter.
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), limit);
  auto s = c.Call(ctx, command, json::RawJSON{dump(args)}, body);
  cancel();
  return s;
}

// Waits until any of the signals is set.
void waitAny(std::initializer_list<const Event*> signals) {
  // Each hook holds a copy that shares any's state, because hooks on signals that are not yet set
  // stay behind after this returns.
  Event any;
  for (const Event* e : signals) e->OnSet([any]() mutable { any.Set(); });
  any.Wait(Ctx::Background());
}

// Compares position by position, so the same entries in another order count as different;
// breakpointChanged sorts its list and avoids that.
bool sameUnplaced(const std::vector<proto::DebugUnplaced>& a, const std::vector<proto::DebugUnplaced>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Line != b[i].Line || a[i].Message != b[i].Message) return false;
  return true;
}

}  // namespace

std::string PlainDuration(Duration d) {
  using std::chrono::minutes;
  // 60 seconds gives "a minute" and 120 seconds "2 minutes"; 90 seconds leaves a remainder and 30
  // is too short, so both fall through to DurationString.
  if (d == minutes(1)) return "a minute";
  if (d > minutes(1) && d % minutes(1) == Duration::zero())
    return std::to_string(std::chrono::duration_cast<minutes>(d).count()) + " minutes";
  return base::DurationString(d);
}

Session::Session(Debugger* d, std::unique_ptr<Adapter> adapter, std::shared_ptr<Link> link, pid_t shell,
                 std::string dir, std::string at, std::string terminal, proto::DebugState state)
    : d_(d),
      id_(state.Session),
      project_(state.ProjectID),
      run_(state.Run),
      adapter_(std::move(adapter)),
      link_(std::move(link)),
      shell_(shell),
      dir_(std::move(dir)),
      at_(std::move(at)),
      terminal_(std::move(terminal)),
      state_(std::move(state)) {}

// Covers a session that is dropped without end(); after end() this is a second Close.
Session::~Session() { link_->Close(); }

proto::DebugState Session::State() const {
  base::Lock l(mu_);
  return state_;
}

bool Session::spawn(std::string phrase, std::function<void()> fn) { return d_->spawn(std::move(phrase), std::move(fn)); }

Result<base::Fd> Session::connect() {
  auto conn = link_->Connect();
  if (!conn) return conn;
  // The peer is checked against the shell before a Client is built on the connection, so nothing
  // has yet been sent to a peer that fails. Children pass the same check as the parent.
  if (auto s = d_->peerCheck()(conn->get(), shell_); !s) return Fail(s.error());
  return conn;
}

// Takes the session from dialing the adapter to "running". A failure ends the session, unless it
// was already ending.
void Session::run() {
  auto conn = connect();
  if (!conn) {
    end(conn.error());
    return;
  }
  auto p = std::make_shared<Program>();
  p->c = std::make_shared<Client>(std::move(*conn), childHook());
  bool late;
  {
    // Reading ended_ and setting parent_ under one lock settles who closes the client: an end()
    // that came earlier could not see it, so run closes it; a later one finds parent_ and closes
    // it itself.
    base::Lock l(mu_);
    late = ended_;
    if (!late) {
      parent_ = p;
      // A parent with child sessions is left out of procs_, so requests reach the children only
      // and programs() reports "still starting" until the first one joins.
      if (!adapter_->Children()) procs_ = {p};
    }
  }
  if (late) {
    p->c->Close();
    return;
  }
  // The follower must be running before start(), which waits for the "initialized" event that only
  // the follower passes on.
  if (!spawn("following a debugged program", [self = shared_from_this(), p] { self->follow(p); })) {
    end(base::New("the host is shutting down"));
    return;
  }
  // With child sessions the parent places no breakpoints; startChild places them in each child.
  auto s = start(p, "launch", adapter_->Launch(dir_, at_), !adapter_->Children());
  proto::DebugState st;
  {
    base::Lock l(mu_);
    if (!s) {
      // A start that fails while the session is being stopped is a result of the stop, not an
      // error to show; the stop ends the session.
      if (terminated_ || stopping_) return;
    } else {
      // A program that stops on entry can report it before start() returns. Writing "running" then
      // would hide that stop.
      if (ended_ || state_.State != "starting") return;
      state_.State = "running";
      st = state_;
    }
  }
  if (!s) {
    end(s.error());
    return;
  }
  d_->publish(st);
}

// The handshake: initialize, launch in a task of its own, wait for "initialized", place
// breakpoints, configurationDone, then the answer to the launch. Launch is not awaited in line
// because an adapter may hold its answer back until configurationDone.
Status Session::start(const std::shared_ptr<Program>& p, const std::string& request, const json::RawJSON& args,
                      bool place) {
  json::Value init = {{"clientID", "quillmere"},   {"clientName", "Quillmere"},
                      {"adapterID", adapter_->ID()}, {"linesStartAt1", true},
                      {"columnsStartAt1", true},     {"pathFormat", "path"},
                      {"supportsStartDebuggingRequest", adapter_->Children()}};
  if (auto s = askWithin(*p->c, AskWithin, "initialize", init, nullptr); !s) return s;

  struct Launched {
    Event done;
    Status result;  // written before done is set
  };
  // Shared with the task, which can still be waiting for its answer after an early return from
  // here.
  auto launched = std::make_shared<Launched>();
  const Duration within = adapter_->LaunchWithin();
  auto c = p->c;
  bool started = spawn("launching a debug session", [c, launched, request, args, within] {
    auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), within);
    Status s = c->Call(ctx, request, args, nullptr);
    // Only a timeout on a live connection gets this wording; if the adapter hung up, the call's
    // own error stays.
    if (!s && ctx.Done() && !c->Done().IsSet())
      s = Fail(base::Errorf("the debugger did not start the program within %s", PlainDuration(within)));
    cancel();
    launched->result = std::move(s);
    launched->done.Set();
  });
  if (!started) return Fail(base::New("the host is shutting down"));
  // dlv answers "launch" once the program is built, which may come before or
  // after "initialized".
  waitAny({&c->Done(), &launched->done, &p->initialized});
  // A launch that has already failed may never be followed by "initialized", so its reason is
  // returned now. A launch that succeeded still has to wait for the event.
  if (launched->done.IsSet() && !launched->result) return launched->result;
  // This wait has no limit of its own; end() sets initialized and closes the client, which
  // releases it.
  if (!p->initialized.IsSet()) waitAny({&c->Done(), &p->initialized});
  if (c->Done().IsSet()) return Fail(c->Failure());

  if (place) {
    bool changed = false;
    // Placed before configurationDone, since after it the program may run past the lines. A file
    // that is refused is logged and does not stop the launch.
    for (const auto& [path, list] : d_->breakpoints().Of(project_)) {
      auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), AskWithin);
      auto r = sendBreakpoints(ctx, *c, path, list);
      cancel();
      if (!r) d_->log().Printf("debug: breakpoints of %s: %v", path, r.error());
      else changed = changed || *r;
    }
    // One notice after all the files, not one for each.
    if (changed) d_->breakpointsChanged(project_);
  }
  if (auto s = askWithin(*c, AskWithin, "configurationDone", json::Value::object(), nullptr); !s) return s;
  // Cannot wait forever: the launch task gives up after LaunchWithin and sets done in either case.
  launched->done.Wait(Ctx::Background());
  return launched->result;
}

void Session::follow(const std::shared_ptr<Program>& p) {
  struct Followed {
    // Sets followed on each way out. Being the first local, it does so after drop(), so whoever
    // waits for it finds the child's events handled and the child removed.
    Event e;
    ~Followed() { e.Set(); }
  } followed{p->followed};
  while (auto ev = p->c->NextEvent(Ctx::Background())) {
    const std::string& name = ev->Event;
    if (name == "initialized") {
      p->initialized.Set();
    } else if (name == "stopped") {
      auto body = object(ev->Body.text);
      int64_t n;
      {
        base::Lock l(mu_);
        // Counted here, in the order of the events, and not in the task. Of two stops numbered 4
        // and 5, only 5 passes the check in stopped(), whichever task finishes first.
        n = ++stops_;
      }
      // A task, because stopped() waits for an answer from the adapter and the follower has to go
      // on reading events meanwhile.
      spawn("a debugged program stopping",
            [self = shared_from_this(), p, n, reason = text(body, "reason"), thread = number(body, "threadId")] {
              self->stopped(p, n, reason, thread);
            });
    } else if (name == "continued") {
      resumed();
    } else if (name == "exited") {
      // Only kept here; end() publishes it with the final state.
      int code = int(number(object(ev->Body.text), "exitCode"));
      base::Lock l(mu_);
      exit_ = code;
    } else if (name == "output") {
      auto body = object(ev->Body.text);
      auto category = text(body, "category");
      if (category == "stdout" || category == "stderr") printLog(text(body, "output"));
    } else if (name == "breakpoint") {
      breakpointChanged(p->c.get(), ev->Body.text);
    } else if (name == "terminated") {
      // A child that terminates closes its own connection alone. The loop then runs out of events
      // and the session goes on.
      if (p->n != 0) {
        p->c->Close();
        continue;
      }
      {
        // Set before Stop begins, so an adapter that hangs up right after "terminated" is not
        // taken for one that failed.
        base::Lock l(mu_);
        terminated_ = true;
      }
      spawn("stopping a debug session", [self = shared_from_this()] { self->Stop(); });
    }
  }
  // A child's follower leaves here without calling end(), so it never waits for itself in
  // childrenFollowed().
  if (p->n != 0) {
    drop(p);
    return;
  }
  Error failure = p->c->Failure();
  bool ended, stopping, terminated;
  {
    base::Lock l(mu_);
    ended = ended_;
    stopping = stopping_;
    terminated = terminated_;
  }
  // Too much data is reported even after "terminated". Otherwise a closed connection is expected
  // once the session is ending, and an error if nothing announced it.
  if (!ended && !stopping && failure && failure.Text() == ErrTooMuch().Text()) end(failure);
  else if (ended || stopping || terminated) end();
  else end(base::New("the debugger stopped unexpectedly"));
}

void Session::drop(const std::shared_ptr<Program>& p) {
  base::Lock l(mu_);
  // No field may go on naming a program whose connection is closed. runningTo_ is cleared too, as
  // it has a meaning only together with runningOn_.
  std::erase(procs_, p);
  if (active_ == p) active_ = nullptr;
  if (runningOn_ == p) {
    runningOn_ = nullptr;
    runningTo_.clear();
  }
}

void Session::stopped(const std::shared_ptr<Program>& p, int64_t stops, std::string reason, int64_t thread) {
  std::shared_ptr<Program> on;
  std::string to;
  {
    // Any stop finishes a pending run-to, wherever it happened. Both fields are taken under one
    // lock, so only one of several stops calls putBack, and it does so with mu_ free.
    base::Lock l(mu_);
    on = std::move(runningOn_);
    to = std::exchange(runningTo_, "");
    runningOn_ = nullptr;
  }
  if (on && !to.empty()) putBack(on, to);
  json::RawJSON body;
  // One level is enough, as only the top frame's place is shown. If the request fails or returns
  // no frame, the stop is still published, without a path or line.
  auto asked = askWithin(*p->c, AskWithin, "stackTrace", {{"threadId", thread}, {"startFrame", 0}, {"levels", 1}}, &body);
  std::string path;
  int line = 0;
  bool placeKnown = false;
  if (asked) {
    auto b = object(body.text);
    auto f = b.find("stackFrames");
    if (f != b.end() && f->is_array() && !f->empty() && (*f)[0].is_object()) {
      const auto& top = (*f)[0];
      line = int(number(top, "line"));
      if (auto src = top.find("source"); src != top.end() && src->is_object()) path = Relative(dir_, text(*src, "path"));
      placeKnown = true;
    }
  }
  proto::DebugState st;
  {
    base::Lock l(mu_);
    // The state is checked again after the adapter's answer: a newer stop or the end of the
    // session may have come meanwhile, and this one must not overwrite it.
    if (stops_ != stops || ended_) return;
    active_ = p;
    state_.State = "stopped";
    state_.Reason = std::move(reason);
    // The program's number goes into the thread id because two children may both have a thread 1.
    state_.Thread = Qualified(p->n, thread);
    state_.Path = placeKnown ? path : "";
    state_.Line = placeKnown ? line : 0;
    st = state_;
  }
  d_->publish(st);
}

void Session::resumed() {
  proto::DebugState st;
  {
    base::Lock l(mu_);
    // A repeated "continued", or one for a session already marked as running, publishes nothing.
    if (ended_ || state_.State == "running") return;
    ++stops_;
    state_.State = "running";
    state_.Reason.clear();
    state_.Thread = 0;
    state_.Path.clear();
    state_.Line = 0;
    st = state_;
  }
  d_->publish(st);
}

void Session::printLog(std::string_view output) {
  // Cut to size, then stripped of control characters other than tab and newline, so output cannot
  // steer the terminal. An escape byte followed by "[31mhi" leaves the plain text "[31mhi".
  std::string t = cut(output, MaxOutputBytes), kept;
  for (size_t i = 0; i < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '\t' || c == '\n') {
      kept += char(c);
      continue;
    }
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      // Together with the loop's own step this skips both bytes of the pair.
      ++i;
      continue;
    }
    kept += char(c);
  }
  if (kept.empty()) return;
  // One final newline is taken off because a line end is added below: "a\nb\n" and "a\nb" both
  // print as two lines ending in "\r\n".
  if (kept.back() == '\n') kept.pop_back();
  std::string out;
  for (char c : kept) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\r\n";
  d_->terminals().Print(project_, terminal_, out);
}

// Lets the children's followers finish, so that a late "exited" still sets the exit code before
// end() publishes it. The list is copied because the followers need mu_ themselves.
void Session::childrenFollowed() {
  std::vector<std::shared_ptr<Program>> children;
  {
    base::Lock l(mu_);
    if (ended_) return;
    for (const auto& p : procs_)
      if (p->n != 0) children.push_back(p);
  }
  // One deadline for all the children together, so the wait does not grow with their number.
  auto until = std::chrono::steady_clock::now() + ChildrenEndWithin;
  for (const auto& p : children) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || !p->followed.WaitFor(left)) return;
  }
}

void Session::end(Error err) {
  // Only an end without an error waits for the children; a failure is reported at once.
  if (!err) childrenFollowed();
  std::vector<std::shared_ptr<Program>> all;
  proto::DebugState st;
  bool hadUnplaced;
  {
    base::Lock l(mu_);
    // Several paths can arrive here, and the first to take the lock decides the error that is
    // published; the others return.
    if (ended_) return;
    ended_ = true;
    all = procs_;
    // The parent is already in procs_ when the adapter has no child sessions, so it is added only
    // if absent.
    if (parent_ && std::find(all.begin(), all.end(), parent_) == all.end()) all.push_back(parent_);
    state_.State = "ended";
    state_.Reason.clear();
    state_.Thread = 0;
    state_.Path.clear();
    state_.Line = 0;
    if (err) state_.Error = err.Text();
    state_.ExitCode = exit_;
    hadUnplaced = !unplaced_.empty();
    // Unplaced marks belong to the live session; the notice at the bottom goes out only if there
    // were some to clear.
    unplaced_.clear();
    st = state_;
  }
  link_->Close();
  for (const auto& p : all) {
    // Releases a start() that still waits for the event.
    p->initialized.Set();
    p->c->Close();
  }
  d_->terminals().EndCommand(project_, terminal_);
  d_->forget(this);
  d_->publish(st);
  if (hadUnplaced) d_->breakpointsChanged(project_);
}

// Asks the adapter to end the program, then ends the session whatever the answer is. Before the
// parent is connected there is nobody to ask, and only end() runs.
void Session::Stop() {
  std::shared_ptr<Program> parent;
  {
    base::Lock l(mu_);
    if (ended_) return;
    // Set before the request, so that follow() takes the hang-up after it for a normal end.
    stopping_ = true;
    parent = parent_;
  }
  if (parent) (void)askWithin(*parent->c, DisconnectWithin, "disconnect", {{"terminateDebuggee", true}}, nullptr);
  end();
}

// ---- child sessions ----

Client::Children Session::childHook() {
  if (!adapter_->Children()) return {};
  // Weak: the session owns its clients. The hook runs on a client's reader,
  // while that program's follower (or its start-up) still holds the session.
  return [w = weak_from_this()](const json::RawJSON& args) {
    auto self = w.lock();
    return self && self->child(args);
  };
}

// The result is only whether the child is accepted. Connecting is left to a task, since this runs
// on a client's reader, which must stay free to read.
bool Session::child(const json::RawJSON& args) {
  auto v = json::Parse(args.text);
  if (!v || !v->is_object()) return false;
  std::string request = text(*v, "request");
  if (request != "launch" && request != "attach") return false;
  auto config = v->find("configuration");
  // A missing, null or empty configuration is refused before it can use up a number.
  if (config == v->end() || config->is_null() || (config->is_structured() && config->empty())) return false;
  int n;
  {
    base::Lock l(mu_);
    if (ended_ || children_ >= MaxChildren) return false;
    // Counted under the same lock as the check, so simultaneous requests cannot pass the limit.
    // drop() gives no number back.
    n = ++children_;
  }
  return spawn("a debugger's child session", [self = shared_from_this(), n, request, c = json::RawJSON{dump(*config)}] {
    self->startChild(n, request, c);
  });
}

void Session::startChild(int n, std::string request, json::RawJSON configuration) {
  auto conn = connect();
  if (!conn) {
    // A child that fails to start is logged and leaves the rest of the session alone.
    d_->log().Printf("debug: a child session: %v", conn.error());
    return;
  }
  auto p = std::make_shared<Program>();
  p->n = n;
  p->c = std::make_shared<Client>(std::move(*conn), childHook());
  bool late;
  {
    base::Lock l(mu_);
    // The same handover as in run(): a child that is too late for end() to see is closed here.
    late = ended_;
    if (!late) procs_.push_back(p);
  }
  if (late || !spawn("following a debugged program", [self = shared_from_this(), p] { self->follow(p); })) {
    // Takes the child out again when the follower could not be started; for a late one there is
    // nothing to remove.
    drop(p);
    p->c->Close();
    return;
  }
  if (auto s = start(p, request, configuration, true); !s) {
    d_->log().Printf("debug: a child session: %v", s.error());
    // Closing ends the follower's loop, which then drops the child.
    p->c->Close();
  }
}

Result<std::vector<std::shared_ptr<Program>>> Session::programs() const {
  // Returns a copy, so callers can talk to the programs without holding mu_.
  base::Lock l(mu_);
  if (ended_) return Fail(api::Errorf(api::CodeNotFound, "that debug session has ended"));
  if (procs_.empty()) return Fail(api::Errorf(api::CodeUnavailable, "the debugger is still starting"));
  return procs_;
}

// ---- breakpoints ----

Result<std::vector<Placed>> Session::place(const Ctx& ctx, Client& c, const std::string& path,
                                           const std::vector<proto::DebugBreakpoint>& list) {
  json::Value bps = json::Value::array();
  for (const auto& bp : list) {
    json::Value b = {{"line", bp.Line}};
    if (!bp.Condition.empty()) b["condition"] = bp.Condition;
    if (!bp.Hits.empty()) b["hitCondition"] = bp.Hits;
    if (!bp.Log.empty()) b["logMessage"] = bp.Log;
    bps.push_back(std::move(b));
  }
  json::Value args = {{"source", {{"path", base::Join({dir_, path})}}}, {"breakpoints", std::move(bps)}};
  json::RawJSON body;
  if (auto s = c.Call(ctx, "setBreakpoints", json::RawJSON{dump(args)}, &body); !s)
    return Fail(s.error());
  std::vector<Placed> out;
  auto b = object(body.text);
  if (auto it = b.find("breakpoints"); it != b.end() && it->is_array()) {
    for (const auto& e : *it) {
      // Answers match the breakpoints sent by position, so extra ones are cut off; callers can
      // index their own list with them.
      if (out.size() == list.size()) break;
      Placed p;
      if (e.is_object()) {
        p.id = number(e, "id");
        auto v = e.find("verified");
        p.verified = v != e.end() && v->is_boolean() && v->get<bool>();
        p.line = int(number(e, "line"));
        p.message = text(e, "message");
      }
      // An entry that is not an object still takes its place, as an unverified one, or those after
      // it would shift to the wrong lines.
      out.push_back(std::move(p));
    }
  }
  return out;
}

Result<bool> Session::sendBreakpoints(const Ctx& ctx, Client& c, const std::string& path,
                                      std::vector<proto::DebugBreakpoint> list) {
  // A list the user set while this one was being placed is placed in turn;
  // a few rounds, then the last answer stands.
  for (int round = 0;; ++round) {
    auto answers = place(ctx, c, path, list);
    if (!answers) return Fail(answers.error());
    auto moved = list;
    bool anyMoved = false;
    std::vector<proto::DebugUnplaced> unplaced;
    for (size_t i = 0; i < answers->size(); ++i) {
      const Placed& a = (*answers)[i];
      if (a.verified && a.line > 0 && a.line != list[i].Line) {
        moved[i].Line = a.line;
        anyMoved = true;
      } else if (!a.verified) {
        unplaced.push_back({list[i].Line, cut(a.message, MaxMessageBytes)});
      }
    }
    if (anyMoved) {
      // Passes both the list that was sent and the moved one, so a user's edit in between shows up
      // as stale. Rounds 0 to 2 may repeat, so a list is placed at most four times.
      auto kept = d_->breakpoints().Replace(project_, path, list, moved);
      if (!kept) {
        d_->log().Printf("debug: moving breakpoints of %s: %v", path, kept.error());
      } else if (kept->stale && round < 3) {
        list = std::move(kept->list);
        continue;
      }
    }
    base::Lock l(mu_);
    // Ids are kept per client, as each connection numbers its own breakpoints. The old ids of this
    // path go first, so a late event cannot match a replaced one.
    auto& ids = placedAs_[&c];
    std::erase_if(ids, [&](const auto& e) { return e.second.path == path; });
    for (size_t i = 0; i < answers->size(); ++i)
      if ((*answers)[i].id != 0) ids[(*answers)[i].id] = PlacedLine{path, moved[i].Line};
    std::vector<proto::DebugUnplaced> old;
    if (auto it = unplaced_.find(path); it != unplaced_.end()) old = it->second;
    bool changed = anyMoved || !sameUnplaced(old, unplaced);
    if (unplaced.empty()) unplaced_.erase(path);
    else unplaced_[path] = std::move(unplaced);
    return changed;
  }
}

// Having no program yet, or none any more, is a success: start() places the stored breakpoints
// once one connects. One program's failure does not keep the list from the others.
Status Session::Place(const std::string& path, const std::vector<proto::DebugBreakpoint>& list) {
  auto progs = programs();
  if (!progs) return {};
  std::vector<Error> errs;
  for (const auto& p : *progs) {
    auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), AskWithin);
    auto r = sendBreakpoints(ctx, *p->c, path, list);
    cancel();
    if (!r) errs.push_back(r.error());
  }
  if (auto e = base::Join(std::move(errs))) return Fail(e);
  return {};
}

void Session::breakpointChanged(Client* c, const std::string& text_) {
  auto b = object(text_);
  auto reason = text(b, "reason");
  auto bp = b.find("breakpoint");
  // Other reasons, such as "removed", leave the marks as they are.
  if ((reason != "changed" && reason != "new") || bp == b.end() || !bp->is_object()) return;
  auto v = bp->find("verified");
  bool verified = v != bp->end() && v->is_boolean() && v->get<bool>();
  bool changed;
  {
    base::Lock l(mu_);
    if (ended_) return;
    auto ids = placedAs_.find(c);
    if (ids == placedAs_.end()) return;
    auto id = ids->second.find(number(*bp, "id"));
    // An id that was not recorded when placing has no known line, so the event is ignored.
    if (id == ids->second.end()) return;
    const PlacedLine at = id->second;
    std::vector<proto::DebugUnplaced> old;
    if (auto it = unplaced_.find(at.path); it != unplaced_.end()) old = it->second;
    auto next = old;
    std::erase_if(next, [&](const auto& u) { return u.Line == at.line; });
    if (!verified) {
      next.push_back({at.line, cut(text(*bp, "message"), MaxMessageBytes)});
      std::stable_sort(next.begin(), next.end(), [](const auto& x, const auto& y) { return x.Line < y.Line; });
    }
    changed = !sameUnplaced(old, next);
    if (next.empty()) unplaced_.erase(at.path);
    else unplaced_[at.path] = std::move(next);
  }
  if (changed) d_->breakpointsChanged(project_);
}

Unplaced Session::UnplacedLines() const {
  base::Lock l(mu_);
  return unplaced_;
}

}  // namespace qm::debug
