// The one seam every service reaches a checkout through: a checkout's address
// (project, repository, working tree) to its absolute folder. The project list
// answers it (the file service's project list module hands it on); tests answer
// it with a function.
//
// Threads: Folder may be called from any thread; the views hold no state.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/base/error.hpp"
#include "proto/records.hpp"

namespace qm::files {

class Checkouts {
 public:
  virtual ~Checkouts() = default;
  // The folder of the addressed working tree, else a coded refusal.
  virtual Result<std::string> Folder(const proto::CheckoutParams& at) const = 0;
};

// Checkouts over anything with Checkout(projectId, repo, checkout) -> folder
// (the project list). The wrapped object must outlive the view.
template <class S>
class CheckoutsOf final : public Checkouts {
 public:
  explicit CheckoutsOf(const S& s) : s_(s) {}
  Result<std::string> Folder(const proto::CheckoutParams& at) const override {
    return s_.Checkout(at.ProjectID, at.Repo, at.Checkout);
  }

 private:
  const S& s_;
};

// Checkouts answered by a function (tests, fixed folders).
class CheckoutsFunc final : public Checkouts {
 public:
  using Func = std::function<Result<std::string>(const proto::CheckoutParams&)>;
  template <class F>
    requires std::is_invocable_r_v<Result<std::string>, const F&, const proto::CheckoutParams&>
  CheckoutsFunc(F f) : f_(std::move(f)) {}  // NOLINT(google-explicit-constructor): the function stands for it
  Result<std::string> Folder(const proto::CheckoutParams& at) const override { return f_(at); }

 private:
  Func f_;
};

}  // namespace qm::files
