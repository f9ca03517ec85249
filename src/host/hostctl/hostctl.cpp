/*
 * Answers clients' requests about the host process itself and looks for new releases in the
 * background. The update handlers pass the work to the updater and then answer with a fresh
 * snapshot built by status, the same one that Notify broadcasts. No update state is kept here,
 * except that Daily remembers its last success and the release it last reported. Service ties the
 * handlers and the daily task together, and has to cancel the task's context before it closes the
 * task.
 */
#include "host/hostctl/hostctl.hpp"

#include "host/api/pool.hpp"
#include "host/api/timers.hpp"
#include "lib/base/rfc3339.hpp"
#include "proto/records.hpp"

namespace qm::hostctl {

namespace {

Error noLog() { return api::Errorf(api::CodeUnavailable, "there is no log file"); }

}  // namespace

void Register(api::Server& srv, std::string version, std::shared_ptr<hostlog::Log> log) {
  // The handlers run long after this function has returned, so they hold their own copy of the
  // version and a share of the log.
  srv.Handle<"host.status">([version](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::HostStatus> {
    return proto::HostStatus{version, std::string(OS), std::string(Arch)};
  });
  srv.Handle<"host.logs">([log](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::LogTail> {
    if (!log) return Fail(noLog());
    auto lines = log->Tail(LogLines);
    if (!lines) return Fail(lines.error());
    return proto::LogTail{std::move(*lines)};
  });
  srv.Handle<"host.logsDownload">(
      [log](const Ctx& ctx, api::Conn& c, const proto::Empty&) -> Result<proto::StreamResult> {
        if (!log) return Fail(noLog());
        int64_t want = log->Size();
        // The size is reserved on the connection before the log is read into memory, so a refusal
        // costs no memory. From here on, each failure has to give back what was reserved.
        auto first = c.Reserve(want);
        if (!first) return Fail(first.error());
        auto all = log->All();
        if (!all) {
          (*first)();
          return Fail(all.error());
        }
        std::vector<std::function<void()>> release{*first};
        // The log may have grown since it was measured.
        if (int64_t(all->size()) > want) {
          // Only the growth is reserved: a log measured at 1000 bytes and read at 1300 needs 300
          // more. If it shrank instead, the first reservation simply stays larger than needed.
          auto more = c.Reserve(int64_t(all->size()) - want);
          if (!more) {
            (*first)();
            return Fail(more.error());
          }
          release.push_back(*more);
        }
        // Shared because the stream's function is copied and runs on its own; every copy uses the
        // one buffer, which lives as long as the last of them.
        auto bytes = std::make_shared<const std::string>(std::move(*all));
        auto id = c.Stream(ctx, [bytes](api::Stream& s) -> Status { return s.Write(*bytes); }, release);
        if (!id) {
          // Once a stream has been accepted, the reservations are its to release. Only when it was
          // refused are they given back here.
          for (auto& r : release) r();
          return Fail(id.error());
        }
        return proto::StreamResult{*id};
      });
}

void RegisterQuit(api::Server& srv, LocalFunc local, RecordFunc record, std::function<void()> quit) {
  srv.Handle<"host.quit">([&srv, local = std::move(local), record = std::move(record), quit = std::move(quit)](
                              const Ctx& ctx, api::Conn& c, const proto::Empty&) -> Result<proto::Empty> {
    // Without a local function nobody counts as being at the machine, so the call is refused. The
    // check comes before the record, so refused calls leave no entry.
    if (!local || !local(ctx, c)) return Fail(api::AtMachine());
    if (record) record(ctx, "quit", "");
    // Later, so that the answer reaches the client first; on the pool, since
    // the quit writes a file.
    srv.timers().After(QuitDelay, [&srv, quit] { srv.pool().Submit(quit); });
    return proto::Empty{};
  });
}

proto::UpdateStatus status(const Updates& u, std::string_view version, bool local) {
  proto::UpdateStatus out;
  out.Current = std::string(version);
  out.Local = local;
  // Holds when there is no updater, and also when the updater reports an empty phase.
  out.Phase = "idle";
  if (u.Updater) {
    auto s = u.Updater->Now();
    out.Versions = std::move(s.Versions);
    out.Latest = std::move(s.Latest);
    out.Available = s.Available;
    // A zero time means no check has succeeded yet; the field then stays unset and does not show a
    // date in 1970.
    if (s.CheckedAt != base::SysTime{}) out.CheckedAt = base::FormatRFC3339UTC(s.CheckedAt);
    if (!s.Phase.empty()) out.Phase = std::move(s.Phase);
    out.Staged = std::move(s.Staged);
    out.Error = std::move(s.Error);
  }
  if (u.Sessions) {
    auto n = u.Sessions();
    out.Open = n.open;
    out.Working = n.working;
  }
  return out;
}

Error coded(const Updater& u, const Error& err) {
  // Busy is told apart so that the client can see that another operation is running. The text goes
  // through "%s" because it may itself contain percent signs.
  if (u.Busy(err)) return api::Errorf(api::CodeConflict, "%s", err.Text());
  return api::Errorf(api::CodeUnavailable, "%s", err.Text());
}

void RegisterUpdates(api::Server& srv, std::string version, Updates u) {
  // One constant copy shared by all the handlers. Checking, installing and restarting need its
  // Updater to be set; the status and quitting do without.
  auto up = std::make_shared<const Updates>(std::move(u));
  auto local = [up](const Ctx& ctx, api::Conn& c) { return up->Local && up->Local(ctx, c); };
  srv.Handle<"host.updateStatus">([up, version, local](const Ctx& ctx, api::Conn& c, const proto::Empty&)
                                      -> Result<proto::UpdateStatus> { return status(*up, version, local(ctx, c)); });
  srv.Handle<"host.checkUpdate">([up, version, local](const Ctx& ctx, api::Conn& c, const proto::Empty&)
                                     -> Result<proto::UpdateStatus> {
    // Every other failure is in the status's error.
    if (auto err = up->Updater->CheckAll(ctx); err && up->Updater->Busy(err)) return Fail(coded(*up->Updater, err));
    return status(*up, version, local(ctx, c));
  });
  srv.Handle<"host.install">([up, version, local](const Ctx& ctx, api::Conn& c, const proto::InstallParams& p)
                                 -> Result<proto::UpdateStatus> {
    // Recorded before the attempt, so an install that fails is in the audit as well.
    if (up->Record) up->Record(ctx, "update", p.Version);
    // A client that leaves does not stop the download.
    auto bounded = base::WithTimeout(base::WithoutCancel(ctx), InstallLimit);
    auto err = up->Updater->Install(bounded.first, p.Version, p.WhenIdle);
    // Releases the time limit on success and failure alike, before the error is looked at.
    bounded.second();
    if (err) return Fail(coded(*up->Updater, err));
    return status(*up, version, local(ctx, c));
  });
  srv.Handle<"host.restart">([up, version, local](const Ctx& ctx, api::Conn& c, const proto::RestartParams& p)
                                 -> Result<proto::UpdateStatus> {
    // Cancelling returns before the record below, so only a request to restart is written to the
    // audit.
    if (p.Cancel) {
      up->Updater->Cancel();
      return status(*up, version, local(ctx, c));
    }
    if (up->Record) up->Record(ctx, "restart", "");
    if (auto err = up->Updater->Restart(p.WhenIdle)) return Fail(coded(*up->Updater, err));
    return status(*up, version, local(ctx, c));
  });
  RegisterQuit(srv, up->Local, up->Record, up->Quit);
}

void Notify(api::Server& srv, std::string_view version, const Updates& u) {
  // One message goes to all receivers, so it cannot say who is at the machine; local is false for
  // everyone.
  srv.Broadcast<"host.update">(status(u, version, false));
}

void Daily(const Ctx& ctx, hostctl::Updater& u, std::function<bool()> allowed,
           std::function<void(const std::string&)> notify, DailyOptions o) {
  if (!o.released || o.off) return;
  const base::Clock& clock = o.clock ? *o.clock : base::SystemClock();
  // Kept in memory only, so the first allowed round after a start always checks.
  std::optional<base::SysTime> lastOK;
  std::string reported;
  if (!clock.Sleep(ctx, std::chrono::seconds(60))) return;
  for (;;) {
    auto now = clock.Now();
    // The last test is for a clock set back: after a success at 12:00 and a change to 09:00, the
    // age is minus 3 hours, and the next check would otherwise wait 27 hours.
    bool due = !lastOK || now - *lastOK >= std::chrono::hours(24) || *lastOK > now;
    if (allowed && allowed() && due) {
      // An empty error is success. A failed check leaves lastOK as it was, so it is tried again in
      // an hour and not in a day.
      if (!u.CheckLatest(ctx)) {
        lastOK = clock.Now();
        auto s = u.Now();
        // The same release is found again at each later check; comparing with the last one
        // reported keeps it to one notice.
        if (s.Available && s.Latest != reported) {
          reported = s.Latest;
          if (notify) notify(reported);
        }
      }
    }
    if (!clock.Sleep(ctx, std::chrono::hours(1))) return;
  }
}

std::unique_ptr<Service> Service::New(Deps d) {
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<Service> s(new Service(std::move(d)));
  if (s->d_.updates && s->d_.updates->Updater && s->d_.allowed) {
    auto made = base::WithCancel(s->d_.ctx);
    s->stop_ = made.second;
    // The task gets copies and a share of the updater, and nothing that refers back to the
    // Service.
    s->tasks_.Go("the daily update check",
                 [ctx = made.first, u = s->d_.updates->Updater, allowed = s->d_.allowed, notify = s->d_.notify,
                  o = s->d_.daily] { Daily(ctx, *u, allowed, notify, o); });
  }
  return s;
}

void Service::Close() {
  // Cancelling first wakes the task from its sleep of up to an hour, so that closing the tasks
  // does not have to sit it out. The destructor calls Close too.
  stop_();
  tasks_.Close();
}

}  // namespace qm::hostctl
