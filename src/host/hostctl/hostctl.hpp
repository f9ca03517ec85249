// Host control: the methods that act on the host process itself.
#pragma once

#include <functional>

#include "host/api/module.hpp"
#include "host/api/server.hpp"

namespace qm::hostctl {

// Whether the request's caller sits at this machine.
using LocalFunc = std::function<bool(const Ctx&, api::Conn&)>;

// Registers "host.quit": refused ("forbidden") unless the caller is local; the quit
// request runs 300 ms later, so that the answer reaches the client first.
void RegisterQuit(api::Server& srv, LocalFunc local, std::function<void()> quit);

// Host control as a module of the host.
class Service final : public api::Module {
 public:
  struct Deps {
    LocalFunc local{};           // whether a request's caller sits at this machine
    std::function<void()> quit;  // the quit request: marker, then the host ends
  };
  static std::unique_ptr<Service> New(Deps d) { return std::unique_ptr<Service>(new Service(std::move(d))); }
  void Register(api::Server& srv) override { RegisterQuit(srv, d_.local, d_.quit); }

 private:
  explicit Service(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace qm::hostctl
