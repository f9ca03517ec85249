// The runs.* methods over the real "/ws" endpoint on the loopback: an owner
// connection and a watch-only one, a real project list, "runs.json" in a real
// data folder, and starts typed into bash in real terminals.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <mutex>

#include "e2e/host.hpp"
#include "host/api/serve.hpp"
#include "host/api/server.hpp"
#include "host/files/projects.hpp"
#include "host/httpd/loopback_test.hpp"
#include "host/httpd/server.hpp"
#include "host/httpd/ws.hpp"
#include "host/runs/rpc.hpp"
#include "host/term/runner.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::runs {
namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::Said;

// Gives a connection the Watch role. The context and the socket are taken by value, so the
// coroutine owns them across its suspensions; the server is a plain pointer and must live until
// the connection has ended.
boost::asio::awaitable<void> serveWatching(api::Server* srv, Ctx ctx, std::shared_ptr<httpd::socket> t) {
  co_await api::ServeConn(*srv, std::move(ctx), std::move(t), wire::Role(wire::Watch));
}

// One call of the recorder, comparable as a whole so that a test can check the complete trail in
// order.
struct Audited {
  std::string action, target;
  bool operator==(const Audited&) const = default;
};

// Runs one RPC server behind two endpoints, one for owners and one for watchers. A test may call
// stop, prepare the data folder and call start again: the project list, the terminals and the
// audit trail carry over, while the server, the checkouts and the module are made anew. TearDown
// calls stop as well, so no connection is served while the members are destroyed.
class overWS : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    // The start test saves app as its working folder, and a start is refused when that folder does
    // not exist.
    fs::create_directories(work / "app");
    auto p = files::OpenProjects(data);
    ASSERT_TRUE(p) << p.error().Text();
    projects = std::move(*p);
    auto opened = projects->Open(work);
    ASSERT_TRUE(opened) << opened.error().Text();
    project = opened->ID;
    start();
  }

  // The module opened over the data folder and registered on a fresh server.
  void start() {
    // On a second start this destroys the former server, so stop must have seen its connections
    // end first.
    rpc = api::Server::New({});
    checkouts = std::make_unique<files::CheckoutsOf<files::Projects>>(*projects);
    auto m = Module::Open({
        .dataDir = data,
        .checkouts = checkouts.get(),
        .terminals = std::make_shared<TerminalsOf<term::Runner>>(term::Runner{&terms}),
        .record =
            [this](const Ctx&, std::string_view action, std::string_view target) {
              // The recorder is called from the server's workers while the test reads the list
              // from its own thread.
              std::lock_guard l(mu);
              audit.push_back({std::string(action), std::string(target)});
            },
    });
    ASSERT_TRUE(m) << m.error().Text();
    module = std::move(*m);
    module->Register(*rpc);
    // Both endpoints lead to the same server, so a change made by an owner is what a watcher sees
    // next.
    owner = servers.Serve(httpd::ServeHTTP(*rpc), base);
    httpd::WSOptions w;
    // The token is the same for both endpoints; a client's rights follow from the address it
    // connects to.
    w.token = rpc->Token();
    api::Server* srv = rpc.get();
    w.serve = [srv](Ctx ctx, std::shared_ptr<httpd::socket> s) { return serveWatching(srv, std::move(ctx), std::move(s)); };
    watch = servers.Serve(httpd::ServeHTTP(std::move(w)), base);
  }

  // Cancelling comes first so that served connections end, then the listeners are closed. A
  // cancelled context stays cancelled, so a new one has to be ready for the next start.
  void stop() {
    cancel();
    servers.Close();
    // Closing may return while connections are still winding down, and these use the server that
    // start replaces.
    EXPECT_TRUE(testkit::Eventually([&] { return !rpc->Connected().IsSet(); })) << "connections still open";
    auto fresh = base::WithCancel(Ctx::Background());
    base = fresh.first;
    cancel = fresh.second;
  }

  void TearDown() override { stop(); }

  // Returns a copy made under the lock, so the caller can compare it while handlers go on
  // appending.
  std::vector<Audited> audited() {
    std::lock_guard l(mu);
    return audit;
  }
  // Sets the fixture's project and overwrites a projectId already present, which is why requests
  // for another project are written out without this helper.
  json at(json params) const {
    params["projectId"] = project;
    return params;
  }
  json save(e2e::Client& c, json run) { return c.Result("runs.save", at({{"run", std::move(run)}})); }

  testkit::TempDir t{"runs-ws"};
  std::string data = t / "data";
  fs::path work = fs::path(t.path) / "work";
  // Fixes the shell that the terminals start; the start test expects this same value in the
  // environment its command prints.
  testkit::EnvVar shell{"SHELL", "/bin/bash"};
  std::unique_ptr<files::Projects> projects;
  std::string project;
  std::unique_ptr<files::Checkouts> checkouts;
  // Declared before the server and the module, so it is destroyed after them: the module's runner
  // holds a pointer to it.
  term::Manager terms;
  std::unique_ptr<api::Server> rpc;
  std::unique_ptr<Module> module;
  // Members are initialised in the order of declaration, so the pair must stand before the two
  // that copy from it.
  std::pair<Ctx, CancelFunc> baseCtx = base::WithCancel(Ctx::Background());
  Ctx base = baseCtx.first;
  CancelFunc cancel = baseCtx.second;
  httpd::testing::LoopbackServers servers;
  std::string owner, watch;
  // Guards audit.
  std::mutex mu;
  std::vector<Audited> audit;
};

