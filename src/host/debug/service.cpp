/*
 * Opens the breakpoint store, then builds the debugger on a raw pointer to it, and forwards
 * registration, closing and forgetting. That pointer fixes the order: the store is made first and
 * must go last.
 */
#include "host/debug/service.hpp"

#include "host/debug/register.hpp"

namespace qm::debug {

Result<std::unique_ptr<Service>> Service::Open(Deps d) {
  std::unique_ptr<Service> s(new Service());
  s->log_ = d.debugger.log ? d.debugger.log : &base::Discard();
  auto b = Breakpoints::Open(
      std::make_shared<BreakpointFile>(d.dataDir + "/" + std::string(BreakpointFileName), s->log_));
  if (!b) return Fail(b.error());
  s->breakpoints_ = std::move(*b);
  d.debugger.breakpoints = s->breakpoints_.get();
  s->debugger_ = Debugger::New(std::move(d.debugger));
  return s;
}

void Service::Register(api::Server& srv) { debug::Register(srv, *debugger_); }

void Service::Close() { debugger_->Close(); }

void Service::Forget(const std::function<bool(const std::string&)>& keep) {
  // A failure is only logged, so the debugger still forgets the projects.
  if (auto s = breakpoints_->Forget(keep); !s) log_->Printf("debug: forgetting removed projects: %v", s.error());
  debugger_->Forget(keep);
}

std::function<void(const std::string&)> Service::ForgetHook() const {
  // Weak pointers, so a hook kept by others does not keep the service's parts alive.
  return [b = std::weak_ptr<Breakpoints>(breakpoints_), d = std::weak_ptr<Debugger>(debugger_),
          log = log_](const std::string& id) {
    auto bs = b.lock();
    // Locked after the store and so released before it, which keeps the store alive under the
    // debugger.
    auto ds = d.lock();
    if (!bs || !ds) return;
    auto keep = [&id](const std::string& other) { return other != id; };
    if (auto s = bs->Forget(keep); !s) log->Printf("debug: forgetting a removed project: %v", s.error());
    ds->Forget(keep);
  };
}

}  // namespace qm::debug
