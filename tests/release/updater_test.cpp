// The updater and `quillmere update` against site.mjs: checks from either source,
// installs into a copy of the program in a temporary folder, restarts on a fake
// clock with fake sessions, and the command run as the flavour programs.
#include "release_test.hpp"

#include <signal.h>

#include <atomic>
#include <thread>

#include "host/update/updater.hpp"
#include "lib/base/rfc3339.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/selfupdate/swap.hpp"
#include "lib/state/state.hpp"

namespace qm::selfupdate {
namespace {

using namespace releases;
using update::Updater;

// One string with three uses: the file that offer() puts on the site, the key that scripts an
// answer for the list, and the path looked for among the requests. The /api in front matches the
// address in QUILLMERE_TEST_API.
const std::string ListPath = "/api/repos/" + std::string(Repo) + "/releases";

// The links lead to the mirror, while the signed manifest's lead to the site, so the source that
// answers also decides where the files come from. Only the archive is listed with its real size.
Json listEntry(const Published& p) {
  StandIn& s = site();
  auto asset = [&](std::string_view name, int64_t size) {
    return Json{{"name", name}, {"browser_download_url", s.url + p.mirrorPath(name)}, {"size", size}};
  };
  return Json{{"tag_name", p.version}, {"body", "notes of " + p.version}, {"html_url", "https://example.invalid/" + p.version},
              {"draft", false}, {"assets", {asset(p.archive, p.size), asset("checksums.txt", 0), asset("checksums.txt.sig", 0)}}};
}

// The site names latest; the release list holds the rest, newest first.
void offer(std::string_view latest, const std::vector<Published>& list) {
  // Puts only the two answers in place; the releases' own files must have been published before.
  StandIn& s = site();
  s.put("/site/latest.json", Json{{"version", latest}}.dump());
  Json l = Json::array();
  for (const auto& p : list) l.push_back(listEntry(p));
  s.put(ListPath, l.dump());
  // An empty script undoes whatever an earlier test or case scripted, and reading the requests
  // here drops the old ones, so a later seen() or paths() starts from this point.
  s.script(Json::object());
  s.seen();
}

// An installation in $T/bin and the data folder's update folder.
struct Install {
  // Declared first because the paths below are built from it. An Updater keeps pointers into this
  // object through options(), so the tests declare it after the Install and it is destroyed before
  // it.
  TempDir t{"qm-updater"};
  std::string bin = t / "bin", exe = bin + "/quillmere", data = t / "data";
  base::FakeClock clock;
  // Atomic because the updater waits on a thread of its own and uses the callbacks there, while
  // the test sets one and polls the other.
  std::atomic<int> working = 0, restarts = 0;
  std::vector<std::string> logged;
  base::FuncLogger log{[this](std::string_view l) { logged.emplace_back(l); }};

  explicit Install(std::string_view installed = "v1.0.38") {
    fs::create_directories(bin);
    fs::create_directories(data);
    // The program is a script that prints its version, so running exe later tells which release is
    // installed.
    fs::copy_file(program(t, installed), exe);
    ::chmod(exe.c_str(), 0755);
  }
  update::Options options(std::string current, std::string dir = "update") {
    update::Options o;
    o.Dir = data + "/" + dir;
    o.Current = std::move(current);
    o.Exe = exe;
    // Working sessions make the first number 1 at most, and the second is the count itself:
    // working = 1 gives {1, 1}, working = 0 gives {0, 0}.
    o.Sessions = [this] { return update::SessionCount{working > 0 ? 1 : 0, working.load()}; };
    // Only counts, so the test program lives on and a test that wants the swap calls Apply itself.
    o.Restart = [this] { ++restarts; };
    o.Log = &log;
    o.clock = &clock;
    return o;
  }
};

// The releases v1.0.38 and v1.0.39, each a program that prints its version.
struct TwoReleases {
  // Must come before the releases: their initialisers write the scripts into this folder, and
  // publish() packs them from there.
  TempDir t;
  Published p38 = publish("v1.0.38", program(t, "v1.0.38"));
  Published p39 = publish("v1.0.39", program(t, "v1.0.39"));
};

TEST(Updater, ChecksFromEitherSource) {
  StandIn& s = site();
  TwoReleases r;
  offer("v1.0.39", {r.p39, r.p38});
  Install in;
  Updater u(in.options("v1.0.38"));

  // The scripted 500 takes the place of the latest.json that offer() put there, so the check can
  // succeed only through the release list. The one trace of the failure is the logged line.
  s.script({{"/site/latest.json", {{"status", 500}}}});
  ASSERT_FALSE(u.CheckLatest(Ctx::Background()));
  auto st = u.State();
  EXPECT_EQ(st.Latest, "v1.0.39");
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.Versions, (std::vector<std::string>{"v1.0.39", "v1.0.38"}));
  EXPECT_EQ(st.CheckedAt, in.clock.Now());
  ASSERT_EQ(in.logged.size(), 1u);
  EXPECT_TRUE(in.logged[0].starts_with("update: the download site: ")) << in.logged[0];
  EXPECT_TRUE(in.logged[0].ends_with("; using GitHub instead")) << in.logged[0];

