// One step of a program under dlv: "debug.next" sent to the host over "/ws"
// until its "debug.state" says stopped again, against the same round trip of a
// minimal DAP client of its own ("next" until the "stopped" event) to the same
// dlv on the same program. Rounds alternate between the two; the ratio is of
// the medians (goal: at most 1.5).
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "../common/rpc.hpp"
#include "host/debug/adapter.hpp"
#include "host/debug/dap.hpp"

namespace {

using namespace qm;
using Json = nlohmann::json;

// Line 6 runs on every turn of the loop, so each "next" stops again.
constexpr const char* Program = R"(package main

func main() {
	s := 0
	for i := 0; i < 100000000; i++ {
		s += i
	}
	println(s)
}
)";
constexpr int Line = 6;
constexpr int Rounds = 200;

// The direct client: one framed request after another on the bare stream.
struct Direct {
  base::Fd fd;
  std::unique_ptr<debug::Reader> r;
  int64_t seq = 0;

  void send(const std::string& command, const Json& args) {
    debug::Message m;
    m.Seq = ++seq;
    m.Type = "request";
    m.Command = command;
    m.Arguments.text = args.dump();
    bench::must(bool(debug::WriteMessage(fd.get(), m)), command.c_str());
  }
  // Reads until the answer of the last request, or also the event named.
  void until(const std::string& event) {
    bool answered = false, seen = event.empty();
    while (!answered || !seen) {
      debug::Message m;
      bench::must(bool(debug::ReadMessage(*r, m)), "a read from dlv");
      if (m.Type == "response" && m.RequestSeq == seq) {
        bench::must(m.Success, m.Command.c_str());
        answered = true;
      }
      if (m.Type == "event" && m.Event == event) seen = true;
    }
  }
  int64_t thread = 0;
};

double directRound(Direct& d) {
  auto a = bench::Clock::now();
  d.send("next", {{"threadId", d.thread}});
  d.until("stopped");
  return bench::seconds(bench::Clock::now() - a);
}

// The same with the one-frame stack query the host makes of every stop, for
// reading the ratio: what is dlv's and what is the host's.
double directStackRound(Direct& d) {
  auto a = bench::Clock::now();
  d.send("next", {{"threadId", d.thread}});
  d.until("stopped");
  d.send("stackTrace", {{"threadId", d.thread}, {"startFrame", 0}, {"levels", 1}});
  d.until("");
  return bench::seconds(bench::Clock::now() - a);
}

struct OverWS {
  bench::host::Client& c;
  std::string session;
  Json thread;
  uint64_t id = 500000;

  // Sends a request and reads until its answer and a "debug.state" of state
  // stopped (or ended, which fails the run).
  void stepped() {
    ++id;
    c.Send(Json({{"id", id}, {"method", "debug.next"}, {"params", {{"session", session}, {"thread", thread}}}}).dump());
    // "running" is published before the step is sent, so the next "stopped" is this step's.
    bool answered = false, running = false, stopped = false;
    while (!answered || !stopped) {
      auto f = c.Next();
      if (f.Type != proto::TypeControl) continue;
      auto m = Json::parse(f.Payload.view());
      if (m.value("id", uint64_t(0)) == id) {
        bench::must(m.contains("result"), "debug.next");
        answered = true;
      } else if (m.value("event", "") == "debug.state") {
        auto st = m["data"].value("state", "");
        bench::must(st != "ended", "the debugged program ended");
        if (st == "running") running = true;
        if (st == "stopped" && running) stopped = true;
      }
    }
  }
};

double wsRound(OverWS& w) {
  auto a = bench::Clock::now();
  w.stepped();
  return bench::seconds(bench::Clock::now() - a);
}

}  // namespace

