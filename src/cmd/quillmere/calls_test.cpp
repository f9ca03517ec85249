// The commands Claude Code runs: "hook" and "statusline" post to a loopback
// endpoint, print only what they should and never fail Claude Code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "cmd/quillmere/run.hpp"
#include "host/httpd/server.hpp"
#include "lib/base/text.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::quillmere {
namespace {

// A host's endpoints on the loopback that keep what they get and answer as told.
struct Endpoint {
  struct Got {
    std::string path, query, auth, launch, body;
  };
  std::mutex mu;
  std::vector<Got> got;
  http::Response answer;
  httpd::Mux mux;
  std::unique_ptr<httpd::Server> srv;
  std::thread serving;
  std::string base;

  Endpoint() {
    answer.status = 204;
    auto h = [this](http::Request& r) {
      auto body = r.ReadBody(1 << 20);
      std::lock_guard l(mu);
      got.push_back({r.path, r.raw_query, std::string(r.header.Get("Authorization")),
                     std::string(r.header.Get("Quillmere-Launch")), body ? *body : ""});
      return answer;
    };
    mux.Handle("/hook", h);
    mux.Handle("/statusline", h);
    srv = std::make_unique<httpd::Server>(httpd::Options{}, mux.AsHandler());
    auto l = httpd::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    base = "http://" + l->Addr();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)srv->Serve(std::move(l)); });
    ::setenv("QUILLMERE_HOOK_TOKEN", "tok", 1);
    ::setenv("QUILLMERE_LAUNCH", "launch0000000001", 1);
  }
  ~Endpoint() {
    srv->Close();
    serving.join();
    ::unsetenv("QUILLMERE_HOOK_TOKEN");
    ::unsetenv("QUILLMERE_LAUNCH");
  }
  std::vector<Got> taken() {
    std::lock_guard l(mu);
    return std::exchange(got, {});
  }
};

struct Ran {
  int code;
  std::string out, err;
};

Ran call(std::vector<std::string> args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = run(Ctx::Background(), args, {in, out, err});
  return {code, out.str(), err.str()};
}

TEST(HookCommand, PostsTheEventAndPrintsOnlyAJSONAnswer) {
  Endpoint e;
  testkit::ReservedPort none;  // nothing listens there
  e.answer.status = 200;
  e.answer.body = R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"x"}})";
  auto r = call({"hook", "--endpoint", e.base + "/hook", "--session", "s1"}, R"({"hook_event_name":"UserPromptSubmit"})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, e.answer.body);
  auto got = e.taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/hook");
  EXPECT_EQ(got[0].query, "session=s1");
  EXPECT_EQ(got[0].auth, "Bearer tok");
  EXPECT_EQ(got[0].launch, "launch0000000001");
  EXPECT_EQ(got[0].body, R"({"hook_event_name":"UserPromptSubmit"})");

  call({"hook", "--endpoint", e.base + "/hook", "--session", "s1", "--hold"}, "{}");
  EXPECT_EQ(e.taken().at(0).query, "session=s1&hold=1");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body;
    size_t posts;
  } cases[] = {
      {"not JSON", {"--endpoint", e.base + "/hook", "--session", "s1"}, 200, "not json", 1},
      {"no content", {"--endpoint", e.base + "/hook", "--session", "s1"}, 204, "", 1},
      {"a refusal", {"--endpoint", e.base + "/hook", "--session", "s1"}, 403, "{}", 1},
      {"bad flags", {"--nonsense"}, 200, "{}", 0},
      {"not a loopback endpoint", {"--endpoint", "http://localhost:1/hook", "--session", "s1"}, 200, "{}", 0},
      {"a bad session id", {"--endpoint", e.base + "/hook", "--session", "-s"}, 200, "{}", 0},
      {"no host", {"--endpoint", "http://" + none.Addr() + "/hook", "--session", "s1"}, 200, "{}", 0},
  };
  for (const auto& c : cases) {
    e.answer.status = c.status;
    e.answer.body = c.body;
    std::vector<std::string> args = {"hook"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = call(args, "{}");
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(e.taken().size(), c.posts) << c.name;
  }
  ::unsetenv("QUILLMERE_HOOK_TOKEN");
  call({"hook", "--endpoint", e.base + "/hook", "--session", "s1"}, "{}");
  EXPECT_TRUE(e.taken().empty()) << "no token, no post";
}

TEST(StatuslineCommand, PostsThenRunsTheUsersOwnCommand) {
  Endpoint e;
  struct Case {
    std::string name, then;
    int code;
    std::string out;
  } cases[] = {
      {"none", "", 0, ""},
      {"the payload on its input", "cat; echo", 0, "{\"model\":{}}\n"},
      {"its exit code", "echo partial; exit 2", 2, "partial\n"},
      {"killed", "kill -9 $$", 1, ""},
      {"not base64", "", 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"statusline", "--endpoint", e.base + "/statusline", "--session", "s1"};
    if (!c.then.empty()) args.insert(args.end(), {"--then", base::Base64URL(c.then)});
    if (c.name == "not base64") args.insert(args.end(), {"--then", "***"});
    auto r = call(args, R"({"model":{}})");
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    auto got = e.taken();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].path, "/statusline");
    EXPECT_EQ(got[0].body, R"({"model":{}})");
  }
  // Without a host the user's command still runs.
  testkit::ReservedPort none;
  auto r = call({"statusline", "--endpoint", "http://" + none.Addr() + "/statusline", "--session", "s1", "--then",
                 base::Base64URL("echo mine")},
                "{}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "mine\n");
  EXPECT_EQ(call({"statusline", "--bad"}, "{}").code, 0);
}

}  // namespace
}  // namespace qm::quillmere
