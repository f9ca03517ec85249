// The commands Claude Code runs on every hook event and every status-line
// refresh, start to exit against a running host with a session of its own
// (a stand-in program on its terminal): `quillmere hook` and `quillmere
// statusline`, each posting one payload and taking the answer, beside
// /bin/true and beside the same post made with curl, all in the same run.
//
// Ratios are the command's p50 over the baseline's (above 1: the command is
// slower). Goals: at most 4x /bin/true, and faster than curl.
#include <nlohmann/json.hpp>

#include "../common/host.hpp"
#include "../common/rpc.hpp"

namespace {

using namespace qm::bench::host;
using qm::bench::must;
using nlohmann::json;

// One run with stdin from the file, to its exit, in microseconds.
double TimeFed(const std::vector<std::string>& args, Env& env, const std::string& input, int null) {
  int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, null, 1);
  posix_spawn_file_actions_adddup2(&fa, null, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  auto t0 = Clock::now();
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  int code = WaitExit(pid, 10s);
  auto t = Clock::now() - t0;
  if (code != 0) throw std::runtime_error(args[0] + " exited " + std::to_string(code));
  return Micros(t);
}

// The result of a call that must succeed.
json Result(Client& c, const std::string& method, const json& params) {
  json a = call(c, method, params);
  must(a.contains("result"), method.c_str());
  return a["result"];
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::string Read(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

int main() {
  return Main("bench_calls", [] {
    Home home;
    std::string bin = home.root + "/bin", project = home.root + "/project", seen = home.root + "/seen";
    fs::create_directories(bin);
    fs::create_directories(project);
    // The session's program tells what the host gave it, then waits.
    Write(bin + "/claude",
          "#!/bin/sh\n"
          "case \"$1\" in --version) echo '2.1.353 (Claude Code)'; exit 0;; esac\n"
          "printf '%s\\n%s\\n' \"$QUILLMERE_HOOK_TOKEN\" \"$QUILLMERE_LAUNCH\" > " + seen + ".tmp && mv " + seen +
              ".tmp " + seen + "\n"
              "exec sleep 600\n",
          0700);
    Env env(home.root, {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home.root});
    Host host(home, env);
    Client c(host.addr, host.token);
    Result(c, "usage.setStatusLine", {{"on", true}});
    std::string projectId = openProject(c, project);
    std::string session = Result(c, "sessions.start", {{"projectId", projectId}})["id"];
    for (int i = 0; i < 2000 && Read(seen).empty(); ++i) std::this_thread::sleep_for(5ms);
    std::string said = Read(seen);
    auto nl = said.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("the session's program did not start");
    std::string token = said.substr(0, nl), launch = said.substr(nl + 1, said.find('\n', nl + 1) - nl - 1);

    Env callEnv(home.root, {"QUILLMERE_HOOK_TOKEN=" + token, "QUILLMERE_LAUNCH=" + launch});
    std::string hookIn = home.root + "/hook.json", statusIn = home.root + "/status.json";
    Write(hookIn, json{{"hook_event_name", "Notification"}, {"session_id", session}, {"notification_type", "idle_prompt"}}.dump());
    Write(statusIn, json{{"session_id", session},
                         {"model", {{"id", "claude-sonnet-4-5"}, {"display_name", "Sonnet 4.5"}}},
                         {"cost", {{"total_cost_usd", 0.01}}}}
                        .dump());
    std::string base = "http://" + host.addr;
    DevNull null;
    struct Subject {
      std::string name;
      std::vector<std::string> command, curl;
      std::string input;
    } subjects[] = {
        {"hook",
         {kProgram, "hook", "--endpoint", base + "/hook", "--session", session},
         {"/usr/bin/curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
          "Quillmere-Launch: " + launch, "--data-binary", "@-", base + "/hook?session=" + session},
         hookIn},
        {"statusline",
         {kProgram, "statusline", "--endpoint", base + "/statusline", "--session", session},
         {"/usr/bin/curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
          "Quillmere-Launch: " + launch, "--data-binary", "@-", base + "/statusline?session=" + session},
         statusIn},
    };
    const std::vector<std::string> truth{"/bin/true"};
    std::printf("start, post, answer and exit against a running host (p50 of 150 runs each, interleaved)\n");
    std::printf("  %-11s %10s %10s %10s %9s %9s\n", "command", "command", "/bin/true", "curl", "x true", "x curl");
    for (auto& s : subjects) {
      for (int i = 0; i < 10; ++i) TimeFed(s.command, callEnv, s.input, null.fd), TimeFed(s.curl, callEnv, s.input, null.fd);
      std::vector<double> cs, ts, us;
      for (int i = 0; i < 150; ++i) {
        ts.push_back(TimeFed(truth, callEnv, s.input, null.fd));
        cs.push_back(TimeFed(s.command, callEnv, s.input, null.fd));
        us.push_back(TimeFed(s.curl, callEnv, s.input, null.fd));
      }
      double c50 = Quantile(cs, 0.5), t50 = Quantile(ts, 0.5), u50 = Quantile(us, 0.5);
      std::printf("  %-11s %8.2fms %8.2fms %8.2fms %8.2fx %8.2fx\n", s.name.c_str(), c50 / 1000, t50 / 1000, u50 / 1000,
                  c50 / t50, c50 / u50);
    }
    std::printf("  goal: <= 4x /bin/true, < 1x curl\n");
    Result(c, "sessions.end", {{"id", session}});
  });
}
