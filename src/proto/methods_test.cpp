/*
 * Pins the method and event table from two sides: static_asserts check the typed view while this
 * compiles, and the gtest cases check rows, lookups and the generator script at run time. The
 * expected names stand in two lists, one per role, compared with the rows in table order, so a row
 * that is added, dropped, moved or given another role must be changed here too. The last two tests
 * run methods.py as a child process on small tables in a temporary directory, and judge it by its
 * exit status, its output and the header it does or doesn't write. The cases share only constant
 * data and need no order among themselves.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "lib/json/record.hpp"
#include "proto/methods.hpp"
#include "proto/push_records.hpp"
#include "proto/records.hpp"
#include "proto/remote_records.hpp"

namespace qm::proto {
namespace {

// The typed view, checked where it matters: at compile time.
static_assert(std::is_same_v<method<"hello">::Params, HelloParams>);
static_assert(std::is_same_v<method<"hello">::Result, HelloResult>);
static_assert(std::is_same_v<method<"events.want">::Result, Empty>);
static_assert(std::is_same_v<method<"files.search">::Result, StreamResult>);
static_assert(std::is_same_v<method<"lsp.willMove">::Params, MoveParams>);
static_assert(std::is_same_v<method<"lsp.hover">::Params, LSPPositionParams>);
static_assert(std::is_same_v<method<"vcs.branches">::Params, RepoParams>);
static_assert(std::is_same_v<method<"remote.set">::Params, RemoteSetParams>);
static_assert(std::is_same_v<method<"push.status">::Result, PushStatus>);
// Role and flag are read from the row itself, so these need no generated type.
static_assert(method<"vcs.status">::Need == wire::Watch);
static_assert(method<"vcs.commit">::Need == wire::Owner);
// The typed view casts a row's index to MethodID, so this holds only while the enumerators stand
// in the same order as the rows.
static_assert(method<"files.read">::ID == MethodID::files_read);
// Every dot becomes an underscore, not just the first.
static_assert(method<"vcs.worktrees.list">::ID == MethodID::vcs_worktrees_list);
// The way back: from the enumerator, through its row, to the name on the wire.
static_assert(MethodTraits<MethodID::term_input>::Name == "term.input");
static_assert(method<"term.input">::Ordered && !method<"term.list">::Ordered);
static_assert(std::is_same_v<event<"settings.changed">::Data, Settings>);
static_assert(std::is_same_v<event<"vcs.changed">::Data, CheckoutParams>);
static_assert(std::is_same_v<event<"team.changed">::Data, TeamState>);
static_assert(std::is_same_v<event<"lsp.status">::Data, LSPServer>);
static_assert(std::is_same_v<event<"device.changed">::Data, Device>);
static_assert(std::is_same_v<event<"host.update">::Data, UpdateStatus>);
// Methods and events are separate name spaces: "files.read" is a method row, yet no event.
static_assert(KnownEvent<"files.changed"> && !KnownEvent<"files.Changed"> && !KnownEvent<"files.read">);
static_assert(KnownMethod<"files.read">);
// Near misses on each side: letter case, a trailing space, a bare prefix, and the empty literal,
// whose array has one char and whose view() therefore has length 0.
static_assert(!KnownMethod<"Files.read"> && !KnownMethod<"files.Read"> && !KnownMethod<"files.read "> &&
              !KnownMethod<""> && !KnownMethod<"files">);
// Turns the failed constraint of method<> into false. Writing method<"no.such"> directly would
// stop the build, so the refusal can only be asserted from inside a requires expression that
// depends on a template parameter.
template <MethodName N>
constexpr bool Nameable = requires { typename method<N>; };
static_assert(Nameable<"files.read"> && !Nameable<"no.such"> && !Nameable<"Hello">);

// Every name a watching connection may call, in table order; the comparison below is element by
// element, so order counts. Moving a name here from the owner list widens what watch-only devices
// can do.
const std::vector<std::string_view> watchList = {
    "hello", "events.want", "projects.list", "files.tree", "files.read", "files.search", "files.names", "files.find",
    "files.todos", "history.list", "history.folder", "history.read", "term.list", "term.attach", "runs.list",
    "sessions.list", "limits.get", "sessions.stats", "requests.list", "vcs.repos", "vcs.status", "vcs.diff",
    "vcs.log", "vcs.show", "vcs.compareBranches", "vcs.worktreeDiff", "vcs.branchSummary", "vcs.patch", "vcs.blame",
    "vcs.lineLog", "vcs.fileAt", "vcs.branches", "lsp.status", "checks.get", "checks.output", "team.tree",
    "usage.get", "devices.list", "push.status", "push.subscribe", "push.unsubscribe", "push.set", "push.test",
    "push.showing", "app.whatsNew",
};

// The names that need the owner role, in table order as well. A new owner row goes in at its table
// position, and the counts in the first test go up with it.
const std::vector<std::string_view> ownerList = {
    "projects.open", "files.browse", "projects.rename", "projects.close", "projects.closed", "projects.setPullMode",
    "projects.setFormatOnSave", "projects.setRerunOnSave", "files.write", "files.watch", "files.create",
    "files.rename", "files.copy", "files.compareFolders", "files.delete", "files.download", "files.reveal",
    "files.upload", "files.replacePreview", "files.replace", "history.restore", "term.open", "term.input",
    "term.resize", "term.rename", "term.close", "runs.save", "runs.delete", "runs.start", "runs.told", "debug.start",
    "debug.stop", "debug.continue", "debug.next", "debug.stepIn", "debug.stepOut", "debug.pause", "debug.runTo",
    "debug.threads", "debug.startTest", "debug.adapters", "tests.start", "tests.startOne", "tests.stop",
    "tests.status", "tests.output", "tests.history", "tests.coverage", "debug.evaluate", "debug.stack",
    "debug.scopes", "debug.setVariable", "debug.variables", "debug.status", "debug.breakpoints",
    "debug.setBreakpoints", "sessions.start", "sessions.preview", "sessions.resume", "sessions.listEarlier",
    "sessions.search", "sessions.transcript", "sessions.turns", "sessions.rename", "sessions.pin", "sessions.queue",
    "sessions.restart", "sessions.moveTo", "sessions.end", "sessions.attachImage", "requests.answer",
    "vcs.applyPatch", "vcs.stage", "vcs.revert", "vcs.unstage", "vcs.hunk", "vcs.undoHunk", "vcs.commit",
    "vcs.lastCommit", "vcs.init", "vcs.unlock", "vcs.fetch", "vcs.pull", "vcs.pushPlan", "vcs.push",
    "vcs.worktrees.list", "vcs.worktrees.create", "vcs.worktrees.remove", "vcs.worktrees.ignored",
    "vcs.worktrees.prune", "vcs.mergePreview", "vcs.merge", "vcs.conflicts", "vcs.resolve", "vcs.abort",
    "vcs.continue", "vcs.skip", "vcs.refs", "vcs.switch", "vcs.branchCreate", "vcs.branchRename", "vcs.branchDelete",
    "vcs.cherryPick", "vcs.revertCommit", "vcs.reset", "vcs.resetPreview", "vcs.integrate", "vcs.rebase",
    "vcs.tagCreate", "vcs.tagPush", "vcs.tagDelete", "vcs.tagRestore", "vcs.stashes", "vcs.stash", "vcs.unstash",
    "vcs.stashBranch", "vcs.bisect", "vcs.bisectStart", "vcs.bisectMark", "vcs.stashDrop", "vcs.stashRestore",
    "vcs.shelves", "vcs.shelve", "vcs.unshelve", "vcs.shelfDiff", "vcs.shelfDrop", "review.comments",
    "review.addComment", "review.editComment", "review.deleteComments", "review.markSent", "review.resolveComments",
    "lsp.sync", "lsp.close", "lsp.hover", "lsp.definition", "lsp.external", "lsp.references", "lsp.implementation",
    "lsp.typeDefinition", "lsp.hierarchy", "lsp.codeActions", "lsp.prepareRename", "lsp.rename", "lsp.willMove",
    "lsp.moved", "lsp.signatureHelp", "lsp.inlayHints", "lsp.completion", "lsp.completionDoc", "lsp.format",
    "lsp.folds", "lsp.selectionRanges", "lsp.symbols", "lsp.workspaceSymbols", "lsp.restart", "checks.allow",
    "checks.run", "team.results", "team.roles.list", "team.roles.save", "team.roles.delete", "team.approveSpawn",
    "team.setSpawnAsk", "usage.setStatusLine", "devices.rename", "devices.setRole", "devices.confirm",
    "devices.revoke", "devices.startPairing", "devices.verify", "devices.keys", "devices.grantChallenge",
    "devices.audit", "devices.auditDownload", "devices.setEmailPairing", "remote.get", "remote.set", "remote.retry",
    "remote.desktops", "remote.removeDesktop", "remote.joinCode", "remote.deleteAccount", "settings.get",
    "settings.set", "settings.setModel", "settings.setProvider", "state.notices", "state.dismiss", "state.reveal",
    "templates.list", "templates.set", "keys.list", "keys.set", "keys.remove", "providers.list", "providers.set",
    "providers.remove", "providers.test", "providers.models", "providers.status", "providers.pull",
    "providers.cancelPull", "claude.status", "host.status", "host.updateStatus", "host.checkUpdate", "host.install",
    "host.restart", "host.quit", "host.autostart", "host.setAutostart", "host.logs", "host.logsDownload",
    "host.doctor",
};

// Filters the rows by role and keeps their order. The views point into the constant table, so they
// stay valid after the vector is gone.
std::vector<std::string_view> namesWithNeed(std::string_view need) {
  std::vector<std::string_view> out;
  for (const auto& m : Methods)
    if (m.Need == need) out.push_back(m.Name);
  return out;
}

TEST(MethodTable, HoldsExactlyTheTwoLists) {
  // 45 + 215 = 260: with both lists matched below, no room is left for a row with some third role.
  EXPECT_EQ(Methods.size(), 260u);
  EXPECT_EQ(watchList.size(), 45u);
  EXPECT_EQ(ownerList.size(), 215u);
  EXPECT_EQ(namesWithNeed(wire::Watch), watchList);
  EXPECT_EQ(namesWithNeed(wire::Owner), ownerList);
  // The list comparisons would pass if a name were doubled in both table and list; the set catches
  // that, as insert reports false the second time. A doubled name matters because the binary
  // search can return only one of its rows.
  std::set<std::string_view> names;
  for (const auto& m : Methods) {
    EXPECT_TRUE(m.Need == wire::Watch || m.Need == wire::Owner) << m.Name;
    EXPECT_TRUE(names.insert(m.Name).second) << "twice: " << m.Name;
    EXPECT_FALSE(m.Params.empty()) << m.Name;
    EXPECT_FALSE(m.Result.empty()) << m.Name;
  }
}

TEST(MethodTable, RowsNameTheirRecords) {
  // Roles are spelled out as text here rather than through the wire constants, so a changed
  // spelling of either role fails too.
  struct {
    std::string_view name, need, params, result;
  } rows[] = {
      {"hello", "watch", "HelloParams", "HelloResult"},
      {"events.want", "watch", "EventsWantParams", "Empty"},
      {"projects.list", "watch", "Empty", "ProjectList"},
      {"files.read", "watch", "ReadParams", "ReadResult"},
      {"files.search", "watch", "SearchParams", "StreamResult"},
      {"term.input", "owner", "TermInputParams", "Empty"},
      {"vcs.status", "watch", "CheckoutParams", "StatusResult"},
      {"vcs.patch", "watch", "PathsParams", "DiffResult"},
      {"vcs.branches", "watch", "RepoParams", "BranchList"},
      {"sessions.rename", "owner", "RenameParams", "Session"},
      {"lsp.willMove", "owner", "MoveParams", "LSPAction"},
      {"settings.set", "owner", "SettingsPatch", "Settings"},
      {"host.logsDownload", "owner", "Empty", "StreamResult"},
  };
  for (const auto& r : rows) {
    const Method* m = FindMethod(r.name);
    // Stops the test before a missing row is dereferenced.
    ASSERT_NE(m, nullptr) << r.name;
    EXPECT_EQ(m->Need, r.need) << r.name;
    EXPECT_EQ(m->Params, r.params) << r.name;
    EXPECT_EQ(m->Result, r.result) << r.name;
  }
}

TEST(MethodTable, ExactlyFourMethodsRunInOrder) {
  std::vector<std::string_view> ordered;
  for (const auto& m : Methods)
    if (m.Ordered) ordered.push_back(m.Name);
  // Compared in table order. A method marked ordered, or one that loses the mark, has to be
  // entered here on purpose.
  EXPECT_EQ(ordered, (std::vector<std::string_view>{"term.input", "term.resize", "lsp.sync", "lsp.close"}));
}

TEST(MethodTable, EventsAreLookedUpExactly) {
  for (size_t i = 0; i < Events.size(); ++i) {
    // Compares addresses, not names: the search through the sorted index must lead back to this
    // very row. Two events with one name would fail for one of them.
    ASSERT_EQ(FindEvent(Events[i].Name), &Events[i]) << Events[i].Name;
    EXPECT_FALSE(Events[i].Data.empty()) << Events[i].Name;
    // Comparing two booleans checks both directions: these two names must be methods as well, and
    // no other event may share its name with a method.
    EXPECT_EQ(FindMethod(Events[i].Name) != nullptr, Events[i].Name == "lsp.status" || Events[i].Name == "vcs.repos")
        << Events[i].Name << ": an event that is also a method";
  }
  EXPECT_EQ(FindEvent("Settings.changed"), nullptr);
  EXPECT_EQ(FindEvent("settings.changed "), nullptr);
  EXPECT_EQ(FindEvent("settings.changed")->Data, "Settings");
}

TEST(MethodTable, LooksNamesUpExactly) {
  for (size_t i = 0; i < Methods.size(); ++i) {
    const Method* m = FindMethod(Methods[i].Name);
    // Same round trip as for events: a wrong entry in the sorted index shows up as another row or
    // null.
    ASSERT_EQ(m, &Methods[i]) << Methods[i].Name;
    // MethodID(i) must select row i, which ties the enum's numbering to the array.
    EXPECT_EQ(&MethodOf(MethodID(i)), m);
  }
  // These reach the edges of the search. "zzz" sorts after every name, so lo ends at N and the
  // bound check must come before the row is read; "" and "a" stop at the first sorted row.
  // "vcs.worktrees" lands on "vcs.worktrees.create", which only the final equality test rejects.
  for (std::string_view unknown : {"Hello", "HELLO", "Files.read", "files.READ", "files.read ", " files.read", "files",
                                   "", "zzz", "a", "vcs.worktrees"})
    EXPECT_EQ(FindMethod(unknown), nullptr) << unknown;
  // The explicit length 6 keeps the NUL in the view. Built from the bare literal, the view would
  // end at the NUL and find "hello".
  EXPECT_EQ(FindMethod(std::string_view("hello\0", 6)), nullptr);
  // Watching connections may call watch methods only.
  EXPECT_TRUE(wire::Allows(wire::Watch, FindMethod("vcs.status")->Need));
  EXPECT_FALSE(wire::Allows(wire::Watch, FindMethod("vcs.commit")->Need));
  EXPECT_TRUE(wire::Allows(wire::Owner, FindMethod("vcs.commit")->Need));
}

// The generator refuses a table it cannot trust, naming the line.
TEST(MethodTable, GeneratorRefusesBadTables) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("qm-methods-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct {
    const char* table;
    const char* want;
  } cases[] = {
      {"protocol 1 2\na.b watch Empty Empty -\na.b owner Empty Empty -\n", "tbl:3: a.b is already the row at line 2"},
      {"a.b admin Empty Empty -\n", "tbl:1: need must be watch or owner"},
      {"a.b watch Empty Empty\n", "tbl:1: a row is: name need params result flags"},
      {"a.b watch Empty Empty sorted\n", "tbl:1: flags must be -, ordered or inline"},
      {"a-b watch Empty Empty -\n", "tbl:1: bad method name"},
      {"a.b watch empty Empty -\n", "tbl:1: bad record name"},
      {"records proto/records.hpp qm::proto Empty Empty\n", "record Empty listed twice"},
      {"records Empty HelloParams\n", "records line is: records header namespace Record"},
      {"records proto/records.hpp proto Empty\n", "bad namespace 'proto'"},
      {"records proto/records.h qm::proto Empty\n", "bad header 'proto/records.h'"},
      {"event a.b\n", "tbl:1: an event line is: event name data"},
      {"event a.b Empty\nevent a.b Empty\n", "tbl:2: event a.b is already at line 1"},
      {"protocol 1\n", "tbl:1: the protocol line is: protocol major minor"},
      {"a.b watch Empty Empty -\n", "no protocol line"},
      {"records proto/none.hpp qm::proto Empty\nprotocol 1 2\na.b watch Empty Empty -\n", "no header proto/none.hpp"},
      {"# nothing\n", "no rows"},
  };
  for (const auto& c : cases) {
    fs::path table = dir / "t.tbl";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(table) << c.table;
    // popen hands back only standard output, so 2>&1 is what brings error messages into the pipe.
    std::string cmd = std::string(QM_PYTHON) + " " + QM_SOURCE_DIR + "/src/proto/gen/methods.py " + table.string() + " " +
                      (dir / "out").string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    // Reads to end of file before pclose, so the script can't block on a full pipe while it is
    // being waited for.
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Waits for the script and returns its wait status, which is nonzero for a failing exit and
    // for death by a signal.
    int status = ::pclose(p);
    EXPECT_NE(status, 0) << c.table;
    EXPECT_NE(out.find(c.want), std::string::npos) << c.table << " gave: " << out;
  }
  // All cases share one output directory, so a single check at the end covers them: no refused
  // table may leave a header behind.
  EXPECT_FALSE(fs::exists(dir / "out" / "proto" / "methods_gen.hpp"));
  fs::remove_all(dir);
}

// A row may name a record no struct exists for yet: it passes through as raw JSON.
TEST(MethodTable, UnknownRecordsPassThroughRaw) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qm-methods-raw-" + std::to_string(::getpid()));
  fs::create_directories(dir / "src" / "proto");
  // An empty file is enough: the header must exist, as the "no header" case above shows, but the
  // run has to succeed without any struct in it.
  std::ofstream(dir / "src" / "proto" / "records.hpp") << "";
  // Empty is on the records line and Later is not, so one row shows both outcomes: a typed Params
  // and a raw Result.
  std::ofstream(dir / "src" / "proto" / "t.tbl")
      << "protocol 1 2\nrecords proto/records.hpp qm::proto Empty\na.b watch Empty Later -\n";
  std::string cmd = std::string(QM_PYTHON) + " " + QM_SOURCE_DIR + "/src/proto/gen/methods.py " +
                    (dir / "src" / "proto" / "t.tbl").string() + " " + (dir / "out").string() + " 2>&1";
  // An assertion, since after a failed run there would be no header to read.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out" / "proto" / "methods_gen.hpp");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string gen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Matches the generated text to the letter, spacing included, so a change to how the generator
  // lays out this line must be made here too.
  EXPECT_NE(gen.find("using Params = ::qm::proto::Empty; using Result = ::qm::json::RawJSON;"), std::string::npos)
      << gen;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::proto
