/*
 * Runs the fetching code against scripted servers on loopback and compares results and exact error
 * texts. The Site tests follow the pointer, manifest and signature; the Get tests cover statuses,
 * redirects, size limits and silence; the Sums tests cover which digest is accepted for an archive
 * and how a fallback is logged. Both fixtures keep a map of answers that the server's handler
 * looks up at each request, so a test can swap an answer between two calls. Each fixture signs
 * with its own Signer and puts that key in the Site it hands out.
 */
#include <gtest/gtest.h>

#include "lib/http/client.hpp"
#include "lib/selfupdate/fetch.hpp"
#include "lib/selfupdate/signer_test.hpp"
#include "lib/testkit/httpscript.hpp"

namespace qm::selfupdate {
namespace {

using testkit::Answer;
using testkit::ScriptedServer;

// A download site on loopback: paths to whole answers; anything else is a 404.
struct FakeSite {
  // Declared before srv because the handler reads it: members are destroyed in reverse order, so
  // the server goes first. The handler also holds this, so a FakeSite must stay where it was
  // built.
  std::map<std::string, std::string> answers;
  ScriptedServer srv{[this](const testkit::SeenRequest& r) {
    auto it = answers.find(r.target);
    return it != answers.end() ? it->second : Answer("404 Not Found", "");
  }};
  Signer signer;
  // Only this fixture's key is trusted, so anything signed by another Signer must be refused.
  Site site() { return Site{srv.URL(), "https://mirror.example", "makers/quillmere", {signer.key()}, StallTime}; }
  // Keeps the port, which matches what siteHostOf puts into the error texts.
  std::string host() { return srv.URL().substr(std::string("http://").size()); }
  // A signed manifest for version, served at served's folder.
  void release(std::string_view version, std::string_view served) {
    // version goes into the signed text and served only into the path, so giving two different
    // values makes a correctly signed manifest in the wrong folder.
    std::string m = manifestText(version, file("quillmere_" + std::string(version) + "_linux_amd64.tar.gz") + "," +
                                              file("checksums.txt") + "," + file("checksums.txt.sig"));
    answers["/" + std::string(served) + "/manifest.json"] = Answer("200 OK", m);
    // The newline after the base64 makes the passing tests also show that white space at the end
    // of a signature file is accepted.
    answers["/" + std::string(served) + "/manifest.json.sig"] = Answer("200 OK", signer.sign(m) + "\n");
  }
};

// Follows the whole good path, from the pointer to the archive's address on the mirror.
TEST(Site, LatestFromSignedManifest) {
  FakeSite f;
  f.answers["/latest.json"] = Answer("200 OK", R"({"version":"v1.0.39"})");
  f.release("v1.0.39", "v1.0.39");
  auto r = latestFromSite(Ctx::Background(), f.site());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Version, "v1.0.39");
  ASSERT_TRUE(r->mirror);
  // The manifest carries no mirror address; this one is put together from the Site's mirror and
  // repo, the version and the file name.
  EXPECT_EQ(r->mirror->assetFor("linux", "amd64")->url,
            "https://mirror.example/makers/quillmere/releases/download/v1.0.39/quillmere_v1.0.39_linux_amd64.tar.gz");
  auto seen = f.srv.Seen();
  // One request each for the pointer, the manifest and its signature; a further request, or a
  // missing one, fails here.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Header("user-agent"), "quillmere-updater");
  EXPECT_EQ(seen[0].Header("x-github-api-version"), "2022-11-28");
}

TEST(Site, Refusals) {
  FakeSite f;
  f.release("v1.0.38", "v1.0.39");  // another release's manifest, correctly signed
  f.release("v1.0.40", "v1.0.40");
  // 84 base64 letters decode to 63 bytes, one short of an Ed25519 signature, so the refusal is
  // about its form and not about the key.
  f.answers["/v1.0.40/manifest.json.sig"] = Answer("200 OK", std::string(84, 'A'));
  auto other = releaseFromSite(Ctx::Background(), "v1.0.39", f.site());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "the manifest " + f.host() + " serves as v1.0.39's is signed for v1.0.38");
  // The type matters as well as the text, because suspicious tells a mismatch from a site that is
  // down by it.
  EXPECT_TRUE(base::As<MismatchError>(other.error()));

