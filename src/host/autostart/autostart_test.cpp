/*
 * Runs the autostart code against real files in a temporary home folder, from the exact text of
 * the entry up to the command and the RPC methods. Home lays out the folders and points HOME,
 * XDG_CONFIG_HOME and TMPDIR at them, because the code under test finds its places through those
 * variables. Tests that need a particular command build an Autostart with Make; the command,
 * openAutostart and StartUp tests go through the environment instead. Many tests check the entry
 * and the choice file together, since a failed change must leave the choice unrecorded.
 */
#include "host/autostart/autostart.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "host/api/testutil_test.hpp"
#include "host/launcher/launcher.hpp"
#include "host/launcher/testutil_test.hpp"
#include "lib/statefile/statefile.hpp"

namespace qm::autostart {
namespace {

using namespace qm::launcher::testing;

// A home folder with its configuration folder, the data folder inside it, and a
// temporary folder of its own so that programs under /tmp do not count as
// development builds.
struct Home {
  // The order of these members matters: each path below is initialised from ones declared above
  // it, starting with root.
  TempDir root;
  Env env;
  std::string home = root / "home";
  std::string config = home + "/.config";
  std::string data = config + "/quillmere-ide";
  std::string entry = config + "/autostart/dev.quillmere.Quillmere.desktop";
  std::string choice = data + "/autostart.json";

  Home() {
    // data lies under config and home, so this one call makes all three. The autostart folder is
    // left out, so that Add has to create it.
    fs::create_directories(data);
    fs::create_directories(root / "tmp");
    env.Set("HOME", home);
    env.Set("XDG_CONFIG_HOME", config);
    env.Set("TMPDIR", root / "tmp");
  }

  // Wires the parts by hand, so a test picks the command itself instead of depending on which
  // window program is installed.
  Autostart Make(Command cmd) {
    Autostart a;
    a.items = Entry(config, home);
    a.choices = std::make_shared<ChoiceFile>(choice);
    a.cmd = std::move(cmd);
    return a;
  }

