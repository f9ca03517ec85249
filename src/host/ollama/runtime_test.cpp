// The runtime against the stand-in ollama program: real processes, sessions,
// signals and loopback HTTP; time only through the fake clock and hand-fired timers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "host/ollama/fixture_test.hpp"
#include "host/provider/provider.hpp"

namespace qm::ollama::testing {
namespace {

// Gives the empty string on success, so comparing it with a sentence also fails when the call
// unexpectedly succeeded, and comparing it with "" asserts success. It also serves as the message
// of the ASSERT lines.
std::string text(const Result<std::string>& r) { return r ? std::string() : r.error().Text(); }

TEST_F(RuntimeFixture, TwoSessionsShareOneServerStartedOnceWithTheProvidersSettings) {
  testkit::EnvVar models("OLLAMA_MODELS", "/srv/models");
  // An inherited address that differs from the provider's, so the checks on the environment below
  // can tell a replaced value from one passed through.
  testkit::EnvVar host("OLLAMA_HOST", "0.0.0.0:1");
  Runtime rt(Opts());
  auto a = rt.Prepare(Ctx::Background(), SpecFor());
  ASSERT_TRUE(a) << text(a);
  auto b = rt.Prepare(Ctx::Background(), SpecFor());
  ASSERT_TRUE(b) << text(b);
  EXPECT_EQ(*a, "http://" + port.Addr());
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(ollama.Starts().size(), 1u);
  // The list is compared whole, so a second Prepare that loaded the model again and reported it
  // would show up as extra states.
  EXPECT_EQ(changes.States("p1"), (std::vector<std::string>{"starting", "loading", "ready"}));
  EXPECT_EQ(rt.StatusOf("p1").VRAM, 5 * GiB);

  auto start = ollama.Starts()[0];
  EXPECT_EQ(start["argv"].size(), 2u);
  EXPECT_EQ(start["argv"][1], "serve");
  std::vector<std::string> env = start["env"];
  // The provider's settings are expected as the final seven entries, in this order, after whatever
  // was inherited. A setting added to the server's environment changes both the count here and the
  // list below.
  std::vector<std::string> last(env.end() - 7, env.end());
  EXPECT_EQ(last, (std::vector<std::string>{"OLLAMA_HOST=" + port.Addr(), "OLLAMA_CONTEXT_LENGTH=65536",
                                            "OLLAMA_FLASH_ATTENTION=1", "OLLAMA_KV_CACHE_TYPE=q8_0",
                                            "OLLAMA_NUM_PARALLEL=1", "OLLAMA_MAX_LOADED_MODELS=1",
                                            "OLLAMA_KEEP_ALIVE=10m0s"}));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("OLLAMA_HOST="); }), 1);
  // A variable the provider has no setting for reaches the server unchanged.
  EXPECT_NE(std::find(env.begin(), env.end(), "OLLAMA_MODELS=/srv/models"), env.end());
  // The load asked for the model only; the settings are the server's.
  auto gen = ollama.Requests("/api/generate");
  ASSERT_EQ(gen.size(), 1u);
  EXPECT_EQ(gen[0]["body"], (Json{{"model", "qwen3"}}));
}

TEST_F(RuntimeFixture, SentencesForAServerInUse) {
  Runtime rt(Opts());
  // This session stays open until the Release further down, so the refusals in between are all
  // judged against a server in use.
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), SpecFor()));

  // Another provider on the same port is refused before anything starts.
  auto clash = rt.Prepare(Ctx::Background(), SpecFor("p2"));
  EXPECT_EQ(text(clash), "port " + std::to_string(port.Port()) +
                             " is in use by the Ollama provider p1. Give each provider its own port in Settings > "
                             "Providers");
  auto models = Standin::Default();
  // The second model is listed as downloaded, so the refusal that follows is about the running
  // model and not about a missing one.
  models["models"].push_back({{"name", "llama3:8b"}, {"model", "llama3:8b"}});
  ollama.Scenario(models);
  EXPECT_EQ(text(rt.Prepare(Ctx::Background(), SpecFor("p1", "llama3:8b"))),
            "Ollama is running qwen3 for this provider's other sessions and loads one model at a time. Use qwen3, or "
            "end those sessions to use llama3:8b");
  // The spelling with the tag is not reported as a different model, since the sentence differs
  // from the one for llama3:8b. The spec still differs from the one the server was started with,
  // and that alone is refused while a session is open.
  EXPECT_EQ(text(rt.Prepare(Ctx::Background(), SpecFor("p1", "qwen3:latest"))),
            "Ollama is running with this provider's earlier settings; end its sessions to use the new ones");
  EXPECT_EQ(ollama.Starts().size(), 1u);
  // A refused Prepare must not disturb the state that the open session relies on.
  EXPECT_EQ(rt.StatusOf("p1").State, "ready");

  // With no session left, another model restarts the server with it.
  rt.Release(SpecFor());
  models["ps"] = {{{"name", "llama3:8b"}, {"model", "llama3:8b"}, {"size", GiB}, {"size_vram", GiB}}};
  ollama.Scenario(models);
  auto switched = rt.Prepare(Ctx::Background(), SpecFor("p1", "llama3:8b"));
  ASSERT_TRUE(switched) << text(switched);
  EXPECT_EQ(ollama.Starts().size(), 2u);
  // Polled, since the first server's process may take a moment to disappear after the new one is
  // up.
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(ollama.Pids()[0]); }));
}

