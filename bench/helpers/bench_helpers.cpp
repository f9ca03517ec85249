// The helper tools against a running host with a manager session of its own (a
// stand-in program on its terminal) and one helper that never finishes:
//
// - a `result` call through `quillmere mcp` (start, the call forwarded to
//   "/spawn", the answer, exit) beside the same call posted to "/spawn" by curl;
// - "/hook" answered while 100 `wait` calls are held on "/spawn", beside "/hook"
//   with none held, in alternating rounds of the same run.
//
// Ratios are the subject over its baseline (above 1: slower). Goal for the
// hooks: p99 at most 1.5x.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "../common/host.hpp"
#include "../common/rpc.hpp"

namespace {

using namespace qm::bench::host;
using nlohmann::json;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
  return fd;
}

std::string Request(const std::string& target, const std::string& host, const std::string& token,
                    const std::string& launch, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
         "\r\nQuillmere-Launch: " + launch + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) throw std::runtime_error("cannot send");
    at += size_t(n);
  }
}

// One POST on a fresh connection to the end of its answer, in microseconds;
// throws unless the status is 2xx.
double TimePost(int port, const std::string& request) {
  auto t0 = Clock::now();
  int fd = Connect(port);
  SendAll(fd, request);
  std::string got;
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) got.append(b, size_t(n));
  close(fd);
  auto t = Clock::now() - t0;
  if (got.rfind("HTTP/1.1 2", 0) != 0) throw std::runtime_error("the host answered " + got.substr(0, 40));
  return Micros(t);
}

// `quillmere mcp` started with pipes, one call written, its answer read, its
// input closed and its exit waited for, in microseconds.
double TimeBridge(const std::vector<std::string>& args, Env& env, const std::string& line, int null) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto t0 = Clock::now();
  pid_t pid = Spawn(args, env, in[0], out[1], null);
  close(in[0]);
  close(out[1]);
  SendAll(in[1], line);
  std::string got;
  char b[4096];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(out[0], b, sizeof b);
    if (n <= 0) break;
    got.append(b, size_t(n));
  }
  close(in[1]);
  int code = WaitExit(pid, 10s);
  auto t = Clock::now() - t0;
  close(out[0]);
  if (code != 0 || got.find("\"isError\":false") == std::string::npos)
    throw std::runtime_error("the bridge answered " + got);
  return Micros(t);
}

}  // namespace

int main() {
  return Main("bench_helpers", [] {
    StandInHome standIn;
    auto& [home, bin, project, seen, env] = standIn;
    DevNull null;
    TimeRun({"/usr/bin/git", "init", "-q", project}, env, null.fd);
    Host host(home, env);
    Client c(host.addr, host.token);
    std::string projectId = openProject(c, project);
    Result(c, "team.setSpawnAsk", {{"projectId", projectId}, {"ask", false}});
    std::string session = Result(c, "sessions.start", {{"projectId", projectId}, {"roleId", "manager"}})["id"];
    auto [token, launch] = standIn.Given();
    const int port = std::stoi(host.addr.substr(host.addr.rfind(':') + 1));
    const std::string spawnAt = "/spawn?session=" + session;

    // One helper, which keeps running.
    std::string answer;
    {
      int fd = Connect(port);
      SendAll(fd, Request(spawnAt, host.addr, token, launch, R"({"tool":"spawn","arguments":{"task":"wait"}})"));
      char b[4096];
      for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) answer.append(b, size_t(n));
      close(fd);
    }
    auto at = answer.find("Started helper ");
    if (at == std::string::npos) throw std::runtime_error("no helper: " + answer);
    std::string helper = answer.substr(at + 15, answer.find('"', at) - at - 15);

    // The result tool: through the bridge against a direct POST.
    Env callEnv(home.root, {"QUILLMERE_HOOK_TOKEN=" + token, "QUILLMERE_LAUNCH=" + launch});
    std::string base = "http://" + host.addr;
    std::vector<std::string> bridge = {Program, "mcp", "--endpoint", base + "/spawn", "--session", session};
    std::string line = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                            {"params", {{"name", "result"}, {"arguments", {{"id", helper}}}}}}
                           .dump() + "\n";
    std::string body = home.root + "/result.json";
    Write(body, json{{"tool", "result"}, {"arguments", {{"id", helper}}}}.dump());
    std::vector<std::string> curl = {"/usr/bin/curl", "-sf", "-o", "/dev/null", "-X", "POST", "-H",
                                     "Authorization: Bearer " + token, "-H", "Quillmere-Launch: " + launch,
                                     "--data-binary", "@-", base + spawnAt};
    for (int i = 0; i < 10; ++i) TimeBridge(bridge, callEnv, line, null.fd), TimeFed(curl, callEnv, body, null.fd);
    std::vector<double> bs, cs;
    for (int i = 0; i < 150; ++i) {
      bs.push_back(TimeBridge(bridge, callEnv, line, null.fd));
      cs.push_back(TimeFed(curl, callEnv, body, null.fd));
    }
    double b50 = Quantile(bs, 0.5), c50 = Quantile(cs, 0.5);
    std::printf("result of a helper, start to exit (p50 of 150 runs each, interleaved)\n");
    std::printf("  %-22s %8.2fms\n  %-22s %8.2fms\n  ratio %17.2fx\n", "quillmere mcp", b50 / 1000, "curl POST /spawn",
                c50 / 1000, b50 / c50);

    // "/hook" with and without 100 waits held.
    std::string hook = Request("/hook?session=" + session, host.addr, token, launch,
                               json{{"hook_event_name", "Notification"}, {"session_id", session},
                                    {"notification_type", "idle_prompt"}}
                                   .dump());
    std::string wait = Request(spawnAt, host.addr, token, launch,
                               json{{"tool", "wait"}, {"arguments", {{"ids", {helper}}, {"timeout", 540}}}}.dump());
    for (int i = 0; i < 200; ++i) TimePost(port, hook);
    std::vector<double> idle, loaded;
    for (int round = 0; round < 10; ++round) {
      for (int i = 0; i < 500; ++i) idle.push_back(TimePost(port, hook));
      std::vector<int> held;
      for (int i = 0; i < 100; ++i) {
        held.push_back(Connect(port));
        SendAll(held.back(), wait);
      }
      std::this_thread::sleep_for(500ms);  // every wait has reached the team
      for (int fd : held) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 0) throw std::runtime_error("a wait was answered at once");
      }
      for (int i = 0; i < 500; ++i) loaded.push_back(TimePost(port, hook));
      for (int fd : held) close(fd);
      std::this_thread::sleep_for(500ms);
    }
    double i50 = Quantile(idle, 0.5), i99 = Quantile(idle, 0.99), l50 = Quantile(loaded, 0.5),
           l99 = Quantile(loaded, 0.99);
    std::printf("/hook answered (5000 posts each, alternating rounds of 500)\n");
    std::printf("  %-22s %8s %8s\n", "", "p50", "p99");
    std::printf("  %-22s %6.0fus %6.0fus\n", "no waits held", i50, i99);
    std::printf("  %-22s %6.0fus %6.0fus\n", "100 waits held", l50, l99);
    std::printf("  ratio %17.2fx %7.2fx   goal: p99 <= 1.5x\n", l50 / i50, l99 / i99);
    Result(c, "sessions.end", {{"id", session}});
  });
}