  // Replacing the entry puts a different file at its path, so a changed number shows a rewrite
  // even when the bytes are equal. 0 stands for no file.
  ino_t Inode() const {
    struct stat st {};
    return ::stat(entry.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// Spelled out here instead of calling RenderEntry, so that a change to the rendering makes the
// tests fail. Entries already on users' disks are recognised by their exact bytes, so such a
// change would turn them foreign.
std::string expectedEntry(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere\n"
         "Comment=Starts Quillmere in the background when you sign in\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

TEST(Entry, ExactText) {
  EXPECT_EQ(RenderEntry({"/opt/quillmere/quillmere-app", {"--background"}}, "/home/ann"),
            expectedEntry("/usr/bin/env PATH=/home/ann/.local/bin:/usr/local/bin:/usr/bin:/bin "
                          "/opt/quillmere/quillmere-app --background"));
  // The space makes the program need quotes, and the percent sign is doubled because a single one
  // starts a field code in Exec. The ampersand stays as it is inside the quotes.
  EXPECT_EQ(RenderEntry({"/home/ann/my apps/a&b/quill%mere", {"start"}}, "/home/ann"),
            expectedEntry("/usr/bin/env PATH=/home/ann/.local/bin:/usr/local/bin:/usr/bin:/bin "
                          "\"/home/ann/my apps/a&b/quill%%mere\" start"));
}

TEST(Entry, OursRoundTripsAndOneByteMakesItForeign) {
  const std::string home = "/home/ann";
  // Paths with quotes, backslashes, shell characters, percent signs, line breaks and non-ASCII
  // letters must all survive being rendered and then read back, or the program would not know its
  // own entry.
  for (std::string program : {"/usr/bin/quillmere", "/a&b/quillmere", "/q \"x\" $HOME `id` \\/p", "/p%u/%%/q",
                              "/new\nline\tand\rcr", "/ünï/códe", "/semi;colon|pipe*?#()<>~'"}) {
    SCOPED_TRACE(program);
    std::string bytes = RenderEntry({program, {"start"}}, home);
    EXPECT_TRUE(OursEntry(bytes, home));
    EXPECT_FALSE(HiddenEntry(bytes));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 7);  // Exec stays on its one line
    // The first byte, one inside the Exec value and the final newline. The middle one is 15 bytes
    // past "Exec=", which is the T of PATH.
    for (size_t at : {size_t(0), bytes.find("Exec=") + 20, bytes.size() - 1}) {
      std::string changed = bytes;
      // Picks y when the byte is already x, so the copy always differs.
      changed[at] = changed[at] == 'x' ? 'y' : 'x';
      EXPECT_FALSE(OursEntry(changed, home)) << at;
    }
    EXPECT_FALSE(OursEntry(bytes + "\n", home));
    // The home folder is part of the PATH in the entry, so the same bytes are foreign for another
    // home.
    EXPECT_FALSE(OursEntry(bytes, "/home/bob"));
  }
  EXPECT_FALSE(OursEntry("", home));
  // A quote that is never closed must be turned down, not read past the end of the line.
  EXPECT_FALSE(OursEntry("[Desktop Entry]\nExec=\"/usr/bin/env\n", home));
}

TEST(Entry, HiddenOrDisabledIsOff) {
  struct Case {
    const char* text;
    bool off;
  } cases[] = {
      {"[Desktop Entry]\nExec=/x\nHidden=true\n", true},
      {"[Desktop Entry]\nExec=/x\nHidden = true\n", true},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nExec=/x\nHidden=false\n", false},
      {"[Desktop Entry]\nExec=/x\n[Other]\nHidden=true\n", false},
      {"# Hidden=true\n[Desktop Entry]\nExec=/x\n", false},
      {"garbage", false},
  };
  // The key counts with spaces around its equals sign, but not in a comment or under another
  // group. Text without any group reads as not hidden.
  for (const auto& c : cases) EXPECT_EQ(HiddenEntry(c.text), c.off) << c.text;
}

TEST(File, ForeignEntryIsReportedNeverChanged) {
  Home h;
  auto a = h.Make({"/opt/q/quillmere", {"start"}});
  std::string mine = RenderEntry(a.cmd, h.home);
  // One byte off where no re-rendering puts it back.
  std::string theirs = mine;
  // Both names are 14 characters long, so exactly one byte differs and the length stays the same.
  theirs.replace(theirs.find("Name=Quillmere"), 14, "Name=Quillmerf");
  WriteFile(h.entry, theirs);

  // Success although nothing is written: Add passes over a foreign entry without a failure, while
  // Remove below reports it.
  EXPECT_TRUE(a.items->Add(a.cmd));
  EXPECT_EQ(ReadAll(h.entry), theirs);
  EXPECT_EQ(a.On(), true);
  auto off = a.Set(false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(),
            "removing Quillmere from what starts at sign-in: an autostart entry you installed starts Quillmere at "
            "sign-in; to turn that off, delete ~/.config/autostart/dev.quillmere.Quillmere.desktop");
  EXPECT_EQ(ReadAll(h.entry), theirs);
  EXPECT_FALSE(fs::exists(h.choice));  // a failure records no choice

  // "on" leaves it and records the choice; hidden by the user, it reads as off.
  EXPECT_TRUE(a.Set(true));
  EXPECT_EQ(ReadAll(h.entry), theirs);
  EXPECT_TRUE(fs::exists(h.choice));
  // The added line still belongs to the [Desktop Entry] group, as the entry opens no other.
  WriteFile(h.entry, theirs + "Hidden=true\n");
  EXPECT_EQ(a.On(), false);
}

TEST(File, AddRemoveAndUnreadable) {
  Home h;
  auto a = h.Make({"/opt/q/quillmere", {"start"}});
  EXPECT_EQ(a.On(), false);
  EXPECT_TRUE(a.items->Remove());  // nothing there is no failure
  ASSERT_TRUE(a.items->Add(a.cmd));
  EXPECT_EQ(ReadAll(h.entry), RenderEntry(a.cmd, h.home));
  struct stat st {};
  ASSERT_EQ(::stat((h.config + "/autostart").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(a.On(), true);
  ASSERT_TRUE(a.items->Remove());
  EXPECT_FALSE(fs::exists(h.entry));

  // Opening a folder for reading succeeds and the read then fails, which is why the message below
  // says "read" and not "open".
  fs::create_directories(h.entry);  // a folder in the entry's place cannot be read
  auto on = a.On();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Text().rfind("reading what starts at sign-in: read " + h.entry + ": is a directory", 0), 0u)
      << on.error().Text();
}

TEST(ChoiceFile, ChosenAndDamaged) {
  Home h;
  ChoiceFile c(h.choice);
  EXPECT_EQ(c.Chosen(), false);
  ASSERT_TRUE(c.Choose());
  EXPECT_EQ(ReadAll(h.choice), "{\n  \"chosen\": true\n}");
  EXPECT_EQ(c.Chosen(), true);
  WriteFile(h.choice, "{\"chosen\": false}");
  // The file being there is not enough; its value decides.
  EXPECT_EQ(c.Chosen(), false);
  WriteFile(h.choice, "{chosen");
  auto d = c.Chosen();
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), statefile::ErrDamaged()));
  EXPECT_EQ(ReadAll(h.choice), "{chosen");  // not moved aside
  // Choose saves without loading first, so a damaged file cannot block it.
  EXPECT_TRUE(c.Choose());  // a choice replaces it
  EXPECT_EQ(c.Chosen(), true);
}

TEST(Started, FirstStartSwitchesOnLaterStartsOnlyRepoint) {
  Home h;
  auto first = h.Make({"/opt/q/quillmere-app", {"--background"}});
  // No choice is recorded yet, so Started goes through Set(true) and writes both files.
  ASSERT_TRUE(first.Started());
  EXPECT_EQ(ReadAll(h.entry), RenderEntry(first.cmd, h.home));
  EXPECT_EQ(ReadAll(h.choice), "{\n  \"chosen\": true\n}");

  // The program moved: the entry follows it; a second start changes no byte.
  auto moved = h.Make({"/usr/local/bin/quillmere", {"start"}});
  ASSERT_TRUE(moved.Started());
  EXPECT_EQ(ReadAll(h.entry), RenderEntry(moved.cmd, h.home));
  // Taken after the repointing, so the comparison covers just the second start, whose rendering
  // equals what is on disk.
  ino_t before = h.Inode();
  ASSERT_TRUE(moved.Started());
  EXPECT_EQ(h.Inode(), before);

  // After "off", later starts write nothing.
  ASSERT_TRUE(moved.Set(false));
  // The choice file remains after "off", so this start is not a first one; it finds the entry
  // missing and stops.
  ASSERT_TRUE(moved.Started());
  EXPECT_FALSE(fs::exists(h.entry));
}

TEST(Started, UserDeletedEntryStaysDeletedAndDamagedChoiceFails) {
  Home h;
  auto a = h.Make({"/opt/q/quillmere", {"start"}});
  ASSERT_TRUE(a.Started());
  // Deleting the entry by hand has the same effect as "off": the recorded choice keeps Started
  // from switching it on again.
  fs::remove(h.entry);
  ASSERT_TRUE(a.Started());
  EXPECT_FALSE(fs::exists(h.entry));

  WriteFile(h.choice, "not json");
  auto st = a.Started();
  // A damaged record must not pass for a missing one, or this start would bring back the entry the
  // user deleted.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), statefile::ErrDamaged()));
}

TEST(Started, ProgramInTemporaryFolderTouchesNothing) {
  Home h;
  fs::create_directories(h.root / "tmp/go-build/b001");
  // The second program path runs through this link, so its text does not lie under TMPDIR. Neither
  // program file exists, just the folder b001, so resolved follows the links of the folder and
  // joins the name back on.
  fs::create_symlink(h.root / "tmp", h.root / "tmplink");
  for (std::string program : {h.root / "tmp/go-build/b001/quillmere", h.root / "tmplink/go-build/b001/quillmere"}) {
    auto a = h.Make({program, {"start"}});
    ASSERT_TRUE(a.Started());
    EXPECT_FALSE(fs::exists(h.entry));
    EXPECT_FALSE(fs::exists(h.choice));
  }
}

TEST(AddsItself, ReleaseBuildsOutsideTheTemporaryFolder) {
  Env env;
  struct Case {
    const char* tmpdir;
    const char* program;
    const char* version;
    bool adds;
  } cases[] = {
      {"", "/usr/bin/quillmere", "v1.2.3", true},
      {"", "/usr/bin/quillmere", "v1.2.3-4-gabc123", false},
      {"", "/usr/bin/quillmere", "dev", false},
      {"", "/tmp/go-build1/exe/quillmere", "v1.2.3", false},
      {"/var/tmp", "/tmp/x/quillmere", "v1.2.3", true},
      {"/var/tmp/", "/var/tmp/../../tmp/x/quillmere", "v1.2.3", true},
      {"/var/tmp/", "/var/../var/tmp/x/quillmere", "v1.2.3", false},
      {"/var/tmp", "/var/tmp/x/quillmere", "v1.2.3", false},
  };
  // An empty TMPDIR means /tmp. Paths are cleaned before they are compared:
  // /var/tmp/../../tmp/x/quillmere becomes /tmp/x/quillmere, outside /var/tmp, while
  // /var/../var/tmp/x/quillmere stays inside it.
  for (const auto& c : cases) {
    env.Set("TMPDIR", std::string(c.tmpdir));
    EXPECT_EQ(addsItself(c.program, c.version), c.adds) << c.tmpdir << " " << c.program << " " << c.version;
  }
}

TEST(OpenAutostart, WindowProgramWithBackgroundElseThisProgramWithStart) {
  Home h;
  std::string self = h.root / "prog/quillmere";
  WriteFile(self, "", 0755);
  // No window program exists in this home or beside self yet, so the command falls back to self
  // with "start".
  auto a = openAutostart(h.data, self);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cmd, (Command{self, {"start"}}));
  WriteFile(h.home + "/.local/bin/quillmere-app", "", 0755);
  a = openAutostart(h.data, self);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cmd, (Command{h.home + "/.local/bin/quillmere-app", {"--background"}}));
  // Now there are two window programs, and the one beside self wins over the one in the home
  // folder.
  WriteFile(h.root / "prog/quillmere-app", "", 0755);
  EXPECT_EQ(openAutostart(h.data, self)->cmd.Program, h.root / "prog/quillmere-app");

