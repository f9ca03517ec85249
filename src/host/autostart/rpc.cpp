/*
 * Serves the autostart setting through one call that reads it and one that changes it, both
 * answering with the state as read at the end. Service::New opens the setting and calls Started
 * when addsItself agrees; Service::Register then adds the calls, or none if opening failed. The
 * handlers share ownership of the setting, so they outlive the Service, which StartUp drops as
 * soon as it has registered.
 */
#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/autostart/autostart.hpp"
#include "proto/autostart_records.hpp"

namespace qm::autostart {

namespace {

Result<proto::Autostart> status(const Autostart& a, const IsLocalFunc& isLocal, const Ctx& ctx) {
  auto on = a.On();
  if (!on) return Fail(api::Errorf(api::CodeUnavailable, "%s", on.error()));
  return proto::Autostart{*on, isLocal && isLocal(ctx)};
}

}  // namespace

void Register(api::Server& srv, std::shared_ptr<const Autostart> a, IsLocalFunc isLocal, RecordFunc record) {
  srv.Handle<"host.autostart">(
      [a, isLocal](const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::Autostart> {
        return status(*a, isLocal, ctx);
      });
  srv.Handle<"host.setAutostart">(
      [a, isLocal, record](const Ctx& ctx, api::Conn&, const proto::AutostartParams& p) -> Result<proto::Autostart> {
        // Switching on reaches outside the host, so it is for the machine's own
        // user; switching off is allowed from any owner.
        if (p.On && !(isLocal && isLocal(ctx)))
          return Fail(api::AtMachine());
        if (auto st = a->Set(p.On); !st) return Fail(api::Errorf(api::CodeUnavailable, "%s", st.error()));
        // Recorded only after Set has succeeded, so a refused or failed change leaves no record.
        if (record) record(ctx, p.On ? "autostart_on" : "autostart_off", "");
        return status(*a, isLocal, ctx);
      });
}

void StartUp(api::Server& srv, const std::string& dataDir, const std::string& self, std::string_view version,
             IsLocalFunc isLocal, RecordFunc record, Logger& log) {
  Service::New({dataDir, self, std::string(version), std::move(isLocal), std::move(record), &log})->Register(srv);
}

std::unique_ptr<Service> Service::New(Deps d) {
  Logger& log = d.log ? *d.log : base::Discard();
  auto a = openAutostart(d.dataDir, d.self);
  if (!a) {
    log.Printf("autostart: %v", a.error());
    // A setting that cannot be opened is logged and gives a Service without one, so the host still
    // starts.
    return std::unique_ptr<Service>(new Service(nullptr, std::move(d)));
  }
  if (addsItself(d.self, d.version))
    if (auto st = a->Started(); !st) log.Printf("autostart: %v", st.error());
  return std::unique_ptr<Service>(new Service(std::make_shared<const Autostart>(std::move(*a)), std::move(d)));
}

void Service::Register(api::Server& srv) {
  if (a_) autostart::Register(srv, a_, d_.isLocal, d_.record);
}

}  // namespace qm::autostart