// The environment a started command saw, as printenv wrote it.
std::map<std::string, std::string> printed(const std::string& file) {
  std::map<std::string, std::string> out;
  std::string text = testkit::ReadFile(file);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts; at then becomes one more than the size, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // Only the first = splits the line, so A=b=c gives A the value b=c. A line without one, such
    // as the rest of a value with a line break, is dropped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Follows one configuration from its first save to its deletion. A second owner, other, listens
// for events, and the test waits for one after each successful change; whatever is left at the end
// was therefore pushed without reason.
TEST_F(overWS, SaveListStartDelete) {
  e2e::Client c(owner, rpc->Token()), other(owner, rpc->Token()), viewer(watch, rpc->Token());
  ASSERT_TRUE(c.Ok() && other.Ok() && viewer.Ok());
  other.Want({"runs.changed"});
  EXPECT_EQ(c.Result("runs.list", at({})), json({{"runs", json::array()}}));

  // The env file beside the checkout, read at each start; the command runs in app/.
  testkit::WriteFile(work / ".env", "\xEF\xBB\xBF# shared\r\nexport FROM_FILE='file value'\r\nBOTH=file\r\n");
  // The output is written under another name and then renamed, because the test reads env.out as
  // soon as it exists and could otherwise find it half written. The command runs in app, so .. is
  // the work folder.
  const std::string command = "printenv > ../env.tmp && mv ../env.tmp ../env.out";
  auto stored = save(c, {{"name", " print "}, {"command", command}, {"folder", "app/"}, {"envFile", "/.env"},
                         {"env", {{{"name", "BOTH"}, {"value", "own"}}, {{"name", "OWN"}, {"value", "$HOME x"}}}}});
  ASSERT_TRUE(stored.is_object());
  std::string id = stored["id"];
  // Saving has trimmed the name, the slash after app and the one before .env, while the value with
  // $HOME is kept as it was typed.
  EXPECT_EQ(stored, json({{"id", id}, {"name", "print"}, {"command", command}, {"folder", "app"}, {"envFile", ".env"},
                          {"env", {{{"name", "BOTH"}, {"value", "own"}}, {{"name", "OWN"}, {"value", "$HOME x"}}}}}));
  EXPECT_EQ(other.WaitEvent("runs.changed"), json({{"projectId", project}}));
  EXPECT_EQ(c.Result("runs.list", at({}))["runs"], json::array({stored}));

  // A watching device sees the names, folders and env files only.
  EXPECT_EQ(viewer.Result("runs.list", at({})),
            json({{"runs", {{{"id", id}, {"name", "print"}, {"command", ""}, {"folder", "app"}, {"envFile", ".env"}}}}}));
  // An owner could save this run, so the refusal comes from the role alone.
  EXPECT_EQ(viewer.Error("runs.save", at({{"run", {{"name", "x"}, {"command", "y"}}}}))["code"], "forbidden");

  auto started = c.Result("runs.start", at({{"id", id}, {"command", command}, {"cols", 2000}, {"rows", 0}}));
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["title"], "print");
  // Both sizes asked for are out of range: 2000 columns are cut to 1000, and 0 rows become 24.
  EXPECT_EQ(started["cols"], 1000);
  EXPECT_EQ(started["rows"], 24);
  std::string term = started["id"];
  // The reply can arrive before the shell has carried out the typed command, so the file has to be
  // waited for.
  ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(work / "env.out"); }));
  auto env = printed(work / "env.out");
  // The byte order mark, the comment, the word export, the quotes and the carriage returns of the
  // env file must all have been dropped to give exactly this value.
  EXPECT_EQ(env["FROM_FILE"], "file value");
  EXPECT_EQ(env["BOTH"], "own") << "the configuration's variable over the env file's";
  EXPECT_EQ(env["OWN"], "$HOME x") << "not expanded";
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["QUILLMERE_IDE_TERMINAL"], "1");
  // The command ran in the configured folder although its env file was read from the checkout
  // above it.
  EXPECT_EQ(env["PWD"], (work / "app").string());
  EXPECT_EQ(env["SHELL"], "/bin/bash") << "the host's own environment under the entries";
  auto t1 = terms.Get(term);
  ASSERT_TRUE(t1);
  EXPECT_EQ((*t1)->Project(), project);

  // A command changed since the client showed it does not start, and the
  // terminal it would replace stays.
  auto changed = c.Error("runs.start", at({{"id", id}, {"command", command + " "}, {"replace", term}}));
  // One trailing space is the whole difference, as the commands are compared exactly.
  EXPECT_EQ(Said(changed), "conflict: print has changed since it was shown; check the command and run it again");
  EXPECT_TRUE(terms.Get(term));
  // A folder deleted since it was saved: the folder helper's refusal, nothing closed.
  auto moved = save(c, {{"id", id}, {"name", "print"}, {"command", "true"}, {"folder", "gone"}});
  other.WaitEvent("runs.changed");
  EXPECT_EQ(Said(c.Error("runs.start", at({{"id", id}, {"command", "true"}, {"replace", term}}))),
            "invalid: gone is not a folder inside the open folder");
  EXPECT_TRUE(terms.Get(term));
  moved["folder"] = ".git";
  // The folder really exists, so the refusal below is about its name and not, as with gone, about
  // a missing folder.
  fs::create_directories(work / ".git");
  save(c, moved);
  other.WaitEvent("runs.changed");
  EXPECT_EQ(Said(c.Error("runs.start", at({{"id", id}, {"command", "true"}, {"replace", term}}))),
            "invalid: a command cannot run inside .git");
  // An empty folder means the checkout itself, which lets the start pass the folder check and fail
  // at the env file, read after it.
  moved["folder"] = "";
  moved["envFile"] = "missing.env";
  save(c, moved);
  other.WaitEvent("runs.changed");
  EXPECT_EQ(Said(c.Error("runs.start", at({{"id", id}, {"command", "true"}, {"replace", term}}))),
            "invalid: could not read the env file missing.env: there is nothing at that path");
  EXPECT_TRUE(terms.Get(term));
  // The lookup is the first step of a start, so an unknown id is reported before the command is
  // compared.
  EXPECT_EQ(Said(c.Error("runs.start", at({{"id", "0123456789abcdef"}, {"command", "true"}}))),
            "not_found: that run configuration is gone");
  // The configuration still names the missing env file here; the checkout is resolved earlier, so
  // its error is the one returned.
  EXPECT_EQ(Said(c.Error("runs.start", at({{"id", id}, {"command", "true"}, {"checkout", "/elsewhere"}}))),
            "not_found: that is not a working tree of the project");

  // Replacing happens once the start passed its checks.
  moved["envFile"] = "";
  save(c, moved);
  other.WaitEvent("runs.changed");
  auto again = c.Result("runs.start", at({{"id", id}, {"command", "true"}, {"replace", term}}));
  ASSERT_TRUE(again.is_object());
  // The four refused starts that named this terminal left it open; the first accepted one closes
  // it.
  EXPECT_FALSE(terms.Get(term));
  EXPECT_TRUE(terms.Get(again["id"]));

  EXPECT_EQ(c.Result("runs.delete", at({{"id", id}})), json::object());
  EXPECT_EQ(other.WaitEvent("runs.changed"), json({{"projectId", project}}));
  EXPECT_EQ(c.Result("runs.delete", at({{"id", id}})), json::object()) << "already gone is no error";
  EXPECT_EQ(c.Result("runs.list", at({})), json({{"runs", json::array()}}));
  // The four equal saves are the edits to gone, .git, missing.env and back to no env file. Refused
  // starts and the second delete add nothing.
  EXPECT_EQ(audited(), (std::vector<Audited>{{"run save", "print: " + command},
                                             {"run start", "print: " + command},
                                             {"run save", "print: true"},
                                             {"run save", "print: true"},
                                             {"run save", "print: true"},
                                             {"run save", "print: true"},
                                             {"run start", "print: true"},
                                             {"run delete", "print"}}));
  EXPECT_TRUE(other.Pending().empty()) << "a delete of nothing and a start push nothing";
}

