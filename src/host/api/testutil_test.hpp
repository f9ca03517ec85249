// A server on a fake clock and a pool of its own, with its log lines and refusals
// collected, for the tests of this package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/api/errors.hpp"
#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/log.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::api::testing {

using Json = nlohmann::json;

struct Fixture {
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> forbidden;
  std::vector<std::string> panics;
  base::FuncLogger log{[this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }};
  BlockingPool pool{BlockingPool::Options{4, 1024, std::chrono::seconds(60)}};
  std::unique_ptr<Server> srv;

  Fixture() {
    Options o;
    o.version = "v1.2.3";
    o.machine = "box";
    o.log = &log;
    o.clock = &clock;
    o.pool = &pool;
    o.onForbidden = [this](std::string_view role, std::string_view method) {
      std::lock_guard g(mu);
      forbidden.emplace_back(role, method);
    };
    o.onPanic = [this](std::string_view phrase, std::exception_ptr) {
      std::lock_guard g(mu);
      panics.emplace_back(phrase);
    };
    srv = Server::New(std::move(o));
  }

  std::vector<std::string> Panics() {
    std::lock_guard g(mu);
    return panics;
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu);
    return lines;
  }
};

// Waits (polling) until a condition holds, within a generous limit.
using testkit::Eventually;

// The code and the message of a coded error ("" and the whole text when it has none).
inline std::string CodeOf(const Error& e) {
  auto* c = AsCoded(e);
  return c ? c->code : "";
}
inline std::string MessageOf(const Error& e) {
  auto* c = AsCoded(e);
  return c ? c->message : e.Text();
}

// A gate that blocked handlers wait at until it opens (or their context ends).
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass(const Ctx& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_ || ctx.Done(); });
    --waiting_;
  }
  bool WaitFor(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

inline Json Parse(const std::optional<std::string>& s) {
  if (!s) return Json();
  return Json::parse(*s, nullptr, false);
}

}  // namespace qm::api::testing
