// The adapter as the provider service's runtime of kind "ollama": the test of a
// provider and its status, with the real store and probe.
#include "host/api/errors.hpp"
#include "host/ollama/fixture_test.hpp"
#include "host/provider/filestore/filestore.hpp"
#include "host/provider/httpprobe/httpprobe.hpp"

namespace qm::ollama::testing {
namespace {

// Make and Add go together: an id from Add belongs to the service it was saved through.
struct ServiceFixture : RuntimeFixture {
  testkit::TempDir data{"qm-ollama-svc"};
  std::shared_ptr<provider::Service> Make(Options o) {
    auto file = provider::filestore::File::Open(data.path);
    EXPECT_TRUE(file);
    auto svc = provider::Service::New(*file, std::make_shared<provider::httpprobe::Probe>(),
                                      ForProviders(data / "downloads", nullptr, nullptr, std::move(o)), nullptr);
    EXPECT_TRUE(svc);
    return std::move(*svc);
  }
  // Saves through Set, so the provider passes the service's own checks, and returns the id that
  // Set gave. A failed save is reported here and returns an empty id.
  std::string Add(provider::Service& svc) {
    proto::ProviderSetParams p;
    p.Provider.Name = "Local";
    p.Provider.Kind = proto::KindOllama;
    p.Provider.Model = "qwen3";
    // The fixture's port, so that the record points at the server this test controls.
    p.Provider.Port = port.Port();
    auto saved = svc.Set(p);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().Text());
    return saved ? saved->ID : "";
  }
};

TEST_F(ServiceFixture, TestingAProviderStartsItsServerAndLetsItGo) {
  auto svc = Make(Opts());
  auto id = Add(*svc);
  auto st = svc->Test(Ctx::Background(), id);
  ASSERT_TRUE(st) << st.error().Text();
  // Asked after Test has returned: letting go of the server does not stop it at once, so the state
  // is still "ready".
  auto status = svc->Status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "ready");
  // Released: its idle stop is armed.
  EXPECT_EQ(timers.live().size(), 1u);
}

TEST_F(ServiceFixture, WithoutOllamaATestIsUnavailableAndTheStatusRefused) {
  // An empty folder becomes the whole PATH, so an Ollama installed on the machine running the test
  // cannot be found.
  testkit::TempDir empty;
  testkit::EnvVar path("PATH", empty.path.c_str());
  auto o = Opts();
  o.program = nullptr;  // Find, on a PATH without it
  auto svc = Make(o);
  auto id = Add(*svc);
  auto st = svc->Test(Ctx::Background(), id);
  ASSERT_FALSE(st);
  // The caller gets the general code "unavailable", while the status below carries the narrower
  // "not_installed".
  auto* coded = api::AsCoded(st.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, "unavailable");
  EXPECT_EQ(coded->message, "Ollama is not installed on this machine. Get it from ollama.com");
  auto status = svc->Status(id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "refused");
  EXPECT_EQ(status->Code, "not_installed");
  // The refusal comes before any launch.
  EXPECT_TRUE(ollama.Starts().empty());
}

}  // namespace
}  // namespace qm::ollama::testing