// Takes a snapshot of the file and the audit trail after one good save and expects both unchanged
// after a series of refusals. It then fills the project up to its limit and finally closes it.
TEST_F(overWS, RefusalsSaveNothingPushNothingAuditNothing) {
  e2e::Client c(owner, rpc->Token()), other(owner, rpc->Token());
  ASSERT_TRUE(c.Ok() && other.Ok());
  other.Want({"runs.changed"});
  auto kept = save(c, {{"name", "kept"}, {"command", "true"}});
  other.WaitEvent("runs.changed");
  const std::string before = testkit::ReadFile(data + "/runs.json");
  const auto auditedBefore = audited();

  // The run is taken by value, so each row changes a copy and the shared base record stays valid.
  auto with = [](json run, const std::string& key, json v) {
    run[key] = std::move(v);
    return run;
  };
  // Takes a list of pairs rather than a map, since one row needs the same name twice.
  auto vars = [](std::vector<std::pair<std::string, std::string>> l) {
    json out = json::array();
    for (auto& [n, v] : l) out.push_back({{"name", n}, {"value", v}});
    return out;
  };
  // Valid as it stands, so a row that changes one field is refused for that field, and the save
  // into a full project further down is refused for the count.
  const json run = {{"name", "n"}, {"command", "c"}};
  json many = json::array();
  // The bound is included: V0 to V100 are 101 variables, one over the limit.
  for (int i = 0; i <= 100; ++i) many.push_back({{"name", "V" + std::to_string(i)}, {"value", ""}});
  // Lengths go one past their limits: 101, 2001 and 4001 bytes. The bytes C2 9B are the UTF-8 form
  // of U+009B, a control character outside ASCII; the literal is split after them because the
  // following b would be read as another hex digit.
  struct Row {
    json params;
    std::string want;
  } rows[] = {
      {at({{"run", with(run, "name", "  ")}}), "invalid: a run configuration needs a name"},
      {at({{"run", with(run, "command", "\t")}}), "invalid: a run configuration needs a command"},
      {at({{"run", with(run, "name", std::string(101, 'n'))}}), "too_large: a name is at most 100 bytes"},
      {at({{"run", with(run, "command", std::string(2001, 'c'))}}), "too_large: a command is at most 2000 bytes"},
      {at({{"run", with(run, "name", "a\tb")}}),
       "invalid: a name or command is one line of plain text, without control characters"},
      {at({{"run", with(run, "command", "a\nb")}}),
       "invalid: a name or command is one line of plain text, without control characters"},
      {at({{"run", with(run, "command", "a\xC2\x9b" "b")}}),
       "invalid: a name or command is one line of plain text, without control characters"},
      {at({{"run", with(run, "folder", "a/../../b")}}), "invalid: that path is not inside the project"},
      {at({{"run", with(run, "folder", "a\\b")}}), "invalid: that path is not inside the project"},
      {at({{"run", with(run, "env", many)}}), "too_large: a run configuration sets at most 100 variables"},
      {at({{"run", with(run, "env", vars({{"9LIVES", "1"}}))}}),
       "invalid: \"9LIVES\" is not a variable name: use letters, digits and _, not starting with a digit"},
      {at({{"run", with(run, "env", vars({{"A", "1"}, {"A", "2"}}))}}), "invalid: A is set twice"},
      {at({{"run", with(run, "env", vars({{"A", std::string(4001, 'v')}}))}}),
       "too_large: the value of A is at most 4000 bytes"},
      {at({{"run", with(run, "env", vars({{"A", "a\rb"}}))}}),
       "invalid: the value of A is one line without control characters"},
      {at({{"run", with(run, "envFile", "../secrets.env")}}), "invalid: that path is not inside the project"},
      {at({{"run", with(run, "id", "0123456789abcdef")}}), "not_found: that run configuration is gone"},
      {{{"projectId", "nope"}, {"run", run}}, "not_found: that project is not open"},
      {at({{"run", "not a record"}}), "invalid: bad params"},
  };
  // A failure prints only the start of the parameters, as some rows hold thousands of bytes.
  for (const auto& r : rows) EXPECT_EQ(Said(c.Error("runs.save", r.params)), r.want) << r.params.dump().substr(0, 200);
  // A missing configuration alone would be answered with success, so this error shows that the
  // project is checked first.
  EXPECT_EQ(Said(c.Error("runs.delete", {{"projectId", "nope"}, {"id", kept["id"]}})),
            "not_found: that project is not open");
  EXPECT_EQ(Said(c.Error("runs.list", {{"projectId", "nope"}})), "not_found: that project is not open");
  EXPECT_EQ(testkit::ReadFile(data + "/runs.json"), before);
  EXPECT_EQ(audited(), auditedBefore);
  EXPECT_TRUE(other.Pending().empty());
  EXPECT_EQ(c.Result("runs.list", at({}))["runs"], json::array({kept}));

  // At fifty, adding is refused and editing is not.
  for (int i = 1; i < 50; ++i) {
    // The kept one is the first of the fifty, so the loop adds 49, named r1 to r49.
    save(c, {{"name", "r" + std::to_string(i)}, {"command", "true"}});
    other.WaitEvent("runs.changed");
  }
  const std::string full = testkit::ReadFile(data + "/runs.json");
  EXPECT_EQ(Said(c.Error("runs.save", at({{"run", run}}))), "too_large: a project keeps at most 50 run configurations");
  EXPECT_EQ(testkit::ReadFile(data + "/runs.json"), full);
  EXPECT_EQ(audited().size(), auditedBefore.size() + 49);
  EXPECT_TRUE(other.Pending().empty());
  // Confirms that accepted saves do change the file, without which the comparisons above would
  // prove nothing.
  EXPECT_NE(before, full);
  // The copy still has its id, which makes the save an edit and lets it through at the limit.
  auto edit = kept;
  // Exactly 100 and 2000 bytes are accepted, where the rows above were one byte over.
  edit["name"] = std::string(100, 'n');
  edit["command"] = std::string(2000, 'c');
  EXPECT_EQ(save(c, edit)["name"], edit["name"]);

  // A closed project is refused, its configurations kept until it is forgotten.
  ASSERT_TRUE(projects->Close(project));
  EXPECT_EQ(Said(c.Error("runs.list", at({}))), "not_found: that project is not open");
  // Asks the book directly, since the RPC refuses a closed project. The count is still 50 because
  // the edit replaced a record.
  EXPECT_EQ(module->book()->List(project).size(), 50u);
}

