/*
 * Runs the probe against a scripted local server and pins what each answer means to Reach and to
 * Models. The main table sends one answer to both calls, because the same status can be a success
 * for one and an error for the other. The later tests look at the request as the server saw it, at
 * failures below HTTP, and at the certificate check. Each server lives inside the test or loop
 * pass that uses it, so no recorded request carries over to another case.
 */
#include "host/provider/httpprobe/httpprobe.hpp"

#include <gtest/gtest.h>

#include "lib/testkit/httpscript.hpp"

namespace qm::provider::httpprobe {
namespace {

using testkit::Answer;
using testkit::ScriptedServer;

// Takes the error by reference so the conditional expressions below can mix its text with a
// literal.
std::string text(const Error& e) { return e.Text(); }

// Joins with commas and no spaces; an empty list gives "", which is how the table writes a
// readable answer without models.
std::string names(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& n : v) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Reach asks whether a service answers, so 404 and 302 succeed there while Models reports them. In
// "both forms" the ids b, a, b, -x and the names c and "" come out as a,b,c: sorted, repeats
// dropped, and the hyphenated and empty names left out.
TEST(Probe, AnswersAsATable) {
  // The padding is 2 MiB of spaces inside an otherwise valid empty list, so its size, above
  // MaxListBytes, is what makes it unreadable rather than its syntax.
  std::string big = R"({"data":[)" + std::string(2u << 20, ' ') + "]}";
  std::string six;
  // Ids run from m1000 to m1599. All have four digits, so byte order and number order agree and
  // the cut at 500 can be predicted.
  for (int i = 0; i < 600; ++i) six += std::string(six.empty() ? "" : ",") + "{\"id\":\"m" + std::to_string(1000 + i) + "\"}";
  struct Row {
    std::string what, answer;
    std::string reach;   // "" for success, else the error's text
    std::string models;  // the names, or "error: " and the text
  } rows[] = {
      {"not found", Answer("404 Not Found", "nothing"), "", "error: the server answered 404 Not Found"},
      {"redirect to a login page",
       Answer("302 Found", "", "text/html", "Location: http://127.0.0.1:1/login\r\n"), "",
       "error: the server answered 302 Found"},
      {"refused with a body", Answer("401 Unauthorized", std::string(4096, 'x')), "the token was refused",
       "error: the token was refused"},
      {"forbidden", Answer("403 Forbidden", ""), "the token was refused", "error: the token was refused"},
      {"down", Answer("503 Service Unavailable", ""), "the server answered 503 Service Unavailable",
       "error: the server answered 503 Service Unavailable"},
      {"both forms", Answer("200 OK", R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":"-x"}],"models":[{"name":"c"},{"name":""}]})"),
       "", "a,b,c"},
      {"keys in any case", Answer("200 OK", R"({"Data":[{"ID":"x1"}],"MODELS":[{"Name":"y1"}],"other":1})"), "", "x1,y1"},
      {"trailing bytes after the value", Answer("200 OK", R"({"data":[{"id":"a"}]} garbage)"), "", "a"},
      {"no list at all", Answer("200 OK", "{}"), "", ""},
      {"not JSON", Answer("200 OK", "<html>"), "", "error: the server's model list could not be read"},
      {"wrong shape", Answer("200 OK", R"({"data":{"id":"a"}})"), "", "error: the server's model list could not be read"},
      {"too large", Answer("200 OK", big), "", "error: the server's model list could not be read"},
  };
  for (const auto& r : rows) {
    // The handler reads the current row by reference and gives the same answer to both requests;
    // the server ends with the loop pass, before the row changes.
    ScriptedServer srv([&](const testkit::SeenRequest&) { return r.answer; });
    Probe p;
    auto reached = p.Reach(Ctx::Background(), srv.URL() + "/v1/models", "tok");
    EXPECT_EQ(reached ? "" : text(reached.error()), r.reach) << r.what;
    auto got = p.Models(Ctx::Background(), srv.URL() + "/v1/models", "tok");
    EXPECT_EQ(got ? names(*got) : "error: " + text(got.error()), r.models) << r.what;
    // Equal text is not enough: callers recognise a refused token by the error's identity, so both
    // calls must return that same error.
    if (r.reach == "the token was refused") {
      EXPECT_TRUE(base::Is(reached.error(), ErrTokenRefused())) << r.what;
      EXPECT_TRUE(base::Is(got.error(), ErrTokenRefused())) << r.what;
    }
  }

  // 600 valid names: the 500 lowest in byte order.
  ScriptedServer srv([&](const testkit::SeenRequest&) { return Answer("200 OK", "{\"data\":[" + six + "]}"); });
  auto got = Probe().Models(Ctx::Background(), srv.URL() + "/v1/models", "");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 500u);
  // From m1000, 500 names end at m1499; the last hundred, m1500 to m1599, are the ones cut off.
  EXPECT_EQ(got->front(), "m1000");
  EXPECT_EQ(got->back(), "m1499");
}

// The first call carries a token and the second none, which shows that the token does not linger
// in the shared Probe. The second path also shows that the address is requested as given, with
// nothing appended.
TEST(Probe, HeadersSent) {
  ScriptedServer srv([](const testkit::SeenRequest&) { return Answer("200 OK", "{}"); });
  Probe p;
  ASSERT_TRUE(p.Reach(Ctx::Background(), srv.URL() + "/v1/models", "sk-test"));
  ASSERT_TRUE(p.Models(Ctx::Background(), srv.URL() + "/api/tags", ""));
  auto seen = srv.Seen();
  // Stops the test here if a request is absent, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[1].target, "/api/tags");
  EXPECT_FALSE(seen[1].Has("authorization")) << "no token, no header";
  EXPECT_EQ(seen[1].Header("anthropic-version"), "2023-06-01");
}

TEST(Probe, TransportFailures) {
  // Nothing listens: the transport's own error.
  int port;
  {
    // Started just to obtain a port number; the inner block ends its life before the port is used.
    ScriptedServer gone([](const testkit::SeenRequest&) { return ""; });
    port = gone.Port();
  }
  auto r = Probe().Reach(Ctx::Background(), "http://127.0.0.1:" + std::to_string(port) + "/v1/models", "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connection refused"), std::string::npos) << r.error().Text();
  // A failed connection says nothing about the token, so it must not look like a refusal.
  EXPECT_FALSE(base::Is(r.error(), ErrTokenRefused()));

