// The debugger and its breakpoint store as the host's start-up makes them.
//
// Threads: Open, Register and Close on the start-up thread; Forget from the
// projects' forgetting hook.
#pragma once

#include <memory>
#include <string>

#include "host/api/module.hpp"
#include "host/debug/debugger.hpp"

namespace qm::debug {

class Service final : public api::Module {
 public:
  struct Deps {
    std::string dataDir;
    // Every collaborator of the debugger but the breakpoints, which the
    // service opens from "breakpoints.json" of the data folder.
    Debugger::Deps debugger;
  };
  static Result<std::unique_ptr<Service>> Open(Deps d);

  void Register(api::Server& srv) override;
  // Stops every session.
  void Close() override;
  // Drops what is kept of projects keep says no to, logging a failure.
  void Forget(const std::function<bool(const std::string&)>& keep);
  // What the projects' forgetting hook calls with each forgotten project; it
  // does nothing once the service is gone.
  std::function<void(const std::string&)> ForgetHook() const;

  Debugger& debugger() { return *debugger_; }
  Breakpoints& breakpoints() { return *breakpoints_; }

 private:
  Service() = default;
  Logger* log_ = nullptr;
  std::shared_ptr<Breakpoints> breakpoints_;
  std::shared_ptr<Debugger> debugger_;  // holds a pointer to breakpoints_
};

}  // namespace qm::debug
