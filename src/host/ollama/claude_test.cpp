// The real Claude Code on a local provider: the provider service prepares the
// provider through the adapter (the stand-in ollama started, the model loaded),
// and Claude Code talks to that server with the provider's environment.
#include "claude_code.hpp"
#include "host/claude/env.hpp"
#include "host/ollama/fixture_test.hpp"
#include "host/provider/filestore/filestore.hpp"
#include "host/provider/httpprobe/httpprobe.hpp"
#include "lib/json/record.hpp"
#include "model.hpp"
#include "pty.hpp"

namespace qm::ollama::testing {
namespace {

TEST_F(RuntimeFixture, RealClaudeRunsOnALocalProvider) {
  Json s = Standin::Default();
  s["reply"] = "Hello from the local model.";
  ollama.Scenario(s);
  harness::ClaudeHome home;
  harness::Model anthropic;  // must hear nothing
  testkit::TempDir data("qm-ollama-claude");
  auto svc = provider::Service::New(*provider::filestore::File::Open(data.path),
                                    std::make_shared<provider::httpprobe::Probe>(),
                                    ForProviders(data / "downloads", nullptr, nullptr, Opts()), nullptr);
  ASSERT_TRUE(svc);
  proto::ProviderSetParams p;
  p.Provider.Name = "Local";
  p.Provider.Kind = proto::KindOllama;
  p.Provider.Model = "qwen3";
  // The record must name the fixture's port, since the address that Prepare returns is compared
  // with it below.
  p.Provider.Port = port.Port();
  auto saved = (*svc)->Set(p);
  ASSERT_TRUE(saved) << saved.error().Text();

  // The provider is picked by the id that Set gave the saved record, and Prepare then gets the
  // provider and model of that choice.
  auto chosen = provider::Choose([&](const std::string& id) { return (*svc)->Find(id); }, "", "", "", "", saved->ID, "");
  ASSERT_TRUE(chosen);
  auto addr = (*svc)->Prepare(Ctx::Background(), chosen->provider, chosen->model);
  ASSERT_TRUE(addr) << addr.error().Text();
  EXPECT_EQ(*addr, "http://" + port.Addr());
  auto env = claude::launchEnv(home.Env(anthropic), {}, true, provider::ClaudeEnv(*addr, chosen->model, chosen->provider), {});
  int code;
  std::string screen;
  {
    harness::Pty pty({{harness::RealClaude(), "-p", "say hello"}, env, home.project});
    ASSERT_TRUE(pty.Started());
    code = pty.Wait(std::chrono::seconds(120));
    // The process has ended, but its last output may still be on the way; this allows up to 200 ms
    // for it before the screen is read.
    pty.WaitFor("\x01", std::chrono::milliseconds(200));
    screen = pty.Screen();
  }
  (*svc)->Release(chosen->provider);
  EXPECT_EQ(code, 0) << screen;
  EXPECT_NE(screen.find("Hello from the local model."), std::string::npos) << screen;
  std::vector<Json> asked;
  // Accepts the path alone or with a query; a bare prefix test would also take longer paths such
  // as /v1/messages/count_tokens.
  for (auto& r : ollama.Records())
    if (r.value("path", "").starts_with("/v1/messages?") || r.value("path", "") == "/v1/messages") asked.push_back(r);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["body"].value("model", ""), "qwen3");
  EXPECT_TRUE(anthropic.Requests().empty());
  EXPECT_EQ(timers.live().size(), 1u) << "released: the idle stop is armed";
}

}  // namespace
}  // namespace qm::ollama::testing
