// "quillmere remote": its arguments and refusals, its sub-commands against a
// scripted dispatcher, its QR codes read back by zbarimg, and the built program
// with no host and with a host that refuses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cmd/quillmere/remote.hpp"
#include "cmd/quillmere/remoteaccess.hpp"
#include "host/secure/identity.hpp"
#include "host/trust/internal.hpp"
#include "host/httpd/server.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/qrcode/qrcode.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/state/state.hpp"
#include "lib/testkit/qr.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::quillmere {
namespace {

using namespace std::chrono_literals;
using trust::Reply;
using trust::Request;

// An environment variable set for one scope.
struct Env {
  std::string name;
  // The 1 makes setenv replace a value that is already there. The destructor unsets the variable
  // and does not put an earlier value back, so nothing after the scope can count on one.
  Env(std::string n, const char* v) : name(std::move(n)) { ::setenv(name.c_str(), v, 1); }
  ~Env() { ::unsetenv(name.c_str()); }
};

// The dispatcher as a script: each command's replies in turn, and what was asked.
struct Script {
  // Replies queue up by command. The last one stays in place and is repeated, so {A, B} answers A,
  // B, B; a command with no entry gets a default Reply, which counts as success.
  std::map<std::string, std::vector<Result<Reply>>> replies;
  std::vector<std::pair<std::string, Request>> asked;
  // reached counts attempts to get a dispatcher and closed counts the close calls, so reached == 0
  // proves that a refusal came before any contact with the host or store.
  int reached = 0, closed = 0;
  // The returned function and the two inside Reach hold this, so the Script has to stay alive and
  // in place until RunRemote has returned.
  std::function<Result<Reach>()> reach() {
    return [this]() -> Result<Reach> {
      reached++;
      return Reach{[this](const Ctx&, const std::string& cmd, const Request& r) -> Result<Reply> {
                     asked.emplace_back(cmd, r);
                     auto& q = replies[cmd];
                     if (q.empty()) return Reply{};
                     auto next = q.front();
                     // Dropping the front only while another reply follows lets a polling command
                     // ask as often as it likes without running the script dry.
                     if (q.size() > 1) q.erase(q.begin());
                     return next;
                   },
                   [this] { closed++; }};
    };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& [c, r] : asked) out.push_back(c);
    return out;
  }
};

// What one run left behind, used both for RunRemote called in process and for the built program.
struct Ran {
  int code;
  std::string out, err;
};

// Runs the command in process on string streams. Terminals is always passed, so the result never
// depends on how the tests were started; terminal speaks for the input alone, and the output never
// counts as one.
Ran run(Script& s, std::vector<std::string> args, const std::string& input = "", bool terminal = false) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = RunRemote(Ctx::Background(), args, {in, out, err}, s.reach(), Terminals{terminal, false});
  return {code, out.str(), err.str()};
}

trust::reply::Info device(std::string id, std::string name, std::string role = "watch") {
  return {.ID = std::move(id), .Name = std::move(name), .Role = std::move(role), .AddedBy = "shell",
          .Fingerprint = "fp-" + id};
}

