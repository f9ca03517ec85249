// The host's update methods over "/ws": the v1.0.38 flavour serving, the
// stand-in site offering v1.0.39.
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/host.hpp"
#include "release_test.hpp"

namespace qm::selfupdate {
namespace {

using namespace releases;
using e2e::json;

// A copy of the v1.0.38 flavour in the home: installing replaces the program in place.
std::string hostProgram(const e2e::Home& h) {
  std::string p = h.root + "/bin/quillmere";
  fs::create_directories(h.root + "/bin");
  fs::copy_file(Flavours + "v1.0.38/quillmere", p);
  return p;
}

bool listening(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(HostUpdates, CheckWithTheSiteDownGivesTheStatusWithItsError) {
  site();
  e2e::Home h;
  const std::string down = "http://127.0.0.1:1";
  e2e::Host host(h, {.env = {{"QUILLMERE_TEST_SITE", down + "/site"}, {"QUILLMERE_TEST_MIRROR", down + "/mirror"},
                             {"QUILLMERE_TEST_API", down + "/api"}},
                     .program = hostProgram(h)});
  ASSERT_FALSE(host.addr.empty());
  e2e::Client c(host);
  ASSERT_TRUE(c.Ok());
  c.Want({"host.update"});
  auto st = c.Result("host.checkUpdate");
  EXPECT_EQ(st["current"], "v1.0.38");
  EXPECT_EQ(st["phase"], "idle");
  EXPECT_FALSE(st.value("error", "").empty()) << st.dump();
  EXPECT_FALSE(st.value("available", false));
  // The owner is told of every change, the last one the failed check.
  json ev;
  do ev = c.WaitEvent("host.update");
  while (ev.is_object() && ev["phase"] != "idle");
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(ev["error"], st["error"]);
}

TEST(HostUpdates, ASecondOperationWhileOneRunsIsAConflict) {
  StandIn& s = site();
  s.put("/site/latest.json", R"({"version":"v1.0.39"})");
  s.script({{"/site/latest.json", {{"stall", true}}}});
  e2e::Home h;
  e2e::Host host(h, {.program = hostProgram(h)});
  ASSERT_FALSE(host.addr.empty());
  e2e::Client first(host), second(host);
  ASSERT_TRUE(first.Ok() && second.Ok());
  first.Send("host.checkUpdate");
  ASSERT_TRUE(testkit::Eventually([&] { return second.Result("host.updateStatus")["phase"] == "checking"; }));
  for (const auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"host.checkUpdate", json::object()}, {"host.install", {{"version", "v1.0.39"}}}, {"host.restart", json::object()}})
    e2e::ExpectError(second.Call(method, params), "conflict", "an update or restart is already under way", "", method);
  s.script(json::object());
}

TEST(HostUpdates, InstallFromAClientThatLeavesRestartsIntoTheRelease) {
  StandIn& s = site();
  s.script(json::object());
  publish("v1.0.39", Flavours + "v1.0.39/quillmere");
  s.put("/site/latest.json", R"({"version":"v1.0.39"})");
  e2e::Home h;
  std::string prog = hostProgram(h);
  e2e::Host host(h, {.program = prog});
  ASSERT_FALSE(host.addr.empty());
  {
    e2e::Client c(host);
    ASSERT_TRUE(c.Ok());
    // The doctor reads the host's own updater, which now knows of the release.
    EXPECT_EQ(c.Result("host.checkUpdate")["latest"], "v1.0.39");
    bool told = false;
    auto report = c.Result("host.doctor");
    for (const auto& l : report["checks"])
      told = told || l.value("detail", "") == "Quillmere v1.0.39 is out; this is v1.0.38";
    EXPECT_TRUE(told);
    // The client leaves once the install is under way: a request still queued
    // when its connection ends is never run.
    c.Want({"host.update"});
    c.Send("host.install", {{"version", "v1.0.39"}});
    json ev;
    do ev = c.WaitEvent("host.update");
    while (ev.is_object() && ev["phase"] != "installing");
    ASSERT_TRUE(ev.is_object());
  }
  // The same process starts again as the new version, on the same address.
  if (!testkit::Eventually([&] { return run(prog, {"version"}) == "v1.0.39\n"; }, std::chrono::seconds(120))) {
    // Where it stopped: the host's own account of the update, if it still answers.
    int code = host.Exited(std::chrono::milliseconds(0));
    std::string status = "the host has ended (" + std::to_string(code) + ")";
    if (code == -1) {
      e2e::Client c(host);
      status = c.Ok() ? c.Call("host.updateStatus").dump() : "no connection";
    }
    FAIL() << "still " << run(prog, {"version"}) << "update status: " << status << "\nsite: "
           << testkit::ReadFile(s.t / "seen.jsonl") << "\nstderr: " << host.Stderr();
  }
  ASSERT_TRUE(testkit::Eventually([&] { return listening(host.addr); }, std::chrono::seconds(30))) << host.Stderr();
  e2e::Client again(host);
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(again.Hello()["version"], "v1.0.39");
  EXPECT_EQ(again.Result("host.updateStatus")["current"], "v1.0.39");
  EXPECT_FALSE(fs::exists(h.data + "/update/pending.json"));
}

}  // namespace
}  // namespace qm::selfupdate
