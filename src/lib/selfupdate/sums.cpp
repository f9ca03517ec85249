/*
 * Finds the SHA-256 that a release's archive must have. fetchSum settles where the signature comes
 * from, fetches checksums.txt, verifies it when there is a signature address, and reads the
 * archive's digest from it. A digest the release already carries must agree. The fellBack
 * functions log a switch to GitHub.
 */
#include "lib/hostlog/hostlog.hpp"
#include "lib/selfupdate/fetch.hpp"

namespace qm::selfupdate {

namespace {
// Upper bounds for the two fetches: 1 MiB for the list and 1024 bytes for its signature.
constexpr size_t SumsLimit = 1 << 20, SigLimit = 1024;
constexpr std::string_view SumsSig = "checksums.txt.sig";
}  // namespace

Result<std::string> fetchSum(const Ctx& ctx, const Release& r, std::string_view sumsAddress, std::string_view archive,
                             const Site& site) {
  std::string sigAddress = r.sumsSig, from = site.host();
  if (r.sumsSig.empty() && !r.sums) {
    // From the code-hosting list: its own signature file, and an archive that carries the tag.
    from = "GitHub";
    sigAddress.clear();
    for (const auto& a : r.Assets)
      if (a.Name == SumsSig) sigAddress = a.URL;
    if (sigAddress.empty())
      return Fail(signatureError("checksums.txt", from, base::New("release " + r.Version + " carries no " + std::string(SumsSig))));
    // The signature covers the list's text, not the tag it was published under, so the name must
    // carry the version. The closing underscore keeps v1.0.3 from matching an archive of v1.0.39.
    if (!archive.starts_with("quillmere_" + r.Version + "_"))
      return Fail(mismatchError("GitHub's release " + r.Version + " carries " + std::string(archive) +
                                ", which is not an archive of " + r.Version));
  }
  auto sums = fetchSmall(ctx, sumsAddress, SumsLimit, site.stall);
  if (!sums) return Fail(sums.error());
  if (!sigAddress.empty()) {
    auto sig = fetchSmall(ctx, sigAddress, SigLimit, site.stall);
    if (!sig) return Fail(sig.error());
    // Checked before any digest is read out of the list.
    if (auto e = VerifyAny(site.keys, *sums, *sig)) return Fail(signatureError("checksums.txt", from, e));
  }
  auto digest = sumIn(*sums, archive);
  if (!digest) return Fail(digest.error());
  if (r.sums)
    if (auto it = r.sums->find(std::string(archive)); it != r.sums->end() && it->second != *digest)
      return Fail(mismatchError("checksums.txt gives " + std::string(archive) + " a SHA-256 other than the signed manifest does"));
  return digest;
}

void fellBack(std::string_view what, const Error& err, Logger& log) {
  log.Print(std::string(suspicious(err) ? "quillmere: warning: " : "quillmere: ") + std::string(what) + ": " + err.Text() +
            "; using GitHub instead");
}

void fellBack(std::string_view what, const Error& err) {
  hostlog::LineLogger log(hostlog::Stderr(), "");
  fellBack(what, err, log);
}

}  // namespace qm::selfupdate