TEST(RemoteCommand, Arguments) {
  const std::string usage = RemoteUsage();
  struct Case {
    std::vector<std::string> args;
    int code;
    // Plain text must match in full, so an empty string also demands that nothing was written to
    // that stream.
    std::string out, err;  // "*" for the usage; "~x" when it only has to contain x
  } cases[] = {
      {{}, 2, "", "*"},
      {{"help"}, 0, "*", ""},
      {{"--help"}, 0, "*", ""},
      {{"frob"}, 2, "", "quillmere: there is no remote command \"frob\". Run quillmere remote -h for the list.\n"},
      {{"list", "extra"}, 2, "", "quillmere: list takes no argument \"extra\". Run quillmere remote -h for its usage.\n"},
      {{"role", "dev"},
       2,
       "",
       "quillmere: role takes a device and a role: quillmere remote role <device> owner|watch. Run quillmere remote -h "
       "for its usage.\n"},
      {{"role", "dev", "admin"}, 1, "", "quillmere: the role is owner or watch, not \"admin\".\n"},
      {{"enable", "-h"}, 0, "~  --relay url                the relay's url, when you host your own\n", ""},
      {{"enable", "--", "-h"}, 2, "", "~takes no argument \"-h\""},
      {{"list", "-h"}, 0, "*", ""},
      {{"notices", "--seen", "--frob"}, 2, "", "~usage: quillmere remote notices [--seen]"},
      {{"verify"},
       1,
       "",
       "quillmere: remote verify asks you a question, so it needs a terminal, not a pipe or a script. Run it in a "
       "terminal.\n"},
  };
  auto check = [&](const std::string& got, const std::string& want) {
    if (want == "*") EXPECT_EQ(got, usage);
    else if (want.starts_with("~")) EXPECT_NE(got.find(want.substr(1)), std::string::npos) << got;
    else EXPECT_EQ(got, want);
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.empty() ? "(none)" : k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
    Script s;
    auto r = run(s, k.args);
    EXPECT_EQ(r.code, k.code);
    check(r.out, k.out);
    check(r.err, k.err);
    // Exit code 2 marks a misuse of the arguments, which must be found before the dispatcher is
    // reached. verify without a terminal exits with 1 but is held to the same rule.
    if (k.code == 2 || k.args == std::vector<std::string>{"verify"}) {
      EXPECT_EQ(s.reached, 0) << "nothing asked";
    }
  }
  // The usage keeps to 78 characters and starts descriptions after column 29.
  std::istringstream lines(usage);
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 78u) << l;
  // The newline in front ties the match to the start of a line, so the indent and the
  // description's column are both checked.
  EXPECT_NE(usage.find("\n  disable                    turn it off; paired devices are kept\n"), std::string::npos);
}

// The Claude Code variables stop the sub-commands that grant access or mark notices as seen, while
// revoke and plain notices pass. The host's own terminals stop pair, enable with a relay and
// email-pairing on, but let plain enable through. "ON" shows that the case of the argument does
// not get round the refusal.
TEST(RemoteCommand, RefusedBeforeAsking) {
  struct Case {
    const char* env;
    std::vector<std::string> args;
    std::string err;  // empty: let through
  } cases[] = {
      {"CLAUDECODE", {"pair"},
       "quillmere: remote pair does not run inside Claude Code (CLAUDECODE is set), so that a session cannot grant "
       "access. Run it in a terminal of your own.\n"},
      {"CLAUDE_CODE_ENTRYPOINT", {"notices", "--seen"},
       "quillmere: remote notices does not run inside Claude Code (CLAUDE_CODE_ENTRYPOINT is set), so that a session "
       "cannot grant access. Run it in a terminal of your own.\n"},
      {"CLAUDECODE", {"email-pairing", "ON"}, "~does not run inside Claude Code"},
      {"CLAUDECODE", {"revoke", "a"}, ""},
      {"CLAUDECODE", {"notices"}, ""},
      {"QUILLMERE_IDE_TERMINAL", {"pair"},
       "quillmere: pairing links are not shown in Quillmere's terminals. Run this in a terminal outside Quillmere or "
       "over SSH, or pair from Settings.\n"},
      {"QUILLMERE_IDE_TERMINAL", {"enable", "--relay", "https://r.test"}, "~not pointed at a relay"},
      {"QUILLMERE_IDE_TERMINAL", {"email-pairing", "on"}, "~pairing by email is not turned on"},
      {"QUILLMERE_IDE_TERMINAL", {"enable"}, ""},
      {"QUILLMERE_IDE_TERMINAL", {"list"}, ""},
      {"QUILLMERE_IDE_TERMINAL", {"status"}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.env) + " " + k.args[0]);
    // Set before the run and gone at the end of each round, so one case's variable cannot decide
    // the next.
    Env e(k.env, "1");
    Script s;
    // revoke looks its device up through list first, so the case that revokes "a" needs a device
    // with that ID.
    s.replies["list"] = {Reply{.Devices = {device("a", "Phone")}}};
    auto r = run(s, k.args);
    if (k.err.empty()) {
      // Reaching the dispatcher is proof enough that the command was let through; its exit code
      // depends on scripted replies that most of these cases do not set.
      EXPECT_EQ(s.reached, 1) << r.err;
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(s.reached, 0);
      if (k.err.starts_with("~")) EXPECT_NE(r.err.find(k.err.substr(1)), std::string::npos) << r.err;
      else EXPECT_EQ(r.err, k.err);
    }
  }
}

