/*
 * Fetches the update site's small files and builds a Release from them once their signatures and
 * versions hold up. Every request here goes through get, which hands on only the body of a 200
 * answer and words the other outcomes as errors; fetchSmall collects that body under a size limit.
 * latestFromSite reads the pointer and passes the version it names to releaseFromSite, which
 * checks the manifest's signature before parsing it and its version before using it.
 */
#include "lib/selfupdate/fetch.hpp"

#include <ctime>

#include <charconv>

#include "lib/base/escape.hpp"
#include "lib/base/gofmt.hpp"
#include "lib/http/client.hpp"
#include "lib/selfupdate/settings.hpp"

namespace qm::selfupdate {

namespace {

// The limits are inclusive: a "latest.json" of 1024 bytes is read, one of 1025 is refused.
constexpr size_t LatestLimit = 1024, ManifestLimit = 1 << 20, SigLimit = 1024;

// "/" is not among the characters kept, so a version stays one folder name in the address.
std::string segment(std::string_view s) { return base::PercentEscape(s, "-_.~$&+,:;=@"); }

std::string rateLimited(const http::Header& h) {
  std::string when = "later";
  std::string_view reset = h.Get("X-RateLimit-Reset");
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(reset.data(), reset.data() + reset.size(), secs);
  // The number must fill the whole header: "12x" parses as 12 but stops early, so the wording
  // stays at "later".
  if (!reset.empty() && ec == std::errc() && end == reset.data() + reset.size()) {
    std::time_t t = std::time_t(secs);
    std::tm local{};
    if (::localtime_r(&t, &local)) when = base::Sprintf("after %02d:%02d", local.tm_hour, local.tm_min);
  }
  return "GitHub is limiting how often this address may ask for releases; try again " + when;
}

}  // namespace

Site BuiltSite() {
  // The values are positional and must follow the order of Site's fields: base, mirror, repo,
  // keys, stall.
  const Settings& s = Built();
  return Site{std::string(s.siteBase), std::string(s.mirrorBase), std::string(s.releaseRepo), TrustedKeys(), StallTime};
}

Error stallError(std::string_view host, std::chrono::nanoseconds after) {
  return base::New(std::string(host) + " stopped sending for " + base::DurationString(after) +
                   ", so the request was given up on; try again");
}

Error get(const Ctx& ctx, std::string_view address, const std::function<bool(std::string_view)>& sink,
          std::chrono::nanoseconds stall) {
  http::ClientRequest req;
  req.url = std::string(address);
  req.header.Set("User-Agent", "quillmere-updater");
  req.header.Set("X-GitHub-Api-Version", "2022-11-28");
  req.timeout = RequestLimit;
  req.stall = stall;
  req.redirects = 10;
  req.https = true;
  req.read_body_of = [](int status) { return status == 200; };
  // Returning true for other statuses passes over their bodies without a sink call, so an error
  // page never mixes with file data.
  req.on_body = [&](int status, std::string_view piece) { return status != 200 || sink(piece); };
  auto r = http::Do(ctx, req);
  if (!r) {
    if (base::As<http::ClientStallError>(r.error())) return stallError(siteHostOf(address), stall);
    return r.error();
  }
  if (r->status == 200) return {};
  // This has to come before the general status line, which would otherwise report a used-up quota
  // as a bare "403 Forbidden".
  if (r->header.Get("X-RateLimit-Remaining") == "0") return base::New(rateLimited(r->header));
  return base::New(std::string(address) + ": " + r->status_line);
}

Result<std::string> fetchSmall(const Ctx& ctx, std::string_view address, size_t limit, std::chrono::nanoseconds stall) {
  std::string out;
  bool over = false;
  auto e = get(
      ctx, address,
      [&](std::string_view piece) {
        // One byte beyond the limit is let in to tell a full file from one too large. With a limit
        // of 100, a body of 100 leaves over false, while the 101st byte sets it and stops the
        // reading. out never exceeds limit + 1, so the subtraction cannot wrap.
        size_t room = limit + 1 - out.size();
        out.append(piece.substr(0, room));
        over = out.size() > limit;
        return !over;
      },
      stall);
  if (e) return Fail(e);
  // A stop asked for by the sink is not an error from get, so only over tells a cut body from a
  // complete one.
  if (over) return Fail(base::New(base::Sprintf("%s is larger than %d bytes", std::string(address), int64_t(limit))));
  return out;
}

Result<Release> releaseFromSite(const Ctx& ctx, std::string_view version, const Site& site) {
  // Without a key nothing could be verified, so this fails before any request is made.
  if (site.keys.empty()) return Fail(base::New(std::string(NoKey)));
  std::string address = site.base + "/" + segment(version) + "/manifest.json";
  auto manifest = fetchSmall(ctx, address, ManifestLimit, site.stall);
  if (!manifest) return Fail(manifest.error());
  auto sig = fetchSmall(ctx, address + ".sig", SigLimit, site.stall);
  if (!sig) return Fail(sig.error());
  // The signature covers the exact bytes received, so it is checked on the raw text, and nothing
  // unverified reaches the parser.
  if (auto e = VerifyAny(site.keys, *manifest, *sig)) return Fail(signatureError("manifest.json", site.host(), e));
  auto m = ParseManifest(*manifest);
  if (!m) return Fail(m.error());
  // A good signature does not say which folder the manifest belongs in: an older one, correctly
  // signed, could be served under a newer version's address.
  if (m->version != version)
    return Fail(mismatchError("the manifest " + site.host() + " serves as " + std::string(version) + "'s is signed for " +
                              m->version));
  return releaseFromManifest(*m, site.mirror, site.repo);
}

Result<Release> latestFromSite(const Ctx& ctx, const Site& site) {
  if (site.keys.empty()) return Fail(base::New(std::string(NoKey)));
  auto pointer = fetchSmall(ctx, site.base + "/latest.json", LatestLimit, site.stall);
  if (!pointer) return Fail(pointer.error());
  // No signature is checked on the pointer itself; the version it names must still match a signed
  // manifest in releaseFromSite.
  auto version = CheckPointer(*pointer);
  if (!version) return Fail(version.error());
  // The dereference relies on CheckPointer accepting only texts that parseVersion can read.
  if (!parseVersion(*version)->pre.empty())
    return Fail(base::New("latest.json names " + *version + ", a pre-release, which is never the latest"));
  return releaseFromSite(ctx, *version, site);
}

}  // namespace qm::selfupdate
