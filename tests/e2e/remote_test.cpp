// The remote command against the built host: its requests reach the host's
// "/api/remote/", and one asked from inside a host terminal is known by the
// process at the other end of its connection, whatever pid it states.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "host.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::e2e {
namespace {

const std::string Program = std::string(QM_BINARY_DIR) + "/src/cmd/quillmere/quillmere";

std::string curlPair(const Host& host, const std::string& out) {
  return "curl -s -H 'Authorization: Bearer " + host.token + "' -d '{\"pid\":1}' http://" + host.addr +
         "/api/remote/pair > " + out;
}

TEST(Remote, TheCommandReachesTheRunningHost) {
  Home home;
  Host host(home);
  ASSERT_FALSE(host.addr.empty());
  testkit::TempDir dir("qm-remote-e2e");
  std::string out = dir / "out";
  auto run = [&](const std::string& args) {
    std::string cmd = "env -i HOME=" + home.root + " XDG_CONFIG_HOME=" + home.root + " PATH=/usr/bin:/bin " +
                      Program + " remote " + args + " > " + out + " 2>&1";
    int st = std::system(cmd.c_str());
    return std::make_pair(WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(out));
  };
  EXPECT_EQ(run("list"), std::make_pair(0, std::string("No paired devices. To pair one: quillmere remote pair\n")));
  EXPECT_EQ(run("email-pairing off"),
            std::make_pair(0, std::string("Pairing by email is off. Devices pair with this desktop by the link from "
                                          "quillmere remote pair.\n")));

  // From outside any host terminal the stated pid is believed; remote access
  // being off is what stops it.
  std::string outside = dir / "outside";
  ASSERT_EQ(std::system(curlPair(host, outside).c_str()), 0);
  EXPECT_EQ(Slurp(outside), "{\"error\":\"remote access is off; run quillmere remote enable\"}\n");

  // From inside one, the connection gives the asker away.
  Client c(host);
  ASSERT_TRUE(c.Ok());
  json t = c.Result("term.open", {{"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(t.is_object());
  std::string inside = dir / "inside";
  c.Result("term.input", {{"id", t["id"]}, {"data", curlPair(host, inside + ".part") + " && mv " + inside + ".part " +
                                                        inside + "\r"}});
  ASSERT_TRUE(testkit::Eventually([&] { return std::filesystem::exists(inside); }, std::chrono::seconds(30)));
  EXPECT_EQ(Slurp(inside),
            "{\"error\":\"pairing links are not shown in Quillmere's terminals. Run this in a terminal outside "
            "Quillmere or over SSH, or pair from Settings\"}\n");
  std::string audit = Slurp(home.data + "/audit.jsonl");
  EXPECT_NE(audit.find("\"deviceId\":\"shell\",\"action\":\"refused\",\"target\":\"pair_link\",\"outcome\":\"ide_terminal\""),
            std::string::npos)
      << audit;
}

}  // namespace
}  // namespace qm::e2e
