// Host control: the methods that act on the host process itself (its version and
// system, its log, the update status, checking for and installing releases,
// restarting and quitting) and the daily update check.
//
// Threads: handlers run on the RPC server's workers; all update state lives in
// the updater, which serialises operations by its phases. "host.install" holds
// its worker for the whole staging. Daily is one background task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/ctx.hpp"
#include "lib/guard/tasks.hpp"
#include "lib/hostlog/hostlog.hpp"
#include "proto/host_records.hpp"

namespace qm::hostctl {

// Whether the request's caller sits at this machine.
using LocalFunc = std::function<bool(const Ctx&, api::Conn&)>;
// Writes an audit entry: action and target.
using RecordFunc = std::function<void(const Ctx&, std::string_view, std::string_view)>;

// The report's system: this host runs on Linux.
inline constexpr std::string_view OS = "linux", Arch = "amd64";
inline constexpr size_t LogLines = 500;
inline constexpr auto InstallLimit = std::chrono::hours(1);
inline constexpr auto QuitDelay = std::chrono::milliseconds(300);

// What host control needs of the updater; the host's updater satisfies it
// through UpdaterOf.
class Updater {
 public:
  struct State {
    std::vector<std::string> Versions;
    base::SysTime CheckedAt{};  // zero before the first success
    std::string Phase, Staged, Error, Latest;
    bool Available = false;
  };
  virtual ~Updater() = default;
  virtual State Now() const = 0;
  // Every source (the site and the release list).
  virtual Error CheckAll(const Ctx& ctx) = 0;
  // The daily task's check.
  virtual Error CheckLatest(const Ctx& ctx) = 0;
  virtual Error Install(const Ctx& ctx, const std::string& version, bool whenIdle) = 0;
  virtual Error Restart(bool whenIdle) = 0;
  virtual void Cancel() = 0;
  // The updater's one error for "another operation is under way".
  virtual bool Busy(const Error& err) const = 0;
};

// Any updater with the host updater's operations.
template <class U>
class UpdaterOf final : public Updater {
 public:
  UpdaterOf(U& u, Error busy) : u_(u), busy_(std::move(busy)) {}
  State Now() const override {
    auto s = u_.State();
    return {s.Versions, s.CheckedAt, s.Phase, s.Staged, s.Error, s.Latest, s.Available};
  }
  Error CheckAll(const Ctx& ctx) override { return u_.checkAs(ctx, true); }
  Error CheckLatest(const Ctx& ctx) override { return u_.CheckLatest(ctx); }
  Error Install(const Ctx& ctx, const std::string& v, bool whenIdle) override { return u_.Install(ctx, v, whenIdle); }
  Error Restart(bool whenIdle) override { return u_.Restart(whenIdle); }
  void Cancel() override { u_.Cancel(); }
  bool Busy(const Error& err) const override { return base::Is(err, busy_); }

 private:
  U& u_;
  Error busy_;
};

struct SessionCount {
  int open = 0, working = 0;
};

// What the host hands to RegisterUpdates and Notify.
struct Updates {
  std::shared_ptr<hostctl::Updater> Updater{};
  std::function<SessionCount()> Sessions{};
  LocalFunc Local{};
  RecordFunc Record{};
  std::function<void()> Quit{};  // marks the quit, then stops the host
};

// "host.status", "host.logs" and "host.logsDownload"; log may be null.
void Register(api::Server& srv, std::string version, std::shared_ptr<hostlog::Log> log);
// "host.quit" alone, refused with the at-machine refusal for callers elsewhere.
void RegisterQuit(api::Server& srv, LocalFunc local, RecordFunc record, std::function<void()> quit);
// "host.updateStatus", "host.checkUpdate", "host.install", "host.restart" and "host.quit".
void RegisterUpdates(api::Server& srv, std::string version, Updates u);
// Broadcasts "host.update" with the status (owners only).
void Notify(api::Server& srv, std::string_view version, const Updates& u);

// The status as a client sees it.
proto::UpdateStatus status(const Updates& u, std::string_view version, bool local);
// The updater's failure as the client's error: busy "conflict", else "unavailable".
Error coded(const Updater& u, const Error& err);

// The daily update check: 60 s after start, then hourly, a check when allowed
// and the last success is 24 h old (or in the future); notify once for each new
// newer release. Returns at once for a build that is not a release or with
// updates switched off; else when the context ends.
struct DailyOptions {
  bool released = true;  // the running build is a release version
  bool off = false;      // QUILLMERE_UPDATE is "off"
  const base::Clock* clock = nullptr;
};
void Daily(const Ctx& ctx, hostctl::Updater& u, std::function<bool()> allowed, std::function<void(const std::string&)> notify,
           DailyOptions o = {});

// Host control as a module of the host. With updates and an allowed function
// it runs the daily check as its one task, from opening to closing.
class Service final : public api::Module {
 public:
  struct Deps {
    std::string version{};
    std::shared_ptr<hostlog::Log> log{};  // none when it could not be opened
    LocalFunc local{};
    RecordFunc record{};
    std::function<void()> quit{};
    std::optional<Updates> updates{};  // none: "host.quit" alone
    // The daily check: allowed reads the setting, notify tells clients.
    std::function<bool()> allowed{};
    std::function<void(const std::string&)> notify{};
    DailyOptions daily{};
    Ctx ctx = Ctx::Background();
  };
  static std::unique_ptr<Service> New(Deps d);
  ~Service() override { Close(); }
  void Register(api::Server& srv) override {
    hostctl::Register(srv, d_.version, d_.log);
    if (d_.updates)
      RegisterUpdates(srv, d_.version, *d_.updates);
    else
      RegisterQuit(srv, d_.local, d_.record, d_.quit);
  }
  void Close() override;

 private:
  explicit Service(Deps d) : d_(std::move(d)) {}
  Deps d_;
  CancelFunc stop_{};
  guard::Tasks tasks_;
};

}  // namespace qm::hostctl
