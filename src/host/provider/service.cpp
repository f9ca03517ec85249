/*
 * Keeps the provider list in memory in step with a store, and sends work on a provider to the
 * runtime registered for its kind. An edit copies the list, changes and saves the copy, and only
 * then swaps it in, so a failed save leaves the list as it was. Operations that take an id get
 * their own copy of the record from Find and work on it unlocked. The runtime map is filled in New
 * and not changed afterwards, so it is read without the lock.
 */
#include "host/provider/service.hpp"

#include <algorithm>

#include "host/api/errors.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/base/text.hpp"
#include "lib/id/id.hpp"

namespace qm::provider {

namespace {

using api::CodeConflict;
using api::CodeInvalid;
using api::CodeNotFound;
using api::CodeUnavailable;
using api::Errorf;

Error gone() { return Errorf(CodeNotFound, "that provider is gone"); }

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Depends on whether the coming item is the last: of three, i = 1 gets ", " and i = 2 gets "
    // and ".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// The runtime of kind "custom": the service must answer at its models address.
class Reachable final : public Runtime {
 public:
  explicit Reachable(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  Result<std::string> Prepare(const Ctx& ctx, const Provider& p, const std::string&) override {
    std::string models = !p.ModelsURL.empty() ? p.ModelsURL
                                              : p.BaseURL + (p.Kind == proto::KindOllama ? "/api/tags" : "/v1/models");
    if (auto st = probe_->Reach(ctx, models, p.Token); !st) return Fail(Unreachable(p, st.error()));
    return p.BaseURL;
  }
  void Release(const Provider&) override {}

 private:
  std::shared_ptr<Probe> probe_;
};

}  // namespace

Error Unreachable(const Provider& p, const Error& cause) {
  // A refused token has its own text because the cure is in the settings, not at the server.
  if (base::Is(cause, ErrTokenRefused()))
    return Errorf(CodeUnavailable, "%s refused the token. Check it in Settings > Providers.", p.Name);
  return api::CodedErr(CodeUnavailable, p.Name + " is not reachable at " + p.Address() + ". Check that its server is running.",
                       cause.Text());
}

Result<std::unique_ptr<Service>> Service::New(std::shared_ptr<Store> store, std::shared_ptr<Probe> probe,
                                              std::shared_ptr<Runtime> local, NamedBy namedBy) {
  auto loaded = store->Load();
  if (!loaded) return Fail(loaded.error());
  std::unique_ptr<Service> s(new Service());
  // Copies probe; the move further down must stay after it, or this runtime would hold a null
  // pointer.
  s->runtimes_[std::string(proto::KindCustom)] = std::make_shared<Reachable>(probe);
  if (local) s->runtimes_[std::string(proto::KindOllama)] = std::move(local);
  s->store_ = std::move(store);
  s->probe_ = std::move(probe);
  // Remove calls this without a check, so a missing one becomes a function that reports no users.
  s->namedBy_ = namedBy ? std::move(namedBy) : [](const std::string&) { return std::vector<std::string>{}; };
  {
    base::Lock l(s->mu_);
    s->list_ = std::move(*loaded);
  }
  return s;
}

proto::ProviderList Service::List() const {
  proto::ProviderList out;
  out.Providers.push_back(Builtin().View());
  {
    base::Lock l(mu_);
    for (const auto& p : list_) out.Providers.push_back(p.View());
  }
  out.Presets = Presets();
  return out;
}

Result<Provider> Service::Find(const std::string& id) const {
  // The built-in record is not in list_, so its ids are answered first and without the lock.
  if (IsDefaultID(id)) return Builtin();
  base::Lock l(mu_);
  for (const auto& p : list_)
    if (p.ID == id) return p;
  return Fail(Errorf(CodeNotFound, "that provider is gone; choose another"));
}

Result<Provider> Service::Lookup(const std::string& idOrName) const {
  // The order settles ties: the built-in name, then an exact id, then the first stored name that
  // matches in any case.
  if (base::EqualFold(idOrName, BuiltinName)) return Builtin();
  if (auto found = Find(idOrName)) return found;
  base::Lock l(mu_);
  for (const auto& p : list_)
    if (base::EqualFold(p.Name, idOrName)) return p;
  return Fail(Errorf(CodeNotFound, "there is no provider %q", idOrName));
}

Result<Provider> Service::Set(const proto::ProviderSetParams& params) {
  const auto& in = params.Provider;
  if (in.ID == BuiltinID) return Fail(Errorf(CodeInvalid, "the Anthropic provider cannot be changed"));
  Provider p;
  p.ID = in.ID;
  p.Name = in.Name;
  p.Kind = in.Kind;
  p.BaseURL = in.BaseURL;
  p.Model = in.Model;
  p.ModelsURL = in.ModelsURL;
  p.Env = in.Env;
  p.ContextLength = in.ContextLength;
  p.KVCacheType = in.KVCacheType;
  p.Parallel = in.Parallel;
  p.IdleTimeout = in.IdleTimeout;
  p.Port = in.Port;
  // Trimmed before use, so a token of blanks counts as none and may keep the stored one below.
  p.Token = std::string(base::TrimSpace(params.Token));
  auto ok = checked(std::move(p));
  if (!ok) return Fail(ok.error());
  Provider rec = std::move(*ok);

  base::Lock l(mu_);
  auto next = list_;
  // The record's own id is skipped, so "First" can be renamed to "FIRST".
  if (base::EqualFold(rec.Name, BuiltinName) ||
      std::any_of(next.begin(), next.end(),
                  [&](const Provider& o) { return o.ID != rec.ID && base::EqualFold(o.Name, rec.Name); }))
    return Fail(Errorf(CodeConflict, "a provider with that name already exists"));
  if (!rec.ID.empty()) {
    auto it = std::find_if(next.begin(), next.end(), [&](const Provider& o) { return o.ID == rec.ID; });
    if (it == next.end()) return Fail(gone());
    // An empty token means "unchanged" unless the client clears it or the edit points to another
    // server. This compares with the old record, so it must come before the overwrite.
    if (rec.Token.empty() && !params.ClearToken && sameServer(*it, rec)) rec.Token = it->Token;
    *it = rec;
  } else {
    // The limit binds additions only; a full list can still be edited.
    if (next.size() >= MaxProviders) return Fail(Errorf(CodeInvalid, "there are too many providers"));
    rec.ID = id::New(8);
    next.push_back(rec);
  }
  // Saved under the lock, so two edits cannot write their lists in the wrong order.
  if (auto st = store_->Save(next); !st) return Fail(st.error());
  list_ = std::move(next);
  return rec;
}

Result<Provider> Service::Remove(const std::string& id) {
  auto users = namedBy_(id);
  base::Lock l(mu_);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Provider& o) { return o.ID == id; });
  // Checked before the users, so an unknown id is "gone" even if something still names it.
  if (it == list_.end()) return Fail(gone());
  Provider removed = *it;
  if (!users.empty())
    return Fail(Errorf(CodeConflict, "%s is used by %s. Choose another provider for %s first.", removed.Name,
                       listed(users), users.size() == 1 ? "it" : "them"));
  auto next = list_;
  // The iterator belongs to list_, so only its offset can be used on the copy.
  next.erase(next.begin() + (it - list_.begin()));
  if (auto st = store_->Save(next); !st) return Fail(st.error());
  list_ = std::move(next);
  return removed;
}

