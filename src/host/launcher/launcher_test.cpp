#include "host/launcher/launcher.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <sstream>

#include "host/launcher/page.hpp"
#include "host/launcher/testutil_test.hpp"

namespace qm::launcher {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Eight recognisable characters and then 56 times "f": long enough that finding it in an argument
// or an environment dump cannot be chance.
const std::string Token = std::string(64, 'f').replace(0, 8, "0123abcd");

// A launcher over a private folder: the data folder and this program's place
// in it, fake xdg-open and quillmere-app programs on PATH, a display, and a host
// stand-in that startHost brings up.
struct Rig {
  TempDir root;
  Env env;
  std::string data = root / "config/quillmere-ide";
  std::string prog = root / "prog";
  std::string self = prog + "/quillmere";
  std::string bin = root / "bin";
  std::string opened = root / "xdg-open.calls";
  std::string appRuns = root / "app.calls";
  // Has no port until Start runs, so Addr() and Page() mean something only after a launch or an
  // explicit Start.
  FakeHost fakeHost{Token};

  // Guards the three records below while the replaced effects write them; the tests read them
  // after the launch has returned.
  std::mutex mu;
  int hostStarts = 0;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> removals;
  std::vector<std::pair<std::string, std::string>> fetches;

  Rig() {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    fs::create_directories(prog);
    fs::create_directories(bin);
    // The private folder comes first, so the fake xdg-open is found before one installed on the
    // machine.
    env.Set("PATH", bin + ":/usr/bin:/bin");
    env.Set("XDG_CONFIG_HOME", root / "config");
    env.Set("HOME", root / "home");
    // No display server has to exist under this name: hasDisplay looks only at whether the
    // variable is set.
    env.Set("DISPLAY", ":7");
    // Cleared so that a test which takes DISPLAY away really is without a display, even when run
    // inside a Wayland session.
    env.Set("WAYLAND_DISPLAY", std::nullopt);
    env.Set(NoOpenVar, std::nullopt);
    FakeProgram(bin + "/xdg-open", opened);
  }

  // Builds a launcher from the variables as they are now. Its functions hold a pointer to this
  // object, so it must not outlive the Rig.
  launcher Make() {
    launcher l = realLauncher();
    l.dir = [this]() -> Result<std::string> { return data; };
    l.exe = [this]() -> Result<std::string> { return self; };
    l.startHost = [this](const std::string& s) -> Status {
      EXPECT_EQ(s, self);
      std::lock_guard g(mu);
      ++hostStarts;
      // Start also writes the host's address into the data folder, where the launcher's next probe
      // finds it.
      if (!fakeHost.Start(data)) return Fail(base::New("the stand-in could not listen"));
      return {};
    };
    // The program stays the default "xdg-open", so the search on PATH is tested too. Removal is
    // only recorded: the page stays for the test to read, and no process sleeps on for a minute.
    Browser b;
    b.dir = [this]() -> Result<std::string> { return data; };
    b.removeLater = [this](const std::string& p, std::chrono::nanoseconds d) {
      std::lock_guard g(mu);
      removals.emplace_back(p, d);
    };
    // With opening switched off, the function from realLauncher is kept, so the test sees the real
    // behaviour.
    if (!l.noOpen)
      l.open = [b](const std::string& a, Duration limit) {
        // The captured record is const inside the lambda, so a copy takes the limit of this call.
        Browser with = b;
        with.limit = limit;
        return OpenPage(with, a);
      };
    l.fetch = [this](const std::string& d, const std::string& s) {
      std::lock_guard g(mu);
      fetches.emplace_back(d, s);
    };
    return l;
  }

  // Every installed copy records to the same file, so one check covers a run from any place.
  void InstallApp(const std::string& where) { FakeProgram(where, appRuns); }