TEST_F(overWS, ADamagedFileIsToldOnceToOwners) {
  stop();
  // JSON cut off in the middle; the book reads it when start opens the module again.
  testkit::WriteFile(data + "/runs.json", "{\"p\": ");
  start();
  e2e::Client c(owner, rpc->Token()), viewer(watch, rpc->Token());
  ASSERT_TRUE(c.Ok() && viewer.Ok());
  auto list = c.Result("runs.list", at({}));
  // A missing key gives an empty string here, so its absence fails the next check instead of
  // throwing.
  std::string note = list.value("unreadable", "");
  EXPECT_TRUE(note.starts_with(data + "/runs.json.damaged-")) << list.dump();
  EXPECT_EQ(list["runs"], json::array());
  // The notice is the path under which the damaged file was kept.
  EXPECT_TRUE(fs::exists(note));
  EXPECT_EQ(viewer.Result("runs.list", at({})), json({{"runs", json::array()}}));
  EXPECT_EQ(c.Result("runs.list", at({}))["unreadable"], note);
  EXPECT_EQ(viewer.Error("runs.told")["code"], "forbidden");
  EXPECT_EQ(c.Result("runs.told"), json::object());
  // The whole object is compared: after runs.told the key is absent, not merely empty.
  EXPECT_EQ(c.Result("runs.list", at({})), json({{"runs", json::array()}}));
}

