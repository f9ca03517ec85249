/*
 * Hooks the web client into the host: one RPC method answered from the release notes, and the
 * client's files mounted at "/".
 */
#include "host/webui/rpc/register.hpp"

#include "host/api/server.hpp"
#include "host/httpd/server.hpp"
#include "host/webui/folder.hpp"
#include "host/webui/handler.hpp"

namespace qm::webui {

void Register(api::Server& server, std::string version, const Notes& notes) {
  server.Handle<"app.whatsNew">(
      [version = std::move(version), &notes](const Ctx&, api::Conn&, const proto::Empty&) -> Result<WhatsNew> {
        return Answer(version, notes);
      });
}

void Service::Register(api::Server& srv) {
  // Static, because the handler keeps a reference to it after this call returns.
  static const Files notes(NotesFolder());
  webui::Register(srv, d_.version, notes);
}

void Service::Mount(httpd::Mux& mux) { mux.Handle("/", Handler()); }

}  // namespace qm::webui