  // Both down: the list's error, and what was known stays.
  auto checked = st.CheckedAt;
  // Moves the time on so that a failed check that wrongly set CheckedAt would show: it would be an
  // hour later than the saved one.
  in.clock.Advance(std::chrono::hours(1));
  // A script replaces the one before, so the site's failure has to be named again beside the
  // list's.
  s.script({{"/site/latest.json", {{"status", 500}}}, {ListPath, {{"status", 500}}}});
  Error e = u.CheckLatest(Ctx::Background());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "the release list answered 500");
  st = u.State();
  EXPECT_EQ(st.CheckedAt, checked);
  EXPECT_EQ(st.Latest, "v1.0.39");
  EXPECT_EQ(st.Error, "the release list answered 500");
  EXPECT_EQ(st.Phase, "idle");

  // The site alone: the list is not asked, and what it gave before stays.
  s.script(Json::object());
  s.seen();
  ASSERT_FALSE(u.CheckLatest(Ctx::Background()));
  // latest.json names v1.0.39 alone, so both entries can only be left from the first check, which
  // read the list.
  EXPECT_EQ(u.State().Versions, (std::vector<std::string>{"v1.0.39", "v1.0.38"}));
  EXPECT_EQ(u.State().Error, "");
  for (const auto& path : s.paths()) EXPECT_NE(path, ListPath);
}

// Each case gets a fresh installation whose program prints the current version. Taking the second:
// v1.0.39 runs and v1.0.38 is asked for, so afterwards exe prints v1.0.38 and exe.old prints
// v1.0.39.
TEST(Updater, InstallAsked) {
  TwoReleases r;
  struct Case {
    std::string what, current, asked, latest, want;  // want empty: installed
  } cases[] = {
      {"the latest", "v1.0.38", "", "v1.0.39", ""},
      {"an older listed release", "v1.0.39", "v1.0.38", "v1.0.39", ""},
      {"nothing newer", "v1.0.39", "", "v1.0.39", "there is no release later than this one"},
      {"an unlisted version", "v1.0.38", "v1.0.37", "v1.0.39", "there is no release of that version"},
      {"a development build", "v1.0.38-4-gdeadbee", "", "v1.0.39",
       "this build is not from a release, so it does not update itself"},
  };
  for (const auto& c : cases) {
    offer(c.latest, {r.p39, r.p38});
    Install in(c.current);
    Updater u(in.options(c.current));
    Error e = u.Install(Ctx::Background(), c.asked, false);
    if (!c.want.empty()) {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e.Text(), c.want) << c.what;
      EXPECT_EQ(u.State().Phase, "idle") << c.what;
      // A refusal must come before anything is staged, or a later start could find a release
      // nobody agreed to.
      EXPECT_FALSE(Load(in.data + "/update")) << c.what;
      continue;
    }
    ASSERT_FALSE(e) << c.what << ": " << e.Text();
    std::string want = c.asked.empty() ? c.latest : c.asked;
    EXPECT_EQ(u.State().Staged, want) << c.what;
    // Exactly the running version, with no newline: the next Updater compares this record with its
    // own version and throws the staged release away if they differ.
    EXPECT_EQ(testkit::ReadFile(in.data + "/update/staged-from"), c.current) << c.what;
    EXPECT_EQ(modeOf(in.data + "/update/staged-from"), 0600u) << c.what;
    EXPECT_EQ(u.State().Phase, "restarting") << c.what;
    // The updater must already be asleep on the fake clock before it is moved. Advancing too early
    // would be lost on it, and the 300 ms pause would then never end.
    ASSERT_TRUE(in.clock.WaitForSleepers(1)) << c.what;
    in.clock.Advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(testkit::Eventually([&] { return in.restarts == 1; })) << c.what;
    // The Restart callback has only counted, so the program is still the old one until this swap.
    ASSERT_FALSE(u.Apply()) << c.what;
    EXPECT_EQ(run(in.exe, {}), want + "\n") << c.what;
    EXPECT_EQ(run(in.exe + ".old", {}), c.current + "\n") << c.what;
  }
}

