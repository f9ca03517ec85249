// Releases of this program: which texts are versions and how they rank, the
// release keys and the signatures they make, the signed files of a release and
// the release records built from them. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/json/record.hpp"

namespace qm::selfupdate {

// ---- versions ----

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // the pre-release part; build data after "+" is never kept
  bool operator==(const Version&) const = default;
};

// One optional leading "v", one to three numbers (missing ones are 0), an
// optional "-" pre-release and "+" build data. What `git describe` makes of a
// working tree ("4-gdeadbee", "dirty") is not a version: such builds never update.
std::optional<Version> parseVersion(std::string_view text);
// Semantic Versioning precedence: -1, 0 or 1.
int compare(const Version& a, const Version& b);
int comparePre(std::string_view a, std::string_view b);
// Both are versions and a ranks above b.
bool Newer(std::string_view a, std::string_view b);

// ---- keys and signatures ----

struct PublicKey {
  std::array<unsigned char, 32> raw{};
  bool operator==(const PublicKey&) const = default;
};

// A PEM "PUBLIC KEY" block of an Ed25519 key, or (without a PEM block) base64
// of the 32 raw bytes, white space around it ignored.
std::optional<PublicKey> parsePublicKey(std::string_view text);
// The built-in keys that read, the PEM one first: zero, one or two.
const std::vector<PublicKey>& TrustedKeys();
// Plain Ed25519 over data by any of keys; the signature is base64 of 64 bytes.
Error VerifyAny(const std::vector<PublicKey>& keys, std::string_view data, std::string_view signature);

// A signed file that did not verify.
struct SignatureError : base::ErrorNode {
  std::string file, from;
  Error err;
  std::string Text() const override { return file + " from " + from + " is not signed by the release key: " + err.Text(); }
  std::vector<Error> Causes() const override { return {err}; }
};
Error signatureError(std::string file, std::string from, Error err);

// Files that are each signed but do not agree with one another.
struct MismatchError : base::ErrorNode {
  std::string msg;
  std::string Text() const override { return msg; }
};
Error mismatchError(std::string msg);

struct NotInArchive : base::ErrorNode {
  std::string name;
  std::string Text() const override { return "archive does not contain " + name; }
};
Error notInArchive(std::string name);

// The error is, or wraps, a failed signature or a mismatch: a sign of tampering
// rather than of a site that is down.
bool suspicious(const Error& e);

// ---- the site's files ----

inline constexpr std::string_view NoKey = "this build has no release key to check signatures with";

struct Pointer {
  std::string version;
  static constexpr auto JsonFields() { return std::tuple{json::Field("version", &Pointer::version)}; }
};

struct ManifestFile {
  std::string name, url, sha256;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &ManifestFile::name), json::Field("url", &ManifestFile::url),
                      json::Field("sha256", &ManifestFile::sha256), json::Field("size", &ManifestFile::size)};
  }
};

struct Manifest {
  std::string version, date, notes_url, notes;
  std::vector<ManifestFile> files;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("version", &Manifest::version), json::Field("date", &Manifest::date),
                      json::Field("notes_url", &Manifest::notes_url),
                      json::Field("notes", &Manifest::notes, json::OmitEmpty), json::Field("files", &Manifest::files)};
  }
};

// "latest.json": the version it names.
Result<std::string> CheckPointer(std::string_view bytes);
Result<Manifest> ParseManifest(std::string_view bytes);
// Only a manifest that one of keys signed is read.
Result<Manifest> CheckManifest(const std::vector<PublicKey>& keys, std::string_view bytes, std::string_view signature);

// ---- releases ----

struct Asset {
  std::string Name, URL;
  int64_t Size = 0;  // 0: not given
};

struct Release {
  std::string Version{}, Notes{}, URL{};
  bool Draft = false;
  std::vector<Asset> Assets{};
  std::string sumsSig{};  // "checksums.txt.sig", only for a release from a signed manifest
  std::optional<std::map<std::string, std::string>> sums{};  // lower-case digests the manifest signs
  std::shared_ptr<const Release> mirror{};  // the same files from the code-hosting service

  struct Found {
    std::string name, url;
    int64_t size = 0;
  };
  // The archive for one system.
  std::optional<Found> assetFor(std::string_view os, std::string_view arch) const;
};

// "_linux_amd64.tar.gz"; ".zip" for windows.
std::string archiveSuffix(std::string_view os, std::string_view arch);
// The host part of the site's base (all of it when it has none).
std::string siteHost();
std::string siteHostOf(std::string_view base);
// A release file's address on the code-hosting service.
std::string githubDownload(std::string_view version, std::string_view file);
std::string githubDownload(std::string_view mirrorBase, std::string_view repo, std::string_view version, std::string_view file);
// The mirror's addresses are those githubDownload gives.
Release releaseFromManifest(const Manifest& m);
Release releaseFromManifest(const Manifest& m, std::string_view mirrorBase, std::string_view repo);

// The digest "checksums.txt" gives a file, lower-cased.
Result<std::string> sumIn(std::string_view sums, std::string_view file);

}  // namespace qm::selfupdate
