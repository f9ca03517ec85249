// The test runner as the host's start-up makes it.
//
// Threads: New, Register and Close on the start-up thread; the forgetting hook
// from the projects'.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/api/module.hpp"
#include "host/testrun/runner.hpp"

namespace qm::testrun {

class Service final : public api::Module {
 public:
  static std::unique_ptr<Service> New(Runner::Deps d);

  void Register(api::Server& srv) override;
  // Ends every run.
  void Close() override;
  // What the projects' forgetting hook calls; it does nothing once the service is gone.
  std::function<void(const std::string&)> ForgetHook(std::function<bool(const std::string&)> known) const;

  Runner& runner() { return *runner_; }

 private:
  Service() = default;
  std::shared_ptr<Runner> runner_;
};

}  // namespace qm::testrun