TEST(Updater, InstallDuringACheckIsRefused) {
  StandIn& s = site();
  TwoReleases r;
  offer("v1.0.39", {r.p39, r.p38});
  // The stalled answer holds the check open until its context is cancelled, which gives the calls
  // below a steady "checking" phase to run into.
  s.script({{"/site/latest.json", {{"stall", true}}}});
  Install in;
  Updater u(in.options("v1.0.38"));
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // The thread gets its own copy of ctx by an init-capture, since not every compiler lets a lambda
  // capture a structured binding by itself.
  std::thread checking([&, ctx = ctx] { (void)u.CheckLatest(ctx); });
  // Without this wait, the calls below could get in before the check has begun and would not be
  // refused.
  EXPECT_TRUE(testkit::Eventually([&] { return u.State().Phase == "checking"; }));
  // The three calls are made in this order while the list is built, before the first is looked at,
  // so all of them meet the same stalled check.
  for (Error e : {u.Install(Ctx::Background(), "", false), u.Restart(false), u.checkAs(Ctx::Background(), true)}) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::Is(e, update::ErrBusy()));
    EXPECT_EQ(e.Text(), "an update or restart is already under way");
  }
  // Cancel comes before join: nothing else ends the stalled request, so joining first would hang.
  cancel();
  checking.join();
  s.script(Json::object());
  EXPECT_EQ(u.State().Phase, "idle");
  EXPECT_FALSE(fs::exists(in.data + "/update")) << "nothing was staged";
  EXPECT_EQ(in.restarts, 0);
}

// A session waiting for its user counts as busy: the restart waits for it,
// looking again every tick, and Cancel goes back to idle.
TEST(Updater, RestartWhenIdle) {
  Install in;
  Updater u(in.options("v1.0.38"));
  in.working = 1;
  ASSERT_FALSE(u.Restart(true));
  EXPECT_EQ(u.State().Phase, "waiting");
  // Each turn is one look at the sessions: wait until the updater sleeps, then move the clock by
  // its 2 s tick. With working still 1, it goes back to sleep every time.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(in.clock.WaitForSleepers(1));
    in.clock.Advance(std::chrono::seconds(2));
  }
  // Asleep again means the last look is over, so the phase read next is the outcome of that look
  // and not one from before it.
  ASSERT_TRUE(in.clock.WaitForSleepers(1));
  EXPECT_EQ(u.State().Phase, "waiting");
  u.Cancel();
  EXPECT_TRUE(testkit::Eventually([&] { return u.State().Phase == "idle"; }));
  EXPECT_EQ(u.State().Error, "");

  // Cancelled in the last 300 ms: idle again, no restart.
  in.working = 0;
  // With no session working there is nothing to wait for: the phase is "restarting" at once, and
  // the sleeper is the 300 ms pause before the callback.
  ASSERT_FALSE(u.Restart(true));
  ASSERT_TRUE(in.clock.WaitForSleepers(1));
  EXPECT_EQ(u.State().Phase, "restarting");
  u.Cancel();
  EXPECT_TRUE(testkit::Eventually([&] { return u.State().Phase == "idle"; }));

  // Once the session is done, the restart goes ahead, and cancelling after it changes nothing.
  in.working = 1;
  ASSERT_FALSE(u.Restart(true));
  ASSERT_TRUE(in.clock.WaitForSleepers(1));
  in.working = 0;
  // The first step ends the tick, and the updater now finds no working session. A second sleep,
  // the 300 ms pause, follows and needs a step of its own.
  in.clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(testkit::Eventually([&] { return u.State().Phase == "restarting"; }));
  ASSERT_TRUE(in.clock.WaitForSleepers(1));
  in.clock.Advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(testkit::Eventually([&] { return in.restarts == 1; }));
  u.Cancel();
  // Once the callback has run, the phase stays "restarting" for good, so further restarts are
  // refused as well.
  EXPECT_EQ(u.State().Phase, "restarting");
  EXPECT_EQ(u.Restart(false).Text(), "an update or restart is already under way");
}

