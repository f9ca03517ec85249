#include "host/webui/rpc/register.hpp"

#include "host/api/server.hpp"

namespace qm::webui {

void Register(api::Server& server, std::string version, const Notes& notes) {
  server.Handle("app.whatsNew",
                api::Func([version = std::move(version), &notes](const Ctx&, api::Conn&,
                                                                 const proto::Empty&) -> Result<WhatsNew> {
                  return Answer(version, notes);
                }));
}

}  // namespace qm::webui
