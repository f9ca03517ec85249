// The commands Claude Code runs: "hook" and "statusline" post to a loopback
// endpoint, print only what they should and never fail Claude Code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/quillmere/run.hpp"
#include "host/httpd/server.hpp"
#include "lib/base/text.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::quillmere {
namespace {

// A host's endpoints on the loopback that keep what they get and answer as told.
struct Endpoint {
  struct Got {
    std::string path, query, auth, launch, body;
  };
  // Guards got and the handler's copy of answer, since the handler runs on the server's side while
  // the test thread reads.
  std::mutex mu;
  std::vector<Got> got;
  // Sent to every request on either path. A test sets it before the call it is meant for.
  http::Response answer;
  httpd::Mux mux;
  std::unique_ptr<httpd::Server> srv;
  std::thread serving;
  std::string base;

  Endpoint() {
    // By default the answer has no content: the hook prints nothing for a status other than 200,
    // and the status line ignores the answer.
    answer.status = 204;
    auto h = [this](http::Request& r) {
      auto body = r.ReadBody(1 << 20);
      std::lock_guard l(mu);
      got.push_back({r.path, r.raw_query, std::string(r.header.Get("Authorization")),
                     std::string(r.header.Get("Quillmere-Launch")), body ? *body : ""});
      return answer;
    };
    mux.Handle("/hook", h);
    mux.Handle("/statusline", h);
    srv = std::make_unique<httpd::Server>(httpd::Options{}, mux.AsHandler());
    auto l = httpd::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    // Port 0 lets the system choose a free port, so the address is read back here, before the
    // listener is moved into the thread.
    base = "http://" + l->Addr();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
    ::setenv("QUILLMERE_HOOK_TOKEN", "tok", 1);
    ::setenv("QUILLMERE_LAUNCH", "launch0000000001", 1);
  }
  ~Endpoint() {
    // Close comes first: it makes Serve return, and join would otherwise wait for ever.
    srv->Close();
    serving.join();
    ::unsetenv("QUILLMERE_HOOK_TOKEN");
    ::unsetenv("QUILLMERE_LAUNCH");
  }
  std::vector<Got> taken() {
    std::lock_guard l(mu);
    // Emptying the list makes each check count only the posts since the last one, so at(0) after
    // the held call is the held request.
    return std::exchange(got, {});
  }
};

struct Ran {
  int code;
  std::string out, err;
};

// Runs a command inside the test process, with the command's name as args[0]. The context has no
// deadline, so only the command's own limits end a wait.
Ran call(std::vector<std::string> args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = run(Ctx::Background(), args, {in, out, err});
  return {code, out.str(), err.str()};
}

TEST(HookCommand, PostsTheEventAndPrintsOnlyAJSONAnswer) {
  Endpoint e;
  testkit::ReservedPort none;  // nothing listens there
  e.answer.status = 200;
  e.answer.body = R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"x"}})";
  auto r = call({"hook", "--endpoint", e.base + "/hook", "--session", "s1"}, R"({"hook_event_name":"UserPromptSubmit"})");
  EXPECT_EQ(r.code, 0);
  // The hook writes the body it received, not a new rendering of the parsed JSON, so the bytes
  // must be equal.
  EXPECT_EQ(r.out, e.answer.body);
  auto got = e.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/hook");
  EXPECT_EQ(got[0].query, "session=s1");
  EXPECT_EQ(got[0].auth, "Bearer tok");
  EXPECT_EQ(got[0].launch, "launch0000000001");
  EXPECT_EQ(got[0].body, R"({"hook_event_name":"UserPromptSubmit"})");

  // The endpoint answers at once, so the long wait for a held hook is not spent; only the added
  // query shows.
  call({"hook", "--endpoint", e.base + "/hook", "--session", "s1", "--hold"}, "{}");
  EXPECT_EQ(e.taken().at(0).query, "session=s1&hold=1");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
    // Tells an answer that was dropped (1) from a request that never reached this endpoint (0).
    // The refusal's "{}" is valid JSON, so there only the status 403 keeps it from being printed.
    size_t posts;
  } cases[] = {
      {"not JSON", {"--endpoint", e.base + "/hook", "--session", "s1"}, 200, "not json", 1},
      {"no content", {"--endpoint", e.base + "/hook", "--session", "s1"}, 204, "", 1},
      {"a refusal", {"--endpoint", e.base + "/hook", "--session", "s1"}, 403, "{}", 1},
      {"bad flags", {"--nonsense"}, 200, "{}", 0},
      {"not a loopback endpoint", {"--endpoint", "http://localhost:1/hook", "--session", "s1"}, 200, "{}", 0},
      {"a bad session id", {"--endpoint", e.base + "/hook", "--session", "-s"}, 200, "{}", 0},
      {"no host", {"--endpoint", "http://" + none.Addr() + "/hook", "--session", "s1"}, 200, "{}", 0},
  };
  for (const auto& c : cases) {
    e.answer.status = c.status;
    e.answer.body = c.body;
    std::vector<std::string> args = {"hook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = call(args, "{}");
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(e.taken().size(), c.posts) << c.name;
  }
  ::unsetenv("QUILLMERE_HOOK_TOKEN");
  // The flags are the ones that worked above; only the missing token makes the hook return before
  // its post.
  call({"hook", "--endpoint", e.base + "/hook", "--session", "s1"}, "{}");
  EXPECT_TRUE(e.taken().empty()) << "no token, no post";
}

