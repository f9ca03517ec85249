// The real Claude Code on a provider: the stand-in model endpoint on the loopback
// is added as a custom provider, checked and listed through the real probe, and
// Claude Code runs with the provider's environment and a settings file whose
// "env" clears the account names. An Anthropic session gets none of it.
#include <gtest/gtest.h>

#include <filesystem>

#include "claude_code.hpp"
#include "host/claude/env.hpp"
#include "host/provider/filestore/filestore.hpp"
#include "host/provider/httpprobe/httpprobe.hpp"
#include "host/provider/service.hpp"
#include "lib/json/record.hpp"
#include "lib/testkit/testkit.hpp"
#include "model.hpp"
#include "pty.hpp"

namespace qm::provider {
namespace {

using namespace std::chrono_literals;

struct Ran {
  int code;
  std::string screen;
};
Ran run(std::vector<std::string> argv, std::vector<std::string> env, const std::string& dir) {
  harness::Pty p({std::move(argv), std::move(env), dir});
  EXPECT_TRUE(p.Started());
  int code = p.Wait(120s);
  p.WaitFor("\x01", 200ms);  // let the last output arrive
  return {code, p.Screen()};
}

// The settings file of a session, with the provider's "env" when it has one.
struct SessionSettings {
  std::optional<std::map<std::string, std::string>> Env;
  static constexpr auto JsonFields() { return std::tuple{json::Field("env", &SessionSettings::Env, json::OmitEmpty)}; }
};

// A launch as the session manager makes it: provider chosen, prepared, its
// variables in the environment and in the settings file.
Ran launch(Service& svc, harness::ClaudeHome& home, const harness::Model& model, const std::string& projectProvider,
           std::string* settingsText = nullptr) {
  auto chosen = Choose([&](const std::string& id) { return svc.Find(id); }, "", "", "", "", projectProvider, "");
  EXPECT_TRUE(chosen);
  if (!chosen) return {-1, ""};
  auto addr = svc.Prepare(Ctx::Background(), chosen->provider, chosen->model);
  EXPECT_TRUE(addr) << (addr ? "" : addr.error().Text());
  if (!addr) return {-1, ""};
  std::string settings = home.root + "/session-settings.json";
  std::string text = json::EncodeIndent(SessionSettings{SettingsEnv(*addr, chosen->model, chosen->provider)});
  testkit::WriteFile(settings, text);
  if (settingsText) *settingsText = text;
  auto env = claude::launchEnv(home.Env(model), {}, !chosen->provider.IsDefault(),
                               ClaudeEnv(*addr, chosen->model, chosen->provider), {});
  auto r = run({harness::RealClaude(), "-p", "say hello", "--settings", settings}, env, home.project);
  svc.Release(chosen->provider);
  return r;
}

const harness::Received* conversation(const std::vector<harness::Received>& seen) {
  const harness::Received* conv = nullptr;
  for (const auto& q : seen)
    if (q.Conversation()) conv = &q;
  return conv;
}

TEST(RealClaude, RunsOnACustomProvider) {
  harness::ClaudeHome home;
  harness::Model model;
  model.ListModels({"stand-in-large", "stand-in-small"});
  model.Script({harness::Reply::Text("Hello through the provider.")});
  testkit::TempDir data("providers-claude");
  auto svc = Service::New(*filestore::File::Open(data.path), std::make_shared<httpprobe::Probe>(), nullptr, nullptr);
  ASSERT_TRUE(svc);

  const std::string token = "provider-token-for-the-stand-in";
  proto::ProviderSetParams p;
  p.Provider = {.Name = "Stand-in", .Kind = "custom", .BaseURL = model.BaseURL() + "/", .Model = "stand-in-small"};
  p.Token = token;
  auto saved = (*svc)->Set(p);
  ASSERT_TRUE(saved) << saved.error().Text();

  // The probe signs in with the provider's token and reads the service's list.
  ASSERT_TRUE((*svc)->Test(Ctx::Background(), saved->ID));
  auto models = (*svc)->Models(Ctx::Background(), saved->ID);
  ASSERT_TRUE(models) << models.error().Text();
  EXPECT_EQ(*models, (std::vector<std::string>{"stand-in-large", "stand-in-small"}));
  auto lists = model.ModelLists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Header("authorization"), "Bearer " + token);
  EXPECT_EQ(lists[0].Header("anthropic-version"), "2023-06-01");

  std::string settings;
  auto r = launch(**svc, home, model, saved->ID, &settings);
  ASSERT_EQ(r.code, 0) << r.screen;
  EXPECT_NE(r.screen.find("Hello through the provider."), std::string::npos) << r.screen;

  auto seen = model.Requests();
  auto* conv = conversation(seen);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->Header("authorization"), "Bearer " + token);
  EXPECT_EQ(conv->Header("x-api-key"), "") << "the account's key stays out";
  EXPECT_EQ(conv->JSON().value("model", ""), "stand-in-small");

  // The settings file maps the seven cleared names to "".
  auto file = json::Parse(settings);
  ASSERT_TRUE(file);
  for (const char* n : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_BEDROCK",
                        "CLAUDE_CODE_USE_VERTEX", "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL"})
    EXPECT_EQ((*file)["env"][n], "") << n;
  EXPECT_EQ((*file)["env"]["ANTHROPIC_BASE_URL"], model.BaseURL());
  EXPECT_EQ((*file)["env"]["ANTHROPIC_MODEL"], "stand-in-small");
}

TEST(RealClaude, AnthropicSessionsGetNoneOfIt) {
  harness::ClaudeHome home;
  harness::Model model;
  model.Script({harness::Reply::Text("Hello from Anthropic's stand-in.")});
  testkit::TempDir data("providers-claude");
  auto svc = Service::New(*filestore::File::Open(data.path), std::make_shared<httpprobe::Probe>(), nullptr, nullptr);
  ASSERT_TRUE(svc);

  std::string settings;
  auto r = launch(**svc, home, model, "", &settings);
  ASSERT_EQ(r.code, 0) << r.screen;
  EXPECT_EQ(settings, "{}");
  auto seen = model.Requests();
  auto* conv = conversation(seen);
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->Header("x-api-key"), home.key);
  EXPECT_EQ(conv->Header("authorization"), "");
  EXPECT_TRUE(model.ModelLists().empty()) << "nothing was probed";
}

}  // namespace
}  // namespace qm::provider
