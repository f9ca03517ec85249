#include "host/term/register.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "host/api/errors.hpp"
#include "lib/base/closer.hpp"
#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/api/testutil_test.hpp"
#include "host/term/testutil_test.hpp"
#include "lib/sysproc/sysproc.hpp"
#include "lib/testkit/testkit.hpp"
#include "proto/frame.hpp"

namespace qm::term {
namespace {

using namespace testing;
using Json = nlohmann::json;

// What a client has read of one stream.
struct Received {
  std::string data;
  bool ended = false;
  std::string reset;  // the reset frame's payload
};

// The terminal methods on a real RPC server, called over in-memory connections.
class Methods : public ::testing::Test {
 public:
  static Json call(api::Harness& h, std::string_view method, const Json& params = Json());
  static bool read(api::Harness& h, uint32_t id, Received& got, const std::function<bool(const Received&)>& pred);

 protected:
  void SetUp() override {
    api::Options o;
    o.version = "v1.0.0";
    o.machine = "box";
    o.pool = &pool;
    srv = api::Server::New(std::move(o));
    fs_project = tmp.path + "/project";
    std::filesystem::create_directories(fs_project);
    Register(*srv, m, checkouts);
  }

  static bool readUntil(api::Harness& h, uint32_t id, Received& got, const std::string& needle) {
    return read(h, id, got, [&](const Received& r) { return r.data.find(needle) != std::string::npos; });
  }