  // A service that never answers: the exchange's limit ends it as a time-out.
  ScriptedServer silent([](const testkit::SeenRequest&) { return ""; });
  silent.Silent(true);
  // 200 ms instead of the default 3 s keeps the test short while still going through the time-out
  // path.
  Probe quick({.timeout = std::chrono::milliseconds(200)});
  auto t = quick.Models(Ctx::Background(), silent.URL() + "/v1/models", "");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Timeout()) << t.error().Text();

  // A cancelled request is the context's error.
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  // Cancelled before the call. The server is still silent, so without the cancellation this
  // request would end in a time-out and a different error.
  cancel();
  auto c = Probe().Reach(ctx, silent.URL() + "/v1/models", "");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("context canceled"), std::string::npos) << c.error().Text();

  // An address that is not one.
  EXPECT_FALSE(Probe().Reach(Ctx::Background(), "not an address", ""));
}

// The same server is asked twice: once by a probe given the test authority, once by a probe that
// relies on the system's.
TEST(Probe, HTTPS) {
  testkit::TestCA ca;
  ASSERT_TRUE(ca.ok);
  ScriptedServer srv([](const testkit::SeenRequest&) { return Answer("200 OK", R"({"data":[{"id":"tls-model"}]})"); },
                     ca.certFile, ca.keyFile);
  auto got = Probe({.caFile = ca.caFile}).Models(Ctx::Background(), srv.URL() + "/v1/models", "tok");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(names(*got), "tls-model");
  // This count is the baseline: if the second probe's request got through, the check at the end
  // would find 2.
  ASSERT_EQ(srv.Seen().size(), 1u);
  EXPECT_EQ(srv.Seen()[0].Header("authorization"), "Bearer tok");

  // The system's authorities do not know the test CA: nothing is sent.
  auto untrusted = Probe().Reach(Ctx::Background(), srv.URL() + "/v1/models", "tok");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(srv.Seen().size(), 1u) << "the token never reached an unchecked server";
}

}  // namespace
}  // namespace qm::provider::httpprobe
