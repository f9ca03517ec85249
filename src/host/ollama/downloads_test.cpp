// Downloads and the adapter the provider service holds, against the stand-in.
#include <filesystem>

#include "host/api/errors.hpp"
#include "host/ollama/fixture_test.hpp"
#include "host/provider/provider.hpp"

namespace qm::ollama::testing {
namespace {

// One sized progress line as the server would stream it; the status and digest stay the same, so
// the byte counts are what varies between lines.
Json line(int64_t completed, int64_t total) {
  return {{"status", "pulling 6e4c38e1172f"}, {"digest", "sha256:6e4c"}, {"total", total}, {"completed", completed}};
}

// Builds a scenario whose download streams the given lines; extra adds settings beside them, such
// as a delay or an early exit. It has to be assigned first, because it replaces the whole "pull"
// object and would wipe out lines set before it.
Json pulling(std::vector<Json> lines, Json extra = Json::object()) {
  Json s = Standin::Default();
  s["pull"] = extra;
  s["pull"]["lines"] = std::move(lines);
  return s;
}

struct Downloads : RuntimeFixture {
  Status final{};
  Error err;
  size_t idleTimers = 0;  // armed when the download ended
  // Runs one download to its end on a runtime of its own. The status and the number of timers are
  // read while that runtime still lives, and an empty err means success.
  void Pull(const Json& scenario, const Spec& spec) {
    ollama.Scenario(scenario);
    Runtime rt(Opts());
    auto st = rt.Pull(Ctx::Background(), nullptr, spec);
    err = st ? Error() : st.error();
    final = rt.StatusOf(spec.ID);
    idleTimers = timers.live().size();
  }
};

TEST_F(Downloads, ProgressIsToldAtEachWholePercent) {
  int64_t t = 1000000;
  Pull(pulling({{{"status", "pulling manifest"}}, line(412000, t), line(419000, t), line(420000, t),
                {{"status", "success"}}}),
       SpecFor());
  EXPECT_FALSE(err) << err.Text();
  std::vector<Status> seen;
  for (auto& s : changes.Of("p1"))
    if (s.State == "downloading") seen.push_back(s);
  // Begun, 41 %, 42 %: 41.9 % and the unsized lines told nothing.
  ASSERT_EQ(seen.size(), 3u);
  // Comparing whole values also proves that the first notice carries no byte counts, code or
  // reason.
  EXPECT_EQ(seen[0], (Status{.State = "downloading"}));
  EXPECT_EQ(seen[1].Completed, 412000);
  EXPECT_EQ(seen[2].Completed, 420000);
  // A download that succeeds leaves the default status behind, not a last "downloading".
  EXPECT_EQ(final, Status{});
  // The server runs on with no model until its idle stop.
  EXPECT_EQ(idleTimers, 1u);
}

TEST_F(Downloads, EachEndingHasItsStatus) {
  struct Case {
    std::string name;
    Json scenario;
    std::string code;
    std::string reason;
  };
  std::string gpu8 = "msg=\"inference compute\" id=0 library=metal total=\"8.0 GiB\"";
  // The model's size comes from the total in the progress line, the GPU's from the "inference
  // compute" line, so 10 GiB meets 8.0 GiB and is refused before the download completes.
  Json tooBig = pulling({line(0, int64_t(10 * GiB)), {{"status", "success"}}});
  tooBig["gpu"] = {gpu8};
  // The model is just 1 GiB and the line reports 64.0 GiB, but with library=cpu that memory must
  // not count as GPU memory.
  Json noGPU = pulling({line(0, int64_t(GiB)), {{"status", "success"}}});
  noGPU["gpu"] = {"msg=\"inference compute\" id=cpu library=cpu total=\"64.0 GiB\""};
  // Several inputs are chosen to cross one limit: 1 << 50 bytes is a pebibyte, more than a test
  // disk has free; 1100000 characters exceed the 1048576 allowed for a line; and in the last case
  // a progress line follows "success", so the final line no longer says it.
  std::vector<Case> cases = {
      {"larger than the GPU", tooBig, "no_gpu_fit",
       "This model is too big for this machine: qwen3 is about 10.0 GB, more than this machine's 8.0 GB of GPU "
       "memory, so it would download and then not load. Choose a smaller model for this provider in Settings > "
       "Providers."},
      {"no usable GPU", noGPU, "no_gpu_fit",
       "This model is too big for this machine: Ollama found no GPU it can use on this machine, and a model runs "
       "here only wholly in GPU memory. Choose a smaller model for this provider in Settings > Providers."},
      {"disk too small", pulling({line(0, int64_t(1) << 50)}), "pull_failed", ""},
      {"disk full", pulling({line(0, 100), {{"error", "write /m/blobs/x: no space left on device"}}}), "pull_failed",
       ""},
      {"error line", pulling({line(0, 100), {{"error", "pull model manifest: file does not exist"}}}), "pull_failed",
       "The download of qwen3 failed: Ollama could not download qwen3: pull model manifest: file does not exist. "
       "Check the model name at https://ollama.com/library and the connection, then download it again."},
      {"not JSON", pulling({"not json"}), "pull_failed", ""},
      {"line over 1 MiB", pulling({std::string(1100000, 'x')}), "pull_failed", ""},
      {"broken stream", pulling({line(0, 100), line(10, 100)}, {{"breakAfter", 1}}), "pull_failed", ""},
      {"ended before success", pulling({{{"status", "success"}}, line(1, 100)}), "pull_failed",
       "The download of qwen3 failed: Ollama stopped before the download of qwen3 finished. Check the model name at "
       "https://ollama.com/library and the connection, then download it again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pull(c.scenario, SpecFor());
    EXPECT_TRUE(err);
    EXPECT_EQ(final.State, "refused");
    EXPECT_EQ(final.Code, c.code);
    // An empty reason marks a case whose text is not compared whole here; some of those get a
    // closer check below.
    if (!c.reason.empty()) {
      EXPECT_EQ(final.Reason, c.reason);
    }
    // The blocks from here on pick their case by its name, so renaming a case in the table
    // silently drops its extra checks. This text is checked at its two ends because the figures
    // between them depend on the machine's disk.
    if (c.name == "disk too small") {
      EXPECT_TRUE(final.Reason.starts_with("There is not enough disk space for the model: qwen3 needs about")) << final.Reason;
      EXPECT_TRUE(final.Reason.ends_with("Free some space on that disk, then download it again."));
    }
    if (c.name == "disk full") {
      EXPECT_EQ(final.Reason, "The disk that holds " + ollama.dir / "models" +
                                  " is full, so the download of qwen3 stopped. Free some space, then download it "
                                  "again: what came down is kept.");
    }
    // Both failures end the transfer itself, so the error names the download and then the cause. A
    // line that is not JSON, below, is reported in words of its own.
    if (c.name == "broken stream" || c.name == "line over 1 MiB") {
      EXPECT_NE(err.Text().find("the download of qwen3 stopped: "), std::string::npos) << err.Text();
    }
    if (c.name == "not JSON") {
      EXPECT_TRUE(err.Text().starts_with("Ollama sent a progress line that is not JSON")) << err.Text();
    }
  }
}

TEST_F(Downloads, AnExitMidStreamIsOneOutcome) {
  // The server leaves with status 2 partway through the three lines, so the broken stream and the
  // end of the process both announce the same failure.
  Json s = pulling({line(0, 100), line(10, 100), line(20, 100)},
                   {{"exitAfter", 2}, {"exitCode", 2}, {"exitMessage", "Error: killed mid-way"}});
  // Either sign of the exit may be noticed first; repeating the run gives both orders a chance,
  // and the text must be identical each time.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Standin fresh;
    fresh.Scenario(s);
    auto o = Opts();
    o.program = [&]() -> Result<std::string> { return fresh.link; };
    Runtime rt(o);
    auto st = rt.Pull(Ctx::Background(), nullptr, SpecFor());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "Ollama stopped (exit status 2): Error: killed mid-way during the download of qwen3");
    // The status carries the same sentence as the error, plus the advice that a new download goes
    // on from what is there.
    EXPECT_EQ(rt.StatusOf("p1").Reason,
              "Ollama stopped (exit status 2): Error: killed mid-way during the download of qwen3. What came down is "
              "kept, so downloading it again goes on from there.");
  }
}

TEST_F(Downloads, ADownloadBesideALoadedModelKeepsItReady) {
  Runtime rt(Opts());
  ASSERT_TRUE(rt.Prepare(Ctx::Background(), SpecFor()));
  auto ready = rt.StatusOf("p1");
  // The scenario is swapped only after Prepare has loaded the model, so the failure hits the
  // download and not the loading.
  ollama.Scenario(pulling({line(0, 100), {{"error", "connection reset"}}}));
  EXPECT_FALSE(rt.Pull(Ctx::Background(), nullptr, SpecFor()));
  auto after = rt.StatusOf("p1");
  // The failed download shows in the reason alone: state and GPU memory are those recorded before
  // it.
  EXPECT_EQ(after.State, "ready");
  EXPECT_EQ(after.VRAM, ready.VRAM);
  EXPECT_TRUE(after.Reason.starts_with("The download of qwen3 failed: ")) << after.Reason;
  // By now the state is "ready" again, so the recorded changes are the place to see that
  // "downloading" was told in between.
  auto states = changes.States("p1");
  EXPECT_NE(std::find(states.begin(), states.end(), "downloading"), states.end());
}

// The adapter: the refusals a session reads, downloads by record, notes.
struct Adapter : RuntimeFixture {
  // Declared before notes, whose initial value is a path inside this folder.
  testkit::TempDir data{"qm-ollama-data"};
  std::string notes = data / "downloads";
  std::vector<proto::ProviderStatus> told;
  base::Mutex mu;