  testkit::TempDir tmp{"qm-term-rpc"};
  std::string fs_project;
  files::CheckoutsFunc checkouts = [this](const proto::CheckoutParams& c) -> Result<std::string> {
    if (c.ProjectID == "p1" && c.Repo.empty() && c.Checkout.empty()) return fs_project;
    return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
  };
  EnvVar home{"HOME", tmp.path.c_str()};
  EnvVar shell{"SHELL", "/bin/sh"};
  api::BlockingPool pool{api::BlockingPool::Options{4, 256, std::chrono::seconds(60)}};
  Manager m;
  std::unique_ptr<api::Server> srv;
};

Json Methods::call(api::Harness& h, std::string_view method, const Json& params) {
  auto r = h.Call(method, params.is_null() ? std::string() : params.dump());
  if (!r) return Json("no answer");
  return Json::parse(*r, nullptr, false);
}

// Reads frames of the stream until pred holds (true) or nothing comes for the
// limit. Every data frame is credited back at once.
bool Methods::read(api::Harness& h, uint32_t id, Received& got, const std::function<bool(const Received&)>& pred) {
  while (!pred(got)) {
    auto f = h.Next(std::chrono::seconds(20));
    if (!f) return false;
    if (f->stream != id) continue;
    if (f->type == proto::TypeData) {
      got.data += f->payload;
      auto w = proto::Window(id, uint32_t(f->payload.size()));
      h.SendFrame(w.Type, w.Stream, w.Payload.view());
    } else if (f->type == proto::TypeEnd) {
      got.ended = true;
    } else if (f->type == proto::TypeReset) {
      got.reset = f->payload;
    }
    if (got.ended || !got.reset.empty()) return pred(got);
  }
  return true;
}

TEST_F(Methods, OpenListAttachTypeAndClose) {
  api::Harness h(*srv);
  h.Hello();
  auto opened = call(h, "term.open", {{"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(opened.contains("result")) << opened;
  const Json t = opened["result"];
  EXPECT_TRUE(std::regex_match(t["id"].get<std::string>(), std::regex("t-[0-9a-f]{16}")));
  EXPECT_EQ(t["title"], "sh");
  EXPECT_EQ(t["cols"], 100);
  EXPECT_EQ(t["rows"], 30);
  EXPECT_FALSE(t.contains("sizedBy"));
  // Opened with no project: in the home folder, listed under "~" and under "".
  EXPECT_EQ(call(h, "term.list", {{"projectId", "~"}})["result"]["terminals"], Json::array({t}));
  EXPECT_EQ(call(h, "term.list")["result"]["terminals"], Json::array({t}));
  EXPECT_EQ(call(h, "term.list", {{"projectId", "p1"}})["result"]["terminals"], Json::array());

  auto att = call(h, "term.attach", {{"id", t["id"]}});
  ASSERT_TRUE(att.contains("result")) << att;
  uint32_t stream = att["result"]["stream"];
  EXPECT_EQ(att["result"]["terminal"], t);
  EXPECT_TRUE(att["result"]["replay"].is_number_integer());
  auto typed = call(h, "term.input", {{"id", t["id"]}, {"data", "pwd; echo x$((6*7))\r"}});
  EXPECT_EQ(typed["result"], Json::object()) << typed;
  Received got;
  ASSERT_TRUE(readUntil(h, stream, got, "x42\r\n")) << got.data;
  EXPECT_NE(got.data.find(tmp.path + "\r\n"), std::string::npos) << got.data;

  EXPECT_EQ(call(h, "term.close", {{"id", t["id"]}})["result"], Json::object());
  // The stream ends once the program's output has.
  ASSERT_TRUE(read(h, stream, got, [](const Received& r) { return r.ended; })) << got.reset;
  auto gone = call(h, "term.input", {{"id", t["id"]}, {"data", "x"}});
  EXPECT_EQ(gone["error"]["code"], "not_found");
  EXPECT_EQ(gone["error"]["message"], "that terminal is closed");
}

// Keys and their echo take no thread of the pool: a terminal answers while every
// one of them is busy.
TEST(TermMethods, KeysAndTheirEchoWhileEveryPoolThreadIsBusy) {
  testkit::TempDir tmp{"qm-term-busy"};
  EnvVar home{"HOME", tmp.path.c_str()};
  EnvVar shell{"SHELL", "/bin/sh"};
  api::testing::Gate gate;
  api::BlockingPool pool{api::BlockingPool::Options{2, 2, std::chrono::seconds(60)}};
  base::Defer open([&] { gate.Open(); });  // before the pool waits for its jobs
  Manager m({.Pool = &pool});
  api::Options o;
  o.pool = &pool;
  auto srv = api::Server::New(std::move(o));
  files::CheckoutsFunc none([](const proto::CheckoutParams&) -> Result<std::string> {
    return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
  });
  Register(*srv, m, none);
  {
    api::Harness h(*srv);
    h.Hello();
    auto t = Methods::call(h, "term.open", {})["result"];
    auto att = Methods::call(h, "term.attach", {{"id", t["id"]}});
    ASSERT_TRUE(att.contains("result")) << att;
    uint32_t stream = att["result"]["stream"];
    pool.Submit([&] { gate.Pass(Ctx::Background()); });
    pool.Submit([&] { gate.Pass(Ctx::Background()); });
    ASSERT_TRUE(gate.WaitFor(2));
    auto typed = Methods::call(h, "term.input", {{"id", t["id"]}, {"data", "echo x$((6*7))\r"}});
    EXPECT_EQ(typed["result"], Json::object()) << typed;
    Received got;
    EXPECT_TRUE(Methods::read(h, stream, got, [](const Received& r) { return r.data.find("x42") != std::string::npos; }))
        << got.data;
    gate.Open();
    EXPECT_EQ(Methods::call(h, "term.close", {{"id", t["id"]}})["result"], Json::object());
  }
}

// An attached client's event loop reads the terminal while it is attached; once
// it leaves, another attached client's does, and with none the terminal's own
// task. Output reaches every client throughout.
TEST_F(Methods, AttachedClientsLoopsReadTheTerminal) {
  api::Harness h2(*srv);
  h2.Hello();
  auto t = call(h2, "term.open", {})["result"];
  auto term = m.Get(t["id"]);
  ASSERT_TRUE(term);
  auto onLoop = [&] { return (*term)->Loops()->OnLoopForTest(); };
  EXPECT_FALSE(onLoop());
  Received second;
  uint32_t s2 = 0;
  {
    api::Harness h1(*srv);
    h1.Hello();
    auto att = call(h1, "term.attach", {{"id", t["id"]}});
    ASSERT_TRUE(att.contains("result")) << att;
    uint32_t s1 = att["result"]["stream"];
    ASSERT_TRUE(Eventually(onLoop));
    auto att2 = call(h2, "term.attach", {{"id", t["id"]}});
    ASSERT_TRUE(att2.contains("result")) << att2;
    s2 = att2["result"]["stream"];
    EXPECT_EQ(call(h1, "term.input", {{"id", t["id"]}, {"data", "echo one-$((40+2))\r"}})["result"], Json::object());
    Received first;
    ASSERT_TRUE(readUntil(h1, s1, first, "one-42\r\n")) << first.data;
    ASSERT_TRUE(readUntil(h2, s2, second, "one-42\r\n")) << second.data;
  }
  // The first client has gone: the second one's loop reads.
  EXPECT_EQ(call(h2, "term.input", {{"id", t["id"]}, {"data", "echo two-$((40+3))\r"}})["result"], Json::object());
  ASSERT_TRUE(readUntil(h2, s2, second, "two-43\r\n")) << second.data;
  EXPECT_TRUE(Eventually(onLoop));
  // Its stream reset by the client: the terminal's task reads again, and a
  // reader of its own still gets the output.
  h2.SendFrame(proto::TypeReset, s2, {});
  ASSERT_TRUE(Eventually([&] { return !onLoop(); }));
  auto own = (*term)->Attach({}, false);
  ASSERT_TRUE(own);
  EXPECT_EQ(call(h2, "term.input", {{"id", t["id"]}, {"data", "echo three-$((40+4))\r"}})["result"], Json::object());
  std::string got;
  EXPECT_TRUE(ReadUntilHolds(*own->reader, got, "three-44\r\n")) << got;
  EXPECT_EQ(call(h2, "term.close", {{"id", t["id"]}})["result"], Json::object());
}

// Output read on the attached client's loop, many buffers' worth at once,
// arrives whole and in order, and the stream ends with the program.
TEST_F(Methods, AFloodReadOnTheLoopArrivesWholeAndInOrder) {
  api::Harness h(*srv);
  h.Hello();
  auto t = call(h, "term.open", {})["result"];
  auto term = m.Get(t["id"]);
  ASSERT_TRUE(term);
  auto att = call(h, "term.attach", {{"id", t["id"]}});
  ASSERT_TRUE(att.contains("result")) << att;
  uint32_t s = att["result"]["stream"];
  ASSERT_TRUE(Eventually([&] { return (*term)->Loops()->OnLoopForTest(); }));
  Received got;
  // The marker is printed in two pieces, so the typed command's echo never shows it.
  EXPECT_EQ(call(h, "term.input", {{"id", t["id"]}, {"data", "stty -echo -opost; seq 1 60000; printf 'S''TART'; exit 3\r"}})["result"],
            Json::object());
  ASSERT_TRUE(read(h, s, got, [](const Received& r) { return r.ended; })) << got.data.size();
  std::string want;
  for (int i = 1; i <= 60000; ++i) want += std::to_string(i) + "\n";
  auto from = got.data.find("\n1\n2\n");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(got.data.substr(from + 1), want + "START");
  EXPECT_TRUE(got.reset.empty()) << got.reset;
}

TEST_F(Methods, OpenInAProject) {
  api::Harness h(*srv);
  h.Hello();
  auto opened = call(h, "term.open", {{"projectId", "p1"}});
  ASSERT_TRUE(opened.contains("result")) << opened;
  EXPECT_EQ(opened["result"]["cols"], 80);
  EXPECT_EQ(opened["result"]["rows"], 24);
  EXPECT_EQ(call(h, "term.list", {{"projectId", "p1"}})["result"]["terminals"].size(), 1u);
  EXPECT_EQ(call(h, "term.list")["result"]["terminals"].size(), 0u);
  auto shells = m.Shells("p1");
  ASSERT_EQ(shells.size(), 1u);
  auto t = m.Get(shells[0].ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string((*t)->PID()) + "/cwd"), fs_project);

  // The address's own error passes unchanged.
  auto bad = call(h, "term.open", {{"projectId", "p2"}});
  EXPECT_EQ(bad["error"]["code"], "not_found");
  EXPECT_EQ(bad["error"]["message"], "that project is not open");
  auto params = call(h, "term.open", {{"cols", "wide"}});
  EXPECT_EQ(params["error"]["code"], "invalid");
  EXPECT_EQ(params["error"]["message"], "bad params");
}

// With every descriptor taken, a terminal cannot open: the host's state, said
// so, and the next one opens once descriptors are free again.
TEST_F(Methods, OpenWithNoDescriptorLeftIsUnavailable) {
  api::Harness h(*srv);
  h.Hello();
  // Once with descriptors to spare first: the undefined-behaviour sanitizer
  // checks each type on its first use through a pipe of its own, which the
  // used-up table would refuse it.
  auto first = call(h, "term.open", {{"projectId", "p1"}});
  ASSERT_TRUE(first.contains("result")) << first;
  ASSERT_EQ(call(h, "term.close", {{"id", first["result"]["id"]}})["result"], Json::object());
  ASSERT_TRUE(testkit::Eventually([&] { return m.Shells("p1").empty(); }));
  Json refused;
  {
    testkit::DescriptorsUsedUp full(2);
    ASSERT_TRUE(full.Ok());
    refused = call(h, "term.open", {{"projectId", "p1"}});
  }
  EXPECT_EQ(refused["error"]["code"], "unavailable") << refused;
  EXPECT_EQ(refused["error"]["message"], sysproc::TooManyOpenSentence("the terminal")) << refused;
  EXPECT_TRUE(m.Shells("p1").empty());
  auto opened = call(h, "term.open", {{"projectId", "p1"}});
  EXPECT_TRUE(opened.contains("result")) << opened;
}

TEST_F(Methods, WatchingDevices) {
  auto home = m.Start({.Dir = tmp.path, .Project = "~"});
  auto proj = m.Start({.Dir = fs_project, .Project = "p1"});
  auto session = m.Start({.Dir = fs_project, .Owned = true});
  ASSERT_TRUE(home && proj && session);
  api::Harness w(*srv, "watch");
  w.Hello();
  EXPECT_EQ(call(w, "term.list")["result"], Json::parse(R"({"terminals":[]})"));
  EXPECT_EQ(call(w, "term.list", {{"projectId", "~"}})["result"]["terminals"], Json::array());
  EXPECT_EQ(call(w, "term.list", {{"projectId", "p1"}})["result"]["terminals"].size(), 1u);
  auto refused = call(w, "term.attach", {{"id", (*home)->ID()}});
  EXPECT_EQ(refused["error"]["code"], "forbidden");
  EXPECT_EQ(refused["error"]["message"], "a watching device cannot read a shell opened with no project");
  EXPECT_EQ(refused["error"]["reason"], "watch_only");
  EXPECT_TRUE(call(w, "term.attach", {{"id", (*proj)->ID()}}).contains("result"));
  EXPECT_TRUE(call(w, "term.attach", {{"id", (*session)->ID()}}).contains("result"));
  // Typing needs an owner.
  auto typed = call(w, "term.input", {{"id", (*proj)->ID()}, {"data", "x"}});
  EXPECT_EQ(typed["error"]["code"], "forbidden");
}

// A full terminal refuses an input, and the input its connection sent right
// behind it (before hearing of the refusal) as well, though that one would fit:
// Enter pipelined behind a message must not be typed without it. The refusal
// holds for that connection only, and once.
TEST_F(Methods, AnInputSentBehindARefusedOneIsRefusedWithIt) {
  auto t = m.Start({.Dir = tmp.path, .Argv = {"/bin/sh", "-c", "stty raw -echo; exec sleep 1000"}, .Title = "idle"});
  ASSERT_TRUE(t);
  api::Harness h(*srv), other(*srv);
  h.Hello();
  other.Hello();
  const std::string id = (*t)->ID();
  auto input = [&](const std::string& data) { return Json{{"id", id}, {"data", data}}; };
  const std::string part(300000, 'k');
  ASSERT_EQ(call(h, "term.input", input(part))["result"], Json::object());
  // the draining task holds the first part, waiting for the terminal
  ASSERT_TRUE(Eventually([&] { return (*t)->QueuedForTest() == 0; }));
  for (int i = 0; i < 3; i++) ASSERT_EQ(call(h, "term.input", input(part))["result"], Json::object());
  ASSERT_LT((*t)->QueuedForTest() + 1, MaxQueued);

  h.Send(1, "term.input", input(part).dump());
  h.Send(2, "term.input", input("\r").dump());
  for (uint64_t n : {1, 2}) {
    auto r = h.Response(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(*r)["error"]["code"], "too_large") << n;
  }
  EXPECT_EQ((*t)->QueuedForTest(), 900000u);
  // Heard of: taken as usual again.
  EXPECT_EQ(call(h, "term.input", input("\r"))["result"], Json::object());

  // Another connection's refusal is its own.
  EXPECT_EQ(call(other, "term.input", input(part))["error"]["code"], "too_large");
  EXPECT_EQ(call(h, "term.input", input("a"))["result"], Json::object());
  EXPECT_EQ(call(other, "term.input", input("b"))["error"]["code"], "too_large");
  EXPECT_EQ(call(other, "term.input", input("b"))["result"], Json::object());
  // The host's own typing names no connection and has no such rule.
  EXPECT_FALSE((*t)->Input(part));
  EXPECT_TRUE((*t)->Input("c"));
  EXPECT_EQ((*t)->QueuedForTest(), 900004u);
  (*t)->Close();
}

TEST_F(Methods, ResizePushesOnlyChanges) {
  auto t = m.Start({.Dir = fs_project, .Project = "p1"});
  ASSERT_TRUE(t);
  api::Harness h(*srv);
  h.Hello();
  const Json id = (*t)->ID();
  EXPECT_EQ(call(h, "term.resize", {{"id", id}, {"cols", 80}, {"rows", 24}})["result"], Json::object());
  EXPECT_TRUE(h.TakeEvents().empty());
  EXPECT_EQ(call(h, "term.resize", {{"id", id}, {"cols", 132}, {"rows", 43}, {"by", "desk-1"}})["result"],
            Json::object());
  auto ev = h.TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Json::parse(ev[0]), Json::parse(R"({"event":"term.resized","data":{"id":")" + id.get<std::string>() +
                                            R"(","cols":132,"rows":43,"by":"desk-1"}})"));
  EXPECT_EQ((*t)->Info().SizedBy, "desk-1");
  auto bad = call(h, "term.resize", {{"id", id}, {"cols", 0}, {"rows", 24}});
  EXPECT_EQ(bad["error"]["message"], "a terminal cannot be 0 by 24");
  EXPECT_TRUE(h.TakeEvents().empty());
}

TEST_F(Methods, Rename) {
  auto t = m.Start({.Dir = fs_project, .Project = "p1"});
  auto home = m.Start({.Dir = tmp.path, .Project = "~"});
  ASSERT_TRUE(t && home);
  api::Harness h(*srv);
  h.Hello();
  const Json id = (*t)->ID();
  std::string sixty;
  for (int i = 0; i < 30; ++i) sixty += "é";  // characters, not bytes, are counted
  sixty += std::string(30, 'n');
  struct Case {
    std::string title, error, want;
  };
  const Case cases[] = {
      {sixty, "", sixty},
      {"  build  ", "", "build"},
      {sixty + "!", "a name has at most 60 characters", ""},
      {"   ", "type a name", ""},
      {"two\nlines", "a name is one line of text", ""},
      {"zero\u200bwidth", "a name is one line of text", ""},
  };
  for (const auto& c : cases) {
    auto r = call(h, "term.rename", {{"id", id}, {"title", c.title}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.contains("result")) << r;
      EXPECT_EQ(r["result"]["title"], c.want);
      auto ev = h.TakeEvents();
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(Json::parse(ev[0])["event"], "term.renamed");
      EXPECT_EQ(Json::parse(ev[0])["data"], r["result"]);
    } else {
      EXPECT_EQ(r["error"]["code"], "invalid") << c.title;
      EXPECT_EQ(r["error"]["message"], c.error) << c.title;
      EXPECT_TRUE(h.TakeEvents().empty());
    }
  }
  auto signIn = call(h, "term.rename", {{"id", (*home)->ID()}, {"title", "mine"}});
  EXPECT_EQ(signIn["error"]["message"], "the sign-in terminal keeps its name");
  auto missing = call(h, "term.rename", {{"id", "t-nope"}, {"title", "mine"}});
  EXPECT_EQ(missing["error"]["message"], "that terminal is closed");
}

TEST_F(Methods, SessionTerminalClosesOnlyWithItsSession) {
  auto session = m.Start({.Dir = fs_project, .Owned = true});
  ASSERT_TRUE(session);
  api::Harness h(*srv);
  h.Hello();
  auto r = call(h, "term.close", {{"id", (*session)->ID()}});
  EXPECT_EQ(r["error"]["code"], "invalid");
  EXPECT_EQ(r["error"]["message"], "end the session to close its terminal");
  EXPECT_TRUE(m.Get((*session)->ID()));
}

// What a client that attached and then read nothing gets of a program's output
// once the program has ended and it reads again: the stream up to its end or reset.
Received readAfterStalling(api::Harness& h, Manager& m, const std::string& dir, const std::string& script) {
  auto t = m.Start({.Dir = dir, .Argv = {"/bin/sh", "-c", "read go; " + script}, .Project = "p1"});
  EXPECT_TRUE(t);
  if (!t) return {};
  h.Hello();
  auto att = Methods::call(h, "term.attach", {{"id", (*t)->ID()}});
  EXPECT_TRUE(att.contains("result")) << att;
  uint32_t stream = att["result"]["stream"];
  EXPECT_TRUE((*t)->Input("\r"));
  // No credit comes back while the program prints.
  EXPECT_TRUE((*t)->Done().WaitFor(30s));
  Received got;
  EXPECT_TRUE(Methods::read(h, stream, got, [](const Received& r) { return r.ended || !r.reset.empty(); }));
  return got;
}

// A local client that stops reading is cut off once 4 MiB wait for it. Up to
// 4 MiB more may already sit in the stream's blocked write (a late sender takes
// all that is pending at once), so the program prints well over twice that.
TEST_F(Methods, LocalClientThatFallsBehindIsCutOff) {
  api::Harness h(*srv);
  Received got = readAfterStalling(h, m, fs_project, "head -c 10000000 /dev/zero");
  auto err = Json::parse(got.reset, nullptr, false);
  EXPECT_EQ(err["code"], "unavailable") << got.reset;
  EXPECT_EQ(err["message"], "this connection fell behind the terminal's output");
  EXPECT_LT(got.data.size(), 10000000u);
}

// A client through the relay that stops reading is skipped ahead to the newest
// output instead, and goes on.
TEST_F(Methods, RemoteClientThatFallsBehindSkipsAhead) {
  api::Harness h(*srv, "owner", api::Pipe::Options{.hasRemote = true, .remote = true});
  Received got = readAfterStalling(h, m, fs_project, "stty -opost; head -c 1000000 /dev/zero; printf THE-END");
  EXPECT_TRUE(got.ended) << got.reset;
  EXPECT_NE(got.data.find(SkippedNotice), std::string::npos);
  ASSERT_GE(got.data.size(), 7u);
  EXPECT_EQ(got.data.substr(got.data.size() - 7), "THE-END");
  EXPECT_LT(got.data.size(), 1000000u);
}

}  // namespace
}  // namespace qm::term
