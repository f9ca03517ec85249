/*
 * Checks the message framing and the client from both sides of a connection. The framing tests
 * write raw frames to a memory file and read them back with ReadMessage, so the reader meets end
 * of file right after the last byte. The client tests join a real Client to a Peer over a socket
 * pair, and the Peer plays the adapter by hand. Where a Call must be answered before it returns,
 * the Peer runs on a second thread; otherwise one thread drives both ends in turn.
 */
#include "host/debug/dap.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/debug/client.hpp"
#include "lib/base/ctx.hpp"

namespace qm::debug {
namespace {

std::string frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A memory file takes the 4 MiB bodies whole before a reader exists, where a pipe would fill up
// and block the write. Writing and reading share one file offset, so it goes back to the start
// before the descriptor is handed out.
base::Fd bytes(std::string_view s) {
  base::Fd fd(::memfd_create("frames", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  // One write may take only part of the text, so the loop carries on from what is left.
  for (std::string_view rest = s; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    EXPECT_GT(n, 0);
    rest.remove_prefix(size_t(n));
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// A JSON body of exactly n bytes: an event whose body is a string of padding.
std::string bodyOf(size_t n) {
  // The head is 49 bytes and the tail 2, so n = 100 gives 49 bytes of padding. n must be at least
  // 51, because the unsigned subtraction would wrap below that.
  std::string head = R"({"seq":1,"type":"event","event":"output","body":")";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// An event with n objects and arrays in all, its envelope among them.
std::string brackets(int64_t n) {
  // The envelope object and the outer array make two, so n - 2 empty arrays fill the rest: n = 4
  // gives a body of [[],[]]. n must be at least 2 for the count to hold.
  std::string body = "[";
  for (int64_t i = 0; i < n - 2; ++i) body += i ? ",[]" : "[]";
  return R"({"seq":1,"type":"event","body":)" + body + "]}";
}

TEST(ReadMessage, FramingAtEachLimit) {
  const std::string ok = R"({"seq":3,"type":"event","event":"stopped"})";
  // A header of exactly n bytes, the closing blank line included.
  auto headerOf = [&](size_t n) {
    // The padding is what remains of n after "X-Pad: " (7), its line end (2), the length line and
    // the blank line (2). The 42-byte body makes a length line of 20 bytes, so n = 8192 leaves
    // 8161 bytes of padding.
    std::string len = "Content-Length: " + std::to_string(ok.size()) + "\r\n";
    return "X-Pad: " + std::string(n - 7 - 2 - len.size() - 2, 'p') + "\r\n" + len + "\r\n";
  };
  struct Case {
    // The error is compared as a prefix, so a row can leave out the detail that follows the colon.
    std::string name, text, error;  // error empty: read
  };
  // Limits come in pairs, one row exactly at the limit and one just past it, so an off-by-one in
  // either direction fails a row. A length of 0 passes as a length and fails only later, since
  // empty text is no JSON value.
  const Case cases[] = {
      {"plain", frame(ok), ""},
      {"lower-case name, blanks around the colon", "content-length : " + std::to_string(ok.size()) + " \r\n\r\n" + ok, ""},
      {"line without a colon ignored", "junk\r\n" + frame(ok), ""},
      {"the last of two lengths counts", "Content-Length: 9999\r\n" + frame(ok), ""},
      {"a sign is accepted", "Content-Length: +" + std::to_string(ok.size()) + "\r\n\r\n" + ok, ""},
      {"blank line first", "\r\n" + frame(ok), "a message without a usable Content-Length"},
      {"length not a number", "Content-Length: ten\r\n\r\n" + ok, "a message without a usable Content-Length"},
      {"negative length", "Content-Length: -1\r\n\r\n" + ok, "a message without a usable Content-Length"},
      {"length 0", "Content-Length: 0\r\n\r\n", "a message that is not JSON: "},
      {"not JSON", frame("{nope"), "a message that is not JSON: "},
      {"header of 8192 bytes", headerOf(MaxHeaderBytes) + ok, ""},
      {"header of 8193 bytes", headerOf(MaxHeaderBytes + 1) + ok, "the debugger sent more than Quillmere reads"},
      {"header line longer than the buffer", "X: " + std::string(ReadBufferBytes, 'a') + "\r\n" + frame(ok),
       "the debugger sent more than Quillmere reads"},
      {"body of 4 MiB", frame(bodyOf(size_t(MaxBodyBytes))), ""},
      {"body of 4 MiB and one byte", frame(bodyOf(size_t(MaxBodyBytes) + 1)),
       "the debugger sent more than Quillmere reads"},
      {"100000 brackets", frame(brackets(MaxBodyValues)), ""},
      {"100001 brackets", frame(brackets(MaxBodyValues + 1)), "the debugger sent more than Quillmere reads"},
      {"brackets in strings do not count",
       frame(R"({"seq":1,"type":"event","body":")" + std::string(200000, '[') + R"(\"[[" })"), ""},
      {"short body", "Content-Length: 50\r\n\r\n{}", "unexpected EOF"},
  };
  // Checks the helper's own sum first, so that a padding mistake is not taken for a wrong limit in
  // the reader.
  ASSERT_EQ(headerOf(MaxHeaderBytes).size(), MaxHeaderBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = bytes(c.text);
    Reader r(fd.get());
    Message m;
    // A value that is not the default: the comparison with Message{} below then proves that a
    // failed read clears the message instead of leaving old fields in it.
    m.Seq = 77;
    auto s = ReadMessage(r, m);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(m.Type, "event");
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Text().starts_with(c.error)) << s.error().Text();
      EXPECT_EQ(m, Message{});
    }
  }
}

TEST(ReadMessage, KeysWhateverTheirCaseAndRawValuesKept) {
  auto fd = bytes(frame(R"({"SEQ":4,"Type":"response","request_SEQ":2,"success":true,"Command":"threads",)"
                        R"("body":{"threads":[{"id":1,"name":"main"}]},"arguments":null})"));
  Reader r(fd.get());
  Message m;
  ASSERT_TRUE(ReadMessage(r, m));
  EXPECT_EQ(m.Seq, 4);
  EXPECT_EQ(m.Type, "response");
  EXPECT_EQ(m.RequestSeq, 2);
  EXPECT_TRUE(m.Success);
  EXPECT_EQ(m.Command, "threads");
  // The body stays the exact text that was sent, not a re-encoded copy, while a null for arguments
  // reads as empty text.
  EXPECT_EQ(m.Body.text, R"({"threads":[{"id":1,"name":"main"}]})");
  EXPECT_TRUE(m.Arguments.text.empty());
  // A wrongly typed field is a decoding failure.
  auto bad = bytes(frame(R"({"seq":"one","type":"event"})"));
  Reader rb(bad.get());
  auto s = ReadMessage(rb, m);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("a message that is not JSON: ")) << s.error().Text();
}

TEST(WriteMessage, ClassicEncodingInOneFrame) {
  struct Launch {
    std::optional<std::vector<std::string>> Args;
    std::map<std::string, int> Env;
    std::string Cmd;
    // The order of this tuple is the order in which the fields are written: args, env, cmd.
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("args", &Launch::Args), json::Field("env", &Launch::Env),
                        json::Field("cmd", &Launch::Cmd)};
    }
  };
  Message m;
  m.Seq = 1;
  m.Type = "request";
  m.Command = "launch";
  m.Arguments.text = EncodeClassicValue(Launch{std::nullopt, {{"b", 2}, {"a", 1}}, "a<b && c>d"});
  // success is written even when false and on a request, while the other fields left unset here,
  // such as request_seq and event, do not appear.
  EXPECT_EQ(EncodeClassic(m),
            R"({"seq":1,"type":"request","command":"launch","arguments":{"args":null,"env":{"a":1,"b":2},)"
            R"("cmd":"a\u003cb \u0026\u0026 c\u003ed"},"success":false})");
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  base::Fd a(sp[0]), b(sp[1]);
  ASSERT_TRUE(WriteMessage(a.get(), m));
  Reader r(b.get());
  Message back;
  ASSERT_TRUE(ReadMessage(r, back));
  EXPECT_EQ(back, m);
}

// ---- the client, against an adapter played over a socket pair ----

struct Peer {
  // fd must stay declared before r: members are initialised in declaration order, and r is built
  // from the descriptor that fd already holds.
  base::Fd fd;
  Reader r;
  explicit Peer(base::Fd f) : fd(std::move(f)), r(fd.get()) {}
  // Only EXPECT fits here, because a failing ASSERT returns without a value and this method has to
  // return a message.
  Message read() {
    Message m;
    auto s = ReadMessage(r, m);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return m;
  }
  void send(const std::string& json) {
    std::string f = frame(json);
    // The frame has to go out in a single write; a short one counts as a failure and is not
    // continued.
    ASSERT_EQ(::write(fd.get(), f.data(), f.size()), ssize_t(f.size()));
  }
};

// Both ends live on the heap, so an adapter thread can keep a reference to the Peer, and a test
// can destroy the client at a moment of its choosing.
std::pair<std::unique_ptr<Client>, std::unique_ptr<Peer>> pair(Client::Children children = {}) {
  int sp[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  return {std::make_unique<Client>(base::Fd(sp[0]), std::move(children)), std::make_unique<Peer>(base::Fd(sp[1]))};
}

TEST(Client, CallsAreAnsweredBySeqAndStrayAnswersDropped) {
  auto [c, peer] = pair();
  // Call blocks until its answer arrives, so the adapter's side needs a thread of its own.
  std::thread adapter([&p = *peer] {
    Message req = p.read();
    EXPECT_EQ(req.Seq, 1);
    EXPECT_EQ(req.Command, "threads");
    EXPECT_EQ(req.Arguments.text, R"({"x":1})");
    // No call has number 99. Were this answer matched by arrival instead of by request_seq, the
    // first call would return {"wrong":1}.
    p.send(R"({"seq":1,"type":"response","request_seq":99,"success":true,"body":{"wrong":1}})");
    // Arrives while a call is waiting and is fetched only after all three calls, which shows that
    // events are queued apart from answers.
    p.send(R"({"seq":2,"type":"event","event":"output","body":{}})");
    p.send(R"({"seq":3,"type":"response","request_seq":1,"success":true,"body":{"threads":[]}})");
    Message second = p.read();
    p.send(R"({"seq":4,"type":"response","request_seq":)" + std::to_string(second.Seq) + R"(,"success":true})");
    Message third = p.read();
    p.send(R"({"seq":5,"type":"response","request_seq":)" + std::to_string(third.Seq) +
           R"(,"success":false,"command":"next"})");
  });
  json::RawJSON body;
  ASSERT_TRUE(c->Call(Ctx::Background(), "threads", json::RawJSON{R"({"x":1})"}, &body));
  EXPECT_EQ(body.text, R"({"threads":[]})");
  // The second answer has no body, and the marker text shows that the caller's variable is then
  // left as it was.
  body.text = "untouched";
  ASSERT_TRUE(c->Call(Ctx::Background(), "pause", json::RawJSON{}, &body));
  EXPECT_EQ(body.text, "untouched");
  auto s = c->Call(Ctx::Background(), "next", json::RawJSON{}, nullptr);
  ASSERT_FALSE(s);
  // The failed answer carries no message, so the error text is made from the command.
  EXPECT_EQ(s.error().Text(), "next failed");
  auto ev = c->NextEvent(Ctx::Background());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Event, "output");
  adapter.join();
}

TEST(Client, ReverseRequestsOnlyAnAllowedStartDebugging) {
  struct Case {
    std::string command;
    bool haveChildren, says, success;
  };
  // Only the last row succeeds: the command must be startDebugging, a handler must exist and the
  // handler must say yes. Each other row breaks one of these conditions.
  const Case cases[] = {
      {"runInTerminal", true, true, false},
      {"startDebugging", false, true, false},
      {"startDebugging", true, false, false},
      {"startDebugging", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.haveChildren ? " with children" : "") + (c.says ? " yes" : " no"));
    // Declared before the client, whose handler writes to it, so that it is destroyed after the
    // client.
    std::string seen;
    Client::Children children;
    if (c.haveChildren)
      children = [&, says = c.says](const json::RawJSON& a) {
        seen = a.text;
        return says;
      };
    auto [client, peer] = pair(children);
    peer->send(R"({"seq":8,"type":"request","command":")" + c.command + R"(","arguments":{"request":"launch"}})");
    // The answer depends on what the handler returned, so once it has been read the handler is
    // done and seen can be compared.
    Message a = peer->read();
    EXPECT_EQ(a.Type, "response");
    EXPECT_EQ(a.RequestSeq, 8);
    EXPECT_EQ(a.Command, c.command);
    EXPECT_EQ(a.Success, c.success);
    EXPECT_EQ(a.Msg, c.success ? "" : "Quillmere does not allow " + c.command);
    if (c.haveChildren && c.command == "startDebugging") {
      EXPECT_EQ(seen, R"({"request":"launch"})");
    }
  }
}