Runtime* Service::runtimeOf(const ProviderKind& kind) const {
  auto it = runtimes_.find(kind);
  return it == runtimes_.end() ? nullptr : it->second.get();
}

// Casting a null pointer gives null, so a kind without a runtime and one whose runtime cannot
// download look alike to callers.
Server* Service::serverOf(const ProviderKind& kind) const { return dynamic_cast<Server*>(runtimeOf(kind)); }

Result<std::string> Service::Prepare(const Ctx& ctx, const Provider& p, const std::string& model) {
  auto* r = runtimeOf(p.Kind);
  // No runtime is a success with an empty address, not an error; Release then does nothing for the
  // same kind.
  if (!r) return std::string();
  return r->Prepare(ctx, p, model);
}

void Service::Release(const Provider& p) {
  if (auto* r = runtimeOf(p.Kind)) r->Release(p);
}

qm::Status Service::Test(const Ctx& ctx, const std::string& id) {
  auto p = Find(id);
  if (!p) return Fail(p.error());
  auto addr = Prepare(ctx, *p, "");
  if (!addr) {
    // A runtime's refusal is something the user can fix, not a fault of the host.
    if (auto* r = AsRefusal(addr.error()); r && !api::AsCoded(addr.error()))
      return Fail(api::CodedErr(CodeUnavailable, r->Text()));
    // Errors that already have a code, such as those of Unreachable, pass unchanged.
    return Fail(addr.error());
  }
  Release(*p);
  return {};
}

Result<proto::ProviderStatus> Service::Status(const std::string& id) {
  auto p = Find(id);
  if (!p) return Fail(p.error());
  proto::ProviderStatus st;
  if (auto* s = serverOf(p->Kind)) st = s->Status(*p);
  // Set last, so it replaces whatever ID the runtime filled in.
  st.ID = p->ID;
  return st;
}

qm::Status Service::Download(const std::string& id) {
  auto p = Find(id);
  if (!p) return Fail(p.error());
  auto* s = serverOf(p->Kind);
  if (!s) return Fail(Errorf(CodeInvalid, "%s's models are downloaded on its own server", p->Name));
  return s->Download(*p);
}

qm::Status Service::CancelDownload(const std::string& id) {
  auto p = Find(id);
  if (!p) return Fail(p.error());
  auto* s = serverOf(p->Kind);
  if (!s) return Fail(Errorf(CodeInvalid, "%s's models are downloaded on its own server", p->Name));
  return s->CancelDownload(*p);
}

Result<std::vector<std::string>> Service::Models(const Ctx& ctx, const std::string& id) {
  auto p = Find(id);
  if (!p) return Fail(p.error());
  if (p->IsDefault()) return std::vector<std::string>{};
  auto got = probe_->Models(ctx, p->ModelsAddress(), p->Token);
  if (!got) return Fail(Unreachable(*p, got.error()));
  return got;
}

}  // namespace qm::provider
