/*
 * Tests the desk functions against real loopback servers, real child processes and a temporary
 * data folder. Each test gets its own folder from the fixture, and Record writes the host record
 * there that Probe later reads. Host runs a server on its own thread with a chosen handler at the
 * proof's path, so a test can play the true host, a foreign program or a slow one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/httpd/proof.hpp"
#include "host/httpd/server.hpp"
#include "lib/desk/desk.hpp"
#include "lib/state/state.hpp"

namespace {

using namespace qm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string Token = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

std::string TempDir() {
  std::string t = (fs::temp_directory_path() / "desk-test-XXXXXX").string();
  // mkdtemp replaces the X's in t itself, so t holds the final path afterwards.
  char* d = ::mkdtemp(t.data());
  EXPECT_NE(d, nullptr);
  return t;
}

// A file that can't be opened gives an empty string, so a missing output shows up as failed
// comparisons in the caller.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A loopback server with the given handler at the proof's path.
struct Host {
  explicit Host(http::Handler h, httpd::Options o = {}) {
    mux.Handle("/quillmere/host-proof", std::move(h));
    srv = std::make_unique<httpd::Server>(o, httpd::RequireLoopback(mux.AsHandler()));
    // Port 0 lets the system pick a free port, so several hosts can run side by side.
    auto l = httpd::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    // Address and port are read before the listener is moved into the serving thread.
    addr = l->Addr();
    port = l->Port();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
  }
  ~Host() {
    // Close comes first: it ends Serve, and join would otherwise wait for a thread that is still
    // serving.
    srv->Close();
    serving.join();
  }
  httpd::Mux mux;
  std::unique_ptr<httpd::Server> srv;
  std::thread serving;
  std::string addr;
  int port = 0;
};

class DeskTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  // The token defaults to the one the true host proves; a test passes another to make record and
  // host disagree.
  void Record(const std::string& addr, int port, const std::string& token = Token) {
    ASSERT_TRUE(state::WriteHost(dir_, addr, port, token, 1));
  }
  std::string dir_;
};

TEST_F(DeskTest, ProbeOutcomes) {
  // Neither a missing folder nor an empty one holds a record, and both count as nothing rather
  // than as an error.
  EXPECT_EQ(desk::Probe(dir_ + "/missing").outcome, desk::Outcome::Nothing);
  EXPECT_EQ(desk::Probe(dir_).outcome, desk::Outcome::Nothing);

  Host real(httpd::HostProof(Token));
  Record(real.addr, real.port);
  auto p = desk::Probe(dir_);
  EXPECT_EQ(p.outcome, desk::Outcome::Answering);
  EXPECT_EQ(p.page, "http://" + real.addr + "/#token=" + Token);

  // The same host under a name is not probed at all.
  Record("localhost:" + std::to_string(real.port), real.port);
  EXPECT_EQ(desk::Probe(dir_).outcome, desk::Outcome::Nothing);
  // With an empty token Probe stops before the request, so the outcome is Nothing although the
  // host is up.
  Record(real.addr, real.port, "");
  EXPECT_EQ(desk::Probe(dir_).outcome, desk::Outcome::Nothing);

  // A host that knows another token, and a program that redirects.
  Record(real.addr, real.port, "another-token-another-token-another-token");
  EXPECT_EQ(desk::Probe(dir_).outcome, desk::Outcome::AnotherProgram);
  Host redirect([](http::Request&) {
    http::Response r;
    r.status = 302;
    // The target is the same path, so a client that followed redirects would go round in circles.
    // The 302 itself carries no proof and is judged as it stands.
    r.header.Set("Location", "/quillmere/host-proof");
    r.body = "moved";
    return r;
  });
  Record(redirect.addr, redirect.port);
  EXPECT_EQ(desk::Probe(dir_).outcome, desk::Outcome::AnotherProgram);

  // Nothing listens any more.
  std::string gone = real.addr;
  int gone_port = real.port;
  // The record stays valid but the port is closed: a refused connection gives Nothing, not
  // AnotherProgram.
  real.srv->Close();
  Record(gone, gone_port);
  EXPECT_EQ(desk::Probe(dir_).outcome, desk::Outcome::Nothing);
}

TEST_F(DeskTest, ProbeGivesUpAfterTwoSeconds) {
  Host slow([](http::Request& r) {
    // Far longer than the probe's 2 s, so the timeout decides the outcome and not the reply.
    r.ctx.Sleep(10s);
    return http::Response{};
  });
  Record(slow.addr, slow.port);
  EXPECT_EQ(desk::Probe(dir_).outcome, desk::Outcome::Nothing);
}

TEST_F(DeskTest, OpenStartsOnlyWhenNeeded) {
  Host real(httpd::HostProof(Token));
  Record(real.addr, real.port);
  // Counts calls of the start function; it must stay at 0 while a host answers.
  int starts = 0;
  auto page = desk::Open(Ctx::Background(), dir_, [&] {
    starts++;
    return Status{};
  });
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "http://" + real.addr + "/#token=" + Token);
  EXPECT_EQ(starts, 0);

  // A host that comes up after being started.
  fs::remove(dir_ + "/host.json");
  std::unique_ptr<Host> later;
  // The start function brings up the host and writes its record before it returns, so the polling
  // after it can find both. The background context sets no limit on that polling.
  page = desk::Open(Ctx::Background(), dir_, [&] {
    later = std::make_unique<Host>(httpd::HostProof(Token));
    Record(later->addr, later->port);
    return Status{};
  });
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(*page, "http://" + later->addr + "/#token=" + Token);
}

TEST_F(DeskTest, OpenFailures) {
  // A start function that fails at once, so Open returns without polling and needs no deadline.
  auto fails = [] { return Status(Fail(base::New("no such program"))); };
  auto nothing = desk::Open(Ctx::Background(), dir_, fails);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Text(), "could not start Quillmere: no such program");

  // Here start reports success but no host appears; only the 100 ms deadline ends the loop.
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 100ms);
  auto never = desk::Open(ctx, dir_, [] { return Status{}; });
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Text(), "Quillmere did not start; run \"quillmere serve\" in a terminal to see why");

  // This host answers with a proof made from a different token than the recorded one, which makes
  // it another program to Probe.
  Host other(httpd::HostProof("not-the-recorded-token-at-all"));
  Record(other.addr, other.port);
  // Start fails here too, but the error names the foreign program, as the first probe had seen it.
  auto another = desk::Open(Ctx::Background(), dir_, fails);
  ASSERT_FALSE(another);
  EXPECT_TRUE(another.error().Text().starts_with("another program is answering at Quillmere's address."));
  auto [ctx2, cancel2] = base::WithTimeout(Ctx::Background(), 100ms);
  auto still = desk::Open(ctx2, dir_, [] { return Status{}; });
  ASSERT_FALSE(still);
  EXPECT_TRUE(still.error().Text().starts_with("another program is answering"));
}

TEST_F(DeskTest, StartDetachesWithNothingInherited) {
  // A descriptor that would leak into a careless child.
  int leak = ::dup2(1, 77);
  ASSERT_EQ(leak, 77);
  std::string out = dir_ + "/out";
  // The shell writes its process id, its session id (field 6 of its stat file), the target of its
  // standard input and its open descriptors. The result goes to a temporary name and is then
  // renamed, so that the file is complete as soon as it exists.
  std::string script = "printf '%s %s %s %s\\n' \"$$\" \"$(cut -d' ' -f6 /proc/$$/stat)\" \"$(readlink /proc/$$/fd/0)\" "
                       "\"$(ls /proc/$$/fd | tr '\\n' ' ')\" > " + out + ".tmp && mv " + out + ".tmp " + out;
  ASSERT_TRUE(desk::Start("/bin/sh", {"-c", script}));
  // Start does not wait for the child, so the test polls: 500 rounds of 10 ms, about 5 s at most.
  for (int i = 0; i < 500 && !fs::exists(out); i++) std::this_thread::sleep_for(10ms);
  ::close(leak);
  std::istringstream in(ReadFile(out));
  std::string pid, sid, stdin_path;
  in >> pid >> sid >> stdin_path;
  // The leader of a session has a process id equal to its session id.
  EXPECT_EQ(pid, sid) << "a session of its own";
  EXPECT_EQ(stdin_path, "/dev/null");
  std::string fds;
  // The rest of the line is the descriptor list. It starts with a space and each number is
  // followed by one, so " 77 " matches the whole number wherever it stands.
  std::getline(in, fds);
  EXPECT_EQ(fds.find(" 77 "), std::string::npos) << fds;

  // A program that can't be run is reported by Start itself, with its path in the text.
  auto bad = desk::Start(dir_ + "/no-such-program", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find(dir_ + "/no-such-program"), std::string::npos) << bad.error().Text();
}

TEST_F(DeskTest, HostProgramAndQuitMarker) {
  EXPECT_EQ(desk::HostProgram("/usr/bin/quillmere-app"), "/usr/bin/quillmere");
  EXPECT_EQ(desk::HostProgram("/Applications/Quillmere.app/Contents/MacOS/quillmere-app"),
            "/Applications/Quillmere.app/Contents/MacOS/quillmere");
  // Without a slash the folder is ".", which vanishes when the path is joined.
  EXPECT_EQ(desk::HostProgram("quillmere-app"), "quillmere");
  // The folder is cleaned first: "/opt/x/../bin" becomes "/opt/bin".
  EXPECT_EQ(desk::HostProgram("/opt/x/../bin/quillmere-app"), "/opt/bin/quillmere");
  EXPECT_EQ(desk::HostProgram("/quillmere-app"), "/quillmere");
  auto self = desk::Executable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ends_with("qm_desk_test"));

  std::string quit = dir_ + "/quit";
  // A marker with content and mode 0644 is already there, so the checks below show that MarkQuit
  // empties it and tightens its mode.
  std::ofstream(quit) << "left over";
  ::chmod(quit.c_str(), 0644);
  ASSERT_TRUE(desk::MarkQuit(dir_));
  struct stat st {};
  ASSERT_EQ(::stat(quit.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(desk::ClearQuit(dir_));
  // The second call finds no marker and must still succeed.
  EXPECT_TRUE(desk::ClearQuit(dir_));
  EXPECT_FALSE(fs::exists(quit));
  // The marker is created but its folder is not.
  EXPECT_FALSE(desk::MarkQuit(dir_ + "/missing"));
}

}  // namespace