TEST(Client, AWaitingCallFailsAtOnceWhenTheStreamCloses) {
  auto [c, peer] = pair();
  std::thread adapter([&p = *peer] {
    // Taking the request first makes sure the call has been sent before the stream closes. The
    // call has no deadline, so only the close can end its wait.
    p.read();
    p.fd.Close();
  });
  auto s = c->Call(Ctx::Background(), "initialize", json::RawJSON{"{}"}, nullptr);
  adapter.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrEnded())) << s.error().Text();
  // A call made after the end fails with the same error as the one that was waiting.
  auto later = c->Call(Ctx::Background(), "threads", json::RawJSON{}, nullptr);
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrEnded()));
  EXPECT_TRUE(c->Done().IsSet());
  EXPECT_FALSE(c->NextEvent(Ctx::Background()));
}

TEST(Client, ADeadlineGivesUpAndTheLateAnswerIsDropped) {
  auto [c, peer] = pair();
  // Nobody reads the Peer's end yet, so the call can finish only through its 50 ms limit.
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), std::chrono::milliseconds(50));
  auto s = c->Call(ctx, "evaluate", json::RawJSON{}, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrNoAnswer()));
  // The abandoned request was still sent, and its number is needed to build the late answer.
  Message req = peer->read();
  peer->send(R"({"seq":1,"type":"response","request_seq":)" + std::to_string(req.Seq) + R"(,"success":true})");
  // Sent behind the late answer on the same stream, so receiving it proves that the reader passed
  // over that answer and still works.
  peer->send(R"({"seq":2,"type":"event","event":"after"})");
  auto ev = c->NextEvent(Ctx::Background());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Event, "after");
  EXPECT_FALSE(c->Failure());
}

TEST(Client, AFullEventQueueDoesNotHoldUpClose) {
  auto [c, peer] = pair();
  // Five more than the queue holds: after NextEvent takes one, four are still too many, so the
  // reader is stuck on a full queue when Close is called.
  for (size_t i = 0; i < EventQueue + 5; ++i) peer->send(R"({"seq":1,"type":"event","event":"output"})");
  ASSERT_TRUE(c->NextEvent(Ctx::Background()));
  c->Close();
  EXPECT_TRUE(base::Is(c->Failure(), ErrEnded()));
  c.reset();  // joins the reader, blocked on the full queue until the close
}

}  // namespace
}  // namespace qm::debug
