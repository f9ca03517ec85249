// The terminals as a service of the host: the one terminal manager, its methods,
// and at shutdown every terminal closed (each program with its whole session)
// once no connection is left.
#pragma once

#include <memory>

#include "host/api/module.hpp"
#include "host/term/register.hpp"
#include "host/term/runner.hpp"
#include "host/term/term.hpp"

namespace qm::term {

class Service final : public api::Module {
 public:
  struct Deps {
    const files::Checkouts* checkouts = nullptr;  // a working folder's address to its folder
    ManagerOptions options{};
  };
  static std::unique_ptr<Service> New(Deps d);
  void Register(api::Server& srv) override;
  // Closes every terminal, all at once, and returns when all have closed.
  void Close() override;

  // For the services opened after it: sessions, run configurations, debugging.
  Manager& terms() { return *m_; }
  Runner runner() { return Runner{m_.get()}; }

 private:
  explicit Service(Deps d) : d_(std::move(d)), m_(std::make_unique<Manager>(d_.options)) {}
  Deps d_;
  std::unique_ptr<Manager> m_;
};

}  // namespace qm::term
