// The one way update traffic leaves the program: user agent, a stall limit, an
// hour at most per request, redirects, and the wording for refusals and limits.
// Blocking; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/base/error.hpp"
#include "lib/base/log.hpp"
#include "lib/selfupdate/selfupdate.hpp"

namespace qm::selfupdate {

inline constexpr std::chrono::seconds StallTime{60};
inline constexpr std::chrono::hours RequestLimit{1};

// Where releases come from: the built settings, or a test's.
struct Site {
  std::string base, mirror, repo;
  std::vector<PublicKey> keys;
  std::chrono::nanoseconds stall = StallTime;
  std::string host() const { return siteHostOf(base); }
};
Site BuiltSite();

// "<host> stopped sending for 1m0s, ...".
Error stallError(std::string_view host, std::chrono::nanoseconds after);

// GET address; a 200 answer's body goes to sink piece by piece (sink returns
// false to stop reading). Any other status is an error and nothing reaches sink.
Error get(const Ctx& ctx, std::string_view address, const std::function<bool(std::string_view)>& sink,
          std::chrono::nanoseconds stall = StallTime);

// A whole small file, at most limit bytes.
Result<std::string> fetchSmall(const Ctx& ctx, std::string_view address, size_t limit,
                               std::chrono::nanoseconds stall = StallTime);

// The release "latest.json" names, and one release by version, from the site's
// signed manifests.
Result<Release> latestFromSite(const Ctx& ctx, const Site& site = BuiltSite());
Result<Release> releaseFromSite(const Ctx& ctx, std::string_view version, const Site& site = BuiltSite());

}  // namespace qm::selfupdate

namespace qm::selfupdate {

// The archive's expected digest, lower-case hex, from the release's signed
// "checksums.txt" (at sumsAddress); it must agree with the signed manifest.
Result<std::string> fetchSum(const Ctx& ctx, const Release& r, std::string_view sumsAddress, std::string_view archive,
                             const Site& site = BuiltSite());

// The line on standard error when the site failed and GitHub is tried instead.
void fellBack(std::string_view what, const Error& err);
void fellBack(std::string_view what, const Error& err, Logger& log);

}  // namespace qm::selfupdate