  // The callback holds this fixture by pointer and locks because a status may be told from a
  // download's own thread. Each test keeps the adapter in a local, so it is gone before the
  // fixture.
  std::shared_ptr<Providers> Make(Options o) {
    return ForProviders(notes, [this](const proto::ProviderStatus& s) {
      base::Lock l(mu);
      told.push_back(s);
    }, nullptr, std::move(o));
  }
  provider::Provider Record(std::string id = "0123456789abcdef", std::string model = "qwen3") {
    provider::Provider p;
    p.ID = std::move(id);
    p.Name = "Local";
    p.Kind = proto::KindOllama;
    p.Model = std::move(model);
    p.Port = port.Port();
    return p;
  }
};

TEST_F(Adapter, RefusalsASessionReads) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> program;
    std::string asked;
    std::string text;
  };
  // A null program keeps the one from Opts, and an empty asked means the record's own model, which
  // is llama3 in each case.
  std::vector<Case> cases = {
      {"not installed", []() -> Result<std::string> { return Fail(ErrNotInstalled()); }, "",
       "Ollama is not installed on this machine. Get it from ollama.com"},
      {"record's model missing", nullptr, "", ""},
      {"asked model missing", nullptr, "gemma3:4b",
       "gemma3:4b is not downloaded. Download it with ollama pull gemma3:4b, or choose llama3"},
  };
  Json s = Standin::Default();
  // With an empty model list the server runs but has nothing downloaded, which is what the two
  // missing-model cases need.
  s["models"] = Json::array();
  ollama.Scenario(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Opts();
    if (c.program) o.program = c.program;
    auto a = Make(o);
    auto got = a->Prepare(Ctx::Background(), Record("0123456789abcdef", "llama3"), c.asked);
    ASSERT_FALSE(got);
    auto* r = provider::AsRefusal(got.error());
    ASSERT_TRUE(r);
    // For the record's own model the refusal points to the Providers page, while a model asked for
    // by name gets the ollama pull command.
    if (c.name == "record's model missing") {
      EXPECT_EQ(r->Why, "llama3 is not downloaded");
      EXPECT_EQ(r->Fix, "Download it on the Providers page in Settings");
    } else {
      EXPECT_EQ(r->Text(), c.text);
    }
    if (c.name == "not installed") {
      // This record names qwen3 instead of llama3 but has the same id, and the status left by the
      // refused Prepare is found through it.
      auto st = a->Status(Record());
      EXPECT_EQ(st.State, "refused");
      EXPECT_EQ(st.Code, "not_installed");
      EXPECT_EQ(st.Reason, "Ollama is not installed. Install it from ollama.com. Quillmere looks for it again at "
                           "the next Test or session, with no restart.");
    }
  }
  // Any other failure is "unavailable" with its explanation.
  memory->Set(GiB);
  ollama.Scenario(Standin::Default());
  // The free memory is now 1 GiB, under the 6.0 GB named in the message, so this failure is a
  // coded error and not a refusal with a fix.
  auto a = Make(Opts());
  auto got = a->Prepare(Ctx::Background(), Record(), "");
  ASSERT_FALSE(got);
  auto* coded = api::AsCoded(got.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "unavailable");
  EXPECT_EQ(coded->message, "Not enough free memory to load a model: 1.0 GB free, at least 6.0 GB needed. Close "
                            "programs that use a lot of memory, then try again.");
}

