// The stand-in relay (tests/relay/relay.mjs) on loopback for the package's
// tests: faults are scripted per path, the journal tells what the host sent.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/fd.hpp"
#include "lib/http/client.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::tunnel {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The constructor starts the relay as a child process and blocks until it prints one line of JSON
// with its port; the other calls are blocking HTTP requests to that port. If the start fails, a
// test failure is recorded and url_ stays empty.
class Relay {
 public:
  static constexpr const char* Credential = "cred-1";
  Relay() {
    int in[2], out[2];
    // Without O_CLOEXEC the child would inherit the write end of its own stdin and never see it
    // close.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::Fd err(::open((dir_ / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    std::string src = QM_SOURCE_DIR;
    auto cmd = proctree::Cmd(src + "/tests/oracle/node_modules/.bin/node", {src + "/tests/relay/relay.mjs"});
    cmd.env = std::vector<std::string>{std::string("RELAY_CREDENTIAL=") + Credential,
                                       "NODE_PATH=" + src + "/web/node_modules"};
    cmd.stdinFd = in[0];
    cmd.stdoutFd = out[1];
    cmd.stderrFd = err.get();
    // After the spawn the parent's copy of out[1] has to go, or the read loop below would hang if
    // the child died before printing a line.
    auto tree = proctree::Spawn(cmd, proctree::Leader::Group);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (!tree) {
      ADD_FAILURE() << tree.error().Text();
      ::close(out[0]);
      return;
    }
    tree_ = std::move(*tree);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // Parsing without exceptions turns an empty or cut-off line into a value that is no object, so
    // the failure can quote the relay's stderr.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "the relay did not start: " << testkit::ReadFile(dir_ / "err");
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(j["port"].get<int>());
  }
  // Closing stdin is the relay's cue to leave; if it has not gone after 10 s, End takes over.
  ~Relay() {
    ::close(stdin_);
    if (!tree_.WaitFor(10s)) tree_.End(nullptr, 5s);
  }
  const std::string& URL() const { return url_; }

  void Fault(json f) { post("fault", f); }
  // A failed request yields an empty array, so polling callers simply try again.
  json Journal() {
    http::ClientRequest req;
    req.url = url_ + "/_test/journal";
    auto r = http::Do(Ctx::Background(), req);
    if (!r) return json::array();
    return json::parse(r->body);
  }
  void Control(json c) { post("control", c); }
  void Tunnels(json c) { post("tunnels", c); }
  // Sets the account ("account") or the verification ("verify") the relay plays.
  void Set(const std::string& what, json c) { post(what, c); }
  // The journal's entries for one call.
  json Calls(const std::string& method, const std::string& path) {
    json out = json::array();
    for (auto& e : Journal())
      if (e["method"] == method && e["path"] == path) out.push_back(e);
    return out;
  }
  // Waits until the relay saw n calls of one kind.
  json AwaitCalls(const std::string& method, const std::string& path, size_t n) {
    // 400 tries 25 ms apart give at least 10 s before the failure is recorded.
    for (int i = 0; i < 400; i++) {
      auto c = Calls(method, path);
      if (c.size() >= n) return c;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the relay saw fewer than " << n << " " << method << " " << path;
    return Calls(method, path);
  }

 private:
  // One of the relay's own test calls below "/_test/", which answer 204.
  void post(const std::string& what, const json& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_ + "/_test/" + what;
    req.body = body.dump();
    auto r = http::Do(Ctx::Background(), req);
    // A fatal assertion leaves post alone: the calling test records the failure and runs on.
    ASSERT_TRUE(r && r->status == 204) << what << ": " << (r ? r->body : r.error().Text());
  }

  testkit::TempDir dir_{"qm-relay"};
  int stdin_ = -1;
  proctree::Tree tree_;
  std::string url_;
};

}  // namespace qm::tunnel
