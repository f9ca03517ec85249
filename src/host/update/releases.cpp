/*
 * Looks up releases from two sources: the download site, through the selfupdate library, and the
 * code-hosting service's release list, fetched and decoded here. Each lookup runs under its own
 * 30-second limit derived from the caller's context. The list path turns the JSON into private
 * structs, filters the entries by tag and draft flag, converts the rest to selfupdate::Release and
 * sorts them, so callers see one type whichever source answered.
 */
#include "host/update/update.hpp"
#include "lib/http/client.hpp"
#include "lib/json/record.hpp"
#include "lib/selfupdate/settings.hpp"

namespace qm::update {

namespace {

constexpr auto LookupLimit = std::chrono::seconds(30);
// 8 MiB, or 8,388,608 bytes. A longer body is marked as cut and refused as a whole.
constexpr size_t ListLimit = 8 << 20;

struct GitAsset {
  std::string name, browser_download_url;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &GitAsset::name), json::Field("browser_download_url", &GitAsset::browser_download_url),
                      json::Field("size", &GitAsset::size)};
  }
};

// A field missing from an entry keeps its default here, so a release listed without "draft" counts
// as published.
struct GitRelease {
  std::string tag_name, body, html_url;
  bool draft = false;
  std::vector<GitAsset> assets;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("tag_name", &GitRelease::tag_name), json::Field("body", &GitRelease::body),
                      json::Field("html_url", &GitRelease::html_url), json::Field("draft", &GitRelease::draft),
                      json::Field("assets", &GitRelease::assets)};
  }
};

}  // namespace

Result<selfupdate::Release> siteLatest(const Ctx& ctx, const selfupdate::Site& site) {
  auto [bounded, cancel] = base::WithTimeout(ctx, LookupLimit);
  auto r = selfupdate::latestFromSite(bounded, site);
  cancel();
  // A failed lookup skips this check and keeps its own error.
  if (r && !version(r->Version).release)
    return Fail(base::New("the download site names " + r->Version + ", which is not a release of this program"));
  return r;
}

Result<selfupdate::Release> siteRelease(const Ctx& ctx, std::string_view v, const selfupdate::Site& site) {
  auto [bounded, cancel] = base::WithTimeout(ctx, LookupLimit);
  auto r = selfupdate::releaseFromSite(bounded, v, site);
  cancel();
  return r;
}

Result<std::vector<selfupdate::Release>> releases(const Ctx& ctx, std::string_view api) {
  return releases(ctx, api, selfupdate::Built().releaseRepo);
}

Result<std::vector<selfupdate::Release>> releases(const Ctx& ctx, std::string_view api, std::string_view repo) {
  auto [bounded, cancel] = base::WithTimeout(ctx, LookupLimit);
  http::ClientRequest req;
  req.url = std::string(api) + "/repos/" + std::string(repo) + "/releases?per_page=100";
  req.header.Set("User-Agent", "quillmere-updater");
  req.header.Set("Accept", "application/vnd.github+json");
  req.https = true;
  req.max_body = ListLimit;
  // Any other status is reported by its number alone, so its body is not read.
  req.read_body_of = [](int status) { return status == 200; };
  auto r = http::Do(bounded, req);
  cancel();
  if (!r) return Fail(base::Wrap("the release list could not be reached", {r.error()}));
  if (r->status != 200) return Fail(base::New("the release list answered " + std::to_string(r->status)));
  auto list = r->cut ? Result<std::vector<GitRelease>>(Fail(base::New("cut off")))
                     : json::Decode<std::vector<GitRelease>>(r->body);
  if (!list) return Fail(base::Wrap("the release list could not be read", {list.error()}));
  std::vector<selfupdate::Release> out;
  for (const auto& g : *list) {
    // The hyphen test is needed because version() accepts pre-releases: "v1.0.41-rc.1" is a
    // release version to it, yet must not be offered from this list.
    if (!version(g.tag_name).release || g.draft || g.tag_name.find('-') != std::string::npos) continue;
    selfupdate::Release rel{.Version = g.tag_name, .Notes = g.body, .URL = g.html_url, .Draft = g.draft};
    for (const auto& a : g.assets) rel.Assets.push_back({a.name, a.browser_download_url, a.size});
    out.push_back(std::move(rel));
  }
  // Sorted here so that the result does not depend on the order in which the service lists
  // releases.
  newestFirst(out);
  return out;
}

}  // namespace qm::update
