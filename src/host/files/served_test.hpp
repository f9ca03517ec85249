// The file service on a real RPC server, over one project of a real folder, for
// tests that call its methods through a connection (api::Harness).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "host/api/pipe.hpp"
#include "host/api/pool.hpp"
#include "host/api/server.hpp"
#include "host/files/rpc.hpp"
#include "host/files/testutil_test.hpp"
#include "proto/frame.hpp"

namespace qm::files::testing {

struct Served {
  using Json = nlohmann::json;

  // Opens the project list on data, the file methods with the deps (their
  // projects filled in here) and the project on co (which must exist).
  void Start(const std::string& dataDir, const std::string& folder, FileService::Deps deps = {}) {
    if (!deps.todoWords) deps.todoWords = [] { return std::vector<std::string>{"TODO", "FIXME", "HACK", "XXX"}; };
    data = dataDir;
    co = folder;
    auto opened = Service::Open({.dataDir = data});
    ASSERT_TRUE(opened);
    list = std::move(*opened);
    deps.projects = &list->projects();
    deps.checkouts = &list->checkouts();
    svc = FileService::New(std::move(deps));
    // As the host wires them: a closed project is no longer watched.
    list->WhenClosed([this](const std::string& closed) { svc->watcher().Forget(closed); });
    auto project = list->projects().Open(co);
    ASSERT_TRUE(project);
    id = project->ID;
    api::Options o;
    o.version = "v1.0.0";
    o.machine = "box";
    o.pool = &pool;
    srv = api::Server::New(std::move(o));
    list->Register(*srv);
    svc->Register(*srv);
  }
  void Stop() {
    srv.reset();
    if (svc) svc->Close();
    svc.reset();
    list.reset();
    Protect("");
  }

  Projects& projects() { return list->projects(); }
  // The request's params with the project and, when given, the checkout.
  Json params(Json extra = Json::object(), const std::string& checkout = "") const {
    extra["projectId"] = id;
    if (!checkout.empty()) extra["checkout"] = checkout;
    return extra;
  }
  static Json call(api::Harness& h, std::string_view method, const Json& p) {
    auto r = h.Call(method, p.dump());
    return r ? Json::parse(*r, nullptr, false) : Json("no answer");
  }
  // A stream's bytes up to its end, credit returned as they come; "reset " and
  // the error record when it was reset.
  static std::string drain(api::Harness& h, uint32_t stream) {
    std::string out;
    while (auto f = h.Next()) {
      if (f->stream != stream) continue;
      if (f->type == proto::TypeData) {
        out += f->payload;
        auto w = proto::Window(stream, uint32_t(f->payload.size()));
        h.SendFrame(w.Type, w.Stream, w.Payload.view());
      } else if (f->type == proto::TypeEnd) {
        return out;
      } else if (f->type == proto::TypeReset) {
        return "reset " + f->payload;
      }
    }
    return "no end";
  }

  std::string data, co, id;
  api::BlockingPool pool{api::BlockingPool::Options{4, 64, std::chrono::seconds(60)}};
  std::unique_ptr<Service> list;
  std::unique_ptr<FileService> svc;
  std::unique_ptr<api::Server> srv;
};

// Served over a fresh git repository (a first commit of README) in a
// temporary folder: the data folder in top/data, the project in top/project.
class ServedRepo : public ::testing::Test, protected Served {
 protected:
  void SetUp() override {
    top = TempDir();
    fs::create_directories(top + "/data");
    InitRepo(top + "/project");
    Start(top + "/data", top + "/project");
  }
  void TearDown() override {
    Stop();
    fs::remove_all(top);
  }
  std::string top;
};

}  // namespace qm::files::testing