TEST(RemoteCommand, RevokeAndRemoveTakeTheirAnswersFromAPipe) {
  {
    Script s;
    s.replies["list"] = {Reply{.Devices = {device("a", "Phone", "owner"), device("b", "Tablet")}}};
    // The first list holds what was revoked, the second the devices that came in or gained rights
    // since then, which are printed for the user to judge.
    s.replies["revoke"] = {Reply{.Revoked = trust::reply::Revoked{{device("a", "Phone")}, {device("b", "Tablet")}}}};
    // "phone" has to find "Phone", so names match whatever their case. The waiting "y" must not be
    // taken as consent to revoke the Tablet too: one revoke is sent, and the output names the
    // command for the rest.
    auto r = run(s, {"revoke", "phone"}, "y\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Revoked \"Phone\"\n\nAdded, verified or made Owner since Phone first connected:\nb  \"Tablet\"  Watch"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Revoke any you do not trust with: quillmere remote revoke <device>\n"), std::string::npos);
    EXPECT_EQ(s.commands(), (std::vector<std::string>{"list", "revoke"})) << "nothing asked through a pipe";
    // Two calls went over the same Reach, yet it is closed once, after the sub-command.
    EXPECT_EQ(s.closed, 1);
  }
  // Only a single y, in either case and with blanks around it, means yes. "yes" does not, and
  // neither does input that ends without an answer.
  struct Case {
    const char* answer;
    bool removes;
  } answers[] = {{"y\n", true}, {" Y \n", true}, {"yes\n", false}, {"", false}};
  for (const auto& k : answers) {
    SCOPED_TRACE(k.answer);
    Script s;
    // remove takes two steps: the first reply names the desktop that would go, and the second,
    // empty one answers the confirmed request.
    s.replies["remove"] = {Reply{.Desktops = {{.ID = "d2", .Name = "Laptop"}}}, Reply{}};
    auto r = run(s, {"remove", "Laptop"}, k.answer);
    // Declining is a normal outcome and exits with 0, just as removing does.
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Remove \"Laptop\" from the account? The devices and desktops it added stay. [y/N] "),
              std::string::npos);
    EXPECT_EQ(r.out.ends_with(k.removes ? "Removed \"Laptop\" from the account.\n" : "Nothing was removed.\n"), true)
        << r.out;
    // After a no, the request that looked the desktop up stays the only one.
    EXPECT_EQ(s.asked.size(), k.removes ? 2u : 1u);
    if (k.removes) {
      // Yes in the repeated request is what tells the dispatcher that the user agreed.
      EXPECT_TRUE(s.asked[1].second.Yes);
    }
  }
}

