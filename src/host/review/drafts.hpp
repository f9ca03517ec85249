// Review comment drafts: comments on lines of a diff, kept per checkout folder in
// "reviews.json" from draft to sent to resolved.
//
// Threads: any. One lock guards the list and the file's write; answers are copies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/api/module.hpp"
#include "host/api/server.hpp"
#include "host/files/checkouts.hpp"
#include "host/review/records.hpp"
#include "lib/base/clock.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/base/sync.hpp"


namespace qm::review {

inline constexpr size_t MaxBodyBytes = 8192;
inline constexpr int64_t MaxLines = 200;
inline constexpr size_t MaxLineBytes = 2048;
inline constexpr size_t MaxPathBytes = 1024;
inline constexpr size_t MaxPerCheckout = 200;
inline constexpr size_t MaxComments = 2000;
inline constexpr size_t MaxIDs = 200;
inline constexpr size_t MaxNameBytes = 200;
inline constexpr size_t MaxFileBytes = 4u << 20;

// One stored comment and the checkout folder it belongs to.
struct entry {
  std::string Dir;
  ReviewComment Comment;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("dir", &entry::Dir), json::Field("comment", &entry::Comment)};
  }
  bool operator==(const entry&) const = default;
};

using Comments = std::vector<ReviewComment>;

Status checkRange(const LineRange& r);
Status checkBody(std::string_view body);

class Drafts {
 public:
  static Result<std::unique_ptr<Drafts>> Open(const std::string& dataDir, const base::Clock* clock = nullptr);

  Comments List(const std::string& folder);
  Result<Comments> Add(const std::string& folder, std::string body, const LineRange& range);
  Result<Comments> Edit(const std::string& folder, const std::string& id, std::string body);
  Result<Comments> Delete(const std::string& folder, const std::vector<std::string>& ids);
  Result<Comments> MarkSent(const std::string& folder, const std::vector<std::string>& ids, const std::string& to);
  Result<Comments> Resolve(const std::string& folder, const std::vector<std::string>& ids, bool resolved);
  // Drops every comment of the folder (a removed worktree's).
  Status Forget(const std::string& folder);
  // A listener for removed worktrees: Forget, a failure logged.
  std::function<void(const std::string& folder)> Follow(base::Logger* log);

  const std::string& Path() const { return path_; }

 private:
  Drafts() = default;
  using Change = std::function<bool(ReviewComment&)>;
  Result<Comments> change(const std::string& folder, const std::vector<std::string>& ids, const Change& fn);
  Status save(std::vector<entry> next) QM_REQUIRES(mu_);
  Comments of(const std::string& folder) const QM_REQUIRES(mu_);

  std::string path_;
  const base::Clock* clock_ = nullptr;
  base::Mutex mu_;
  std::vector<entry> list_ QM_GUARDED_BY(mu_);
};

// Pushes "review.changed".
using Broadcast = std::function<void(const proto::CheckoutParams&)>;

// Registers the six "review." methods; the handlers keep the store alive.
void Register(api::Server& srv, std::shared_ptr<Drafts> drafts, const files::Checkouts& checkouts, Broadcast changed);

// The review comment drafts as a module of the host: "reviews.json" in the data
// folder and the six methods. A removed worktree's drafts go with it once the
// worktrees are handed its Follow.
class Module final : public api::Module {
 public:
  struct Deps {
    std::string dataDir{};
    const files::Checkouts* checkouts = nullptr;
    api::Notifier<"review.changed"> changed{};
  };
  static Result<std::unique_ptr<Module>> Open(Deps d);
  void Register(api::Server& srv) override;

  Drafts& drafts() const { return *drafts_; }

 private:
  Module(std::shared_ptr<Drafts> drafts, Deps d) : drafts_(std::move(drafts)), d_(std::move(d)) {}
  std::shared_ptr<Drafts> drafts_;
  Deps d_;
};

}  // namespace qm::review