  auto unsigned_ = releaseFromSite(Ctx::Background(), "v1.0.40", f.site());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().Text(), "manifest.json from " + f.host() +
                                          " is not signed by the release key: the signature is not 64 bytes of base64");

  // The pointer's JSON is 21 bytes long, so the padding brings the second case to 1025 bytes and
  // the third to exactly 1024. The third is accepted as a pointer and fails only later, on the
  // manifest in the v1.0.39 folder that is signed for v1.0.38.
  struct Case {
    std::string latest, want;
  } cases[] = {
      {R"({"version":"v1.0.39-rc.1"})", "latest.json names v1.0.39-rc.1, a pre-release, which is never the latest"},
      {R"({"version":"v1.0.39"})" + std::string(1025 - 21, ' '), f.srv.URL() + "/latest.json is larger than 1024 bytes"},
      {R"({"version":"v1.0.39"})" + std::string(1024 - 21, ' '), "the manifest " + f.host() + " serves as v1.0.39's is signed for v1.0.38"},
  };
  for (const auto& c : cases) {
    f.answers["/latest.json"] = Answer("200 OK", c.latest);
    auto r = latestFromSite(Ctx::Background(), f.site());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // Without a key nothing is asked for.
  size_t asked = f.srv.Seen().size();
  // Site is a plain value, so clearing the keys of this copy leaves the fixture as it was.
  Site none = f.site();
  none.keys.clear();
  EXPECT_EQ(latestFromSite(Ctx::Background(), none).error().Text(), "this build has no release key to check signatures with");
  EXPECT_EQ(releaseFromSite(Ctx::Background(), "v1.0.39", none).error().Text(), "this build has no release key to check signatures with");
  EXPECT_EQ(f.srv.Seen().size(), asked);
}

// Checks how get words each kind of answer, using fetchSmall so that a body or an error comes back
// as one value.
TEST(Get, StatusesAndLimits) {
  std::time_t reset = 1767225600;  // a fixed moment, shown in local time
  std::tm local{};
  ::localtime_r(&reset, &local);
  // Five characters such as "09:05" and the closing zero byte.
  char hhmm[6];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
  ScriptedServer srv([&](const testkit::SeenRequest& r) {
    // The last argument is raw header text, so each header in it needs its own "\r\n".
    if (r.target == "/limited") return Answer("403 Forbidden", "{}", "application/json", "X-RateLimit-Remaining: 0\r\n");
    if (r.target == "/limited-until")
      return Answer("403 Forbidden", "{}", "application/json",
                    "X-RateLimit-Remaining: 0\r\nX-RateLimit-Reset: " + std::to_string(reset) + "\r\n");
    // The same status as the limited answers but with requests left, so it must be reported as a
    // plain 403.
    if (r.target == "/forbidden") return Answer("403 Forbidden", "{}", "application/json", "X-RateLimit-Remaining: 7\r\n");
    // Location is a bare path, so the client has to resolve it against the address it asked for.
    if (r.target == "/moved") return std::string("HTTP/1.1 302 Found\r\nLocation: /there\r\nContent-Length: 0\r\n\r\n");
    if (r.target == "/loop") return std::string("HTTP/1.1 301 Moved\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    if (r.target == "/there") return Answer("200 OK", "arrived");
    return Answer("404 Not Found", "");
  });
  // An empty want stands for the body "arrived", which is what "/there" gives after the redirect.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/limited", "GitHub is limiting how often this address may ask for releases; try again later"},
      {"/limited-until", std::string("GitHub is limiting how often this address may ask for releases; try again after ") + hhmm},
      {"/forbidden", srv.URL() + "/forbidden: 403 Forbidden"},
      {"/missing", srv.URL() + "/missing: 404 Not Found"},
      {"/moved", ""},
  };
  for (const auto& c : cases) {
    auto got = fetchSmall(Ctx::Background(), srv.URL() + c.path, 100);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want.empty() ? "arrived" : c.want) << c.path;
  }
  // "/loop" points to itself, so only the cap on redirects that get sets ends the request.
  auto loop = fetchSmall(Ctx::Background(), srv.URL() + "/loop", 100);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(base::As<http::ClientRedirectError>(loop.error())) << loop.error().Text();
}

// Covers a server that starts well and then goes quiet, which must end by the stall limit and not
// hang until the hour is up.
TEST(Get, HeadersThenSilence) {
  ScriptedServer srv([](const testkit::SeenRequest&) {
    // The header promises 100 bytes and only 14 follow, so the client has to keep waiting for the
    // rest.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe first part");
  });
  // Keeps the connection open after the answer; a close would end the body early and give a
  // different error.
  srv.HoldAfter(true);
  std::string host = srv.URL().substr(std::string("http://").size());
  // A stall limit of one second keeps the test short, and the limit of 1000 bytes is too large to
  // be what stops it.
  auto got = fetchSmall(Ctx::Background(), srv.URL() + "/archive", 1000, std::chrono::seconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), host + " stopped sending for 1s, so the request was given up on; try again");
  // Checks the wording for the default limit directly, without waiting a minute for it.
  EXPECT_EQ(stallError(host, StallTime).Text(), host + " stopped sending for 1m0s, so the request was given up on; try again");
}

}  // namespace
}  // namespace qm::selfupdate

