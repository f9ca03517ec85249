// The RPC round trip over "/ws" against a bare Beast WebSocket echo server in a
// process of its own, the client code the same for both (the echo answers with
// the request's own bytes):
//
//   back to back  1 and 64 requests in flight, p50 and p99, in alternating rounds;
//                 1 in flight placed freely (a server woken on another CPU may
//                 wait long for it on a virtual machine, whichever server it is),
//                 then with the client and both servers held on one CPU
//   sparse        one request every 5 ms, as a user's clicks and keystrokes come
//   methods       "projects.list", "term.list", "sessions.list" and "files.tree"
//                 (a project's top folder of 32 entries) at 1 and 64 in flight,
//                 each against the echo of the same request
//   load          50 connections with 64 requests in flight each, for 20 s: answers
//                 a second against the echo's, errors, and the host's memory
//
// Arguments pick what runs: "round", "methods", "load" the sections, a method's
// name ("files.tree") the methods measured; none, everything.
//
// Every figure is a ratio of the host's over the echo's from the same run (time:
// above 1 the host is slower; throughput: below 1 the host is slower), with the
// context switches per request of the host's threads and of the echo's thread.
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../common/echo.hpp"
#include "../common/switches.hpp"

namespace {

using namespace qm::bench::host;

// What a server is, for the counts of its context switches and where it runs.
struct Side {
  std::string name;
  std::string addr, token;
  std::function<uint64_t()> switches;
  std::function<std::vector<pid_t>()> threads;
};

// Holds the calling thread (the client) and both servers' threads on the CPU
// the client runs on, until it goes; then every one may run anywhere again.
class OneCPU {
 public:
  OneCPU(const std::vector<const Side*>& sides) {
    CPU_ZERO(&any_);
    sched_getaffinity(0, sizeof any_, &any_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    held_.push_back(pid_t(gettid()));
    for (const Side* s : sides)
      for (pid_t t : s->threads()) held_.push_back(t);
    for (pid_t t : held_) sched_setaffinity(t, sizeof one, &one);
  }
  ~OneCPU() {
    for (pid_t t : held_) sched_setaffinity(t, sizeof any_, &any_);
  }
  OneCPU(const OneCPU&) = delete;
  OneCPU& operator=(const OneCPU&) = delete;

 private:
  cpu_set_t any_;
  std::vector<pid_t> held_;
};

// ---- round trips ----

// count requests with up to depth of them in flight; each one's time from its
// send to its answer goes into out (when given). Answers may come in any order.
// A gap between sends (depth 1 only) plays sparse traffic. The answers that were
// errors are counted in errors.
void RoundTrips(Client& c, const std::string& method, int depth, int count, std::vector<double>* out,
                Clock::duration gap = {}, int* errors = nullptr, const std::string& params = "{}") {
  std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
  const uint64_t base = c.nextID;
  c.nextID += uint64_t(count);
  int sent = 0, got = 0;
  const std::string head = "{\"id\":", tail = ",\"method\":\"" + method + "\",\"params\":" + params + "}";
  auto next = Clock::now();
  auto send = [&] {
    if (gap.count() > 0) {
      next += gap;
      std::this_thread::sleep_until(next);
    }
    std::string j = head + std::to_string(base + uint64_t(sent)) + tail;
    sentAt[size_t(sent)] = Clock::now();
    c.Send(j);
    ++sent;
  };
  while (sent < depth && sent < count) send();
  while (got < count) {
    auto f = c.Next();
    auto now = Clock::now();
    if (f.Type != proto::TypeControl) continue;
    uint64_t id = Client::IDOf(f.Payload.view());
    if (id < base || id >= base + uint64_t(count)) continue;
    if (out) out->push_back(Micros(now - sentAt[size_t(id - base)]));
    if (errors && f.Payload.view().find("\"error\"") != std::string_view::npos) ++*errors;
    ++got;
    if (sent < count) send();
  }
}

// The first of the methods that the host answers with a result; empty if none.
std::string PickMethod(Client& c, std::initializer_list<const char*> methods, size_t* answer, std::string* why) {
  for (const char* m : methods) {
    uint64_t id = c.nextID++;
    c.Send("{\"id\":" + std::to_string(id) + ",\"method\":\"" + m + "\",\"params\":{}}");
    for (;;) {
      auto f = c.Next();
      if (f.Type != proto::TypeControl || Client::IDOf(f.Payload.view()) != id) continue;
      std::string_view p = f.Payload.view();
      if (p.find("\"result\"") != std::string_view::npos && p.find("\"error\"") == std::string_view::npos) {
        *answer = p.size();
        return m;
      }
      *why += std::string(m) + ": " + std::string(p) + "\n";
      break;
    }
  }
  return {};
}

struct Figures {
  std::vector<double> p50, p99, switches;  // one of each a round
};

void Round(const Side& s, Client& c, const std::string& method, int depth, int count, Clock::duration gap,
           Figures& f, const std::string& params = "{}") {
  std::vector<double> t;
  uint64_t cs0 = s.switches();
  RoundTrips(c, method, depth, count, &t, gap, nullptr, params);
  uint64_t cs1 = s.switches();
  f.p50.push_back(Quantile(t, 0.5));
  f.p99.push_back(Quantile(t, 0.99));
  f.switches.push_back(double(cs1 - cs0) / count);
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return r;
}

void BenchRoundTrips(const Side& host, const Side& echo, const std::string& method, size_t answer) {
  Client h(host.addr, host.token), e(echo.addr, echo.token);
  std::printf("round trip of \"%s\" over /ws (answer %zu bytes), against a bare Beast WebSocket echo server in a process of its own\n",
              method.c_str(), answer);
  std::printf("  %-16s %9s %9s %14s %9s %9s %6s %11s %9s\n", "traffic", "p50 host", "p50 echo",
              "ratio (range)", "p99 host", "p99 echo", "ratio", "switches/req", "requests");
  struct Plan {
    const char* name;
    int depth, perRound;
    Clock::duration gap;
    bool oneCPU = false;
  } plans[] = {{"1 in flight", 1, 4000, {}},
               {"1, one CPU", 1, 4000, {}, true},
               {"64 in flight", 64, 20000, {}},
               {"one every 5 ms", 1, 300, 5ms}};
  const int rounds = 7;
  for (const auto& p : plans) {
    std::optional<OneCPU> held;
    if (p.oneCPU) held.emplace(std::vector<const Side*>{&host, &echo});
    RoundTrips(h, method, p.depth, std::min(p.perRound, 1000), nullptr, p.gap);
    RoundTrips(e, method, p.depth, std::min(p.perRound, 1000), nullptr, p.gap);
    Figures hf, ef;
    for (int r = 0; r < rounds; ++r) {
      Round(echo, e, method, p.depth, p.perRound, p.gap, ef);
      Round(host, h, method, p.depth, p.perRound, p.gap, hf);
    }
    auto r50 = Ratios(hf.p50, ef.p50);
    double lo = *std::min_element(r50.begin(), r50.end()), hi = *std::max_element(r50.begin(), r50.end());
    double h50 = Median(hf.p50), e50 = Median(ef.p50), h99 = Median(hf.p99), e99 = Median(ef.p99);
    char range[48];
    std::snprintf(range, sizeof range, "%.2fx (%.2f-%.2f)", Median(r50), lo, hi);
    char sw[32];
    std::snprintf(sw, sizeof sw, "%.2f / %.2f", Median(hf.switches), Median(ef.switches));
    std::printf("  %-16s %7.1fus %7.1fus %14s %7.1fus %7.1fus %5.2fx %12s %9d\n", p.name, h50, e50, range, h99, e99,
                h99 / e99, sw, rounds * p.perRound);
  }
  std::printf("  p50 ratio is the median of %d alternating rounds (range over the rounds); switches are the host's\n"
              "  threads' / the echo thread's per request; goal: p50 ratio <= 1.3x back to back; \"one CPU\": the\n"
              "  client and both servers held on the client's CPU, so that neither server's wake-ups wait for an\n"
              "  idle CPU to come back\n",
              rounds);
}

// The methods users touch most, each against the echo of the same request, at 1
// and 64 in flight: p50 ratio and switches per request, method by method.
struct Asked {
  std::string method, params;
};

void BenchMethods(const Side& host, const Side& echo, const std::vector<Asked>& asked) {
  Client h(host.addr, host.token), e(echo.addr, echo.token);
  std::printf("round trips of the methods most used, over /ws, against the bare echo of the same request\n");
  std::printf("  %-15s %-13s %9s %9s %14s %9s %9s %6s %12s %9s %6s\n", "method", "traffic", "p50 host", "p50 echo",
              "ratio (range)", "p99 host", "p99 echo", "ratio", "switches/req", "p50 sized", "ratio");
  const int rounds = 7;
  struct Plan {
    const char* name;
    int depth, perRound;
  } plans[] = {{"1 in flight", 1, 2000}, {"64 in flight", 64, 10000}};
  for (const auto& a : asked) {
    size_t answer = h.Call(a.method, a.params).size();
    // The echo answering as many bytes as the host does, for the share of the
    // time that is the answer's size alone.
    Client z(echo.addr, echo.token);
    z.Call("bench.size", "{\"bytes\":" + std::to_string(answer) + "}");
    for (const auto& p : plans) {
      RoundTrips(h, a.method, p.depth, 500, nullptr, {}, nullptr, a.params);
      RoundTrips(e, a.method, p.depth, 500, nullptr, {}, nullptr, a.params);
      RoundTrips(z, a.method, p.depth, 500, nullptr, {}, nullptr, a.params);
      Figures hf, ef, zf;
      for (int r = 0; r < rounds; ++r) {
        Round(echo, e, a.method, p.depth, p.perRound, {}, ef, a.params);
        Round(echo, z, a.method, p.depth, p.perRound, {}, zf, a.params);
        Round(host, h, a.method, p.depth, p.perRound, {}, hf, a.params);
      }
      auto r50 = Ratios(hf.p50, ef.p50);
      double lo = *std::min_element(r50.begin(), r50.end()), hi = *std::max_element(r50.begin(), r50.end());
      char range[48];
      std::snprintf(range, sizeof range, "%.2fx (%.2f-%.2f)", Median(r50), lo, hi);
      char sw[32];
      std::snprintf(sw, sizeof sw, "%.2f / %.2f", Median(hf.switches), Median(ef.switches));
      double h99 = Median(hf.p99), e99 = Median(ef.p99);
      std::printf("  %-15s %-13s %7.1fus %7.1fus %14s %7.1fus %7.1fus %5.2fx %12s %7.1fus %5.2fx\n", a.method.c_str(),
                  p.name, Median(hf.p50), Median(ef.p50), range, h99, e99, h99 / e99, sw, Median(zf.p50),
                  Median(Ratios(hf.p50, zf.p50)));
    }
    std::printf("  %-15s answer %zu bytes\n", "", answer);
  }
  std::printf("  p50 ratio: median of %d alternating rounds (range over the rounds); switches: the host's threads' /\n"
              "  the echo thread's per request; goal: p50 ratio <= 1.3x at 1 and at 64 in flight; \"sized\": the\n"
              "  echo answering each request with as many bytes as the host's answer, and the ratio to it\n",
              rounds);
}

// A folder of a few dozen files and folders, as a project's top level is.
void MakeFolder(const std::string& dir) {
  std::filesystem::create_directories(dir + "/src");
  for (int i = 0; i < 24; ++i) std::ofstream(dir + "/file" + std::to_string(i) + ".txt") << "some text\n";
  for (int i = 0; i < 8; ++i) std::filesystem::create_directories(dir + "/dir" + std::to_string(i));
}

std::string FieldOf(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + json);
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// ---- load ----

struct Load {
  uint64_t answers = 0;
  int errors = 0;
  double seconds = 0;
};

// conns connections with depth requests in flight each, until the time is up.
Load RunLoad(const Side& s, const std::string& method, int conns, int depth, Clock::duration span) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < conns; ++i) clients.push_back(std::make_unique<Client>(s.addr, s.token));
  std::atomic<uint64_t> answers{0};
  std::atomic<int> errors{0};
  auto t0 = Clock::now(), until = t0 + span;
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&, c = c.get()] {
      while (Clock::now() < until) {
        int e = 0;
        RoundTrips(*c, method, depth, depth * 16, nullptr, {}, &e);
        answers += uint64_t(depth) * 16;
        errors += e;
      }
    });
  for (auto& t : threads) t.join();
  Load l;
  l.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  l.answers = answers.load();
  l.errors = errors.load();
  return l;
}