int main() {
  bench::must(proctree::LookPath("dlv").has_value() && proctree::LookPath("go").has_value(), "dlv and go on PATH");
  bench::TempFolder folder("bench-debugnext");
  const std::string co = folder.path + "/app";
  std::filesystem::create_directories(co);
  bench::host::Write(co + "/go.mod", "module example.com/loop\n\ngo 1.19\n");
  bench::host::Write(co + "/main.go", Program);

  // The direct client, through the host's own way of starting dlv.
  debug::Delve dlv(debug::GoLaunch{"debug", ".", {}, {}}, debug::ProbeDelveUnix());
  auto opened = dlv.Open();
  bench::must(bool(opened), "a place for dlv to connect to");
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  proctree::Exec shell;
  shell.cmd = proctree::Cmd("/bin/sh", {"-c", opened->line});
  shell.cmd.dir = co;
  std::thread adapter([&, c = ctx] { (void)proctree::Run(c, shell); });
  Direct d;
  {
    auto conn = opened->link->Connect();
    bench::must(bool(conn), "dlv's connection");
    d.fd = std::move(*conn);
    d.r = std::make_unique<debug::Reader>(d.fd.get());
  }
  d.send("initialize", {{"adapterID", "go"}, {"linesStartAt1", true}, {"pathFormat", "path"}});
  d.until("");
  d.send("launch", Json::parse(dlv.Launch(co, co).text));
  d.until("");
  d.send("setBreakpoints", {{"source", {{"path", co + "/main.go"}}}, {"breakpoints", {{{"line", Line}}}}});
  d.until("");
  d.send("configurationDone", Json::object());
  d.until("stopped");
  d.send("threads", Json::object());
  {
    debug::Message m;
    for (;;) {
      bench::must(bool(debug::ReadMessage(*d.r, m)), "threads");
      if (m.Type == "response" && m.RequestSeq == d.seq) break;
    }
    d.thread = Json::parse(m.Body.text)["threads"][0]["id"];
  }
  d.send("setBreakpoints", {{"source", {{"path", co + "/main.go"}}}, {"breakpoints", Json::array()}});
  d.until("");

  // The host, with a run configuration of the same program.
  bench::host::Opened h(co);
  bench::host::Result(h.client, "events.want", {{"events", {"debug.state"}}});
  auto run = bench::host::Result(h.client, "runs.save",
                                 {{"projectId", h.project}, {"run", {{"id", ""}, {"name", "loop"}, {"command", "go run ."}}}});
  bench::host::Result(h.client, "debug.setBreakpoints",
                      {{"projectId", h.project}, {"path", "main.go"}, {"breakpoints", {{{"line", Line}}}}});
  auto started = bench::host::Result(
      h.client, "debug.start",
      {{"projectId", h.project}, {"id", run["id"]}, {"command", "go run ."}, {"cols", 80}, {"rows", 24}});
  OverWS w{h.client, started["session"].get<std::string>(), nullptr};
  for (auto until = bench::Clock::now() + std::chrono::minutes(5);;) {
    bench::must(bench::Clock::now() < until, "the first stop over /ws");
    auto st = bench::host::Result(h.client, "debug.status", {{"projectId", h.project}});
    bench::must(st.value("state", "") != "ended", st.dump().c_str());
    if (st.value("state", "") == "stopped") {
      w.thread = st["thread"];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bench::host::Result(h.client, "debug.setBreakpoints",
                      {{"projectId", h.project}, {"path", "main.go"}, {"breakpoints", Json::array()}});

  for (int i = 0; i < 10; ++i) {
    directRound(d);
    wsRound(w);
  }
  std::vector<double> base, ws, st;
  for (int i = 0; i < Rounds; ++i) {
    base.push_back(directRound(d));
    ws.push_back(wsRound(w));
    st.push_back(directStackRound(d));
  }
  std::sort(st.begin(), st.end());
  std::sort(base.begin(), base.end());
  std::sort(ws.begin(), ws.end());
  const double b = base[base.size() / 2], o = ws[ws.size() / 2];
  std::printf("next until stopped, direct DAP client: median %.1f us\n", b * 1e6);
  std::printf("next until stopped, then a one-frame stackTrace, direct: median %.1f us\n", st[st.size() / 2] * 1e6);
  std::printf("debug.next until debug.state stopped over /ws: median %.1f us\n", o * 1e6);
  std::printf("ratio (over /ws / direct): %.2f (goal <= 1.5); against direct with the stack query: %.2f\n", o / b,
              o / st[st.size() / 2]);

  d.send("disconnect", {{"terminateDebuggee", true}});
  cancel();
  adapter.join();
  return 0;
}