TEST_F(overWS, AFailedWriteLeavesTheListAndPushesNothing) {
  e2e::Client c(owner, rpc->Token()), other(owner, rpc->Token());
  ASSERT_TRUE(c.Ok() && other.Ok());
  other.Want({"runs.changed"});
  auto kept = save(c, {{"name", "kept"}, {"command", "true"}});
  other.WaitEvent("runs.changed");
  const auto list = c.Result("runs.list", at({}));
  fs::remove(data + "/runs.json");
  // A folder in the file's place makes the write fail even for root, whom file permissions would
  // not stop.
  fs::create_directories(data + "/runs.json");
  auto renamed = kept;
  renamed["name"] = "renamed";
  EXPECT_EQ(c.Error("runs.save", at({{"run", renamed}}))["code"], "internal");
  // The configuration is still in the book, so this gets as far as the write and fails, unlike a
  // delete of something already gone.
  EXPECT_EQ(c.Error("runs.delete", at({{"id", kept["id"]}}))["code"], "internal");
  // Neither failed change may remain in memory: the list must match the one read before them.
  EXPECT_EQ(c.Result("runs.list", at({})), list);
  // The single entry belongs to the first save.
  EXPECT_EQ(audited().size(), 1u);
  EXPECT_TRUE(other.Pending().empty());
}

}  // namespace
}  // namespace qm::runs
