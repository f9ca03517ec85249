#include "host/keys/keys.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "host/api/errors.hpp"
#include "host/api/server.hpp"
#include "host/api/text.hpp"
#include "lib/statefile/statefile.hpp"
#include "lib/store/store.hpp"
#include "lib/tail/tail.hpp"
#include "lib/base/sync.hpp"

namespace qm::keys {

namespace {

using api::CodeInvalid;
using api::CodeNotFound;
using api::Errorf;

// Byte offsets where each character starts; a stray byte counts as one.
std::vector<size_t> charStarts(std::string_view s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    size_t j = 1;
    while (j < n && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xc0) == 0x80) ++j;
    i += j;
  }
  return out;
}

}  // namespace

bool ValidName(std::string_view name) {
  static const RE2 re(R"(^(ANTHROPIC|CLAUDE_CODE)_[A-Z0-9_]{1,80}$)");
  return RE2::FullMatch(name, re);
}

std::string Mask(std::string_view value) {
  auto starts = charStarts(value);
  if (starts.size() < 24) return "••••••••";
  std::string out(value.substr(0, starts[7]));
  out += "…";
  out += value.substr(starts[starts.size() - 4]);
  return out;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir, Logger* log) {
  Logger& lg = log ? *log : base::Discard();
  if (auto st = store::KeepPrivate(dataDir, 0700, lg, "keys"); !st) return Fail(st.error());
  auto s = std::make_unique<Store>(dataDir + "/" + std::string(FileName));
  if (auto st = store::KeepPrivate(s->path_, 0600, lg, "keys"); !st) return Fail(st.error());
  std::vector<Entry> entries;
  auto r = statefile::Recover(s->path_, entries);
  if (!r) return Fail(r.error());
  {
    base::Lock l(s->mu_);
    s->entries_ = std::move(entries);
  }
  if (!r->movedTo.empty()) lg.Printf("keys: %s could not be read and was set aside as %s", s->path_, r->movedTo);
  return s;
}

std::vector<proto::Key> Store::List() const {
  base::Lock l(mu_);
  std::vector<proto::Key> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.Name, e.ProjectID, Mask(e.Value)});
  return out;
}

Status Store::Set(const std::string& name, const std::string& projectId, const std::string& value) {
  std::string v(base::TrimSpace(value));
  if (!ValidName(name))
    return Fail(Errorf(CodeInvalid, "the name must start with ANTHROPIC_ or CLAUDE_CODE_, then use capitals, digits or _"));
  if (v.empty() || v.size() > MaxValueBytes || api::HasControl(v))
    return Fail(Errorf(CodeInvalid, "a key is one line of at most %d KB", MaxValueBytes / 1024));
  base::Lock l(mu_);
  auto next = entries_;
  bool found = false;
  for (auto& e : next)
    if (e.Name == name && e.ProjectID == projectId) {
      e.Value = v;
      found = true;
      break;
    }
  if (!found) {
    if (next.size() >= MaxKeys) return Fail(Errorf(CodeInvalid, "there are too many keys"));
    next.push_back({name, projectId, std::move(v)});
  }
  if (auto st = statefile::Save(path_, next); !st) return st;
  entries_ = std::move(next);
  return {};
}

Status Store::Remove(const std::string& name, const std::string& projectId) {
  base::Lock l(mu_);
  auto next = entries_;
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const Entry& e) { return e.Name == name && e.ProjectID == projectId; });
  if (it == next.end()) return Fail(Errorf(CodeNotFound, "that key is gone"));
  next.erase(it);
  if (auto st = statefile::Save(path_, next); !st) return st;
  entries_ = std::move(next);
  return {};
}

std::vector<std::string> Store::Env(const std::string& projectId) const {
  base::Lock l(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.ProjectID == projectId) out.push_back(e.Name + "=" + e.Value);
  return out;
}

void Register(api::Server& srv, std::shared_ptr<Store> store, ProjectTest projectTest, Recorder record) {
  srv.Handle<"keys.list">([store](const Ctx&, api::Conn&, const proto::Empty&) -> Result<proto::KeyList> {
    return proto::KeyList{store->List()};
  });
  srv.Handle<"keys.set">([store, projectTest, record](const Ctx& ctx, api::Conn&,
                                                      const proto::KeySetParams& p) -> Result<proto::KeyList> {
    if (auto st = projectTest(p.ProjectID); !st) return Fail(st.error());
    if (auto st = store->Set(p.Name, p.ProjectID, p.Value); !st) return Fail(st.error());
    if (record) record(ctx, "key_set", p.Name);
    return proto::KeyList{store->List()};
  });
  srv.Handle<"keys.remove">([store, record](const Ctx& ctx, api::Conn&,
                                            const proto::KeyParams& p) -> Result<proto::KeyList> {
    if (auto st = store->Remove(p.Name, p.ProjectID); !st) return Fail(st.error());
    if (record) record(ctx, "key_remove", p.Name);
    return proto::KeyList{store->List()};
  });
}

Result<std::unique_ptr<Service>> Service::Open(Deps d) {
  auto s = Store::Open(d.dataDir, d.log);
  if (!s) return Fail(s.error());
  return std::unique_ptr<Service>(new Service(std::shared_ptr<Store>(std::move(*s)), std::move(d)));
}

void Service::Register(api::Server& srv) { keys::Register(srv, store_, d_.projectTest, d_.record); }

}  // namespace qm::keys
