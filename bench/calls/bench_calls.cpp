// The commands Claude Code runs on every hook event and every status-line
// refresh, start to exit against a running host with a session of its own
// (a stand-in program on its terminal): `quillmere hook` and `quillmere
// statusline`, each posting one payload and taking the answer, beside
// /bin/true and beside the same post made with curl, all in the same run.
//
// Ratios are the command's p50 over the baseline's (above 1: the command is
// slower). Goals: at most 3x /bin/true, and faster than curl.
#include <nlohmann/json.hpp>

#include "../common/host.hpp"
#include "../common/rpc.hpp"

namespace {

using namespace qm::bench::host;
using qm::bench::must;
using nlohmann::json;

}  // namespace

int main() {
  return Main("bench_calls", [] {
    StandInHome standIn;
    auto& [home, bin, project, seen, env] = standIn;
    Host host(home, env);
    Client c(host.addr, host.token);
    Result(c, "usage.setStatusLine", {{"on", true}});
    std::string projectId = openProject(c, project);
    std::string session = Result(c, "sessions.start", {{"projectId", projectId}})["id"];
    auto [token, launch] = standIn.Given();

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
         {Program, "hook", "--endpoint", base + "/hook", "--session", session},
         {"/usr/bin/curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
          "Quillmere-Launch: " + launch, "--data-binary", "@-", base + "/hook?session=" + session},
         hookIn},
        {"statusline",
         {Program, "statusline", "--endpoint", base + "/statusline", "--session", session},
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
    std::printf("  goal: <= 3x /bin/true, < 1x curl\n");
    Result(c, "sessions.end", {{"id", session}});
  });
}
