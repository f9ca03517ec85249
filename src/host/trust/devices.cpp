// The seven "devices." methods any owner or the machine uses, the device as
// clients see it, and the store's errors as RPC errors.
#include <filesystem>
#include <map>

#include "host/api/errors.hpp"
#include "host/trust/internal.hpp"
#include "host/trust/rpc.hpp"
#include "lib/base/rfc3339.hpp"

namespace qm::trust {

namespace {

constexpr int64_t AuditMethodMost = 2000;
constexpr const char* Warning = "Sessions and processes it started keep running, and what it did is not undone.";

std::string at(base::SysTime t) { return t == base::SysTime{} ? std::string() : base::FormatRFC3339UTC(t); }

Error rpcError(api::Code code, const Error& err) { return api::Errorf(code, "%s", err.Text()); }

// Bytes the two generations of the log hold now.
int64_t logSize(const std::string& path) {
  int64_t n = 0;
  for (const std::string& p : {path + ".1", path}) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    if (!ec) n += int64_t(size);
  }
  return n;
}

// Safety codes by device fingerprint (the digest of both its keys) for the
// machine's keys of the last listing: a listing hashes only new devices.
class codes {
 public:
  // Starts a listing with the machine's keys; forgets what was made for other
  // keys, and everything once revoked devices could have filled it past twice the list.
  void start(const secure::PublicKeys& machine) {
    base::Lock l(mu_);
    if (!machine_.Equal(machine) || byFingerprint_.size() > 2 * DevicesMost) {
      machine_ = machine;
      byFingerprint_.clear();
    }
  }
  std::vector<std::string> of(const Info& i) {
    base::Lock l(mu_);
    auto& code = byFingerprint_[i.Fingerprint];
    if (code.empty()) {
      auto c = secure::SafetyCode(machine_.mldsa, machine_.ed25519, i.Keys.mldsa, i.Keys.ed25519);
      code.assign(c.begin(), c.end());
    }
    return code;
  }

 private:
  base::Mutex mu_;
  secure::PublicKeys machine_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> byFingerprint_ QM_GUARDED_BY(mu_);
};

}  // namespace

proto::Device wire(const Info& i, const secure::PublicKeys* machine) {
  proto::Device d{.ID = i.ID, .Name = i.Name, .Role = i.Role, .VerifiedAt = i.VerifiedAt, .AddedBy = i.AddedBy,
                  .LastSeen = i.LastSeen, .Pending = i.Pending, .AddedAt = at(i.AddedAt), .ExpiresAt = at(i.ExpiresAt),
                  .VerifiedBy = i.VerifiedBy, .Connected = i.Connected, .SafetyCode = {},
                  .Fingerprint = i.Fingerprint, .NeedsCode = i.NeedsCode};
  if (machine && !machine->mldsa.empty()) {
    auto code = secure::SafetyCode(machine->mldsa, machine->ed25519, i.Keys.mldsa, i.Keys.ed25519);
    d.SafetyCode.assign(code.begin(), code.end());
  }
  return d;
}

Error apiError(const Error& err) {
  if (!err) return err;
  std::string t = err.Text();
  if (t == NoSuchDevice) return rpcError(api::CodeNotFound, err);
  if (t == MayNot || t == EmailOnLocally || t == OwnerLocally || t == CompareCode || t == ConfirmLocally)
    return rpcError(api::CodeForbidden, err);
  if (t == Unusable) return rpcError(api::CodeUnavailable, err);
  return err;
}