// A release staged by a version no longer running is never installed.
TEST(Updater, StagedByAnotherVersionIsDiscarded) {
  TwoReleases r;
  offer("v1.0.39", {r.p39, r.p38});
  struct Case {
    std::string what;
    // Without a value no staged-from file is written at all, which must count as staged by another
    // version.
    std::optional<std::string> stagedFrom;
    bool kept;
  } cases[] = {
      {"this version", "v1.0.38", true},
      {"another version", "v1.0.37", false},
      {"with a newline", "v1.0.38\n", false},
      {"no record", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Install in;
    std::string dir = in.data + "/update";
    auto rel = releaseFromSite(Ctx::Background(), "v1.0.39");
    ASSERT_TRUE(rel) << rel.error().Text();
    // Stage is called directly and not through an Updater, so the staged-from record is entirely
    // the test's to choose.
    ASSERT_TRUE(Stage(Ctx::Background(), *rel, dir)) << c.what;
    if (c.stagedFrom) testkit::WriteFile(dir + "/staged-from", *c.stagedFrom);
    // The constructor alone does the judging: no other call is made before the state and the
    // folder are looked at.
    Updater u(in.options("v1.0.38"));
    EXPECT_EQ(u.State().Staged, c.kept ? "v1.0.39" : "") << c.what;
    EXPECT_EQ(fs::exists(dir + "/pending.json"), c.kept) << c.what;
    EXPECT_EQ(fs::exists(dir + "/staging"), c.kept) << c.what;
  }
}

TEST(Updater, WindowFetchedInTheHostsVersion) {
  StandIn& s = site();
  TempDir t;
  // The window script prints "window-v1.0.38" where the host's prints "v1.0.38", so a mix-up of
  // the two programs or of their versions shows in the output.
  auto window = [&](std::string_view v) { return program(t, "window-" + std::string(v)); };
  auto p38 = publish("v1.0.38", program(t, "v1.0.38"), window("v1.0.38"));
  auto p39 = publish("v1.0.39", program(t, "v1.0.39"), window("v1.0.39"));
  offer("v1.0.39", {p39, p38});
  testkit::EnvVar on("QUILLMERE_UPDATE", nullptr);
  Install in;
  std::string dir = in.data + "/app-window", app = in.bin + "/quillmere-app";
  Updater u(in.options("v1.0.38", "app-window"));
  // v1.0.39 is on offer as the latest, yet the window must come from v1.0.38, the version of the
  // running host.
  ASSERT_FALSE(u.FetchWindow(Ctx::Background()));
  EXPECT_EQ(run(app, {}), "window-v1.0.38\n");
  EXPECT_EQ(modeOf(app), 0755u);
  // After a success the record is the time alone; after a failure a newline and the error follow
  // it.
  EXPECT_EQ(testkit::ReadFile(dir + "/last-try"), base::FormatRFC3339UTC(in.clock.Now()));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(testkit::Names(dir), std::vector<std::string>{"last-try"}) << "the staged release is not kept";
  EXPECT_EQ(run(in.exe, {}), "v1.0.38\n") << "the host program is left alone";

  s.seen();
  ASSERT_FALSE(u.FetchWindow(Ctx::Background()));
  EXPECT_TRUE(s.paths().empty()) << "an installed window program is not fetched again";

  // A release without one: the failure is remembered, and tried again only a day later.
  fs::remove(app);
  // Publishes the same version over the old files on the site and the mirror, this time without a
  // window program in the archive.
  publish("v1.0.38", program(t, "v1.0.38"));
  s.seen();
  ASSERT_FALSE(u.FetchWindow(Ctx::Background())) << "not due: tried a moment ago";
  EXPECT_TRUE(s.paths().empty());
  // The fake clock has stood still since the first fetch, so the record was zero hours old above;
  // 25 hours take it past the day.
  in.clock.Advance(std::chrono::hours(25));
  Error e = u.FetchWindow(Ctx::Background());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "the release has no window for this machine");
  EXPECT_EQ(testkit::ReadFile(dir + "/last-try"),
            base::FormatRFC3339UTC(in.clock.Now()) + "\nthe release has no window for this machine");
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(testkit::Names(dir), std::vector<std::string>{"last-try"});
}

