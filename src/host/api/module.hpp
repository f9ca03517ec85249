// Module: a service as the host's start-up sees it. Each service package offers
// one: a concrete class with a static Open (when opening can fail, returning
// Result<std::unique_ptr<...>>) or New, taking a Deps record of the collaborators
// it needs, all made earlier in the start-up. The start-up then asks it to
// register its RPC methods and mount its HTTP routes, and on the way out, after
// every connection has ended, closes it: modules close in the reverse order of
// opening, each while the ones it was given are still open.
//
//   class Service final : public api::Module {
//    public:
//     struct Deps { std::string dataDir; Logger* log = nullptr; api::Notifier<"x.changed"> changed; };
//     static Result<std::unique_ptr<Service>> Open(Deps d);
//     void Register(api::Server& srv) override;   // srv.Handle<"x.get">(...)
//     void Close() override;                      // joins the service's own tasks
//   };
//
// Threads: Register and Mount run on the start-up thread before serving begins;
// Close runs once, on the closing thread, when no request can reach the module.
#pragma once

namespace qm::httpd {
class Mux;
}

namespace qm::api {

class Server;

class Module {
 public:
  virtual ~Module() = default;
  // Registers the module's RPC methods, each in its typed form.
  virtual void Register(Server&) {}
  // Mounts the module's HTTP routes.
  virtual void Mount(httpd::Mux&) {}
  // Ends every task the module started; after it returns nothing of the module
  // runs. The module is destroyed right after.
  virtual void Close() {}
};

}  // namespace qm::api