  // Makes a new launcher each time, so variables changed since the last call take effect.
  int Launch(std::string* errText = nullptr) {
    std::ostringstream err;
    int code = Make().launch(Ctx::Background(), err);
    if (errText) *errText = err.str();
    return code;
  }
};

TEST(Launch, WithoutWindowProgramOpensBrowserThroughPrivatePage) {
  Rig r;
  std::string err;
  ASSERT_EQ(r.Launch(&err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(r.hostStarts, 1);

  auto calls = Calls(r.opened);
  ASSERT_EQ(calls.size(), 1u);
  // A single argument, the page's path: the address itself is not passed along.
  ASSERT_EQ(calls[0].size(), 1u);
  const std::string& page = calls[0][0];
  EXPECT_EQ(fs::path(page).parent_path(), fs::path(r.data));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fs::path(page).filename().string().rfind("open-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The page leads to the host's address; the opener never saw the token.
  EXPECT_NE(ReadAll(page).find(r.fakeHost.Page()), std::string::npos);
  for (const auto& arg : calls[0]) EXPECT_EQ(arg.find(Token), std::string::npos) << arg;
  // The fake program also dumps its environment, the other place where the token could leak to a
  // child process.
  EXPECT_EQ(ReadAll(r.opened + ".env").find(Token), std::string::npos);

  // The page's removal is asked for once, with the default life of 60 seconds.
  ASSERT_EQ(r.removals.size(), 1u);
  EXPECT_EQ(r.removals[0].first, page);
  EXPECT_EQ(r.removals[0].second, 60s);
  // The missing window program is fetched after the browser has opened, so that a later launch can
  // use it.
  ASSERT_EQ(r.fetches.size(), 1u);
  EXPECT_EQ(r.fetches[0], std::make_pair(r.data, r.self));
}

TEST(Launch, RunningHostIsNotStartedAgain) {
  Rig r;
  // Started before the launch, so the host's record is already in the data folder and the probe
  // gets its proof.
  ASSERT_TRUE(r.fakeHost.Start(r.data));
  ASSERT_EQ(r.Launch(), 0);
  EXPECT_EQ(r.hostStarts, 0);
  EXPECT_EQ(Calls(r.opened).size(), 1u);

  std::ostringstream err;
  EXPECT_EQ(r.Make().background(Ctx::Background(), err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(r.hostStarts, 0);
  EXPECT_EQ(Calls(r.opened).size(), 1u);  // "start" opens nothing
}

TEST(Launch, WindowProgramIsStartedInsteadOfBrowser) {
  for (bool besideProgram : {true, false}) {
    SCOPED_TRACE(besideProgram ? "beside the program" : "on PATH");
    // A new Rig for each round, so the records of the first cannot satisfy the second.
    Rig r;
    std::string app = besideProgram ? r.prog + "/quillmere-app" : r.bin + "/quillmere-app";
    r.InstallApp(app);
    ASSERT_EQ(r.Launch(), 0);
    // The window program may still be starting when launch returns, so its record is polled for.
    ASSERT_TRUE(Eventually([&] { return Calls(r.appRuns).size() == 1; }));
    EXPECT_EQ(Calls(r.appRuns)[0], std::vector<std::string>{});
    // The window program is started without a host being brought up first, and no browser is
    // opened beside it.
    EXPECT_EQ(r.hostStarts, 0);
    EXPECT_FALSE(fs::exists(r.opened));
    EXPECT_TRUE(r.fetches.empty());
  }
}

TEST(Launch, WindowProgramThatCannotStartIsReported) {
  Rig r;
  launcher l = r.Make();
  r.InstallApp(r.prog + "/quillmere-app");
  // Replaced after Make, so the program is found as usual and only starting it fails. The launcher
  // then reports the failure and does not fall back to the browser.
  l.openApp = [](const std::string&) -> Status { return Fail(base::New("exec format error")); };
  std::ostringstream err;
  EXPECT_EQ(l.launch(Ctx::Background(), err), 1);
  EXPECT_EQ(err.str(), "quillmere: could not open the window: exec format error\n");
  EXPECT_FALSE(fs::exists(r.opened));
}

TEST(Launch, NoOpenStartsHostAndOpensNothing) {
  Rig r;
  r.env.Set(NoOpenVar, "1");
  // Installed in both places the launcher searches, so that nothing running shows the switch at
  // work and not a missing program.
  r.InstallApp(r.prog + "/quillmere-app");
  r.InstallApp(r.bin + "/quillmere-app");
  launcher l = r.Make();
  EXPECT_TRUE(l.noOpen);
  // The switch hides the program from the PATH search as well, although a copy stands in bin.
  EXPECT_FALSE(l.lookPath("quillmere-app"));
  std::ostringstream err;
  ASSERT_EQ(l.launch(Ctx::Background(), err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(r.hostStarts, 1);
  EXPECT_TRUE(r.fetches.empty());
  EXPECT_FALSE(fs::exists(r.opened));
  EXPECT_FALSE(fs::exists(r.appRuns));
  // Also without a display: nothing is opened, so nothing is missed.
  r.env.Set("DISPLAY", std::nullopt);
  // A new launcher is needed here to pick up the changed variable.
  EXPECT_EQ(r.Make().launch(Ctx::Background(), err), 0);
}

TEST(Launch, NoDisplay) {
  for (bool withApp : {false, true}) {
    Rig r;
    // Set but empty counts as no display.
    r.env.Set("DISPLAY", "");
    // Having the window program makes no difference: it needs a display just as the browser does.
    if (withApp) r.InstallApp(r.prog + "/quillmere-app");
    std::string err;
    EXPECT_EQ(r.Launch(&err), 1);
    EXPECT_EQ(err,
              "quillmere: there is no display here, so no window or browser can be opened.\n"
              "Run quillmere serve to start Quillmere in this shell; it prints the address to open.\n"
              "To use it from another device, see quillmere remote.\n");
    // The display is checked before the host, so a refused launch leaves nothing running.
    EXPECT_EQ(r.hostStarts, 0);
  }
  Rig wayland;
  wayland.env.Set("DISPLAY", std::nullopt);
  wayland.env.Set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(hasDisplay());
}

TEST(Launch, FailingOpenerNamesAddressWithoutToken) {
  Rig r;
  // Replaces the fake opener with one that records its call and then ends with status 3.
  FakeProgram(r.bin + "/xdg-open", r.opened, "exit 3\n");
  std::string err;
  EXPECT_EQ(r.Launch(&err), 1);
  // The address is shown without its fragment, so the token does not reach the terminal or a log.
  EXPECT_EQ(err, "quillmere: could not open the browser: exit status 3\nQuillmere is running at http://" +
                     r.fakeHost.Addr() + "/\n");
  EXPECT_TRUE(r.fetches.empty());
}

TEST(Launch, MissingOpenerIsAnErrorAndLeavesNoPage) {
  Rig r;
  // A folder that does not exist, and no system folders, so a real xdg-open cannot be found
  // either.
  r.env.Set("PATH", r.bin + "-none");
  fs::remove(r.bin + "/xdg-open");
  std::string err;
  EXPECT_EQ(r.Launch(&err), 1);
  EXPECT_NE(err.find("could not open the browser: exec: \"xdg-open\": executable file not found"), std::string::npos)
      << err;
  // The page is written before the opener is started, so a failed start has to delete it again.
  for (const auto& e : fs::directory_iterator(r.data))
    EXPECT_EQ(e.path().filename().string().rfind("open-", 0), std::string::npos) << e.path();
}

TEST(Launch, HungOpenerIsGivenUpAfterItsLimit) {
  Rig r;
  std::string release = r.root / "release", ended = r.root / "ended";
  // The opener hangs until the release file appears, then leaves "ended" as proof that it ran to
  // its end.
  FakeProgram(r.bin + "/xdg-open", r.opened,
              "while [ ! -e '" + release + "' ]; do /bin/sleep 0.05; done\n: > '" + ended + "'\n");
  launcher l = r.Make();
  l.openTimeout = 50ms;
  std::ostringstream err;
  // Running past the limit counts as opened: exit code 0, no message, and the fetch still happens.
  EXPECT_EQ(l.launch(Ctx::Background(), err), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(fs::exists(ended));  // still running: given up, not waited for
  EXPECT_EQ(r.fetches.size(), 1u);
  // Lets the script finish. That "ended" then appears shows the opener was left alone, not killed.
  WriteFile(release, "");
  EXPECT_TRUE(Eventually([&] { return fs::exists(ended); }));
}

// The whole way with a real browser as the opener: the page sends it on to the
// host, and the token reaches the host's page through the fragment alone.
TEST(Launch, RealBrowserReachesTheHostWithTheToken) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium on this machine";
  Rig r;
  // exec puts the browser in the shell's place, so the launcher waits for the browser itself. Its
  // profile lies in the temporary folder, and --dump-dom makes it exit once the page has loaded.
  FakeProgram(r.bin + "/xdg-open", r.opened,
              "exec /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
              "--user-data-dir='" + r.root / "browser" + "' --dump-dom \"file://$1\" > /dev/null 2>&1\n");
  launcher l = r.Make();
  // Long enough for the browser to finish, so all its visits are recorded before they are checked.
  l.openTimeout = std::chrono::seconds(120);
  std::ostringstream err;
  ASSERT_EQ(l.launch(Ctx::Background(), err), 0) << err.str();
  auto visits = r.fakeHost.Visits();
  // A lower bound, since a browser may ask for more than these two, such as an icon.
  ASSERT_GE(visits.size(), 2u);
  // A browser does not send the fragment, so the first request shows no token; the page's script
  // then reports it in the second.
  EXPECT_EQ(visits[0], "GET / HTTP/1.1");
  EXPECT_EQ(visits[1], "GET /seen?token=" + Token + " HTTP/1.1");
  auto calls = Calls(r.opened);
  ASSERT_EQ(calls.size(), 1u);
  for (const auto& arg : calls[0]) EXPECT_EQ(arg.find(Token), std::string::npos);
}

TEST(Launch, HostThatNeverAnswers) {
  Rig r;
  launcher l = r.Make();
  l.timeout = 30ms;
  // Claims success but brings nothing up, so the launcher probes until its 30 ms are over.
  l.startHost = [](const std::string&) -> Status { return {}; };
  std::ostringstream err;
  EXPECT_EQ(l.launch(Ctx::Background(), err), 1);
  EXPECT_EQ(err.str(), "quillmere: Quillmere did not start; run \"quillmere serve\" in a terminal to see why.\n");
  EXPECT_EQ(l.background(Ctx::Background(), err), 1);
}

TEST(Launch, MissingDataFolderOrProgram) {
  Rig r;
  launcher l = r.Make();
  l.exe = []() -> Result<std::string> { return Fail(base::New("no program path")); };
  std::ostringstream err;
  EXPECT_EQ(l.launch(Ctx::Background(), err), 1);
  // The error's own text becomes the message, with the program's name before it and a full stop
  // after it.
  EXPECT_EQ(err.str(), "quillmere: no program path.\n");
}

TEST(PageOpener, RefusesWhileNoOpenIsSet) {
  Env env;
  env.Set(NoOpenVar, "yes");
  // The address is a valid https one, so the refusal can come only from the variable.
  auto st = pageOpener()("https://relay.example/verify");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "QUILLMERE_NO_OPEN is set, so Quillmere opens nothing on this machine");
}

TEST(InstalledApp, Candidates) {
  TempDir t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  fs::create_directories(t / "c/quillmere-app");  // a folder is not taken
  WriteFile(t / "b/quillmere", "", 0755);
  WriteFile(t / "b/quillmere-app", "", 0755);
  WriteFile(t / "d-app", "", 0755);
  // Two kinds of link: one to the program, whose target's folder is searched, and one that is
  // itself a candidate.
  fs::create_symlink(t / "b/quillmere", t / "a/quillmere");
  fs::create_symlink(t / "d-app", t / "e-link");

  EXPECT_EQ(installedApp(t / "b/quillmere", {}), t / "b/quillmere-app");
  // Through a link in another folder: beside the link's target.
  EXPECT_EQ(installedApp(t / "a/quillmere", {}), t / "b/quillmere-app");
  EXPECT_EQ(installedApp(t / "c/quillmere", {}), std::nullopt);
  // The folder and the missing path are passed over. The link counts because it leads to a regular
  // file, and it is returned under its own path, not its target's.
  EXPECT_EQ(installedApp(t / "c/quillmere", {t / "c/quillmere-app", t / "none", t / "e-link"}), t / "e-link");
}

TEST(StandardApps, HomeOnlyWhenAbsolute) {
  Env env;
  env.Set("HOME", "/home/ann");
  EXPECT_EQ(standardApps(), (std::vector<std::string>{"/home/ann/.local/bin/quillmere-app",
                                                       "/usr/local/bin/quillmere-app", "/usr/bin/quillmere-app"}));
  // A relative home and an unset one both drop the first entry and leave the system folders in
  // order.
  for (auto home : {std::optional<std::string>("relative"), std::optional<std::string>()}) {
    env.Set("HOME", home);
    EXPECT_EQ(standardApps(), (std::vector<std::string>{"/usr/local/bin/quillmere-app", "/usr/bin/quillmere-app"}));
  }
}

TEST(SelfPath, IsThisProgram) {
  auto p = selfPath();
  ASSERT_TRUE(p);
  // The name of the test binary, so renaming it in the build means changing it here.
  EXPECT_EQ(fs::path(*p).filename(), "qm_launcher_test");
}

}  // namespace
}  // namespace qm::launcher
