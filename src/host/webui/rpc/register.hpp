// "app.whatsNew" on the RPC server, and the web client's module of the host
// (target qm_webui_rpc, apart from the file server so that the latter needs
// nothing of the RPC server).
#pragma once

#include <string>

#include "host/api/module.hpp"
#include "host/webui/whatsnew.hpp"

namespace qm::webui {

// Registers "app.whatsNew" with the build's version string; the notes source must
// outlive the server. Any client may call it; it never fails.
void Register(api::Server& server, std::string version, const Notes& notes);

// The web client as a module of the host: "app.whatsNew" from the notes built
// into the program, and the client's files under "/".
class Service final : public api::Module {
 public:
  struct Deps {
    std::string version{};
  };
  static std::unique_ptr<Service> New(Deps d) { return std::unique_ptr<Service>(new Service(std::move(d))); }
  void Register(api::Server& srv) override;
  void Mount(httpd::Mux& mux) override;

 private:
  explicit Service(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace qm::webui
