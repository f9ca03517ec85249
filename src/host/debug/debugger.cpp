/*
 * Turns a request to debug into a live session. Start, StartTest and startJSTest check the request
 * and supply a Maker for the adapter, then all meet in launch, which resolves the folders, stops
 * the project's previous session, opens the adapter's link, starts the terminal and hands a new
 * Session to the task group. Live sessions are found by id in sessions_ and by project in
 * byProject_ until they call forget. status_ outlives them, so Status can still tell how the last
 * one ended.
 */
#include "host/debug/debugger.hpp"

#include "host/api/errors.hpp"
#include "host/files/confine.hpp"
#include "lib/base/path.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"

namespace qm::debug {

namespace {

// The separator goes in only once out holds text, so {"math", "adds"} with " > " gives "math >
// adds", while empty parts at the front leave no separator.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

bool control(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and every
    // non-ASCII letter would count as below 0x20.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// A maker that gives the one adapter already made, whatever the folders.
Debugger::Maker fixed(std::unique_ptr<Adapter> a) {
  // std::function needs a callable that can be copied and a unique_ptr cannot be, so the adapter
  // sits in a shared box. The first call moves it out and leaves null, which is what a second call
  // reports.
  auto box = std::make_shared<std::unique_ptr<Adapter>>(std::move(a));
  return [box](const std::string&, const std::string&) -> Result<std::unique_ptr<Adapter>> {
    if (!*box) return Fail(base::New("the adapter was used already"));
    return std::move(*box);
  };
}

Error testOfAFile() { return api::Errorf(api::CodeInvalid, "debug a test of a file in the folder"); }

}  // namespace

// ---- the debugger ----

std::unique_ptr<Debugger> Debugger::New(Deps d) { return std::make_unique<Debugger>(std::move(d)); }

Debugger::Debugger(Deps d) : d_(std::move(d)), checkPeer_(CheckPeer) {
  // Filled in once here, so that log() can hand out a reference and delve can call the probe
  // without checking either for absence.
  if (!d_.log) d_.log = &base::Discard();
  if (!d_.delveUnix) d_.delveUnix = ProbeDelveUnix;
}

// Sessions hold a plain pointer to this debugger, so they are stopped and their tasks joined
// before any member goes.
Debugger::~Debugger() { Close(); }

std::unique_ptr<Adapter> Debugger::delve(GoLaunch l) {
  // Adapters are made before launching_ is taken, so two threads can get here together; the second
  // waits for the first one's probe and uses its result.
  std::call_once(delveOnce_, [this] { delveTakesUnix_ = d_.delveUnix(); });
  return std::make_unique<Delve>(std::move(l), delveTakesUnix_);
}

Result<std::unique_ptr<Adapter>> Debugger::jsAdapter(NodeLaunch l) {
  if (!d_.jsDebug) return Fail(api::Errorf(api::CodeUnavailable, "this host does not debug Node.js programs"));
  // Asked anew at each launch, unlike the dlv probe, so a failure now does not rule out a later
  // start.
  auto start = d_.jsDebug();
  if (!start) return Fail(start.error());
  return std::unique_ptr<Adapter>(std::make_unique<JSDebug>(std::move(*start), std::move(l)));
}

Result<std::unique_ptr<Adapter>> Debugger::adapterFor(std::string_view command) {
  // With no Go parser the result is an ordinary failure, so Node.js commands are still tried and
  // Go commands are refused below.
  auto go = d_.goParse ? ParseGo(d_.goParse, command) : Result<GoLaunch>(Fail(base::New("no go command reader")));
  if (go) return delve(std::move(*go));
  std::string_view t = base::TrimSpace(command);
  // A command whose first word is go gets the Go parser's own reason. "go" alone counts too, since
  // find then returns npos and substr keeps the whole text; "gofmt x" does not and goes on to
  // ParseNode.
  if (t.substr(0, t.find(' ')) == "go") return Fail(api::Errorf(api::CodeInvalid, "%s", go.error().Text()));
  auto node = ParseNode(command);
  if (!node)
    return Fail(api::Errorf(api::CodeInvalid,
                            "only go run, go test or a node, npm, npx, pnpm, yarn, tsx or ts-node command can be debugged"));
  return jsAdapter(std::move(*node));
}

Result<RunConfig> Debugger::runOf(const std::string& project, const std::string& id) const {
  if (!d_.runs) return Fail(api::Errorf(api::CodeUnavailable, "run configurations are not in this version"));
  return d_.runs->Get(project, id);
}

Result<proto::DebugStarted> Debugger::Start(const Ctx& ctx, const proto::DebugStartParams& p) {
  auto run = runOf(p.ProjectID, p.ID);
  if (!run) return Fail(run.error());
  if (run->Command != p.Command)
    return Fail(api::Errorf(api::CodeConflict, "%s has changed since it was shown; check the command and debug it again",
                            run->Name));
  // The adapter is made before launch, so a command that cannot be debugged is refused while the
  // project's running session is still untouched.
  auto adapter = adapterFor(run->Command);
  if (!adapter) return Fail(adapter.error());
  auto started = launch({.where = p.Target(),
                         .folder = run->Folder,
                         .title = "Debug: " + run->Name,
                         .run = run->ID,
                         .make = fixed(std::move(*adapter)),
                         .cols = p.Cols,
                         .rows = p.Rows,
                         .replace = p.Replace,
                         .config = &*run});
  if (!started) return started;
  if (d_.record) d_.record(ctx, "debug start", run->Name + ": " + run->Command);
  return started;
}

Result<proto::DebugStarted> Debugger::StartTest(const Ctx& ctx, const proto::DebugStartTestParams& p) {
  if (!p.ID.empty()) return startJSTest(ctx, p);
  // The name is pasted into a regular expression below, so it is checked first. The anchors make
  // ^TestParse$ leave out TestParseAll.
  if (!GoTestName(p.Test)) return Fail(api::Errorf(api::CodeInvalid, "name a test function, such as TestParse"));
  // With no configuration, launch passes an empty environment and never touches d_.runs, so Go
  // tests can be debugged even where run configurations are absent.
  auto started = launch({.where = p.Target(),
                         .folder = p.Dir,
                         .title = "Debug: " + p.Test,
                         .run = "",
                         .make = fixed(delve(GoLaunch{"test", ".", {"-test.run", "^" + p.Test + "$"}, {}})),
                         .cols = p.Cols,
                         .rows = p.Rows,
                         .replace = p.Replace,
                         .config = nullptr});
  if (!started) return started;
  if (d_.record) d_.record(ctx, "debug start", p.Test + " in " + p.Dir);
  return started;
}

Result<proto::DebugStarted> Debugger::startJSTest(const Ctx& ctx, const proto::DebugStartTestParams& p) {
  auto run = runOf(p.ProjectID, p.ID);
  if (!run) return Fail(run.error());
  // A copy of the shared pointer, which the maker below captures, so the object lives as long as
  // the maker does.
  auto tests = d_.nodeTests;
  if (!tests || !tests->Parse(run->Command))
    return Fail(api::Errorf(api::CodeInvalid, "debug a test with a node --test or vitest run configuration"));
  if (auto s = CheckTestName(p.Name); !s) return Fail(s.error());
  auto file = files::Clean(p.File);
  if (!file || file->empty() || *file == ".") return Fail(testOfAFile());
  const std::string command = run->Command, clean = *file;
  const std::vector<std::string> name = p.Name;
  // Built late because the file's path depends on folders that only launch resolves. With checkout
  // /w, run folder /w/web and file web/a.test.js, the test command gets a.test.js.
  auto make = [this, tests, command, clean, name](const std::string& checkout,
                                                  const std::string& runFolder) -> Result<std::unique_ptr<Adapter>> {
    auto rel = base::Rel(runFolder, base::Join({checkout, clean}));
    // A path that begins with a dash could be read as an option by the program that receives it.
    if (!rel || rel->starts_with("-")) return Fail(testOfAFile());
    auto args = tests->Args(command, checkout, runFolder, *rel, name);
    if (!args) return Fail(args.error());
    return jsAdapter(NodeLaunch{"node", std::move(*args)});
  };
  const std::string title = joined(p.Name, " > ");
  auto started = launch({.where = p.Target(),
                         .folder = run->Folder,
                         .title = "Debug: " + title,
                         .run = "",
                         .make = make,
                         .cols = p.Cols,
                         .rows = p.Rows,
                         .replace = p.Replace,
                         .config = &*run});
  if (!started) return started;
  if (d_.record) d_.record(ctx, "debug start", title + " in " + clean);
  return started;
}

// The folders, the environment and the adapter are settled first, so a failure in any of them
// leaves the previous session running.
Result<proto::DebugStarted> Debugger::launch(const Launch& l) {
  auto checkout = d_.resolve(l.where);
  if (!checkout) return Fail(checkout.error());
  auto runFolder = d_.folder(*checkout, l.folder);
  if (!runFolder) return Fail(runFolder.error());
  std::vector<std::string> env;
  // A configuration can only have come from runOf, which fails without d_.runs, so the pointer is
  // set here.
  if (l.config) {
    auto e = d_.runs->Environ(*checkout, *l.config);
    if (!e) return Fail(e.error());
    env = std::move(*e);
  }
  auto adapter = l.make(*checkout, *runFolder);
  if (!adapter) return Fail(adapter.error());

  // Held from stopping the old session until the new one is in the maps. Otherwise two launches of
  // one project could both find nothing to stop and both go ahead.
  base::Lock launching(launching_);
  const std::string& project = l.where.ProjectID;
  stopProject(project);
  // Open has to come before the terminal, because it yields the line that is typed there. The
  // terminal to be replaced is closed only once this has worked.
  auto opened = (*adapter)->Open();
  if (!opened) return Fail(base::Errorf("could not wait for the debugger: %w", opened.error()));
  if (!l.replace.empty()) d_.terminals->Close(project, l.replace);
  auto term = d_.terminals->Launch(project, *runFolder, l.title, opened->line, env, l.cols, l.rows);
  if (!term) {
    // No Session owns the link yet, so it has to be closed by hand.
    opened->link->Close();
    return Fail(term.error());
  }
  proto::DebugState state;
  state.Session = id::New(8);
  state.ProjectID = project;
  state.Checkout = l.where.Checkout;
  state.Run = l.run;
  state.State = "starting";
  auto s = std::make_shared<Session>(this, std::move(*adapter), opened->link, term->pid, *checkout, *runFolder,
                                     term->terminal.ID, state);
  {
    // Entered in both maps before "starting" is published, so that a client reacting to that state
    // finds the session by its id.
    base::Lock lk(mu_);
    sessions_[state.Session] = s;
    byProject_[project] = s;
  }
  publish(state);
  // Go refuses once the task group is closing, as for a launch that waited while Close held
  // launching_. Nothing would then run the session, so it is ended here.
  if (!tasks_.Go("a debug session", [s] { s->run(); })) s->end(base::New("the host is shutting down"));
  return proto::DebugStarted{state.Session, term->terminal};
}

void Debugger::publish(const proto::DebugState& s) {
  {
    base::Lock l(mu_);
    auto it = status_.find(s.ProjectID);
    // A late change of an older session never hides a newer one.
    if (it == status_.end() || it->second.Session == s.Session || s.State == "starting") status_[s.ProjectID] = s;
  }
  if (d_.stateChanged) {
    // Only these four fields are announced; the rest of the state, such as the checkout, is left
    // for Status to give.
    proto::DebugState brief;
    brief.Session = s.Session;
    brief.ProjectID = s.ProjectID;
    brief.Run = s.Run;
    brief.State = s.State;
    d_.stateChanged(brief);
  }
}

void Debugger::forget(const Session* s) {
  base::Lock l(mu_);
  sessions_.erase(s->ID());
  // The project may already belong to a newer session, so the entry goes only if it still points
  // to s. The caller must hold its own reference, because s is read again after the first erase
  // has dropped one.
  if (auto it = byProject_.find(s->Project()); it != byProject_.end() && it->second.get() == s) byProject_.erase(it);
}

// Returns a shared pointer taken under mu_, so the caller can use the session after the lock is
// released, even if it leaves the maps meanwhile.
std::shared_ptr<Session> Debugger::current(const std::string& project) const {
  base::Lock l(mu_);
  auto it = byProject_.find(project);
  return it == byProject_.end() ? nullptr : it->second;
}

void Debugger::stopProject(const std::string& project) {
  if (auto s = current(project)) s->Stop();
}

Result<std::shared_ptr<Session>> Debugger::session(const std::string& id) const {
  base::Lock l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Fail(api::Errorf(api::CodeNotFound, "that debug session has ended"));
  return it->second;
}

void Debugger::Stop(const Ctx& ctx, const std::string& id) {
  auto s = session(id);
  if (!s) return;
  // The target is the id of the run configuration, which is empty for a session that debugs a
  // single test.
  if (d_.record) d_.record(ctx, "debug stop", (*s)->Run());
  (*s)->Stop();
}

proto::DebugState Debugger::Status(const std::string& project) const {
  base::Lock l(mu_);
  auto it = status_.find(project);
  return it == status_.end() ? proto::DebugState{} : it->second;
}

// The first field holds the command words joined by spaces, the second the reason they could not
// be found. Both are empty when this host has no js-debug at all.
proto::DebugAdapters Debugger::Adapters() const {
  if (!d_.jsDebug) return {};
  auto words = d_.jsDebug();
  if (!words) return {"", words.error().Text()};
  return {joined(*words, " "), ""};
}

Result<proto::DebugBreakpoints> Debugger::SetBreakpoints(const Ctx&, const std::string& project,
                                                         const std::string& path,
                                                         std::vector<proto::DebugBreakpoint> list) {
  // Only the success of the lookup matters here: it shows that the project is open before anything
  // is stored for it.
  if (auto r = d_.resolve(proto::CheckoutParams{project, "", ""}); !r) return Fail(r.error());
  auto kept = d_.breakpoints->Set(project, path, std::move(list));
  if (!kept) return Fail(kept.error());
  // The list is already stored, so a running adapter that rejects it causes a log line and not an
  // error. Place gets the store's version of the path and list, not the caller's.
  if (auto s = current(project))
    if (auto placed = s->Place(kept->path, kept->list); !placed)
      d_.log->Printf("debug: breakpoints of %s: %v", kept->path, placed.error());
  if (d_.breakpointsChanged) d_.breakpointsChanged(proto::ProjectParams{project});
  return BreakpointsOf(project);
}

proto::DebugBreakpoints Debugger::BreakpointsOf(const std::string& project) const {
  Unplaced unplaced;
  // Without a session nothing counts as unplaced, and the stored list is returned as it is.
  if (auto s = current(project)) unplaced = s->UnplacedLines();
  return {Listed(d_.breakpoints->Of(project), &unplaced)};
}

Status Debugger::CheckProject(const std::string& project) const {
  if (auto r = d_.resolve(proto::CheckoutParams{project, "", ""}); !r) return Fail(r.error());
  return {};
}

void Debugger::Record(const Ctx& ctx, std::string_view action, std::string_view target) const {
  if (d_.record) d_.record(ctx, action, target);
}

void Debugger::Forget(const std::function<bool(const std::string&)>& keep) {
  base::Lock l(mu_);
  for (auto it = status_.begin(); it != status_.end();) {
    // keep runs with mu_ held, so it must not call back into this class. erase returns the next
    // entry, which is why the iterator advances only in the other branch.
    if (!keep(it->first) && !byProject_.contains(it->first)) it = status_.erase(it);
    else ++it;
  }
}

void Debugger::Close() {
  // Waits for a launch under way, whose session is then in the map and gets stopped with the
  // others.
  base::Lock launching(launching_);
  std::vector<std::shared_ptr<Session>> all;
  {
    base::Lock l(mu_);
    // Copied first because stopping a session makes it call forget, which takes mu_ and changes
    // sessions_.
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const auto& s : all) s->Stop();
  // Comes after the stops, since joining waits for tasks that run until their session ends.
  tasks_.Close();
}

Status CheckTestName(const std::vector<std::string>& name) {
  if (name.empty()) return Fail(api::Errorf(api::CodeInvalid, "name the test to debug"));
  size_t bytes = 0;
  for (const auto& part : name) {
    if (part.empty() || control(part)) return Fail(api::Errorf(api::CodeInvalid, "name the test to debug"));
    bytes += part.size();
  }
  // Counts bytes, not characters, and leaves out the separators of the title: 21 one-letter parts
  // are too many, and so is one part of 2001 bytes. An empty or control part is reported first,
  // whatever the size.
  if (name.size() > MaxTestNameParts || bytes > MaxTestNameBytes)
    return Fail(api::Errorf(api::CodeTooLarge, "a test's name is at most %d parts and %d bytes", MaxTestNameParts,
                            MaxTestNameBytes));
  return {};
}

std::string Relative(const std::string& base, const std::string& path) {
  if (path.empty()) return "";
  auto rel = base::Rel(base, base::Clean(path));
  // With base /w, /w/a/../b.go gives b.go, while /x/c.go gives ../x/c.go and so an empty result. A
  // name such as ..foo inside base is kept, because only ".." itself or a leading "../" leads out.
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) return "";
  return *rel;
}

}  // namespace qm::debug
