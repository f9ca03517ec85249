// Changing what a paired device may do: its role, its revocation with what it
// brought in, and cutting every remote device off at once.
#include <algorithm>
#include <deque>

#include "host/trust/internal.hpp"
#include "host/trust/trust.hpp"

namespace qm::trust {

namespace {

// Covers both relay calls of Disconnect together, since they share one context.
constexpr std::chrono::seconds RelayCallLimit{15};

}  // namespace

// Cancels the open pairing link and removes the pending devices whose maker passes the test;
// verified devices are not touched. The flag tells whether anything was cancelled. The returned
// channels are still open: the caller closes them after it releases mu_.
std::pair<Store::Chans, bool> Store::cancelFromLocked(const std::function<bool(const std::string&)>& test) {
  Chans chans;
  bool any = false;
  if (const std::string* maker = linkByLocked(); maker && test(*maker)) {
    chans = cancelLinkLocked();
    any = true;
  }
  // The IDs are gathered first because removeLocked changes devices_, which would break a loop
  // running over it.
  std::vector<std::string> pending;
  for (const auto& d : devices_)
    if (d.Pending() && test(d.AddedBy)) pending.push_back(d.ID);
  for (const auto& id : pending) {
    auto c = removeLocked(id);
    chans.insert(chans.end(), c.begin(), c.end());
    any = true;
  }
  return {std::move(chans), any};
}

Status Store::SetRole(const std::string& id, const std::string& role, const std::string& by,
                      std::string_view fingerprint) {
  if (role != "owner" && role != "watch") return Fail(fail(MayNot));
  Chans chans;
  bool cancelled = false;
  Status saved;
  std::string name;
  {
    base::Lock l(mu_);
    if (broken_) return Fail(broken_);
    if (by != Shell && !isOwnerLocked(by)) return Fail(fail(MayNot));
    Device* d = findLocked(id);
    if (!d || d->Pending()) return Fail(fail(NoSuchDevice));
    // An e-mail device that nobody has compared yet. Raising it needs Shell as the caller and its
    // exact fingerprint; lowering it to watch needs neither.
    bool unchecked = d->AddedBy == ByEmail && d->CodeCheckedAt.Zero();
    if (role == "owner" && unchecked) {
      if (by != Shell) return Fail(fail(OwnerLocally));
      if (fingerprint.empty() || fingerprint != fingerprintOf(*d)) return Fail(fail(CompareCode));
    }
    if (d->Role == role) return {};

    // Kept for the undo below, and taken before noticeLocked, which may also drop the oldest
    // notice.
    std::string was = d->Role;
    Time raised = d->RoleRaisedAt, checked = d->CodeCheckedAt;
    auto notices = notices_;
    d->Role = role;
    if (role == "owner") {
      d->RoleRaisedAt = Time{now()};
      if (unchecked) d->CodeCheckedAt = Time{now()};
      noticeLocked("role", *d, by);
    }
    // A connection got its role from Admit and would keep the old one, so the device has to
    // connect again. Erasing the entry here is fine for Release, which returns when it finds none.
    if (auto it = live_.find(id); it != live_.end()) {
      for (const auto& c : it->second) c->Close();
      live_.erase(it);
    }
    if (role == "watch")
      std::tie(chans, cancelled) = cancelFromLocked([&id](const std::string& maker) { return maker == id; });
    // Looked up again because cancelFromLocked may have removed entries and shifted the vector
    // under d. It is still there: only pending devices are removed and this one is verified.
    d = findLocked(id);
    name = d->Name;
    saved = saveLocked();
    // A failed demotion stands: the retry saves it. A promotion must not outlive a restart unseen.
    if (!saved && role == "owner") {
      d->Role = was;
      d->RoleRaisedAt = raised;
      d->CodeCheckedAt = checked;
      notices_ = std::move(notices);
    }
  }
  // From here on mu_ is free, which syncRoutes needs because it takes mu_ again through Routes.
  closeAll(chans);
  if (cancelled) {
    closeRendezvous();
    syncRoutes();
  }
  if (!saved) return saved;
  audit_->Write({.DeviceID = by, .Action = "role", .Target = name, .Outcome = role});
  changed();
  return {};
}

// Walks breadth first from the device to all it added or verified, and on through those. The
// removal stands in memory even when the save fails; the caller then gets NotSaved and the audit
// lines say not_saved.
Revoked Store::Revoke(const std::string& id, const std::string& by) {
  Revoked out;
  Chans chans;
  bool cancelled = false;
  Status saved;
  {
    base::Lock l(mu_);
    if (broken_) return {.Err = broken_};
    if (!isOwnerLocked(by)) return {.Err = fail(MayNot)};
    const Device* first = findLocked(id);
    if (!first) return {.Err = fail(NoSuchDevice)};
    // Copied now, since the pointer does not outlive the removals below.
    Time since = first->FirstSeen;

    // Holds copies, because the entries of devices_ move as devices are removed.
    std::deque<Device> queue{*first};
    std::set<std::string> done;
    while (!queue.empty()) {
      Device d = std::move(queue.front());
      queue.pop_front();
      const Device* listed = findLocked(d.ID);
      // A device can be queued twice, by its adder and its verifier, or be gone already because a
      // removed owner took the pending devices with it.
      if (done.contains(d.ID) || !listed || listed->MLDSA != d.MLDSA) continue;
      done.insert(d.ID);
      // Built before the removal, while live_ can still tell whether the device was connected.
      out.Removed.push_back(infoLocked(d));
      auto c = removeLocked(d.ID);
      chans.insert(chans.end(), c.begin(), c.end());
      if (d.Role == "owner") {
        auto [more, any] = cancelFromLocked([](const std::string&) { return true; });
        chans.insert(chans.end(), more.begin(), more.end());
        cancelled = cancelled || any;
      } else if (const std::string* maker = linkByLocked(); maker && *maker == d.ID) {
        auto more = cancelLinkLocked();
        chans.insert(chans.end(), more.begin(), more.end());
        cancelled = true;
      }
      for (const auto& other : devices_)
        if (other.AddedBy == d.ID || other.VerifiedBy == d.ID) queue.push_back(other);
    }
    if (!since.Zero()) {
      // Equal times count: a device added at the very moment of the first connection is reported.
      auto after = [&](const Time& t) { return !t.Zero() && !(t.t < since.t); };
      for (const auto& d : devices_)
        if (after(d.AddedAt) || after(d.VerifiedAt) || after(d.RoleRaisedAt)) out.Others.push_back(infoLocked(d));
    }
    saved = saveLocked();
  }
  closeAll(chans);
  for (const auto& d : out.Removed)
    audit_->Write({.DeviceID = by, .Action = "revoke", .Target = d.Name, .Outcome = saved ? "ok" : "not_saved"});
  if (cancelled) closeRendezvous();
  syncRoutes();
  changed();
  if (!saved) out.Err = fail(NotSaved);
  return out;
}

void Store::Disconnect(const Ctx& ctx) {
  Chans chans;
  {
    base::Lock l(mu_);
    for (const auto& [id, conns] : live_)
      for (const auto& c : conns) c->Close();
    live_.clear();
    chans = cancelLinkLocked();
  }
  closeAll(chans);
  auto r = relay();
  if (!r) return;
  // Shared with syncRoutes, so that the two cannot mix their calls. It is taken before the timeout
  // starts, so waiting for it costs none of the 15 seconds.
  base::Lock call(relayCall_);
  auto [c, cancel] = base::WithTimeout(ctx, RelayCallLimit);
  if (Status s = r->CloseRendezvous(c); !s) log_.Printf("trust: relay rendezvous: %v", s.error());
  // Sends an empty set rather than Routes(): the devices stay listed, but the relay is told of
  // none. A failure of the first call does not stop this one.
  if (Status s = r->SetRoutes(c, {}); !s) log_.Printf("trust: relay routes: %v", s.error());
  cancel();
}

}  // namespace qm::trust