TEST_F(Adapter, FindLooksOnlyInAbsoluteFoldersOfPath) {
  testkit::TempDir empty;
  {
    // Besides an empty folder, this path holds "." and an empty last entry, which a shell would
    // take as the current folder. The inner block limits the setting to this one check.
    testkit::EnvVar path("PATH", (empty.path + ":.:").c_str());
    EXPECT_TRUE(base::Is(Find().error(), ErrNotInstalled()));
  }
  // The first folder has no ollama in it, so the search must go on to the second.
  testkit::EnvVar path("PATH", (empty.path + ":" + ollama.dir.path).c_str());
  EXPECT_EQ(*Find(), ollama.link);
}

TEST_F(Adapter, DownloadsAreOneAtATimeAndCanBeCancelled) {
  // The delay keeps the download running long enough for the second download, the session and the
  // cancelling to meet it.
  ollama.Scenario(pulling({line(0, 100), line(1, 100), line(2, 100), line(3, 100)}, {{"delayMs", 400}}));
  auto a = Make(Opts());
  auto p = Record();
  ASSERT_TRUE(a->Download(p));
  // The note is on disk as soon as Download returns, so a stop right after it can still be made
  // good at the next start.
  EXPECT_EQ(testkit::ReadFile(a->NotePath(p.ID)), R"({"id":"0123456789abcdef","model":"qwen3"})");
  ASSERT_TRUE(testkit::Eventually([&] { return a->Status(p).State == "downloading"; }));
  auto again = a->Download(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "conflict: qwen3 is already being downloaded");
  auto session = a->Prepare(Ctx::Background(), p, "");
  ASSERT_FALSE(session);
  EXPECT_EQ(provider::AsRefusal(session.error())->Text(), "qwen3 is being downloaded. Wait for the download to finish");

  // Tried again until it is accepted, so the cancelling does not depend on how far the download
  // has come.
  ASSERT_TRUE(testkit::Eventually([&] { return bool(a->CancelDownload(p)); }));
  ASSERT_TRUE(testkit::Eventually([&] { return a->Status(p).State == "refused"; }));
  EXPECT_EQ(a->Status(p).Code, "model_missing");
  EXPECT_EQ(a->Status(p).Reason,
            "The download of qwen3 was cancelled. What came down is kept, so downloading it again goes on from there.");
  // The note goes at a moment of its own after the status changes, so it is waited for; the next
  // cancel then finds nothing to stop.
  ASSERT_TRUE(testkit::Eventually([&] { return !std::filesystem::exists(a->NotePath(p.ID)); }));
  auto none = a->CancelDownload(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "conflict: qwen3 is not being downloaded");
}

