/*
 * Turns a parsed manifest into release records and works out the names, addresses and digests that
 * go with them. releaseFromManifest builds the site's release and its mirror twin side by side,
 * with the mirror's addresses coming from githubDownload and the digests shared by both. assetFor
 * then picks an archive by its suffix, and sumIn reads a file's digest from a checksum list.
 * Digests leave here in lower case, so they can be compared as plain text.
 */
#include "lib/base/escape.hpp"
#include "lib/base/text.hpp"
#include "lib/selfupdate/selfupdate.hpp"
#include "lib/selfupdate/settings.hpp"

namespace qm::selfupdate {

namespace {

// One path segment of an address, as a URL path escape keeps it.
std::string segment(std::string_view s) { return base::PercentEscape(s, "-_.~$&+,:;=@"); }

// A SHA-256 is 32 bytes, so 64 hex digits; either case passes, and sumIn lowers it afterwards.
bool hexDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "\n" is left out because sumIn has already split on it; "\r" is in, so lists with CRLF line ends
// read the same.
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<Release::Found> Release::assetFor(std::string_view os, std::string_view arch) const {
  std::string suffix = archiveSuffix(os, arch);
  // The first match in the manifest's order wins.
  for (const auto& a : Assets)
    if (a.Name.ends_with(suffix)) return Found{a.Name, a.URL, a.Size};
  return std::nullopt;
}

std::string archiveSuffix(std::string_view os, std::string_view arch) {
  return "_" + std::string(os) + "_" + std::string(arch) + (os == "windows" ? ".zip" : ".tar.gz");
}

std::string siteHostOf(std::string_view base) {
  size_t scheme = base.find("://");
  if (scheme == std::string_view::npos) return std::string(base);
  std::string_view rest = base.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest.empty() ? std::string(base) : std::string(rest);
}

std::string siteHost() { return siteHostOf(Built().siteBase); }

std::string githubDownload(std::string_view mirrorBase, std::string_view repo, std::string_view version,
                           std::string_view file) {
  // repo is not escaped, because its own slash, as in "makers/quillmere", has to remain a
  // separator.
  return std::string(mirrorBase) + "/" + std::string(repo) + "/releases/download/" + segment(version) + "/" + segment(file);
}

std::string githubDownload(std::string_view version, std::string_view file) {
  return githubDownload(Built().mirrorBase, Built().releaseRepo, version, file);
}

Release releaseFromManifest(const Manifest& m) { return releaseFromManifest(m, Built().mirrorBase, Built().releaseRepo); }

Release releaseFromManifest(const Manifest& m, std::string_view mirrorBase, std::string_view repo) {
  Release r;
  r.Version = m.version;
  r.Notes = m.notes;
  r.URL = m.notes_url;
  auto mirror = std::make_shared<Release>();
  mirror->Version = m.version;
  mirror->Notes = m.notes;
  mirror->URL = m.notes_url;
  // Makes the map present even when the manifest lists no files; an unset sums would mean that no
  // manifest vouches for the release.
  r.sums.emplace();
  for (const auto& f : m.files) {
    (*r.sums)[f.name] = base::LowerASCII(f.sha256);
    // The signature file keeps its digest in sums but is not offered as an asset, and the mirror
    // gets no address for it.
    if (f.name == "checksums.txt.sig") {
      r.sumsSig = f.url;
      continue;
    }
    r.Assets.push_back({f.name, f.url, f.size});
    mirror->Assets.push_back({f.name, githubDownload(mirrorBase, repo, m.version, f.name), f.size});
  }
  // Copied after the loop, when every digest is in; the mirror's own mirror stays null, so the
  // chain ends there.
  mirror->sums = r.sums;
  r.mirror = std::move(mirror);
  return r;
}

Result<std::string> sumIn(std::string_view sums, std::string_view file) {
  while (!sums.empty()) {
    size_t nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    // A last line without a newline is still read, and the emptied view then ends the loop.
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && space(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !space(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // Only lines of exactly a digest and a name count, so blank lines and names containing spaces
    // are passed over.
    if (fields.size() != 2 || fields[1] != file) continue;
    // The first line that names the file decides: a malformed digest there is an error, even if a
    // later line has a good one.
    if (!hexDigest(fields[0])) return Fail(base::New("checksums.txt lists " + std::string(file) + " without a SHA-256"));
    return base::LowerASCII(fields[0]);
  }
  return Fail(base::New("checksums.txt does not list " + std::string(file)));
}

}  // namespace qm::selfupdate