void Register(api::Server& srv, Store& store, HostKeys host) {
  auto cache = std::make_shared<codes>();
  srv.Handle<"devices.list">([&store, host, cache](const Ctx& ctx, api::Conn&, const proto::Empty&) -> Result<proto::DeviceList> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    auto list = store.List();
    if (!list) return Fail(apiError(list.error()));
    std::optional<secure::PublicKeys> keys = host ? host() : std::nullopt;
    proto::DeviceList out{.Self = *by, .EmailPairing = store.EmailPairing()};
    bool coded = keys && !keys->mldsa.empty();
    if (coded) cache->start(*keys);
    for (const auto& i : *list) {
      out.Devices.push_back(wire(i, nullptr));
      if (coded) out.Devices.back().SafetyCode = cache->of(i);
    }
    for (const auto& n : store.Notices())
      out.Notices.push_back({.ID = n.ID, .Kind = n.Kind, .DeviceID = n.DeviceID, .Device = n.Device, .By = n.By,
                             .At = stamp(n.At)});
    return out;
  });
  srv.Handle<"devices.rename">([&store](const Ctx& ctx, api::Conn&, const proto::RenameParams& p) -> Result<proto::Empty> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    if (Status s = store.Rename(p.ID, p.Name, *by); !s) return Fail(apiError(s.error()));
    return proto::Empty{};
  });
  srv.Handle<"devices.confirm">([&store](const Ctx& ctx, api::Conn&, const proto::ConfirmParams& p) -> Result<proto::Empty> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    if (Status s = store.Confirm(p.ID, *by, p.Fingerprint); !s) return Fail(apiError(s.error()));
    return proto::Empty{};
  });
  srv.Handle<"devices.revoke">([&store, host](const Ctx& ctx, api::Conn&, const proto::IDParams& p) -> Result<proto::RevokeResult> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    Revoked r = store.Revoke(p.ID, *by);
    bool notSaved = r.Err && r.Err.Text() == NotSaved;
    if (r.Err && !notSaved) return Fail(apiError(r.Err));
    std::optional<secure::PublicKeys> keys = host ? host() : std::nullopt;
    proto::RevokeResult out{.Warning = Warning, .NotSaved = notSaved};
    for (const auto& i : r.Removed) out.Removed.push_back(wire(i, keys ? &*keys : nullptr));
    for (const auto& i : r.Others) out.Others.push_back(wire(i, keys ? &*keys : nullptr));
    return out;
  });
  srv.Handle<"devices.setEmailPairing">([&store](const Ctx& ctx, api::Conn&, const proto::EmailPairingParams& p) -> Result<proto::Empty> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    if (Status s = store.SetEmailPairing(p.On, *by); !s) return Fail(apiError(s.error()));
    return proto::Empty{};
  });
  srv.Handle<"devices.audit">([&store](const Ctx& ctx, api::Conn&, const proto::AuditParams& p) -> Result<proto::AuditList> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    int64_t limit = p.Limit <= 0 || p.Limit > AuditMethodMost ? AuditListDefault : p.Limit;
    Listing l = store.Audit().List(p.Action, p.DeviceID, int(limit));
    if (l.err) return Fail(l.err);
    proto::AuditList out;
    for (auto& e : l.entries)
      out.Entries.push_back({.Time = std::move(e.Time), .DeviceID = std::move(e.DeviceID), .Action = std::move(e.Action),
                             .Target = std::move(e.Target), .Outcome = std::move(e.Outcome), .Count = e.Count});
    return out;
  });
  srv.Handle<"devices.auditDownload">([&store](const Ctx& ctx, api::Conn& c, const proto::Empty&) -> Result<proto::StreamResult> {
    auto by = Caller(ctx);
    if (!by) return Fail(by.error());
    // The room is held before the log is read, so many downloads cannot pile it up in memory.
    int64_t held = logSize(store.Audit().Path());
    auto release = c.Reserve(held);
    if (!release) return Fail(release.error());
    auto bytes = store.Audit().Download();
    if (!bytes) {
      (*release)();
      return Fail(bytes.error());
    }
    std::vector<std::function<void()>> releases{*release};
    if (int64_t more = int64_t(bytes->size()) - held; more > 0) {
      auto extra = c.Reserve(more);  // the log grew between the two
      if (!extra) {
        (*release)();
        return Fail(extra.error());
      }
      releases.push_back(*extra);
    }
    auto content = std::make_shared<const std::string>(std::move(*bytes));
    auto id = c.Stream(ctx, [content](api::Stream& s) -> Status { return s.Write(*content); }, releases);
    if (!id) {
      for (auto& r : releases) r();
      return Fail(id.error());
    }
    return proto::StreamResult{.Stream = *id};
  });
}

}  // namespace qm::trust