  h.env.Set("HOME", std::nullopt);
  auto none = openAutostart(h.data, self);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "$HOME is not defined");
}

// ---- the command ----

struct Outcome {
  int code;
  std::string out, err;
};

// Calls the command's function in this process, so it sees the environment that Home has set.
Outcome command(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = autostart(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Command, OnStatusOffRoundTripOnDisk) {
  Home h;
  // The running program is the test binary itself, so the expected command is worked out from its
  // path the way openAutostart does it.
  auto self = launcher::selfPath();
  ASSERT_TRUE(self);
  Command cmd{*self, {"start"}};
  // A window program installed on the testing machine would be chosen, so the expectation has to
  // follow it.
  if (auto app = signInApp(*self)) cmd = {*app, {"--background"}};

  Outcome st = command({"status"});
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.out, "Quillmere does not start when you sign in.\n");
  EXPECT_FALSE(fs::exists(h.choice));  // "status" records no choice

  Outcome on = command({"on"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "Quillmere starts in the background when you sign in.\n");
  // The program is put in without quotes, so this expects a path that needs none.
  EXPECT_EQ(ReadAll(h.entry), expectedEntry("/usr/bin/env PATH=" + h.home +
                                            "/.local/bin:/usr/local/bin:/usr/bin:/bin " + cmd.Program + " " +
                                            cmd.Args[0]));
  EXPECT_EQ(ReadAll(h.choice), "{\n  \"chosen\": true\n}");

  st = command({"status"});
  EXPECT_EQ(st.out, "Quillmere starts in the background when you sign in.\n");

  Outcome off = command({"off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "Quillmere does not start when you sign in.\n");
  EXPECT_FALSE(fs::exists(h.entry));
  EXPECT_EQ(command({"status"}).out, "Quillmere does not start when you sign in.\n");
}

TEST(Command, ForeignEntryIsReportedNotOverwritten) {
  Home h;
  // Starts the same program, yet lacks lines that the rendering has, so it counts as the user's
  // own.
  const std::string theirs = "[Desktop Entry]\nType=Application\nExec=/home/me/bin/quillmere start\n";
  WriteFile(h.entry, theirs);
  Outcome off = command({"off"});
  EXPECT_EQ(off.code, 1);
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(off.err,
            "quillmere: removing Quillmere from what starts at sign-in: an autostart entry you installed starts "
            "Quillmere at sign-in; to turn that off, delete ~/.config/autostart/dev.quillmere.Quillmere.desktop.\n");
  EXPECT_FALSE(fs::exists(h.choice));
  Outcome on = command({"on"});
  // Succeeds without writing the entry: the user's own one already starts the program, and status
  // reads it as on.
  EXPECT_EQ(on.code, 0);
  EXPECT_EQ(on.out, "Quillmere starts in the background when you sign in.\n");
  EXPECT_EQ(ReadAll(h.entry), theirs);
  EXPECT_EQ(command({"status"}).out, "Quillmere starts in the background when you sign in.\n");
}

TEST(Command, UsageAndMistakes) {
  Home h;
  const std::string usage =
      "usage: quillmere autostart on|off|status\n\n"
      "  on       start Quillmere in the background when you sign in\n"
      "  off      do not start it at sign-in\n"
      "  status   say whether it starts at sign-in\n";
  // Help is found at any position before "--"; after it, -h is an ordinary argument and the call
  // is a mistake.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"help"}, {"on", "--help"}, {"--", "x", "-h"}}) {
    Outcome r = command(args);
    bool asked = args[0] != "--";
    EXPECT_EQ(r.code, asked ? 0 : 2);
    EXPECT_EQ(r.out, asked ? usage : "");
  }
  // No word, two words, an unknown word and one in capitals all get the same answer; the words are
  // matched with their case.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"on", "off"}, {"maybe"}, {"ON"}}) {
    Outcome r = command(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillmere: autostart takes one of on, off or status. Run quillmere autostart -h for its usage.\n");
  }
  // Neither help nor a mistake may touch the disk.
  EXPECT_FALSE(fs::exists(h.entry));
  EXPECT_FALSE(fs::exists(h.choice));
  h.env.Set("HOME", std::nullopt);
  Outcome r = command({"status"});
  // 1 is a failure while running, as against 2 for a mistake in the arguments.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quillmere: $HOME is not defined.\n");
}

// ---- the RPC methods ----

struct Methods : Home {
  api::testing::Fixture fx;
  // Atomic, and audit below is kept under mu, so the callbacks may run on another thread than the
  // test.
  std::atomic<bool> local{true};
  std::mutex mu;
  std::vector<std::string> audit;

  Methods() {
    // Home is the base class, so its folders and variables are in place before this runs.
    auto a = std::make_shared<const Autostart>(Make({"/opt/q/quillmere", {"start"}}));
    Register(*fx.srv, a, [this](const Ctx&) { return local.load(); },
             [this](const Ctx&, std::string_view action, std::string_view target) {
               std::lock_guard g(mu);
               // An empty target leaves a bare separator at the end, as in "autostart_off|".
               audit.push_back(std::string(action) + "|" + std::string(target));
             });
  }
};

TEST(Methods, StatusAndSetWithTheMachineRule) {
  Methods m;
  api::Harness c(*m.fx.srv);
  c.Hello();
  using api::testing::Json;
  using api::testing::Parse;
  EXPECT_EQ(Parse(c.Call("host.autostart"))["result"], Json::parse(R"({"on":false,"local":true})"));

  m.local = false;
  // The refusal must come before any write, so neither the entry nor the choice may appear.
  auto refused = Parse(c.Call("host.setAutostart", R"({"on":true})"));
  EXPECT_EQ(refused["error"]["code"], "forbidden");
  EXPECT_EQ(refused["error"]["message"], "this can only be done on the machine itself");
  EXPECT_EQ(refused["error"]["reason"], "at_machine");
  EXPECT_FALSE(fs::exists(m.entry));
  EXPECT_FALSE(fs::exists(m.choice));

  // Switching off is allowed from elsewhere. There is no entry to remove, yet the choice is
  // recorded, which keeps a later start from switching it on.
  EXPECT_EQ(Parse(c.Call("host.setAutostart", R"({"on":false})"))["result"],
            Json::parse(R"({"on":false,"local":false})"));
  EXPECT_TRUE(fs::exists(m.choice));

  m.local = true;
  // The parameter name is matched without regard to case, unlike the words of the command.
  EXPECT_EQ(Parse(c.Call("host.setAutostart", R"({"ON":true})"))["result"], Json::parse(R"({"on":true,"local":true})"));
  EXPECT_TRUE(fs::exists(m.entry));
  // Two records for three calls: the refused one left none.
  EXPECT_EQ(m.audit, (std::vector<std::string>{"autostart_off|", "autostart_on|"}));

  // A string is not taken for a boolean, not even "yes".
  auto bad = Parse(c.Call("host.setAutostart", R"({"on":"yes"})"));
  EXPECT_EQ(bad["error"]["code"], "invalid");
  EXPECT_EQ(bad["error"]["message"], "bad params");
}

TEST(Methods, FailuresAreUnavailable) {
  Methods m;
  api::Harness c(*m.fx.srv);
  c.Hello();
  WriteFile(m.entry, "[Desktop Entry]\nExec=/mine\n");
  auto off = api::testing::Parse(c.Call("host.setAutostart", R"({"on":false})"));
  EXPECT_EQ(off["error"]["code"], "unavailable");
  EXPECT_EQ(off["error"]["message"],
            "removing Quillmere from what starts at sign-in: an autostart entry you installed starts Quillmere at "
            "sign-in; to turn that off, delete ~/.config/autostart/dev.quillmere.Quillmere.desktop");
  // The audit holds changes that took place, so the failed removal adds nothing.
  EXPECT_TRUE(m.audit.empty());
  fs::remove(m.entry);
  // A folder in the entry's place makes reading it fail, which gives the status method its
  // failure.
  fs::create_directories(m.entry);
  EXPECT_EQ(api::testing::Parse(c.Call("host.autostart"))["error"]["code"], "unavailable");
}

TEST(StartUp, UnopenableLeavesMethodsUnregistered) {
  Home h;
  h.env.Set("HOME", std::nullopt);
  api::testing::Fixture fx;
  // The missing HOME is logged and not returned, so the host goes on starting without these
  // methods.
  StartUp(*fx.srv, h.data, "/usr/bin/quillmere", "v1.2.3", nullptr, nullptr, fx.log);
  EXPECT_EQ(fx.Lines(), std::vector<std::string>{"autostart: $HOME is not defined"});
  api::Harness c(*fx.srv);
  c.Hello();
  // Which code an unregistered method gets is left open here; it just has to be an error.
  EXPECT_NE(api::testing::Parse(c.Call("host.autostart"))["error"]["code"], nullptr);
}

TEST(StartUp, ReleaseBuildSwitchesOnAndRegisters) {
  Home h;
  api::testing::Fixture fx;
  // A release version and a program outside TMPDIR meet both conditions of addsItself, and with no
  // choice recorded this counts as the first start.
  StartUp(*fx.srv, h.data, "/usr/bin/quillmere", "v1.2.3", nullptr, nullptr, fx.log);
  EXPECT_TRUE(fx.Lines().empty());
  EXPECT_TRUE(fs::exists(h.entry));
  api::Harness c(*fx.srv);
  c.Hello();
  // Answered although isLocal and record were passed as null, so reading the state needs neither
  // of them.
  EXPECT_EQ(api::testing::Parse(c.Call("host.autostart"))["result"]["on"], true);
}

}  // namespace
}  // namespace qm::autostart
