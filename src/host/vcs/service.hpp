// The version-control service as the host's start-up sees it: its methods,
// registered through Register with the collaborators made before it.
#pragma once

#include <memory>

#include "host/api/module.hpp"
#include "host/vcs/adapter.hpp"

namespace qm::vcs {

// PullModes over any store with PullMode(projectId) -> text (the projects).
template <class S>
class PullModesOf final : public PullModes {
 public:
  explicit PullModesOf(const S& store) : store_(store) {}
  std::string PullMode(const std::string& projectId) override { return store_.PullMode(projectId); }

 private:
  const S& store_;
};

// History over the local-history book: its git runs, and the session that made
// a commit when the book keeps that (none until it does).
template <class B>
class HistoryOf final : public History {
 public:
  explicit HistoryOf(B& book) : book_(book) {}
  std::function<void()> Git(const std::string& folder, const std::vector<std::string>& paths) override {
    return book_.Git(folder, paths);
  }
  std::string CommitSession(const std::string& commit) override { return book_.CommitSession(commit); }

 private:
  B& book_;
};

class Service final : public api::Module {
 public:
  struct Deps {
    const Checkouts* checkouts = nullptr;   // the project list's
    std::unique_ptr<History> history;       // the local history; none: noHistory
    std::unique_ptr<PullModes> pullModes;   // none: noPullModes
    Audit audit;                            // none: a sink
  };
  static std::unique_ptr<Service> New(Deps d);
  void Register(api::Server& srv) override;

 private:
  explicit Service(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace qm::vcs
