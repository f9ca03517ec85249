// Loopback "/ws" endpoints for the tests of packages that serve the RPC server
// themselves: each Serve puts a handler on "/ws" of a fresh port of 127.0.0.1,
// behind RequireLoopback, served on a thread of its own until Close.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/httpd/server.hpp"

namespace qm::httpd::testing {

class LoopbackServers {
 public:
  LoopbackServers() = default;
  LoopbackServers(const LoopbackServers&) = delete;
  LoopbackServers& operator=(const LoopbackServers&) = delete;
  ~LoopbackServers() { Close(); }

  // The address (host:port) where "/ws" now answers with ws; requests run under base.
  std::string Serve(http::Handler ws, const Ctx& base) {
    auto& s = servers_.emplace_back();
    s.mux = std::make_unique<Mux>();
    s.mux->Handle("/ws", std::move(ws));
    Options o;
    o.base = base;
    s.http = std::make_unique<Server>(o, RequireLoopback(s.mux->AsHandler()));
    auto l = Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    if (!l) return "";
    std::string addr = l->Addr();
    s.serving = std::thread([h = s.http.get(), l = std::move(*l)]() mutable { (void)h->Serve(std::move(l)); });
    return addr;
  }

  // Closes every server and waits for its thread.
  void Close() {
    for (auto& s : servers_) s.http->Close();
    for (auto& s : servers_)
      if (s.serving.joinable()) s.serving.join();
    servers_.clear();
  }

 private:
  struct served {
    std::unique_ptr<Mux> mux;
    std::unique_ptr<Server> http;
    std::thread serving;
  };
  std::deque<served> servers_;
};

}  // namespace qm::httpd::testing
