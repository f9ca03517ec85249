// The language servers as a module of the host: the manager made at start-up,
// its slots' states and files' diagnostics pushed as "lsp.status" and
// "lsp.diagnostics", the files watcher's change lists passed on, and every
// server given up at shutdown.
#pragma once

#include <functional>
#include <memory>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/files/checkouts.hpp"
#include "host/lsp/manager.hpp"

namespace qm::lsp {

// Binds the 25 lsp.* methods to the manager ("lsp.sync" and "lsp.close" in
// order per connection); only "lsp.status" answers a watching connection.
void Register(api::Server& srv, Manager& m);
// The editing half: completion, code actions, rename, formatting, signature
// help, inlay hints and file moves.
void RegisterEdits(api::Server& srv, Manager& m);

class Service final : public api::Module {
 public:
  struct Deps {
    const files::Checkouts* checkouts = nullptr;
    api::BlockingPool* pool = nullptr;  // the host's, for the folder scans
    base::Logger* log = nullptr;
    std::function<void(const proto::LSPServer&)> status{};                 // "lsp.status"
    std::function<void(const proto::LSPFileDiagnostics&)> diagnostics{};  // "lsp.diagnostics"
  };
  static std::unique_ptr<Service> New(Deps d);
  void Register(api::Server& srv) override;
  void Close() override { m_->Close(); }
  Manager& manager() { return *m_; }
  // The files watcher's hook.
  void FilesChanged(const proto::FilesChanged& c) { m_->FilesChanged(c); }

 private:
  explicit Service(std::unique_ptr<Manager> m) : m_(std::move(m)) {}
  std::unique_ptr<Manager> m_;
};

}  // namespace qm::lsp
