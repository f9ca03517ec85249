/*
 * Exercises command parsing and launch arguments on plain values, and the two connection
 * directions on real sockets, folders, threads and processes. Whatever the host waits for runs
 * beside it: a thread dials an Endpoint as dlv would, and a Python script listens for the Dialer.
 * Limits are shortened through the public "within" field, while the error texts go on naming the
 * full 10 seconds. Some tests change TMPDIR, which belongs to the whole process, so they must not
 * run at the same time as other tests in one process.
 */
#include "host/debug/adapter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "host/debug/client.hpp"
#include "lib/cmdline/cmdline.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::debug {
namespace {

namespace fs = std::filesystem;

// Ignores the command text and gives back the prepared words, so a case tests ParseGo's own
// decisions and not the reading of a command line.
GoParser fixed(GoCommand c) {
  return [c](std::string_view) -> Result<GoCommand> { return c; };
}

TEST(ParseGo, CommandsIntoLaunchSettings) {
  struct Case {
    std::string name;
    GoCommand cmd;
    GoLaunch want;
    std::string error;
  };
  // The first and third cases mark the boundary for go run: a second package, "./cmd/b", stays the
  // program's argument, but "util.go" after "main.go" is refused as a list of files. "x" after
  // "main.go" is an ordinary argument again. Only go test refuses a second package.
  const Case cases[] = {
      {"go run of a package, the rest its arguments", {"run", {"-race"}, {"./cmd/a"}, {"./cmd/b", "-v"}},
       {"debug", "./cmd/a", {"./cmd/b", "-v"}, {"-race"}}, ""},
      {"go run of one file", {"run", {}, {"main.go"}, {"x"}}, {"debug", "main.go", {"x"}, {}}, ""},
      {"go run of two files", {"run", {}, {"main.go"}, {"util.go"}}, {}, "debug a package rather than a list of files"},
      {"go test with no package", {"test", {}, {}, {"-test.v"}}, {"test", ".", {"-test.v"}, {}}, ""},
      {"go test of two packages", {"test", {}, {"./a", "./b"}, {}}, {}, "debug one package at a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGo(fixed(c.cmd), "go ...");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // An error from the parser has to reach the caller with its text unchanged.
  auto failed = ParseGo([](std::string_view) -> Result<GoCommand> { return Fail(base::New("go build is not run")); },
                        "go build");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "go build is not run");
}

TEST(ParseNode, OnlyTheLaunchersByTheirBareName) {
  auto npm = ParseNode("npm run dev");
  ASSERT_TRUE(npm);
  EXPECT_EQ(*npm, (NodeLaunch{"npm", {"run", "dev"}}));
  const std::string refused = "a Node.js program is debugged from a node, npm, npx, pnpm, yarn, tsx or ts-node command";
  // The first word is compared whole and by case: a full path to node and "Node" are both refused,
  // and an empty command gets the same message instead of one of its own.
  for (std::string c : {"/usr/bin/node app.js", "python3 x.py", "", "Node app.js"}) {
    SCOPED_TRACE(c);
    auto got = ParseNode(c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), refused);
  }
}

TEST(Adapters, LaunchArguments) {
  Delve plain(GoLaunch{"debug", ".", {}, {}}, false);
  EXPECT_EQ(plain.Launch("/co", "/co/cmd").text,
            R"({"request":"launch","mode":"debug","program":".","args":[],"cwd":"/co/cmd","maxStringLen":1000,)"
            R"("maxArrayValues":100})");
  // Two layers of quoting meet here. "-tags" stays bare, while "a b" and the -ldflags flag are put
  // inside double quotes, with each inner quote written as \". JSON then escapes the backslash and
  // the quote again, which gives \\\" in the expected text. Without build flags, as in the case
  // above, the key is left out altogether.
  Delve flags(GoLaunch{"test", ".", {"-test.run", "^TestX$"}, {"-tags", "a b", "-ldflags=-X 'm.v=\"1\"'"}}, false);
  EXPECT_EQ(flags.Launch("/co", "/co").text,
            R"({"request":"launch","mode":"test","program":".","args":["-test.run","^TestX$"],"cwd":"/co",)"
            R"("maxStringLen":1000,"maxArrayValues":100,)"
            R"("buildFlags":"-tags \"a b\" \"-ldflags=-X 'm.v=\\\"1\\\"'\""})");
  // The start words belong to the terminal line and must not show up in the launch arguments. The
  // run folder becomes "cwd", whereas the file patterns are built on the checkout. The text is
  // compared as a whole, so the order of keys counts too.
  JSDebug node({"node", "/opt/js-debug/dapDebugServer.js"}, NodeLaunch{"node", {}});
  EXPECT_EQ(node.Launch("/co", "/co/web").text,
            R"({"type":"pwa-node","request":"launch","name":"Quillmere","__workspaceFolder":"/co",)"
            R"("runtimeExecutable":"node","runtimeArgs":[],"cwd":"/co/web","console":"internalConsole",)"
            R"("outputCapture":"std","autoAttachChildProcesses":true,"outFiles":["/co/**/*.(m|c|)js",)"
            R"("!**/node_modules/**"],"resolveSourceMapLocations":["/co/**","!**/node_modules/**"]})");
}

TEST(FindJSDebug, SettingsPathOrTheProgramOnPath) {
  testkit::TempDir dir;
  // The upper-case ending checks that ".js" is recognised without regard to case; the other file
  // has no such ending and is run directly.
  const std::string js = dir.path + "/dapDebugServer.JS", bin = dir.path + "/js-debug";
  testkit::WriteFile(js, "");
  testkit::WriteFile(bin, "");
  auto none = [](const std::string&) { return false; };
  auto some = [](const std::string& p) { return p == "js-debug-adapter"; };
  EXPECT_EQ(*FindJSDebug(js, none), (std::vector<std::string>{"node", js}));
  EXPECT_EQ(*FindJSDebug(bin, none), (std::vector<std::string>{bin}));
  EXPECT_EQ(*FindJSDebug("", some), (std::vector<std::string>{"js-debug-adapter"}));
  // A path from the settings that is a folder or does not exist fails even though the lookup would
  // find js-debug-adapter: there is no falling back from a wrong setting.
  for (const std::string& p : {dir.path, dir.path + "/missing"}) {
    auto got = FindJSDebug(p, some);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "unavailable: js-debug is not at " + p + "; check the js-debug path in Settings");
  }
  auto missing = FindJSDebug("", none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("unavailable: to debug Node.js programs, install js-debug"));
}

TEST(DelveTakesUnix, ByVersion) {
  // Versions compare number by number from the left: 1.21.9 is below 1.22.0 despite its larger
  // last number, and 2.0.1 is above it despite its smaller middle one. Output with no version in
  // it counts as too old.
  EXPECT_FALSE(DelveTakesUnix("Delve Debugger\nVersion: 1.20.2\nBuild: $Id: x $\n"));
  EXPECT_TRUE(DelveTakesUnix("Delve Debugger\nVersion: 1.22.0\n"));
  EXPECT_TRUE(DelveTakesUnix("Version: 2.0.1\n"));
  EXPECT_FALSE(DelveTakesUnix("Version: 1.21.9\n"));
  EXPECT_FALSE(DelveTakesUnix("something else"));
}

// Sets TMPDIR for the scope.
struct TmpDir {
  // Empty when TMPDIR was unset or empty before; the destructor unsets the variable in both cases.
  std::string old;
  explicit TmpDir(const std::string& v) {
    // The text is copied before setenv runs, since that call may invalidate the pointer getenv
    // returned.
    if (const char* o = std::getenv("TMPDIR")) old = o;
    ::setenv("TMPDIR", v.c_str(), 1);
  }
  ~TmpDir() {
    if (old.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", old.c_str(), 1);
  }
};

TEST(Endpoint, PrivateFolderOneConnectionThenGone) {
  // Declared before the TMPDIR guard, so that the variable is restored first and the folder it
  // named goes afterwards.
  testkit::TempDir tmp;
  TmpDir t(tmp.path);
  auto ep = Endpoint::ListenUnix();
  ASSERT_TRUE(ep) << ep.error().Text();
  const std::string folder = (*ep)->Folder();
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("quillmere-dap-"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string addr = (*ep)->Addr();
  ASSERT_EQ(addr, "unix:" + folder + "/dap.sock");
  // Plays dlv. Its descriptor closes when the thread ends, but the two bytes are queued by then,
  // so the read after the join still gets them.
  std::thread dlv([&] {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Skips the five characters of "unix:". The rest fits sun_path because ListenUnix refuses a
    // path over 107 bytes, which leaves room for the final NUL.
    std::strcpy(a.sun_path, addr.substr(5).c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::write(fd.get(), "hi", 2), 2);
  });
  auto c = (*ep)->Connect();
  dlv.join();
  ASSERT_TRUE(c) << c.error().Text();
  char buf[2];
  EXPECT_EQ(::read(c->get(), buf, 2), 2);
  // The folder is gone while the connection is still open: an established Unix connection no
  // longer needs its path.
  EXPECT_FALSE(fs::exists(folder));
  auto again = (*ep)->Connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "the debugger asked for a second connection");
}

TEST(Endpoint, NobodyDialsWithinTheLimit) {
  // Both address forms must give the same message when time runs out; only the Unix form is
  // checked for a removed folder.
  for (bool unix : {true, false}) {
    auto ep = unix ? Endpoint::ListenUnix() : Endpoint::ListenLoopback();
    ASSERT_TRUE(ep);
    (*ep)->within = std::chrono::milliseconds(200);
    const std::string folder = (*ep)->Folder();
    auto c = (*ep)->Connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "the debugger did not start within 10 seconds; is dlv installed in the terminal's shell?");
    if (unix) {
      EXPECT_FALSE(fs::exists(folder));
    }
  }
}

TEST(Endpoint, ASocketPathTooLongFailsBeforeListening) {
  testkit::TempDir tmp;
  // Long enough under any temporary folder: "/" and 100 letters, "/" and the 14 characters of the
  // folder prefix, and "/dap.sock" already make 125 bytes.
  const std::string deep = tmp.path + "/" + std::string(100, 'd');
  fs::create_directories(deep);
  TmpDir t(deep);
  auto ep = Endpoint::ListenUnix();
  ASSERT_FALSE(ep);
  EXPECT_NE(ep.error().Text().find("is longer than 107 bytes"), std::string::npos) << ep.error().Text();
  EXPECT_TRUE(testkit::Names(deep).empty());  // the folder made for it is gone again
}

// Gives a connected descriptor that the caller must close, or -1 when the connection fails.
int dialPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The order matters: the foreign connection comes first, so the later success also shows that one
// Connect call goes on waiting after turning a peer away.
TEST(Endpoint, LoopbackAdmitsOnlyThisUsersSocket) {
  auto ep = Endpoint::ListenLoopback();
  ASSERT_TRUE(ep);
  const std::string addr = (*ep)->Addr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  const int port = std::stoi(addr.substr(10));
  // A placeholder the thread overwrites; it is read only after the join.
  Result<base::Fd> got = Fail(base::New("not yet"));
  std::thread host([&] { got = (*ep)->Connect(); });
  // Another user's connection is closed at once: it reads the end of the stream.
  auto other = testkit::AsThrowawayUser([port] {
    int fd = dialPort(port);
    if (fd < 0) return std::string("no connection");
    // Bounds the read at 5 s, so a connection the host wrongly keeps is reported as "kept" and
    // does not hang the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    ssize_t n = ::read(fd, &b, 1);
    return std::string(n == 0 ? "closed" : "kept");
  });
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "closed");
  base::Fd mine(dialPort(port));
  host.join();
  ASSERT_TRUE(mine);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(::write(mine.get(), "x", 1), 1);
  char b;
  EXPECT_EQ(::read(got->get(), &b, 1), 1);
}

TEST(Dialer, RetriesUntilTheAdapterListensAndServesChildSessions) {
  auto d = Dialer::In();
  ASSERT_TRUE(d);
  const std::string path = (*d)->Path();
  auto standin = proctree::Cmd("python3", {std::string(QM_SOURCE_DIR) + "/src/host/debug/testdata/jsdebug.py", path});
  // The script starts beside the first Connect, so its socket may not exist yet when dialling
  // begins, and the dialer has to try again.
  std::thread adapter([&] {
    (void)proctree::Output(standin, std::chrono::seconds(60), 1 << 16);
  });
  std::vector<std::string> outputs;
  // Two connections through one Dialer, as for a parent and a child session. The first allows the
  // script's "startDebugging" request and the second refuses it.
  for (bool allow : {true, false}) {
    auto c = (*d)->Connect();
    ASSERT_TRUE(c) << c.error().Text();
    std::string asked;
    Client client(std::move(*c), [&](const json::RawJSON& a) {
      asked = a.text;
      return allow;
    });
    ASSERT_TRUE(client.Call(Ctx::Background(), "initialize", json::RawJSON{R"({"adapterID":"pwa-node"})"}, nullptr));
    // The event's text repeats the answer given to the script, so the callback has run and filled
    // "asked" by the time it arrives.
    auto ev = client.NextEvent(Ctx::Background());
    ASSERT_TRUE(ev);
    outputs.push_back(ev->Body.text);
    EXPECT_NE(asked.find("__pendingTargetId"), std::string::npos);
  }
  // Once the script has ended nobody listens on the path, which sets up the failing dial below.
  adapter.join();
  EXPECT_EQ(outputs, (std::vector<std::string>{R"({"output": "startDebugging allowed"})",
                                               R"({"output": "startDebugging refused"})"}));
  // Once reached, a later failure to dial is the system's own.
  (*d)->within = std::chrono::milliseconds(300);
  auto late = (*d)->Connect();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text().find("js-debug did not start"), std::string::npos) << late.error().Text();
  (*d)->Close();
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

TEST(Dialer, NeverReachedOrClosedWhileWaiting) {
  auto d = Dialer::In();
  ASSERT_TRUE(d);
  (*d)->within = std::chrono::milliseconds(300);
  auto c = (*d)->Connect();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "js-debug did not start within 10 seconds; check the js-debug path in Settings");
  auto e = Dialer::In();
  ASSERT_TRUE(e);
  // This dialer keeps its default 10 s limit, so the Close after 150 ms is what ends the wait, and
  // the message differs from that of a limit running out.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (*e)->Close();
  });
  auto w = (*e)->Connect();
  closer.join();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "the debug session has ended");
}

}  // namespace
}  // namespace qm::debug
