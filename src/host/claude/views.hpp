// The session manager's views of the services it is handed at start-up, each
// over the one that answers it (the project list, the usage book, the local
// history, the memory guard, the provider service, the usage-limit tracker). The
// wrapped object must outlive the view.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/claude/claude.hpp"
#include "host/provider/provider.hpp"

namespace qm::claude {
// Projects over the project list.
template <class P>
class ProjectsOf final : public Projects {
 public:
  explicit ProjectsOf(P& p) : p_(p) {}
  Result<std::string> Checkout(const proto::CheckoutParams& w) const override {
    return p_.Checkout(w.ProjectID, w.Repo, w.Checkout);
  }
  Result<files::Project> Get(const std::string& id) const override { return p_.Get(id); }
  bool SetsModel() const override { return true; }
  Result<files::Project> SetModel(const std::string& id, const std::string& model) const override {
    return p_.SetModel(id, model);
  }

 private:
  P& p_;
};
// StatusSink over the usage book.
template <class B>
class StatusOf final : public StatusSink {
 public:
  explicit StatusOf(B& b) : b_(b) {}
  bool Enabled() const override { return b_.Enabled(); }
  Status Report(const std::string& id, std::string_view payload) override { return b_.Report(id, payload); }

 private:
  B& b_;
};
// History over the local-history book.
template <class B>
class HistoryOf final : public History {
 public:
  explicit HistoryOf(B& b) : b_(b) {}
  void Record(const std::string& folder, const std::string& path, const proto::HistoryAuthor& by) override {
    b_.Record(folder, path, by);
  }
  void ShellStarted(const std::string& folder, const std::string& session, const std::string& runId,
                    const proto::HistoryAuthor& by) override {
    b_.ShellStarted(folder, session, runId, by);
  }
  void ShellEnded(const std::string& folder, const std::string& session, const std::string& runId) override {
    b_.ShellEnded(folder, session, runId);
  }

 private:
  B& b_;
};
// Memory over the memory guard.
template <class G>
class MemoryOf final : public Memory {
 public:
  explicit MemoryOf(const G& g) : g_(g) {}
  Status BeforeStart(const std::vector<pid_t>& running) override { return g_.BeforeStart(running); }

 private:
  const G& g_;
};
// Providers over the provider service: its record's id, name, kind and model.
template <class S>
class ProvidersOf final : public Providers {
 public:
  explicit ProvidersOf(S& s) : s_(s) {}
  Result<Provider> Find(const std::string& id) override {
    auto p = s_.Find(id);
    if (!p) return Fail(p.error());
    return Provider{p->ID, p->Name, p->Kind, p->Model};
  }
  // Anthropic needs nothing; another provider is readied and points Claude Code
  // at itself, in the environment and in the settings file.
  Result<Readied> Prepare(const Ctx& ctx, const Provider& held, const std::string& model) override {
    auto p = s_.Find(held.ID);
    if (!p) return Fail(p.error());
    if (p->IsDefault()) return Readied{};
    auto addr = s_.Prepare(ctx, *p, model);
    if (!addr) return Fail(addr.error());
    return Readied{*addr, provider::ClaudeEnv(*addr, model, *p),
                   provider::SettingsEnv(*addr, model, *p).value_or(std::map<std::string, std::string>{}), true};
  }
  // The stored record when it is still there, so its runtime gets all of it.
  void Release(const Provider& held) override {
    auto p = s_.Find(held.ID);
    s_.Release(p ? *p : provider::Provider{.ID = held.ID, .Name = held.Name, .Kind = held.Kind});
  }

 private:
  S& s_;
};
// Limits over the usage-limit tracker.
template <class T>
class LimitsOf final : public Limits {
 public:
  explicit LimitsOf(T& t) : t_(t) {}
  void Clear() override { t_.Clear(); }
  void Hit(std::string reason) override { t_.Hit(std::move(reason)); }
  void Restore(std::string reason, int64_t resetsAt) override { t_.Restore(std::move(reason), resetsAt); }
  proto::Limits State() const override { return t_.State(); }

 private:
  T& t_;
};

}  // namespace qm::claude