TEST_F(RuntimeFixture, APortHeldByAnotherProgramOrAnotherOllamaIsTaken) {
  // A plain listener on the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket listens but nothing accepts or answers on it, so the port has to be recognised as
  // taken without any HTTP reply.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(other.Port()));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  Runtime rt(Opts());
  auto s = SpecFor();
  s.Port = other.Port();
  EXPECT_EQ(text(rt.Prepare(Ctx::Background(), s)),
            "port " + std::to_string(other.Port()) +
                " is already in use by another program. Choose another port for this provider in Settings > Providers");
  EXPECT_EQ(rt.StatusOf("p1").State, "refused");
  // The port is checked before launching, so a refusal costs no process.
  EXPECT_TRUE(ollama.Starts().empty());
  ::close(fd);

  // An Ollama that answers there (the other runtime's server) counts as taken too.
  Runtime first(Opts());
  ASSERT_TRUE(first.Prepare(Ctx::Background(), SpecFor()));
  // A separate Runtime has no record of p1's server. It therefore reports another program, where
  // the same Runtime would have named the provider holding the port.
  Runtime second(Opts());
  EXPECT_NE(text(second.Prepare(Ctx::Background(), SpecFor("p9"))).find("already in use by another program"),
            std::string::npos);
}

TEST_F(RuntimeFixture, LoadingChecksMemoryAndWhereTheModelWent) {
  struct Case {
    std::string name;
    Json scenario;
    uint64_t free;
    std::string model;
    std::string err;  // empty: loads
    std::string code;
  };
  Json base = Standin::Default();
  Json missing = base;
  // The model is still in the downloaded list here, so the failure comes from the load request
  // itself and must map to the same sentence and code as a model absent from the list.
  missing["generate"] = {{"status", 404}, {"body", {{"error", "model 'qwen3' not found"}}}};
  Json partly = base;
  // 3 GiB of 6 GiB in GPU memory gives the "3.0 GB of 6.0 GB" in the expected sentence.
  partly["ps"] = {{{"name", "qwen3:latest"}, {"model", "qwen3:latest"}, {"size", 6 * GiB}, {"size_vram", 3 * GiB}}};
  Json unlisted = base;
  unlisted["ps"] = Json::array();
  Json byModel = base;
  // The name does not match, so the model is found through its other field, with "qwen3" matching
  // "qwen3:latest".
  byModel["models"] = {{{"name", "x"}, {"model", "qwen3:latest"}}};
  // The first and third rows pin the memory floor: exactly 6 GiB free passes, so the comparison is
  // inclusive, while 3.2 GiB is refused and printed with one decimal.
  std::vector<Case> cases = {
      {"exactly the floor passes", base, 6 * GiB, "qwen3", "", ""},
      {"listed under model only", byModel, 16 * GiB, "qwen3", "", ""},
      {"low memory", base, uint64_t(3.2 * double(GiB)), "qwen3",
       "not enough free memory to load a model: 3.2 GB free, at least 6.0 GB needed", "low_memory"},
      {"404 on load", missing, 16 * GiB, "qwen3", "the model is not downloaded: qwen3", "model_missing"},
      {"partly in GPU memory", partly, 16 * GiB, "qwen3",
       "This model doesn't fit in GPU memory at this context length (3.0 GB of 6.0 GB in GPU memory)", "no_gpu_fit"},
      {"not listed as loaded", unlisted, 16 * GiB, "qwen3", "Ollama did not report qwen3 as loaded", ""},
      {"not downloaded", base, 16 * GiB, "gemma3", "the model is not downloaded: gemma3", "model_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin fresh;
    fresh.Scenario(c.scenario);
    memory->Set(c.free);
    auto o = Opts();
    o.program = [&]() -> Result<std::string> { return fresh.link; };
    Runtime rt(o);
    auto got = rt.Prepare(Ctx::Background(), SpecFor("p1", c.model));
    EXPECT_EQ(text(got), c.err);
    // A success is turned into a default Error, so rows that load compare its code with the empty
    // string.
    EXPECT_EQ(CodeOf(got ? Error() : got.error()), c.code);
    if (!c.err.empty()) {
      EXPECT_EQ(rt.StatusOf("p1").State, "refused");
      EXPECT_EQ(rt.StatusOf("p1").Code, c.code);
    }
    if (c.name == "partly in GPU memory") {
      auto gen = fresh.Requests("/api/generate");
      ASSERT_EQ(gen.size(), 2u);
      // The first request loaded the model; the second, with keep_alive 0, makes Ollama unload it
      // at once, so a refused model does not go on occupying memory.
      EXPECT_EQ(gen[1]["body"], (Json{{"model", "qwen3"}, {"keep_alive", 0}}));
    }
  }
}

TEST_F(RuntimeFixture, TheDesktopAppsModelsAreAWarning) {
  Standin app;
  Json s = Standin::Default();
  s["ps"] = {{{"name", "llama3.2:latest"}, {"model", "llama3.2:latest"}, {"size", 1}, {"size_vram", 1}}};
  app.Scenario(s);
  guard::Tasks tasks;
  auto appProc = detail::StartServe(tasks, app.link, {"OLLAMA_HOST=" + tray.Addr()});
  ASSERT_TRUE(appProc);
  // The app's server must answer before the Runtime prepares, or its loaded model could not be
  // noticed.
  ASSERT_TRUE(testkit::Eventually([&] { return bool(Probe(Ctx::Background(), "http://" + tray.Addr(), http::Do)); }));
  {
    // The Runtime lives in an inner scope so that it is gone before the app's server is stopped.
    Runtime rt(Opts());
    ASSERT_TRUE(rt.Prepare(Ctx::Background(), SpecFor()));
    EXPECT_EQ(rt.StatusOf("p1").Warning,
              "The Ollama app has llama3.2:latest loaded as well, so both models are using GPU memory. Quit the Ollama "
              "app or unload its model if this one runs slowly.");
  }
  (*appProc)->Stop();
}

TEST_F(RuntimeFixture, StartFailuresAreSentencesAndLeaveNothingRunning) {
  Json slowExit = Standin::Default();
  // A minute's delay against the 300ms limit set below, so the timeout is certain to come first.
  slowExit["startDelayMs"] = 60000;
  Json exits = Standin::Default();
  exits["exitAfterMs"] = 1;
  exits["startDelayMs"] = 0;
  exits["exitCode"] = 3;
  exits["exitMessage"] = "Error: could not create blob directory";
  {
    ollama.Scenario(exits);
    Runtime rt(Opts());
    auto got = rt.Prepare(Ctx::Background(), SpecFor());
    // It may exit before or after it answers; before, the exit is the error.
    if (!got) {
      EXPECT_EQ(text(got), "Ollama stopped (exit status 3): Error: could not create blob directory");
      EXPECT_EQ(rt.StatusOf("p1").State, "refused");
    }
  }
  {
    ollama.Scenario(slowExit);
    auto o = Opts();
    o.startTimeout = 300ms;
    Runtime rt(o);
    EXPECT_EQ(text(rt.Prepare(Ctx::Background(), SpecFor())), "Ollama did not answer within 300ms");
    EXPECT_EQ(rt.StatusOf("p1").Reason, "Ollama did not answer within 300ms");
  }
  // Both Runtimes have been destroyed by now, so this covers the failed start as well as the one
  // that timed out.
  EXPECT_TRUE(AllGone());
}

TEST_F(RuntimeFixture, ACrashRestartsOnceAMinute) {
  Json quiet = Standin::Default();
  quiet["gpu"] = Json::array();
  ollama.Scenario(quiet);
  Runtime rt(Opts());
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), SpecFor()));
  // A second session on the same server: one crash must lead to one restart, not one for each
  // session.
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), SpecFor()));
  ::kill(ollama.Pids()[0], SIGKILL);
  // Both conditions are needed. The state alone could still be "ready" from before the crash was
  // noticed.
  ASSERT_TRUE(testkit::Eventually([&] { return ollama.Starts().size() == 2 && rt.StatusOf("p1").State == "ready"; }));
  // The restart has already finished, so its passing "starting" state has to be looked up in the
  // recorded changes.
  auto states = changes.Of("p1");
  bool told = false;
  for (auto& s : states)
    told = told || (s.State == "starting" && s.Reason == "Ollama stopped by itself. Starting it again for the sessions "
                                                        "using it.");
  EXPECT_TRUE(told);

  // One second short of the minute on the fake clock, so this second crash falls inside the window
  // and is not followed by another start.
  clock.Advance(59s);
  ::kill(ollama.Pids()[1], SIGKILL);
  ASSERT_TRUE(testkit::Eventually([&] { return rt.StatusOf("p1").State == "refused"; }));
  EXPECT_EQ(rt.StatusOf("p1").Reason,
            "Ollama stopped by itself, again within a minute of starting. Its sessions cannot go on until it runs: "
            "check Ollama, then restart them.");
  EXPECT_EQ(ollama.Starts().size(), 2u);
}