TEST_F(Adapter, ADownloadCutByAHostStopGoesOnAtTheNextStart) {
  ollama.Scenario(pulling({line(0, 100), line(1, 100), line(2, 100)}, {{"delayMs", 2000}}));
  auto p = Record();
  {
    auto a = Make(Opts());
    ASSERT_TRUE(a->Download(p));
    // Closing waits for the request to reach the server, so it cuts a download that has really
    // begun; the two-second delay keeps it unfinished.
    ASSERT_TRUE(testkit::Eventually([&] { return ollama.Requests("/api/pull").size() == 1; }));
    a->Close();
    // Closing keeps the note, unlike cancelling, and that difference is what lets Resume tell a
    // cut download from an unwanted one.
    EXPECT_TRUE(std::filesystem::exists(a->NotePath(p.ID)));
  }
  EXPECT_TRUE(AllGone());

  // Stale notes go: a removed provider, a changed model, a name that is not its id.
  auto removed = Record("1111111111111111");
  // The record has moved to qwen3 while its note, written below, still asks for llama3.
  auto changed = Record("2222222222222222", "qwen3");
  testkit::WriteFile(notes + "/1111111111111111.json", R"({"id":"1111111111111111","model":"qwen3"})");
  testkit::WriteFile(notes + "/2222222222222222.json", R"({"id":"2222222222222222","model":"llama3"})");
  testkit::WriteFile(notes + "/misnamed.json", R"({"id":"0123456789abcdef","model":"qwen3"})");
  testkit::WriteFile(notes + "/broken.json", "{");
  ollama.Scenario(pulling({line(0, 100), {{"status", "success"}}}));
  auto a = Make(Opts());
  // The lookup knows two providers; any other id fails, which is how Resume learns that the
  // provider of a note was removed.
  a->Resume([&](const std::string& id) -> Result<provider::Provider> {
    if (id == p.ID) return p;
    if (id == changed.ID) return changed;
    return Fail(base::New("that provider is gone"));
  });
  ASSERT_TRUE(testkit::Eventually([&] { return ollama.Requests("/api/pull").size() == 2; }));
  // The folder empties as the stale and unreadable notes are dropped and the resumed download
  // removes its own when it ends.
  ASSERT_TRUE(testkit::Eventually([&] { return testkit::Names(notes).empty(); }));
  // Downloading does not load the model, so the provider ends as "stopped" and not "ready".
  EXPECT_TRUE(testkit::Eventually([&] { return a->Status(p).State == "stopped"; }));
}

}  // namespace
}  // namespace qm::ollama::testing