void BenchLoad(const Side& host, const Side& echo, pid_t hostPid, const std::string& method) {
  const int conns = 50, depth = 64;
  const auto span = 20s;
  std::string status = "/proc/" + std::to_string(hostPid) + "/status";
  uint64_t rssBefore = statusField(status, "VmRSS:");
  Load e = RunLoad(echo, method, conns, depth, span);
  Load h = RunLoad(host, method, conns, depth, span);
  uint64_t rssAfter = statusField(status, "VmRSS:"), peak = statusField(status, "VmHWM:");
  double hr = double(h.answers) / h.seconds, er = double(e.answers) / e.seconds;
  std::printf("load: %d connections x %d in flight, %.0f s each: host %.0f answers/s, echo %.0f/s, ratio %.2fx; "
              "errors %d (goal 0)\n",
              conns, depth, std::chrono::duration<double>(span).count(), hr, er, hr / er, h.errors + e.errors);
  std::printf("  host memory: %.1f MiB before, %.1f MiB after, peak %.1f MiB\n", double(rssBefore) / 1024,
              double(rssAfter) / 1024, double(peak) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> sections, methods;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    (a.find('.') != std::string::npos ? methods : sections).insert(a);
  }
  auto runs = [&](const char* section) { return sections.empty() || sections.count(section) > 0; };
  return Main("bench_rpc", [&] {
    // Every section in full takes longer than the common limit; each line is
    // seen as it is printed.
    alarm(600);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    EchoProcess echo;
    Home home;
    Env env(home.root);
    Host host(home, env);
    pid_t hostPid = host.pid, echoThread = echo.Thread();
    Side h{"host", host.addr, host.token, [hostPid] { return processSwitches(hostPid); },
           [hostPid] { return processThreads(hostPid); }};
    pid_t echoPid = echo.Pid();
    Side e{"echo", echo.Addr(), "bench",
           [echoPid, echoThread] {
             return threadSwitches("/proc/" + std::to_string(echoPid) + "/task/" + std::to_string(echoThread));
           },
           [echoThread] { return std::vector<pid_t>{echoThread}; }};
    std::string why;
    size_t answer = 0;
    std::string method;
    {
      Client c(host.addr, host.token);
      method = PickMethod(c, {"settings.get"}, &answer, &why);
    }
    if (method.empty()) throw std::runtime_error("settings.get is not answered:\n" + why);
    if (runs("round")) BenchRoundTrips(h, e, method, answer);
    if (runs("methods")) {
      Client c(host.addr, host.token);
      std::string folder = home.root + "/project";
      MakeFolder(folder);
      std::string opened = c.Call("projects.open", "{\"path\":\"" + folder + "\"}");
      std::string project = FieldOf(opened, "id");
      // As the web client does: the project's files are followed while it is open.
      c.Call("files.watch", "{\"projectId\":\"" + project + "\"}");
      std::string shell = c.Call("term.open", "{}");
      FieldOf(shell, "id");
      std::vector<Asked> asked{{"projects.list", "{}"},
                               {"term.list", "{}"},
                               {"sessions.list", "{}"},
                               {"files.tree", "{\"projectId\":\"" + project + "\",\"path\":\"\"}"}};
      if (!methods.empty())
        std::erase_if(asked, [&](const Asked& a) { return methods.count(a.method) == 0; });
      BenchMethods(h, e, asked);
    }
    if (runs("load")) BenchLoad(h, e, hostPid, method);
  });
}
