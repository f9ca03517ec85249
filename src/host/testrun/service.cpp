/*
 * Puts one Runner behind the host's module calls; New comes first, since Register and Close
 * dereference the runner it sets.
 */
#include "host/testrun/service.hpp"

#include "host/testrun/register.hpp"

namespace qm::testrun {

std::unique_ptr<Service> Service::New(Runner::Deps d) {
  std::unique_ptr<Service> s(new Service());
  s->runner_ = Runner::New(std::move(d));
  return s;
}

void Service::Register(api::Server& srv) { testrun::Register(srv, *runner_); }

void Service::Close() { runner_->Close(); }

std::function<void(const std::string&)> Service::ForgetHook(std::function<bool(const std::string&)> known) const {
  // A weak pointer, so that a stored hook cannot keep the runner alive; the string argument goes
  // unused.
  return [r = std::weak_ptr<Runner>(runner_), known = std::move(known)](const std::string&) {
    if (auto rs = r.lock()) rs->Forget(known);
  };
}

}  // namespace qm::testrun