TEST_F(RuntimeFixture, AStopWithNoSessionIsNotRestarted) {
  Runtime rt(Opts());
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), SpecFor()));
  // With the session released before the kill, the result is "stopped" and not "refused", as there
  // is nobody to restart the server for.
  rt.Release(SpecFor());
  ::kill(ollama.Pids()[0], SIGKILL);
  ASSERT_TRUE(testkit::Eventually([&] { return rt.StatusOf("p1").State == "stopped"; }));
  // What it said last is named.
  EXPECT_EQ(rt.StatusOf("p1").Reason,
            "Ollama stopped by itself (it said: time=2025 level=INFO source=types.go:130 msg=\"inference compute\" "
            "id=0 library=metal name=Metal total=\"8.0 GiB\" available=\"8.0 GiB\"). It starts again with the next "
            "session.");
  EXPECT_EQ(ollama.Starts().size(), 1u);
}

TEST_F(RuntimeFixture, IdleStopAndItsCancellation) {
  Runtime rt(Opts());
  auto s = SpecFor();
  s.IdleTimeout = 90s;
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), s));
  rt.Release(s);
  rt.Release(s);  // once more than prepared: nothing
  // The surplus Release added no second timer. It must not push the session count below zero
  // either: at -1, the next Prepare would bring it to 0 and the server would look idle while in
  // use.
  ASSERT_EQ(timers.live().size(), 1u);
  EXPECT_EQ(timers.live()[0]->wait, 90s);

  // A session meanwhile cancels it; the stale timer, fired anyway, stops nothing.
  auto stale = timers.live()[0];
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), s));
  EXPECT_TRUE(stale->stopped);
  // Stopping a timer cannot call back a callback that is already under way, so the callback itself
  // has to notice that it is out of date.
  stale->fn();
  rt.Release(s);
  EXPECT_EQ(rt.StatusOf("p1").State, "ready");

  // This fires the timer set by the latest Release, which is the one allowed to stop the server.
  ASSERT_TRUE(timers.fire());
  ASSERT_TRUE(testkit::Eventually([&] { return rt.StatusOf("p1").State == "stopped"; }));
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(ollama.Starts().size(), 1u);
}