// An interrupt while waiting for the restart point leaves the release staged
// and the installation as it was.
TEST(Updater, InterruptedCommandLeavesTheReleaseStaged) {
  TwoReleases r;
  offer("v1.0.39", {r.p39, r.p38});
  Install in;
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  std::thread interrupt([&, cancel = cancel] {
    // A sleeper on the clock means that the release is staged and only the pause is left. The
    // result is not looked at, so the cancel comes even if no sleeper turns up in time.
    in.clock.WaitForSleepers(1, std::chrono::seconds(60));
    cancel();
  });
  std::ostringstream out;
  // Nothing moves the fake clock here, so only the cancel can end the command's wait.
  Error e = update::Command(ctx, false, "", out, in.options("v1.0.38"));
  interrupt.join();
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::Is(e, base::ErrCanceled())) << e.Text();
  EXPECT_EQ(out.str(), "");
  auto p = Load(in.data + "/update");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, "v1.0.39");
  EXPECT_EQ(run(in.exe, {}), "v1.0.38\n");
  // No quillmere.old beside the program: the swap had not begun.
  EXPECT_EQ(testkit::Names(in.bin), std::vector<std::string>{"quillmere"});
}

// ---- `quillmere update` as the flavour programs ----

struct Ran {
  // Stays -1 when the run fails with something other than an exit status, so such a failure never
  // passes for an expected code.
  int code = -1;
  std::string out, err;
};

Ran quillmere(const std::string& program, const std::vector<std::string>& args) {
  Ran r;
  proctree::Exec e{.cmd = proctree::Cmd(program, args), .leader = proctree::Leader::Group, .input = {},
                   .output = [&](std::string_view b) { r.out += b; return true; },
                   .errors = [&](std::string_view b) { r.err += b; }};
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), std::chrono::minutes(2));
  auto res = proctree::Run(ctx, e);
  cancel();
  if (!res.err) r.code = 0;
  else if (auto x = base::As<base::ExitError>(res.err)) r.code = x->status;
  return r;
}

// A copy of the v1.0.38 flavour in $T/bin (without its debugging data) and a
// data folder of its own.
struct Flavoured {
  TempDir t{"qm-update-cmd"};
  std::string bin = t / "bin", exe = bin + "/quillmere", data = t / "config/quillmere-ide";
  // Set for this process and so passed on to the programs it starts, which then keep their data in
  // the folder named by data above.
  testkit::EnvVar config{"XDG_CONFIG_HOME", (t / "config").c_str()};
  Flavoured() {
    fs::create_directories(bin);
    fs::create_directories(data);
    run("strip", {"--strip-debug", "-o", exe, Flavours + "v1.0.38/quillmere"});
    ::chmod(exe.c_str(), 0755);
  }
};

TEST(UpdateCommand, AnswersAndRefusals) {
  StandIn& s = site();
  TempDir t;
  auto p38 = publish("v1.0.38", program(t, "v1.0.38"));
  auto p39 = publish("v1.0.39", program(t, "v1.0.39"));
  offer("v1.0.39", {p39, p38});
  Flavoured f;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool hostRuns;
    int code;
    std::string out, err;
    bool network;
  } cases[] = {
      {"a check while a host runs", {"update", "--check"}, true, 0, "Quillmere v1.0.39 is available. This is v1.0.38.\n", "",
       true},
      {"--check with --version only checks", {"update", "--check", "--version", "v1.0.38"}, false, 0,
       "Quillmere v1.0.39 is available. This is v1.0.38.\n", "", true},
      {"an install while a host runs", {"update"}, true, 1, "",
       "quillmere: Quillmere is running, so it cannot be replaced from here. Update it in Settings, or quit it and run "
       "this again.\n",
       false},
      {"an argument", {"update", "extra"}, false, 2, "",
       "quillmere: update takes no argument \"extra\"; to pick a release, use --version <tag>. Run quillmere update -h "
       "for its usage.\n",
       false},
      {"an unlisted version", {"update", "--version", "v1.0.37"}, false, 1, "",
       "quillmere: there is no release of that version.\n", true},
  };
  for (const auto& c : cases) {
    std::optional<state::HostLock> host;
    // The test itself takes the lock a running host would hold. The optional lives for one turn of
    // the loop, so the next case starts unlocked.
    if (c.hostRuns) {
      auto l = state::LockHost(f.data);
      ASSERT_TRUE(l) << l.error().Text();
      host.emplace(std::move(*l));
    }
    // Drops the requests of the case before, so that the check of network counts this command's
    // alone.
    s.seen();
    Ran r = quillmere(f.exe, c.args);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(s.seen().empty(), !c.network) << c.what;
    EXPECT_FALSE(fs::exists(f.data + "/update/pending.json")) << c.what << ": the host's staged release is left alone";
    EXPECT_EQ(run(f.exe, {"version"}), "v1.0.38\n") << c.what;
  }

  // A build that is not from a release never asks.
  std::string dev = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";
  // The skip leaves the test at once, so this part stands last, after the cases that hold for any
  // build.
  if (run(dev, {"version"}).starts_with("v1.")) GTEST_SKIP() << "this checkout's own build is tagged as a release";
  s.seen();
  Ran r = quillmere(dev, {"update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quillmere: this build is not from a release, so it does not update itself.\n");
  EXPECT_TRUE(s.seen().empty());
}

