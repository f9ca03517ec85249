// The host's view of releases: which versions are releases of this program, and
// the lists of releases the updater chooses from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/ctx.hpp"
#include "lib/selfupdate/fetch.hpp"
#include "lib/selfupdate/selfupdate.hpp"

namespace qm::update {

struct Versioned {
  std::string text;
  bool release = false;
};

// A release version begins with "v", reads as a version and has a major number
// of at least 1 ("v1.0.38", "v1.2"). A build whose own version is not one never
// checks for, stages or installs updates.
Versioned version(std::string_view text);
// Both are release versions and a ranks above b.
bool Newer(std::string_view a, std::string_view b);
// Newest first; releases that do not rank keep their order.
void newestFirst(std::vector<selfupdate::Release>& releases);

// The site's latest release (30 s in all), which must be a release version.
Result<selfupdate::Release> siteLatest(const Ctx& ctx, const selfupdate::Site& site = selfupdate::BuiltSite());
// One release from the site by version (30 s in all).
Result<selfupdate::Release> siteRelease(const Ctx& ctx, std::string_view version,
                                        const selfupdate::Site& site = selfupdate::BuiltSite());
// The first page of the code-hosting service's release list at api, without
// drafts, pre-releases and tags that are no release version; newest first.
Result<std::vector<selfupdate::Release>> releases(const Ctx& ctx, std::string_view api);
Result<std::vector<selfupdate::Release>> releases(const Ctx& ctx, std::string_view api, std::string_view repo);

}  // namespace qm::update