TEST(RemoteCommand, DeleteAccountWantsTheWordTyped) {
  // Blanks around the word are forgiven but its case is not: " delete " goes through, "Delete"
  // leaves the account alone.
  for (auto [typed, deletes] : std::vector<std::pair<std::string, bool>>{{" delete \n", true}, {"Delete\n", false}}) {
    SCOPED_TRACE(typed);
    Script s;
    // The first reply only describes what would be lost and feeds the warning; the count in the
    // closing message comes from Deleted in the second.
    s.replies["delete-account"] = {Reply{.Deletable = trust::reply::Deletable{.Email = "ann@example.test", .Desktops = 2}},
                                   Reply{.Deleted = 2}};
    // Unlike remove above, this run is given an input that counts as a terminal.
    auto r = run(s, {"delete-account"}, typed, true);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("The relay account for ann@example.test is deleted, with its 2 desktops, this desktop "
                         "included."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(s.asked.size(), deletes ? 2u : 1u);
    EXPECT_NE(r.out.find(deletes ? "The account is deleted, with 2 desktops." : "Nothing was deleted.\n"),
              std::string::npos);
  }
}

TEST(RemoteCommand, EnableWaitsForTheConnectionAndPrintsTheNote) {
  Script s;
  // Enabled but not yet Connected: the state in which enable has to go on asking for the status.
  trust::RemoteStatus up{.Enabled = true, .Relay = "https://relay.test",
                         .Note = "This machine is already registered with the relay, so the join code or invite was "
                                 "not used."};
  trust::RemoteStatus connected = up;
  connected.Connected = true;
  // The later status carries no note, so the note in the expected output can only come from an
  // earlier reply that the command kept.
  connected.Note.clear();
  connected.Account = "ann@example.test";
  s.replies["enable"] = {Reply{.Status = up}};
  // The first status is still unconnected, so the command must ask at least twice before it may
  // report success.
  s.replies["status"] = {Reply{.Status = up}, Reply{.Status = connected}};
  // The invite comes from the environment, not from an argument, and must turn up in the request's
  // Invite.
  Env join("QUILLMERE_REMOTE_INVITE", "inv-1");
  auto r = run(s, {"enable"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole output is compared, so anything printed while waiting would fail here.
  EXPECT_EQ(r.out,
            "Remote access is on, connected to https://relay.test\naccount: ann@example.test\nThis machine is already "
            "registered with the relay, so the join code or invite was not used.\n");
  EXPECT_EQ(s.asked.front().second.Invite, "inv-1");
  // The request carries the process ID of the asker, which here is the test itself since the
  // command runs in process.
  EXPECT_EQ(s.asked.front().second.PID, ::getpid());
}

TEST(RemoteCommand, AQRCodeReadsBack) {
  const std::string text = "https://app.test/#pair=abcdefghijklmnopqrstuvwxyz0123456789";
  auto lines = DrawQR(text);
  ASSERT_TRUE(lines);
  auto rows = qrcode::Rows(text);
  ASSERT_TRUE(rows);
  // Rows has no quiet zone, so 4 modules on each of two sides add 8.
  size_t side = rows->size() + 8;
  // One line of half blocks shows two rows of modules, rounded up for an odd side: 33 modules give
  // a side of 41 and 21 lines.
  EXPECT_EQ(lines->size(), (side + 1) / 2);
  // Back to modules, light where drawn, then to an image zbarimg reads.
  for (const auto& l : *lines) EXPECT_EQ(testkit::QRModules({l}).front().size(), side);
  auto modules = testkit::QRModules(*lines);
  // An odd side leaves one row too many, as 21 lines turn back into 42 rows; the surplus is cut so
  // that the image is square.
  modules.resize(side);
  testkit::TempDir dir("qm-qr");
  // zbarimg ends what it read with a newline, hence the one added to the text.
  EXPECT_EQ(testkit::ReadQR(modules, dir.path), text + "\n");
}

TEST(RemoteCommand, Descends) {
  // Each process maps to its parent: 30 leads over 20 to 10, 40 goes straight to 1, and 50 is its
  // own parent.
  std::map<pid_t, pid_t> parents{{10, 1}, {20, 10}, {30, 20}, {40, 1}, {50, 50}};
  EXPECT_TRUE(Descends(30, parents, {10}));
  // A process counts as its own descendant, so the asker may itself be one of the processes looked
  // for.
  EXPECT_TRUE(Descends(10, parents, {10}));
  EXPECT_FALSE(Descends(40, parents, {10}));
  EXPECT_FALSE(Descends(50, parents, {10})) << "a loop ends the walk";
  EXPECT_FALSE(Descends(0, parents, {10}));
  EXPECT_FALSE(Descends(1, {{1, 0}}, {1})) << "the walk stops at the first process";

  // Two levels between a terminal and the asker pass; a terminal more than 64
  // levels up is not looked for.
  std::map<pid_t, pid_t> chain;
  // Builds a single line of descent, with 1001 under 1000 and so on up to 1100 under 1099.
  for (pid_t p = 1000; p < 1100; p++) chain[p + 1] = p;
  EXPECT_TRUE(Descends(1002, chain, {1000}));
  // The walk looks at 64 processes, the first included. From 1063 the 64th is 1000 and is found;
  // from 1064 it is 1001, one short.
  EXPECT_TRUE(Descends(1063, chain, {1000}));
  EXPECT_FALSE(Descends(1064, chain, {1000}));
}

// The built program, in a home of its own.
struct RemoteProgram : ::testing::Test {
  // A fresh directory for each test, shared by all the runs within it, so what one run stores the
  // next one sees.
  testkit::TempDir home{"qm-remote"};
  Ran Run(const std::vector<std::string>& args) {
    std::vector<std::string> a{"remote"};
    a.insert(a.end(), args.begin(), args.end());
    auto cmd = proctree::Cmd(std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere", a);
    // Home and configuration both point into the temporary directory, which keeps the program away
    // from the user's own store.
    cmd.env = std::vector<std::string>{"HOME=" + home.path, "XDG_CONFIG_HOME=" + home.path, "PATH=/usr/bin:/bin"};
    std::string out, err;
    auto [ctx, stop] = base::WithTimeout(Ctx::Background(), 60s);
    auto r = proctree::Run(ctx, {.cmd = cmd,
                                 .input = {},
                                 .output = [&](std::string_view b) { return out.append(b), true; },
                                 .errors = [&](std::string_view b) { err.append(b); }});
    stop();
    // Stays -1 when the run failed in some way other than an exit status, so such a failure cannot
    // pass for an expected 0 or 1.
    int code = -1;
    if (auto* x = base::As<base::ExitError>(r.err)) code = x->status;
    else if (!r.err) code = 0;
    return {code, out, err};
  }
};

TEST_F(RemoteProgram, WithNoHostTheStoreAnswers) {
  auto st = Run({"status"});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out, "Remote access is off, or Quillmere is not running. To turn it on: quillmere remote enable\n");
  // status and list can be answered from the store alone, but enable needs a running host and
  // fails without one.
  auto en = Run({"enable"});
  EXPECT_EQ(en.code, 1);
  EXPECT_EQ(en.err, "quillmere: start Quillmere first: quillmere serve.\n");
  auto list = Run({"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "No paired devices. To pair one: quillmere remote pair\n");
}

TEST_F(RemoteProgram, AHostThatRefusesIsNamedByItsStatus) {
  std::string dir = home / "quillmere-ide";
  std::filesystem::create_directories(dir);
  // Holding the host lock makes this process look like the running host, so the program goes over
  // HTTP instead of opening the store itself. The lock has to last until the program has run.
  auto lock = state::LockHost(dir);
  ASSERT_TRUE(lock);
  httpd::Mux mux;
  // Every path answers 403, so the test does not depend on which one the command calls.
  mux.Handle("/", [](http::Request&) { return http::ErrorResponse(403, "forbidden"); });
  httpd::Server srv(httpd::Options{}, mux.AsHandler());
  auto l = httpd::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Port 0 lets the system choose, so the real address is read back here, before the listener
  // moves into the thread.
  std::string addr = l->Addr();
  std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  // Leaves the address, port, token and process ID where the program looks for a host; the port is
  // whatever follows the last colon.
  ASSERT_TRUE(state::WriteHost(dir, addr, std::stoi(addr.substr(addr.rfind(':') + 1)), "tok", ::getpid()));
  auto r = Run({"list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "quillmere: the running host refused the command (403 Forbidden). Run quillmere doctor to check it.\n");
  // Closing comes first because the thread sits in Serve, and the join would otherwise wait on it.
  srv.Close();
  serving.join();
}

// verify in a real terminal (tmux) on the store in process: the code shown, the
// question asked, the answer typed; only "y" says yes.
TEST_F(RemoteProgram, VerifyInATerminalShowsTheCodeAndAsks) {
  std::string dir = home / "quillmere-ide";
  // Creates the identity in the program's own directory, so that the test and the program work out
  // the safety code from the same host keys.
  auto id = secure::EnsureHostIdentity(dir);
  ASSERT_TRUE(id);
  auto now = std::chrono::floor<std::chrono::seconds>(base::SysTime::clock::now());
  trust::Device d{.ID = "p1", .Name = "Phone", .Role = "watch"};
  // Filler instead of real keys. The same bytes go into SafetyCode below and into devices.json, so
  // both sides must arrive at the same code.
  d.MLDSA.b = std::string(2592, 'p');
  d.Ed25519.b = std::string(32, 'p');
  // Added a moment ago and expiring well after the test, so the device is still current in both
  // rounds.
  d.AddedAt = trust::Time{now - 5s};
  d.ExpiresAt = trust::Time{now + 10min};
  d.AddedBy = trust::Shell;
  auto code = secure::SafetyCode(id->Public().mldsa, id->Public().ed25519, d.MLDSA.b, d.Ed25519.b);

  // A server of its own for each run: one told to end may still take a new session.
  std::string sock;
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", sock});
    auto r = proctree::Output(proctree::Cmd("tmux", args), 20s, 1 << 20);
    // A failed call gives an empty string, which the polling below takes as a screen that is not
    // ready yet.
    return r ? *r : std::string();
  };
  struct Case {
    const char* typed;
    int code;
    const char* said;
    const char* listed;
  };
  // "yes" runs first and must count as a refusal that removes the device; "y" then verifies it.
  for (const Case& c : {Case{"yes", 1, "Phone was refused and removed.", "No paired devices."},
                        Case{"y", 0, "Phone is verified, as Watch", "p1  \"Phone\"  Watch"}}) {
    SCOPED_TRACE(c.typed);
    // The process ID keeps test programs running side by side apart, and the typed answer keeps
    // the two rounds apart.
    sock = "qm-remote-" + std::to_string(::getpid()) + "-" + c.typed;
    // Written anew each round, because the refusal in the first one removes the device from the
    // store.
    testkit::WriteFile(dir + "/devices.json",
                       json::EncodeIndent(trust::detail::ListData{.Devices = {d}, .Notices = {}}));
    std::string done = home / "done";
    // A file left from the round before would end the wait at once and show the wrong exit code.
    std::filesystem::remove(done);
    // env -i drops whatever the tmux server inherited, such as a variable that makes remote
    // refuse. The exit code goes to a file once the program ends, and the sleep keeps the pane
    // open so that its last screen can still be captured.
    tmux({"new-session", "-d", "-x", "120", "-y", "40",
          "env -i HOME=" + home.path + " XDG_CONFIG_HOME=" + home.path + " PATH=/usr/bin:/bin TERM=xterm " +
              std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere remote verify; echo rc=$? > " + done +
              "; sleep 30"});
    std::string screen;
    // Nothing is typed until the question is on the screen.
    ASSERT_TRUE(testkit::Eventually([&] {
      screen = tmux({"capture-pane", "-p"});
      return screen.find("[y/N]") != std::string::npos;
    }, 20s)) << screen;
    EXPECT_NE(screen.find("\"Phone\", paired "), std::string::npos) << screen;
    // The code is shown in groups, four on the first line, with the fifth opening the second.
    EXPECT_NE(screen.find("Safety code\n  " + code[0] + " " + code[1] + " " + code[2] + " " + code[3] + "\n  " + code[4]),
              std::string::npos)
        << screen;
    // With -l tmux sends the text as it stands and does not look it up as a key name; Enter is
    // meant as a key, so it needs a call of its own.
    tmux({"send-keys", "-l", c.typed});
    tmux({"send-keys", "Enter"});
    ASSERT_TRUE(testkit::Eventually([&] { return std::filesystem::exists(done); }, 20s));
    EXPECT_EQ(testkit::ReadFile(done), "rc=" + std::to_string(c.code) + "\n");
    // -J joins wrapped lines, so a message broken at the pane's 120 columns is still found.
    screen = tmux({"capture-pane", "-p", "-J"});
    EXPECT_NE(screen.find(c.said), std::string::npos) << screen;
    tmux({"kill-server"});
    // A new process reads the store back, which shows that the answer was saved and not just
    // printed.
    auto list = Run({"list"});
    EXPECT_NE(list.out.find(c.listed), std::string::npos) << list.out;
  }
}

}  // namespace
}  // namespace qm::quillmere