TEST(StatuslineCommand, PostsThenRunsTheUsersOwnCommand) {
  Endpoint e;
  struct Case {
    std::string name, then;
    // "kill -9 $$" ends the shell by a signal, which leaves no positive exit status to pass on, so
    // the command falls back to its general failure, 1.
    int code;
    std::string out;
  } cases[] = {
      {"none", "", 0, ""},
      {"the payload on its input", "cat; echo", 0, "{\"model\":{}}\n"},
      {"its exit code", "echo partial; exit 2", 2, "partial\n"},
      {"killed", "kill -9 $$", 1, ""},
      {"not base64", "", 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"statusline", "--endpoint", e.base + "/statusline", "--session", "s1"};
    if (!c.then.empty()) args.insert(args.end(), {"--then", base::Base64URL(c.then)});
    // Both this case and "none" have an empty then, so the name picks the one that gets a value
    // that cannot be decoded.
    if (c.name == "not base64") args.insert(args.end(), {"--then", "***"});
    auto r = call(args, R"({"model":{}})");
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    auto got = e.taken();
    // One post is due in every case, even for the undecodable command, because the status line
    // posts before it decodes --then.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].path, "/statusline");
    EXPECT_EQ(got[0].body, R"({"model":{}})");
  }
  // Without a host the user's command still runs.
  testkit::ReservedPort none;
  auto r = call({"statusline", "--endpoint", "http://" + none.Addr() + "/statusline", "--session", "s1", "--then",
                 base::Base64URL("echo mine")},
                "{}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "mine\n");
  EXPECT_EQ(call({"statusline", "--bad"}, "{}").code, 0);
}


// The built program with stdin from text and stdout kept; the environment is the test's.
struct Child {
  // Above 0 while there is a process to reap. wait() sets it back to -1, so that the destructor
  // does not signal a number the system may have given to another process.
  pid_t pid = -1;
  int out = -1;
  Child(const std::vector<std::string>& args, const std::string& inputFile) {
    static const std::string program = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";
    int o[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor
    // 1 does not carry the flag and stays open.
    EXPECT_EQ(pipe2(o, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the write end still open here, output() would never reach the end of the stream.
    close(o[1]);
    out = o[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }
  // The exit code, or -1 when it was ended by a signal or did not exit in time (then it is killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the condition holds only once it is
    // reaped. Nothing reads the pipe meanwhile: a child that fills it would block until the limit.
    if (!testkit::Eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit)) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      pid = -1;
      return -1;
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // Reads until the last write end is closed, so it is called after wait().
  std::string output() {
    std::string text;
    char b[4096];
    for (ssize_t n; (n = read(out, b, sizeof b)) > 0;) text.append(b, size_t(n));
    return text;
  }
};

// A loopback port that takes connections into its backlog and never answers.
struct Silent {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string base;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
    // The system completes connections up to the backlog without an accept, so a client can
    // connect, send its request and then wait for an answer.
    EXPECT_EQ(listen(fd, 8), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Silent() { close(fd); }
  // A listening socket polls readable when a connection is waiting. The zero timeout only looks,
  // and the connection stays in the backlog.
  bool called() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  // Takes the first request whole; the connection, to answer on.
  int request() {
    // Blocks until a client connects; the caller closes the returned descriptor.
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char b[4096];
    // The end of the request is known by its body, the "{}" of the input file, right after the
    // blank line. With another body this would read on until the client closes.
    for (ssize_t n; got.find("\r\n\r\n{}") == std::string::npos && (n = read(c, b, sizeof b)) > 0;) got.append(b, size_t(n));
    return c;
  }
};

// A signal ends what the command waits for, as the end of its context would:
// the hook gives Claude Code no answer and succeeds, the status line's own
// command is ended with its group and the line fails.
TEST(CallCommands, ASignalEndsTheWait) {
  testkit::TempDir dir;
  std::string input = dir.path + "/in.json", pidFile = dir.path + "/pid";
  testkit::WriteFile(input, "{}");
  // Without a token the commands would skip their post, and called() would never become true.
  testkit::EnvVar token("QUILLMERE_HOOK_TOKEN", "tok");

  // Held for the user's answer, the hook would wait ten minutes.
  Silent first;
  Child held({"hook", "--endpoint", first.base + "/hook", "--session", "s1", "--hold"}, input);
  // The hook starts watching signals before it posts, so once it has connected SIGTERM is caught
  // and does not kill it.
  ASSERT_TRUE(testkit::Eventually([&] { return first.called(); }));
  kill(held.pid, SIGTERM);
  EXPECT_EQ(held.wait(), 0);
  EXPECT_EQ(held.output(), "");

  // An answer that comes after the signal is not handed to Claude Code.
  Silent second;
  Child plain({"hook", "--endpoint", second.base + "/hook", "--session", "s2"}, input);
  // The whole request is read before the signal is sent, so the signal arrives while the hook
  // waits for its answer.
  int c = second.request();
  kill(plain.pid, SIGINT);
  // A complete 200 answer with valid JSON, which the hook would print had no signal come.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  EXPECT_EQ(write(c, answer.data(), answer.size()), ssize_t(answer.size()));
  EXPECT_EQ(plain.wait(), 0);
  EXPECT_EQ(plain.output(), "");
  close(c);

  Silent host;
  // The post gets no answer and gives up after its one second; then the user's command starts.
  // exec lets sleep keep the shell's process id, so the file names the process that must be gone
  // at the end.
  Child line({"statusline", "--endpoint", host.base + "/statusline", "--session", "s3", "--then",
              base::Base64URL("echo $$ > " + pidFile + "; exec sleep 60")},
             input);
  // The file is written by the user's command, which starts after the status line has begun to
  // watch signals, so SIGHUP cannot come too early.
  ASSERT_TRUE(testkit::Eventually([&] { return !testkit::ReadFile(pidFile).empty(); }));
  pid_t user = std::stoi(testkit::ReadFile(pidFile));
  kill(line.pid, SIGHUP);
  EXPECT_EQ(line.wait(), 1);
  // Left alone, sleep would run for 60 seconds, longer than wait() allows, so its absence means it
  // was ended.
  EXPECT_FALSE(testkit::Alive(user));
}

}  // namespace
}  // namespace qm::quillmere
