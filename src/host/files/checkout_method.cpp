/*
 * Reserves a connection's byte budget and refuses paths inside ".git"; on success the caller must
 * run the returned release.
 */
#include "host/files/checkout_method.hpp"

#include "host/api/errors.hpp"
#include "host/files/watchonly.hpp"

namespace qm::files {

Result<Release> watchPaths(api::Conn& c, const std::string& folder, int64_t budget,
                           const std::vector<std::string>& paths) {
  Release release = [] {};
  if (budget > 0) {
    auto r = c.Reserve(budget);
    if (!r) return Fail(r.error());
    release = std::move(*r);
  }
  for (const auto& p : paths) {
    if (InGit(folder, p)) {
      // A failed result carries no release, so the budget goes back here.
      release();
      return Fail(api::WatchOnly(MsgWatchGit));
    }
  }
  return release;
}

}  // namespace qm::files
