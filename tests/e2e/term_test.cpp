// Terminals as the web client meets them: shells opened, typed into and read over
// the real "/ws" endpoint by several clients at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "host.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::e2e {
namespace {

uint32_t attach(Client& c, const std::string& id, json* result = nullptr) {
  json r = c.Result("term.attach", {{"id", id}});
  if (result) *result = r;
  return r.is_object() ? r["stream"].get<uint32_t>() : 0;
}

TEST(Terminals, TwoClientsReplayResizeAndClose) {
  Home home;
  Host host(home);
  Client a(host), b(host);
  ASSERT_TRUE(a.Ok() && b.Ok());
  json t = a.Result("term.open", {{"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(t.is_object());
  const std::string id = t["id"];
  EXPECT_EQ(b.Result("term.list", json::object())["terminals"], json::array({t}));

  uint32_t sa = attach(a, id), sb = attach(b, id);
  ASSERT_TRUE(sa && sb);
  a.Result("term.input", {{"id", id}, {"data", "echo hello-$((6*7))\r"}});
  EXPECT_TRUE(a.WaitText(sa, "hello-42\r\n"));
  EXPECT_TRUE(b.WaitText(sb, "hello-42\r\n"));

  // A client attaching later is first given what the terminal shows.
  Client c(host);
  json late;
  uint32_t sc = attach(c, id, &late);
  ASSERT_TRUE(sc);
  EXPECT_GT(late["replay"].get<int64_t>(), 0);
  EXPECT_TRUE(c.WaitText(sc, "hello-42\r\n"));
  EXPECT_LE(c.Taken(sc).data.find("hello-42"), size_t(late["replay"].get<int64_t>()));

  // A size set by one window reaches the others, and the shell.
  a.Result("term.resize", {{"id", id}, {"cols", 120}, {"rows", 40}, {"by", "desk"}});
  EXPECT_EQ(b.WaitEvent("term.resized"), json({{"id", id}, {"cols", 120}, {"rows", 40}, {"by", "desk"}}));
  a.Result("term.input", {{"id", id}, {"data", "stty size\r"}});
  EXPECT_TRUE(b.WaitText(sb, "40 120\r\n"));

  // Closing ends every client's stream.
  a.Result("term.close", {{"id", id}});
  for (auto [cl, s] : {std::pair{&a, sa}, std::pair{&b, sb}, std::pair{&c, sc}})
    EXPECT_TRUE(cl->WaitStream(s, [](const Client::Carried& r) { return r.ended; }));
  EXPECT_EQ(a.Result("term.list", json::object())["terminals"], json::array());
  json gone = a.Error("term.attach", {{"id", id}});
  EXPECT_EQ(gone["code"], "not_found");
  EXPECT_EQ(gone["message"], "that terminal is closed");
}

// A client that stops reading is cut off once 4 MiB wait for it; the others go on.
TEST(Terminals, ClientThatFallsBehindIsCutOffAlone) {
  Home home;
  Host host(home);
  Client slow(host), fast(host);
  ASSERT_TRUE(slow.Ok() && fast.Ok());
  json t = slow.Result("term.open", json::object());
  ASSERT_TRUE(t.is_object());
  const std::string id = t["id"];
  uint32_t ss = attach(slow, id), sf = attach(fast, id);
  ASSERT_TRUE(ss && sf);
  // The slow client takes nothing from its stream while the program prints 12 MB.
  // The output never waits for a reader, so the fast client asks for 1 MB at a time
  // and takes each whole before the next: it never falls 4 MiB behind, however
  // slowly a loaded machine lets it read.
  for (int i = 1; i <= 12; i++) {
    std::string step = "step-" + std::to_string(i);
    fast.Result("term.input", {{"id", id}, {"data", "head -c 1000000 /dev/zero; echo step-$((" + std::to_string(i) + "+0))\r"}});
    ASSERT_TRUE(fast.WaitText(sf, step + "\r\n", 60s)) << step;
  }
  ASSERT_TRUE(slow.WaitStream(ss, [](const Client::Carried& r) { return !r.reset.is_null() || r.ended; }));
  const auto& r = slow.Taken(ss);
  EXPECT_EQ(r.reset["code"], "unavailable");
  EXPECT_EQ(r.reset["message"], "this connection fell behind the terminal's output");
  EXPECT_LT(r.data.size(), 12000000u);
  // The other client still types and reads.
  fast.Result("term.input", {{"id", id}, {"data", "echo still-$((2+2))\r"}});
  EXPECT_TRUE(fast.WaitText(sf, "still-4\r\n"));
}

// The host's shutdown ends every terminal with everything its shell started.
TEST(Terminals, ShutdownEndsShellsWithTheirChildren) {
  Home home;
  Host host(home);
  Client a(host);
  ASSERT_TRUE(a.Ok());
  json t = a.Result("term.open", json::object());
  ASSERT_TRUE(t.is_object());
  const std::string id = t["id"];
  uint32_t s = attach(a, id);
  a.Result("term.input", {{"id", id}, {"data", "sleep 1000 & echo PID=$! SH=$$\r"}});
  std::regex re("PID=([0-9]+) SH=([0-9]+)\r\n");
  std::smatch m;
  ASSERT_TRUE(a.WaitStream(s, [&](const Client::Carried& r) { return std::regex_search(r.data, m, re); }));
  pid_t child = std::stoi(m[1]), shell = std::stoi(m[2]);
  ASSERT_TRUE(testkit::Alive(child));
  ASSERT_TRUE(testkit::Alive(shell));
  EXPECT_EQ(host.Stop(), 0) << host.Stderr();
  EXPECT_TRUE(testkit::Eventually([&] { return !testkit::Alive(child) && !testkit::Alive(shell); }));
}

}  // namespace
}  // namespace qm::e2e