TEST_F(RuntimeFixture, CloseLeavesNoProcessAndRefusesLater) {
  Json s = Standin::Default();
  s["ignoreHangup"] = true;
  s["child"] = true;
  ollama.Scenario(s);
  Runtime rt(Opts());
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), SpecFor()));
  auto second = SpecFor("p2");
  // A second provider needs its own port, as sharing one is refused.
  second.Port = other.Port();
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), second));
  rt.Close();
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(text(rt.Prepare(Ctx::Background(), SpecFor())), "Quillmere is shutting down");
}

TEST_F(RuntimeFixture, ReleaseOfAnUnknownProviderAndStatusOfOne) {
  Runtime rt(Opts());
  rt.Release(SpecFor("nobody"));
  // Releasing an unknown provider leaves no trace: its status still equals a default one.
  EXPECT_EQ(rt.StatusOf("nobody"), Status{});
  auto bad = SpecFor();
  // One above the highest TCP port, 65535. Narrowed to 16 bits it would become 0, so the range has
  // to be checked on the wider value, before anything starts.
  bad.Port = 65536;
  EXPECT_EQ(text(rt.Prepare(Ctx::Background(), bad)), "port 65536 is not a port");
  EXPECT_TRUE(ollama.Starts().empty());
}

}  // namespace
}  // namespace qm::ollama::testing
