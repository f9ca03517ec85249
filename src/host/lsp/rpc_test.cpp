/*
 * Checks message framing, answer limits and the two-way link by driving them over real
 * descriptors. Framing cases read from an in-memory file, so input that is too short meets the end
 * of the file instead of waiting for more. Link cases talk to an RPC through a scripted peer: the
 * test thread takes the host's messages off one socket pair and writes replies to the other, while
 * a second thread runs the link. A Call that waits for an answer blocks, so it gets a thread of
 * its own and is joined before its results are read.
 */
#include "host/lsp/rpc.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/api/errors.hpp"
#include "lib/jsonbound/jsonbound.hpp"

namespace qm::lsp {
namespace {

// The length counts bytes, so a body of {} is announced as 2.
std::string frame(std::string_view body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body); }

// A descriptor that reads back the given bytes.
base::Fd bytes(std::string_view s) {
  base::Fd fd(::memfd_create("frames", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  // One write may take fewer bytes than it was offered, so the rest is offered again until none is
  // left.
  for (std::string_view rest = s; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    EXPECT_GT(n, 0);
    rest.remove_prefix(size_t(n));
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

Result<std::string> readOne(std::string_view s) {
  auto fd = bytes(s);
  // The reader borrows the descriptor; fd is declared first and so stays open until the message
  // has been read.
  Reader r(fd.get());
  return ReadMessage(r);
}

// Gives n distinct header lines without the closing empty line, so a case can add its own length
// line and end.
std::string headers(int n) {
  std::string h;
  for (int i = 0; i < n; ++i) h += "X-Header-" + std::to_string(i) + ": x\r\n";
  return h;
}

TEST(ReadMessage, HeadersAndBodiesAtTheirLimits) {
  struct Case {
    std::string name, text;
    std::optional<std::string> body;  // none: reading fails with Stopped()
  };
  const std::string big(size_t(MaxBody), 'x');
  // Limits are met exactly and then passed by one: 31 extra headers and the length line make 32,
  // 32 extra make 33. "X: " takes 3 bytes and the newline 1, so ReadBuffer - 4 letters give a line
  // of ReadBuffer bytes. The last case does supply its extra body byte, so the refusal comes from
  // the announced length and not from missing input.
  const Case cases[] = {
      {"plain", frame("{}"), "{}"},
      {"lower-case name", "content-length: 2\r\n\r\n{}", "{}"},
      {"spaces around", "  Content-Length :  2 \r\n\r\n{}", std::nullopt},  // the name holds a space
      {"value trimmed", "Content-Length:   2  \n\n{}", "{}"},
      {"the last length wins", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"other headers ignored", "Content-Type: x\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"32 headers and the empty line", headers(31) + "Content-Length: 2\r\n\r\n{}", "{}"},
      {"33 headers", headers(32) + "Content-Length: 2\r\n\r\n{}", std::nullopt},
      {"no length", "Content-Type: x\r\n\r\n{}", std::nullopt},
      {"negative length", "Content-Length: -1\r\n\r\n", std::nullopt},
      {"not a number", "Content-Length: 2x\r\n\r\n{}", std::nullopt},
      {"an empty body", "Content-Length: 0\r\n\r\n", ""},
      {"a header line of the buffer's size", "Content-Length: 2\r\nX: " + std::string(ReadBuffer - 4, 'a') + "\n\r\n{}", "{}"},
      {"a header line past it", "Content-Length: 2\r\nX: " + std::string(ReadBuffer - 3, 'a') + "\n\r\n{}", std::nullopt},
      {"the header cut", "Content-Length: 2\r\n", std::nullopt},
      {"32 MiB", "Content-Length: " + std::to_string(MaxBody) + "\r\n\r\n" + big, big},
      {"one byte more", "Content-Length: " + std::to_string(MaxBody + 1) + "\r\n\r\n" + big + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = readOne(c.text);
    if (c.body) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->size(), c.body->size()) << c.name;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of up to 32 MiB.
      EXPECT_TRUE(*got == *c.body) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), Stopped()) << c.name;
    }
  }
}

TEST(ReadMessage, ABodyCutShortIsTheStreamsError) {
  // Ten bytes are promised and two follow. This failure must stay distinct from Stopped(), which
  // the table above expects for faulty headers and refused lengths.
  auto got = readOne("Content-Length: 10\r\n\r\n{}");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error(), Stopped());
  // Two messages back to back, the second read whole after the first.
  auto fd = bytes(frame("[1]") + frame("[2,3]"));
  // One reader serves all three reads, since it may already have buffered bytes beyond the first
  // message.
  Reader r(fd.get());
  EXPECT_EQ(ReadMessage(r).value_or("?"), "[1]");
  EXPECT_EQ(ReadMessage(r).value_or("?"), "[2,3]");
  EXPECT_FALSE(ReadMessage(r));
}

TEST(Limits, TheTableAndTheDefault) {
  // The bytes limit caps the size of an answer's result, the values limit the objects and lists in
  // it; AnswersHeldToTheirMethodsCaps tries this pair on a live link.
  EXPECT_EQ(LimitOf("textDocument/prepareRename").bytes, 65536);
  EXPECT_EQ(LimitOf("textDocument/prepareRename").values, 64);
  EXPECT_EQ(LimitOf("textDocument/codeAction").bytes, 8388608);
  EXPECT_EQ(LimitOf("textDocument/documentSymbol").values, 150000);
  EXPECT_EQ(LimitOf("textDocument/hover").bytes, 12582912);
  EXPECT_EQ(LimitOf("textDocument/hover").values, 300000);
}

// A scripted server on the other ends of two socket pairs: what the host sends
// is read here, what the test writes reaches the link's reader.
struct Server {
  base::Fd toHost, fromHost;  // the server's output, the server's input
  std::unique_ptr<RPC> link;
  std::thread reader;
  // Filled by the notification handler under mu, so take mu before reading it while the reader
  // thread runs.
  std::vector<std::pair<std::string, json::RawJSON>> notes;
  base::Mutex mu;

  explicit Server(RPC::OnCall onCall = {}) {
    // Index 0 of both pairs is the host's end and index 1 the test's: the host writes to in[0] and
    // reads from out[0].
    int in[2], out[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
    fromHost = base::Fd(in[1]);
    toHost = base::Fd(out[1]);
    base::Fd hostOut(out[0]);
    link = std::make_unique<RPC>(base::Fd(in[0]), std::move(onCall), [this](const std::string& m, const json::RawJSON& p) {
      base::Lock l(mu);
      notes.emplace_back(m, p);
    });
    // Started after link is set, because the thread uses it at once. The descriptor moves into the
    // closure and so stays open for as long as Run reads from it.
    reader = std::thread([this, fd = std::move(hostOut)] { link->Run(fd.get()); });
    in_ = std::make_unique<Reader>(fromHost.get());
  }
  ~Server() {
    // Closing the server's output gives Run its end of input. Joining first would wait forever,
    // and the join must come before link is destroyed.
    toHost.Close();
    if (reader.joinable()) reader.join();
  }
  void say(std::string_view body) {
    std::string f = frame(body);
    ASSERT_EQ(::write(toHost.get(), f.data(), f.size()), ssize_t(f.size()));
  }
  // The next message the host sent.
  json::Value heard() {
    // Blocks until a whole message has come. The reader is kept between calls because it may hold
    // the start of the next one.
    auto b = ReadMessage(*in_);
    EXPECT_TRUE(b);
    return b ? json::Value::parse(*b) : json::Value();
  }
  std::unique_ptr<Reader> in_;
};

TEST(Link, RequestsAnswersAndTheirIds) {
  Server s;
  std::string got;
  std::thread call([&] { EXPECT_TRUE(s.link->Call(Ctx::Background(), "textDocument/hover", R"({"a":1})", &got)); });
  auto req = s.heard();
  EXPECT_EQ(req["jsonrpc"], "2.0");
  EXPECT_EQ(req["id"], 1);
  EXPECT_EQ(req["method"], "textDocument/hover");
  EXPECT_EQ(req["params"]["a"], 1);
  // Neither the string "1" nor the unknown 7 may complete request 1. They go out ahead of the real
  // answer, so a wrong match would show up in got.
  s.say(R"({"jsonrpc":"2.0","id":"1","result":"a string id is nobody's"})");
  s.say(R"({"jsonrpc":"2.0","id":7,"result":"nobody asked"})");
  s.say(R"({"jsonrpc":"2.0","id":1,"result":{"contents":"hi"}})");
  call.join();
  EXPECT_EQ(got, R"({"contents":"hi"})");

  // A server's error reaches the caller as it was sent; the next id is 2.
  std::thread failing([&] {
    auto r = s.link->Call(Ctx::Background(), "textDocument/hover", "{}", &got);
    ASSERT_FALSE(r);
    auto* se = base::As<ServerError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->e.Code, -32601);
    EXPECT_EQ(r.error().Text(), "no such method");
  });
  EXPECT_EQ(s.heard()["id"], 2);
  s.say(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no such method"}})");
  failing.join();
}

TEST(Link, ACancelledRequestSendsOneCancelAndDropsItsAnswer) {
  Server s;
  // The request is heard before cancel() runs, so it is known to be on the wire. The call then
  // returns with no answer from the server, which shows that cancelling alone releases it.
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  std::thread call([&, c = ctx] {
    std::string got;
    auto r = s.link->Call(c, "textDocument/definition", "{}", &got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::ErrCanceled());
  });
  EXPECT_EQ(s.heard()["id"], 1);
  cancel();
  call.join();
  auto note = s.heard();
  EXPECT_EQ(note["method"], "$/cancelRequest");
  EXPECT_EQ(note["params"], json::Value::parse(R"({"id":1})"));
  EXPECT_FALSE(note.contains("id"));
  // Its late answer is dropped; the link goes on.
  s.say(R"({"jsonrpc":"2.0","id":1,"result":null})");
  std::thread next([&] { EXPECT_TRUE(s.link->Call(Ctx::Background(), "shutdown", "", nullptr)); });
  // The next message being request 2 shows that just one cancel note was sent for request 1.
  auto req = s.heard();
  EXPECT_EQ(req["id"], 2);
  EXPECT_TRUE(req["params"].is_null());
  s.say(R"({"jsonrpc":"2.0","id":2,"result":null})");
  next.join();
}

TEST(Link, AnswersHeldToTheirMethodsCaps) {
  Server s;
  // Runs one request to its end and returns the status Call gave. The id is taken from the request
  // because it grows from one ask to the next on the same link.
  auto ask = [&](const std::string& method, const std::string& result) {
    Status r;
    std::string got;
    std::thread call([&] { r = s.link->Call(Ctx::Background(), method, "{}", &got); });
    auto id = s.heard()["id"].get<int64_t>();
    s.say(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + result + "}");
    call.join();
    return r;
  };
  // 64 objects and lists in all pass, 65 are refused; brackets in strings are text.
  std::string objs;
  // 63 objects and the list around them make 64; the extra {} below makes 65. The string inside
  // holds brackets and an escaped quote, which a count that ignored string syntax would get wrong.
  for (int i = 0; i < 63; ++i) objs += (i ? "," : "") + std::string(R"({"t":"[{\"[]"})");
  EXPECT_TRUE(ask("textDocument/prepareRename", "[" + objs + "]"));
  EXPECT_EQ(ask("textDocument/prepareRename", "[" + objs + ",{}]").error(), TooLarge());
  // Bytes: exactly the limit passes, one more is refused.
  auto sized = [](size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; };
  // The two quotes count, so sized(65536) has 65534 letters. The envelope around the result is not
  // charged, and the refusal just before has not harmed the link.
  EXPECT_TRUE(ask("textDocument/prepareRename", sized(65536)));
  auto over = ask("textDocument/prepareRename", sized(65537));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TooLarge());
  EXPECT_EQ(api::AsCoded(over.error())->code, "too_large");
}

TEST(Link, TheServersRequestsAndNotifications) {
  // The three branches cover a result passed on as raw JSON text, an empty answer, which goes out
  // as a null result, and an error.
  Server s([](const std::string& method, const json::RawJSON& params) -> RPC::Answer {
    if (method == "workspace/configuration") return {"[" + params.text + "]", std::nullopt};
    if (method == "window/workDoneProgress/create") return {};
    return {"", RPCError{-32601, "not served"}};
  });
  s.say(R"({"jsonrpc":"2.0","id":"abc","method":"workspace/configuration","params":{"items":[]}})");
  auto a = s.heard();
  EXPECT_EQ(a["id"], "abc");  // echoed as it came
  EXPECT_EQ(a["result"], json::Value::parse(R"([{"items":[]}])"));
  s.say(R"({"jsonrpc":"2.0","id":5,"method":"window/workDoneProgress/create"})");
  auto b = s.heard();
  EXPECT_TRUE(b.contains("result"));
  EXPECT_TRUE(b["result"].is_null());
  s.say(R"({"jsonrpc":"2.0","id":6,"method":"x/unknown"})");
  auto c = s.heard();
  EXPECT_EQ(c["error"]["code"], -32601);
  EXPECT_FALSE(c.contains("result"));
  // A body that is no message is skipped; a notification goes to its handler.
  s.say("not json");
  s.say(R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///a"}})");
  s.say(R"({"jsonrpc":"2.0","id":7,"method":"window/workDoneProgress/create"})");
  EXPECT_EQ(s.heard()["id"], 7);  // read in order: the notification came before
  base::Lock l(s.mu);
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(s.notes[0].first, "textDocument/publishDiagnostics");
  EXPECT_EQ(s.notes[0].second.text, R"({"uri":"file:///a"})");
}

TEST(Link, ItsEndFailsEveryWaitingRequest) {
  Server s;
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; ++i)
    calls.emplace_back([&] {
      auto r = s.link->Call(Ctx::Background(), "workspace/symbol", "{}", nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Stopped());
    });
  // Hearing all three requests first makes sure they are waiting when the link breaks; a later
  // call would merely meet a closed link.
  for (int i = 0; i < 3; ++i) s.heard();
  s.say("{}");
  std::string bad = "Content-Length: x\r\n\r\n";  // framing ends the link
  ASSERT_EQ(::write(s.toHost.get(), bad.data(), bad.size()), ssize_t(bad.size()));
  for (auto& t : calls) t.join();
  EXPECT_TRUE(s.link->Closed());
  // The server saw its input end.
  char c;
  // A read of 0 bytes is the end of the stream: the host has closed its writing side.
  EXPECT_EQ(::read(s.fromHost.get(), &c, 1), 0);
  EXPECT_EQ(s.link->Call(Ctx::Background(), "x", "{}", nullptr).error(), Stopped());
}

TEST(Link, TheQueueHolds64MiBAndNoByteMore) {
  // No writer runs, so every frame stays queued.
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  // Holding the far end open rules out a lost peer as the reason for the link closing.
  base::Fd other(p[1]);
  // The frame of a notification whose params make it n bytes long.
  auto sizedNote = [](RPC& link, int64_t n) {
    Message probe;
    probe.JSONRPC = "2.0";
    probe.Method = "m";
    probe.Params.text = "\"\"";
    std::string body = json::Encode(probe);
    // This size includes the two quotes of the empty string, so pad letters between them make a
    // body of fixed + pad bytes.
    int64_t fixed = int64_t(body.size());
    // the header's digits depend on the body's length: find the text that fits
    for (int64_t pad = n - fixed - 40; pad < n; ++pad) {
      int64_t len = fixed + pad;
      if (int64_t(("Content-Length: " + std::to_string(len) + "\r\n\r\n").size()) + len == n) {
        link.Notify("m", "\"" + std::string(size_t(pad), 'a') + "\"");
        return;
      }
    }
    FAIL() << "no padding fits " << n;
  };
  {
    RPC link(base::Fd(p[0]), {}, {});
    sizedNote(link, MaxQueued);
    EXPECT_FALSE(link.Closed());
    // The queue is exactly full, so even the smallest frame overflows it, and the link closes
    // instead of dropping the message.
    link.Notify("m", "");
    EXPECT_TRUE(link.Closed());
  }
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  base::Fd other2(p[1]);
  RPC link(base::Fd(p[0]), {}, {});
  // One frame that is too large closes the link even when nothing was queued before it.
  sizedNote(link, MaxQueued + 1);
  EXPECT_TRUE(link.Closed());
}

}  // namespace
}  // namespace qm::lsp
