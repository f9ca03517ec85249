/*
 * Calls "app.whatsNew" on an api::Server for three version strings that share one set of notes.
 * The clock, pool and notes are declared before the loop, so they outlive each server that points
 * to them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/webui/rpc/register.hpp"
#include "lib/base/clock.hpp"

namespace qm::webui {
namespace {

using Json = nlohmann::json;

// A missing reply becomes a null value, so the comparison fails instead of the parser.
Json Parse(const std::optional<std::string>& s) { return s ? Json::parse(*s) : Json(); }

TEST(WebuiRegister, WhatsNewOverTheConnection) {
  base::FakeClock clock;
  api::BlockingPool pool{api::BlockingPool::Options{2, 64, std::chrono::seconds(60)}};
  Folder fs = Folder::FromMap({{"v1.0.3.md", "# Quillmere v1.0.3\n\n- Fixes.\n"}});
  Files notes(fs);
  struct Host {
    std::string version;
    // Only the first version has a notes file; "v1.0.4" keeps its number with empty notes, and
    // "dev" gives an empty version too.
    Json want;
  } hosts[] = {
      {"v1.0.3", {{"version", "1.0.3"}, {"notes", "# Quillmere v1.0.3\n\n- Fixes.\n"}}},
      {"v1.0.4", {{"version", "1.0.4"}, {"notes", ""}}},
      {"dev", {{"version", ""}, {"notes", ""}}},
  };
  for (const auto& host : hosts) {
    api::Options o;
    o.version = host.version;
    o.machine = "box";
    o.clock = &clock;
    o.pool = &pool;
    auto srv = api::Server::New(std::move(o));
    Register(*srv, host.version, notes);
    api::Harness h(*srv, "watch");
    h.Hello();
    EXPECT_EQ(Parse(h.Call("app.whatsNew", "{}"))["result"], host.want) << host.version;
    // Leaving the params out has to give the same result as an empty object.
    EXPECT_EQ(Parse(h.Call("app.whatsNew"))["result"], host.want) << host.version;
    Json bad = Parse(h.Call("app.whatsNew", "[1]"));
    EXPECT_EQ(bad["error"]["code"], "invalid");
    EXPECT_EQ(bad["error"]["message"], "bad params");
  }
}

}  // namespace
}  // namespace qm::webui
