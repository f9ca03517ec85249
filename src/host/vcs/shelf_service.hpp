// The shelves as the host's start-up sees them: the store over "shelf" in the
// data folder and the shelf methods, registered after version control.
#pragma once

#include <memory>
#include <string>

#include "host/api/module.hpp"
#include "host/vcs/adapter.hpp"
#include "host/vcs/shelfstore.hpp"

namespace qm::vcs {

class ShelfService final : public api::Module {
 public:
  struct Deps {
    const Checkouts* checkouts = nullptr;  // the project list's
    std::unique_ptr<GitRuns> runs;   // the local history's git runs; none: noHistory
    std::string dir;                 // the folder "shelf" of the data folder
  };
  static std::unique_ptr<ShelfService> New(Deps d);
  void Register(api::Server& srv) override;

 private:
  explicit ShelfService(Deps d) : d_(std::move(d)), store_(d_.dir) {}
  Deps d_;
  ShelfFiles store_;
};

}  // namespace qm::vcs