namespace qm::selfupdate {
namespace {

// A release as the site gives it, and the same one as the code-hosting list does.
struct SumsSite {
  static constexpr std::string_view Archive = "quillmere_v1.0.39_linux_amd64.tar.gz";
  // Must stay above sums, whose initializer reads it; members are initialized in the order they
  // are declared.
  std::string digest = std::string(64, 'e');
  // The first line's digest has 63 digits, one short of a SHA-256, so that asking for other.zip
  // finds a malformed entry and not a missing one.
  std::string sums = std::string(63, '1') + "  other.zip\n" + digest + "  " + std::string(Archive) + "\n";
  std::map<std::string, std::string> answers;
  ScriptedServer srv{[this](const testkit::SeenRequest& r) {
    auto it = answers.find(r.target);
    return it != answers.end() ? it->second : Answer("404 Not Found", "");
  }};
  Signer signer;
  Site site() { return Site{srv.URL(), "", "", {signer.key()}, StallTime}; }
  // The signature covers the list as it is at construction; a test that changes the list must sign
  // it again.
  SumsSite() {
    answers["/checksums.txt"] = Answer("200 OK", sums);
    answers["/checksums.txt.sig"] = Answer("200 OK", signer.sign(sums));
  }
  // The digest is a parameter so that a test can make the manifest agree or disagree with the
  // list.
  Release fromSite(std::string_view manifestDigest) {
    Release r{.Version = "v1.0.39"};
    r.sumsSig = srv.URL() + "/checksums.txt.sig";
    r.sums = std::map<std::string, std::string>{{std::string(Archive), std::string(manifestDigest)}};
    return r;
  }
  // sums stays unset, as no manifest vouches for this release, and the signature can be found only
  // as an ordinary asset.
  Release fromList(bool withSig) {
    Release r{.Version = "v1.0.39"};
    if (withSig) r.Assets.push_back({"checksums.txt.sig", srv.URL() + "/checksums.txt.sig", 0});
    return r;
  }
};

// Starts with the three ways a digest is accepted, then goes through the refusals and whether each
// counts as suspicious.
TEST(Sums, PinnedBySignatureAndManifest) {
  SumsSite s;
  std::string at = s.srv.URL() + "/checksums.txt";
  EXPECT_EQ(fetchSum(Ctx::Background(), s.fromSite(s.digest), at, s.Archive, s.site()).value(), s.digest);
  EXPECT_EQ(fetchSum(Ctx::Background(), s.fromList(true), at, s.Archive, s.site()).value(), s.digest);
  // The mirror: sums from the signed manifest, the list itself unsigned.
  Release mirror = s.fromSite(s.digest);
  // An empty sumsSig beside a filled sums is how a mirror release looks: releaseFromManifest sets
  // no signature address on it.
  mirror.sumsSig.clear();
  // 88 letters decode to 66 bytes, which can never be a 64-byte signature, so the success below
  // shows that the mirror's digest does not depend on this file.
  s.answers["/checksums.txt.sig"] = Answer("200 OK", std::string(88, 'A'));
  EXPECT_EQ(fetchSum(Ctx::Background(), mirror, at, s.Archive, s.site()).value(), s.digest);

  // suspicious separates signs of tampering from ordinary faults: a malformed line in the list is
  // false, while a bad or missing signature or an archive of another version is true.
  struct Case {
    Release r;
    std::string archive, want;
    bool suspicious;
  } cases[] = {
      {s.fromSite(s.digest), std::string(s.Archive),
       "checksums.txt from " + s.site().host() + " is not signed by the release key: the signature does not match any trusted release key", true},
      {mirror, "other.zip", "checksums.txt lists other.zip without a SHA-256", false},
      {s.fromList(false), std::string(s.Archive), "checksums.txt from GitHub is not signed by the release key: release v1.0.39 carries no checksums.txt.sig", true},
      {s.fromList(true), "quillmere_v1.0.38_linux_amd64.tar.gz",
       "GitHub's release v1.0.39 carries quillmere_v1.0.38_linux_amd64.tar.gz, which is not an archive of v1.0.39", true},
  };
  // A well-formed signature from another key, served for all the cases. The last one still fails
  // on the archive's name, so that check comes before the signature's.
  s.answers["/checksums.txt.sig"] = Answer("200 OK", Signer().sign(s.sums));
  for (const auto& c : cases) {
    auto got = fetchSum(Ctx::Background(), c.r, at, c.archive, s.site());
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(suspicious(got.error()), c.suspicious) << c.want;
  }
  s.answers["/checksums.txt"] = Answer("200 OK", s.sums);
  // The manifest now gives 64 times "f" where the list gives 64 times "e"; neither source may win,
  // so the fetch has to fail.
  mirror.sums = std::map<std::string, std::string>{{std::string(s.Archive), std::string(64, 'f')}};
  auto differs = fetchSum(Ctx::Background(), mirror, at, s.Archive, s.site());
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().Text(), "checksums.txt gives " + std::string(s.Archive) + " a SHA-256 other than the signed manifest does");
  EXPECT_TRUE(suspicious(differs.error()));
}

// Both errors lead to the same fallback, but only the mismatch, which is suspicious, gets the word
// "warning".
TEST(Sums, FellBackLine) {
  std::vector<std::string> lines;
  base::FuncLogger log([&](std::string_view l) { lines.emplace_back(l); });
  fellBack("could not download v1.0.39 from site", mismatchError("bad"), log);
  fellBack("could not download v1.0.39 from site", base::New("down"), log);
  EXPECT_EQ(lines, (std::vector<std::string>{"quillmere: warning: could not download v1.0.39 from site: bad; using GitHub instead",
                                             "quillmere: could not download v1.0.39 from site: down; using GitHub instead"}));
}

}  // namespace
}  // namespace qm::selfupdate