TEST(UpdateCommand, ReplacesThisProgram) {
  TempDir t;
  // The real flavour programs are needed here, since the program that was just installed has to
  // run the next update command itself.
  auto p38 = publish("v1.0.38", Flavours + "v1.0.38/quillmere");
  auto p39 = publish("v1.0.39", Flavours + "v1.0.39/quillmere");
  offer("v1.0.39", {p39, p38});
  for (bool throughLink : {false, true}) {
    Flavoured f;
    std::string started = f.exe;
    if (throughLink) {
      started = f.t / "link/quillmere";
      fs::create_directories(f.t / "link");
      fs::create_symlink(f.exe, started);
    }
    Ran r = quillmere(started, {"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Updated to Quillmere v1.0.39.\n");
    EXPECT_EQ(run(started, {"version"}), "v1.0.39\n");
    if (throughLink) {
      // The swap must land on the file the link leads to; replacing the link itself would leave
      // the old program in bin.
      EXPECT_TRUE(fs::is_symlink(started));
    }
    EXPECT_EQ(run(f.exe + ".old", {"version"}), "v1.0.38\n") << "the old version stays until the next start";
    EXPECT_FALSE(fs::exists(f.data + "/update/pending.json"));
    // Given the path as started, so in the second turn Sweep has to follow the link to find the
    // .old file in bin.
    Sweep(started);
    EXPECT_EQ(testkit::Names(f.bin), std::vector<std::string>{"quillmere"});

    // Up to date now, and an explicit older version goes back.
    r = quillmere(started, {"update"});
    EXPECT_EQ(r.out, "Quillmere v1.0.39 is up to date.\n");
    r = quillmere(started, {"update", "--version", "v1.0.38"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Updated to Quillmere v1.0.38.\n");
    EXPECT_EQ(run(started, {"version"}), "v1.0.38\n");
  }
}

// A host that starts clears what an update left beside it, and finishes a
// window program's swap that stopped halfway.
TEST(Serve, SweepsAtStart) {
  Flavoured f;
  testkit::WriteFile(f.exe + ".old", "previous");
  testkit::WriteFile(f.exe + ".old-1767000000000000000", "before that");
  // There is no quillmere-app yet, only its .new file: the state between moving the old program
  // away and putting the new one in place.
  testkit::WriteFile(f.bin + "/quillmere-app.new", "window");
  auto tree = proctree::Start(proctree::Cmd(f.exe, {"serve", "--addr", "127.0.0.1:0"}));
  ASSERT_TRUE(tree) << tree.error().Text();
  bool up = testkit::Eventually([&] { return fs::exists(f.data + "/host.json"); }, std::chrono::seconds(60));
  // The host is ended before up is asserted, so that a failed start does not leave the process
  // running when the test returns.
  tree->End(nullptr, std::chrono::seconds(5));
  tree->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(up) << "the host did not start";
  EXPECT_EQ(testkit::Names(f.bin), (std::vector<std::string>{"quillmere", "quillmere-app"}));
  // The contents show that the .new file was renamed into place and not fetched or made anew.
  EXPECT_EQ(testkit::ReadFile(f.bin + "/quillmere-app"), "window");
}

}  // namespace
}  // namespace qm::selfupdate
