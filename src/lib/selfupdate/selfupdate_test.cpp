/*
 * Exercises the self-update code from version texts up to checksum lines: how versions parse and
 * rank, which keys and signatures are accepted, and what a manifest, a pointer and a checksum list
 * must contain. Keys and signatures are made while the tests run, by the openssl program behind
 * Signer, and manifest texts are put together by manifestText() and file(). Many tests are tables
 * that compare whole error texts or their beginnings, so rewording an error means changing its
 * case here too.
 */
#include <gtest/gtest.h>

#include <deque>

#include "lib/base/base64.hpp"
#include "lib/base/text.hpp"
#include "lib/selfupdate/selfupdate.hpp"
#include "lib/selfupdate/settings.hpp"
#include "lib/selfupdate/signer_test.hpp"

namespace qm::selfupdate {
namespace {

using testkit::TempDir;

// Surrounding whitespace, a leading "v", leading zeros and anything after "+" are dropped, and
// missing numbers count as 0. The hyphen in "1.2.3+x-y" therefore belongs to the build part and
// starts no pre-release. Texts with a commit count and hash, or ending in "-dirty", are refused,
// while "dirtyish" stays an ordinary pre-release.
TEST(Version, Parse) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"v1.2.3+build.7", Version{1, 2, 3, ""}},
      {"1.2.3-rc.1+x", Version{1, 2, 3, "rc.1"}},
      {"1.2.3+x-y", Version{1, 2, 3, ""}},
      {" v1.2.3-dirtyish\n", Version{1, 2, 3, "dirtyish"}},
      {"1", Version{1, 0, 0, ""}},
      {"1.2", Version{1, 2, 0, ""}},
      {"01.002.3", Version{1, 2, 3, ""}},
      {"v1.2.3-4-gdeadbee", std::nullopt},
      {"v1.2.3-4-gdeadbee-dirty", std::nullopt},
      {"v1.2.3-dirty", std::nullopt},
      {"v1.2.3-rc.1-dirty", std::nullopt},
      {"v1.2.3-rc1-2-g0f0f", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..2", std::nullopt},
      {"1.x", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"-1.2", std::nullopt},
      {"99999999999999999999.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

// The list runs from lowest to highest. A pre-release ranks below its release, a shorter
// pre-release below a longer one that starts the same, and numeric parts compare as numbers, which
// puts beta.2 before beta.11.
TEST(Version, RanksAsSemanticVersions) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1", "2.0.0-0", "2.0.0"};
  // Each pair is compared in both directions and each entry with itself, so a comparison that is
  // right only one way round fails. New entries must be put in at their rank.
  for (size_t i = 0; i < std::size(ascending); ++i)
    for (size_t j = 0; j < std::size(ascending); ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(*parseVersion(ascending[i]), *parseVersion(ascending[j])), want) << ascending[i] << " " << ascending[j];
    }
  // The missing third number counts as 0, so these two are equal and not merely close.
  EXPECT_EQ(compare(*parseVersion("1.2"), *parseVersion("v1.2.0")), 0);
  // Numbers longer than any integer still compare as numbers.
  EXPECT_EQ(comparePre("rc.99999999999999999999999", "rc.100000000000000000000000"), -1);
  // Leading zeros carry no weight in a numeric part: 007 and 7 are the same number.
  EXPECT_EQ(comparePre("rc.007", "rc.7"), 0);
  EXPECT_TRUE(Newer("v1.0.39", "v1.0.38"));
  EXPECT_FALSE(Newer("v1.0.38", "v1.0.38"));
  // The second text does not parse as a version, so the answer is false although 1.0.39 is above
  // 1.0.38.
  EXPECT_FALSE(Newer("v1.0.39", "v1.0.38-1-gabc"));
}

// The PEM and the base64 form of one key must give equal PublicKey values, and near misses of
// either form must give none.
TEST(Keys, BothFormsRead) {
  Signer s;
  auto fromPem = parsePublicKey(s.pem);
  // The added spaces and newline check that the base64 form is trimmed before it is decoded.
  auto fromB64 = parsePublicKey("  " + s.b64 + "\n");
  ASSERT_TRUE(fromPem);
  ASSERT_TRUE(fromB64);
  EXPECT_EQ(*fromPem, *fromB64);
  // The DER form is 44 bytes, which is 60 base64 characters. With its newline that makes 61, and
  // the BEGIN and END lines add 27 and 25, giving 113.
  EXPECT_EQ(s.pem.size(), 113u);
  // 32 bytes take 44 base64 characters, the last of them padding.
  EXPECT_EQ(s.b64.size(), 44u);

  TempDir t;
  // A well-formed "PUBLIC KEY" block of another algorithm, so it gets as far as the algorithm
  // check in fromPEM().
  run("openssl", {"genpkey", "-algorithm", "ed448", "-out", t / "448.pem"});
  std::string ed448 = run("openssl", {"pkey", "-in", t / "448.pem", "-pubout"});
  std::string privatePem = testkit::ReadFile(s.t / "key.pem");
  std::string wrongType = s.pem;
  // Both labels are changed alike, the first found from the front and the last from the back, so
  // the block still reads as PEM and only its type is wrong.
  wrongType.replace(wrongType.find("PUBLIC KEY"), 10, "PUBLIC KEZ");
  wrongType.replace(wrongType.rfind("PUBLIC KEY"), 10, "PUBLIC KEZ");
  // This is the base64 of the whole 44-byte DER file. It decodes well and is refused for its
  // length.
  std::string raw31 = run("openssl", {"base64", "-A", "-in", s.t / "pub.der"});
  // Cutting the base64 key to 43 characters removes its padding, and the private key fails on its
  // block type.
  for (const std::string& bad : {ed448, privatePem, wrongType, raw31, s.b64.substr(0, 43), std::string()})
    EXPECT_FALSE(parsePublicKey(bad)) << bad;
}

// The tests' keys and addresses reach only the test flavour: a program built with
// the release settings neither trusts the test keys nor reads the test variables.
TEST(Settings, ReleaseBuildTakesNothingFromTests) {
  // A deque grows without moving its elements, so EnvVar need not be movable. The variables are
  // set before Built() is called below.
  std::deque<testkit::EnvVar> vars;
  for (const char* name : {"QUILLMERE_TEST_SITE", "QUILLMERE_TEST_MIRROR", "QUILLMERE_TEST_API", "QUILLMERE_TEST_RELAY"})
    vars.emplace_back(name, "http://127.0.0.1:1");
  const Settings& built = Built();
  for (auto v : {built.siteBase, built.mirrorBase, built.api, built.relay}) EXPECT_NE(v, "http://127.0.0.1:1");
  std::string keys = std::string(QM_SOURCE_DIR) + "/tests/release/keys/";
  for (const char* f : {"release.pem", "release.b64"}) {
    // The test keys must parse first, or finding them absent from TrustedKeys() would prove
    // nothing.
    auto testKey = parsePublicKey(testkit::ReadFile(keys + f));
    ASSERT_TRUE(testKey) << f;
    for (const auto& k : TrustedKeys()) EXPECT_NE(k, *testKey) << f;
  }
}

TEST(Signatures, Verify) {
  Signer s, other;
  std::string data = "{\"version\":\"v1.0.39\"}";
  std::string sig = s.sign(data);
  // The key that does not match stands first, so VerifyAny() has to go on to the second one.
  std::vector<PublicKey> keys{other.key(), s.key()};
  // An empty Error converts to false, so EXPECT_FALSE here means that the signature was accepted.
  EXPECT_FALSE(VerifyAny(keys, data, sig + "\n"));
  EXPECT_FALSE(VerifyAny({*parsePublicKey(s.b64)}, data, sig));

  // Cuts the decoded signature, not its base64 text, to get a value that is one byte short.
  auto short63 = base::FromBase64(sig)->substr(0, 63);
  struct Case {
    std::vector<PublicKey> keys;
    std::string data, sig, want;
  } cases[] = {
      {{}, data, sig, "this build has no release key to check signatures with"},
      {keys, data, "bm90IGEgc2lnbmF0dXJl", "the signature is not 64 bytes of base64"},
      {keys, data, "*" + sig, "the signature is not 64 bytes of base64"},
      {{other.key()}, data, sig, "the signature does not match any trusted release key"},
      {keys, data + " ", sig, "the signature does not match any trusted release key"},
  };
  // The case with data + " " shows that a single added byte breaks the signature.
  for (const auto& c : cases) EXPECT_EQ(VerifyAny(c.keys, c.data, c.sig).Text(), c.want) << c.sig;
  // 63 bytes in canonical base64.
  TempDir t;
  testkit::WriteFile(t / "63", short63);
  // 63 bytes encode to 84 characters without padding, so the text is valid base64 and only the
  // length check can refuse it.
  std::string b63 = run("openssl", {"base64", "-A", "-in", t / "63"});
  EXPECT_EQ(VerifyAny(keys, data, b63).Text(), "the signature is not 64 bytes of base64");
}

TEST(Manifest, Checks) {
  // Holds both files that a manifest must list, so a case that includes it fails for its own
  // reason and not for a missing entry.
  std::string sums = file("checksums.txt") + "," + file("checksums.txt.sig");
  // An empty want means that the manifest must parse. Four backslashes in the source are two in
  // the JSON text and one in the decoded name, which is the character being tested.
  struct Case {
    std::string text, want;
  } cases[] = {
      {manifestText("v1.0.39", sums), ""},
      {"[1]", "manifest.json is not a manifest: "},
      {manifestText("v1.0.39", sums).replace(manifestText("v1.0.39", sums).find("2026-12-01T10"), 13, "2026-12-01 10"),
       "manifest.json is not a manifest: "},
      {manifestText("v1.0.39-3-gabc", sums), "manifest.json names \"v1.0.39-3-gabc\", which is not a version"},
      {manifestText("v1.0.39", file("a/b") + "," + sums), "manifest.json lists a file without a plain name and a URL"},
      {manifestText("v1.0.39", file("a\\\\b") + "," + sums), "manifest.json lists a file without a plain name and a URL"},
      {manifestText("v1.0.39", file("q.tar.gz", std::string(63, 'a')) + "," + sums), "manifest.json lists q.tar.gz without a SHA-256"},
      {manifestText("v1.0.39", file("q.tar.gz", std::string(63, 'a') + "g") + "," + sums),
       "manifest.json lists q.tar.gz without a SHA-256"},
      {manifestText("v1.0.39", file("checksums.txt.sig")), "manifest.json does not list checksums.txt"},
      {manifestText("v1.0.39", file("checksums.txt")), "manifest.json does not list checksums.txt.sig"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.text);
    if (c.want.empty())
      EXPECT_TRUE(m) << m.error().Text();
    else
      EXPECT_TRUE(!m && m.error().Text().starts_with(c.want)) << c.text << "\n" << (m ? "" : m.error().Text());
  }
}

TEST(Manifest, OnlySignedOnesAreRead) {
  Signer s, other;
  std::string text = manifestText("v1.0.39", file("checksums.txt") + "," + file("checksums.txt.sig"));
  auto m = CheckManifest({s.key()}, text, s.sign(text));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->version, "v1.0.39");

  // The text is a good manifest and the signature is well formed, but it was made with a key
  // outside the list.
  auto bad = CheckManifest({s.key()}, text, other.sign(text));
  ASSERT_FALSE(bad);
  // The error must keep its type, since suspicious() goes by the type and not by the text.
  auto* se = base::As<SignatureError>(bad.error());
  ASSERT_TRUE(se);
  EXPECT_EQ(se->file, "manifest.json");
  EXPECT_EQ(bad.error().Text(), "manifest.json from " + siteHost() +
                                    " is not signed by the release key: the signature does not match any trusted release key");
  EXPECT_TRUE(suspicious(bad.error()));
  // The mismatch sits inside a wrapping error here, so the search has to look through the wrapper.
  EXPECT_TRUE(suspicious(base::Wrap("outer", {mismatchError("x")})));
  EXPECT_FALSE(suspicious(base::New("the site is down")));
  // A signature over text that is not a manifest still comes first.
  EXPECT_TRUE(base::As<SignatureError>(CheckManifest({s.key()}, "junk", "").error()));
}

// Unknown fields are ignored. A version of the wrong JSON type counts as an undecodable pointer,
// while a string that is no version gets a message of its own.
TEST(Pointer, Checks) {
  EXPECT_EQ(CheckPointer("{\"version\":\"v1.0.39\",\"other\":1}").value(), "v1.0.39");
  EXPECT_TRUE(CheckPointer("{\"version\":7}").error().Text().starts_with("latest.json does not name a release: "));
  EXPECT_TRUE(CheckPointer("nope").error().Text().starts_with("latest.json does not name a release: "));
  EXPECT_EQ(CheckPointer("{\"version\":\"next\"}").error().Text(), "latest.json names \"next\", which is not a version");
}

TEST(Release, FromManifestWithMirror) {
  std::string sums = file("checksums.txt", std::string(64, 'b')) + "," + file("checksums.txt.sig", std::string(64, 'c'));
  // The sum is given in capital D so that the check of r.sums below can show it being lowercased.
  auto m = ParseManifest(manifestText("v1.0.39", file("quillmere_v1.0.39_linux_amd64.tar.gz", std::string(64, 'D'), 42) + "," +
                                                      file("quillmere_v1.0.39_darwin_amd64.tar.gz") + "," + sums));
  ASSERT_TRUE(m);
  Release r = releaseFromManifest(*m);
  EXPECT_EQ(r.sumsSig, "https://x/checksums.txt.sig");
  // Two archives and checksums.txt make three.
  ASSERT_EQ(r.Assets.size(), 3u);  // the signature is not an asset
  EXPECT_EQ((*r.sums)["quillmere_v1.0.39_linux_amd64.tar.gz"], std::string(64, 'd'));
  auto a = r.assetFor("linux", "amd64");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "quillmere_v1.0.39_linux_amd64.tar.gz");
  EXPECT_EQ(a->size, 42);
  EXPECT_FALSE(r.assetFor("linux", "arm64"));
  ASSERT_TRUE(r.mirror);
  // The mirror carries no signature address. Its sums are the ones already taken from the
  // manifest, as the next check shows.
  EXPECT_TRUE(r.mirror->sumsSig.empty());
  EXPECT_EQ(r.mirror->sums, r.sums);
  EXPECT_EQ(r.mirror->assetFor("linux", "amd64")->url, githubDownload("v1.0.39", "quillmere_v1.0.39_linux_amd64.tar.gz"));
  EXPECT_TRUE(r.mirror->assetFor("linux", "amd64")->url.ends_with("/releases/download/v1.0.39/quillmere_v1.0.39_linux_amd64.tar.gz"));
  EXPECT_EQ(archiveSuffix("windows", "amd64"), "_windows_amd64.zip");
}

// The port stays and the path goes. Text without a scheme comes back whole, so an error message
// still has something to name.
TEST(Release, SiteHost) {
  EXPECT_EQ(siteHostOf("https://download.example:8443/base"), "download.example:8443");
  EXPECT_EQ(siteHostOf("http://127.0.0.1:4000"), "127.0.0.1:4000");
  EXPECT_EQ(siteHostOf("not an address"), "not an address");
}

TEST(Checksums, LineForTheArchive) {
  const std::string name = "quillmere_v1.0.39_linux_amd64.tar.gz";
  // 64 hex digits of mixed case, to show that the sum is returned in lowercase.
  const std::string upper = std::string(32, 'A') + std::string(32, 'f');
  // A line counts only if it has exactly two fields, split at spaces or tabs, and the second is
  // the bare name; a third field or a "*" before the name makes it another line. The first line
  // for the name decides: the 63-digit sum is an error even though a good line follows.
  struct Case {
    std::string sums, want;
    bool ok;
  } cases[] = {
      {upper + "  " + name + "\n", base::LowerASCII(upper), true},
      {std::string(64, '1') + "  other\r\n" + std::string(64, '2') + "\t" + name + "\r\n", std::string(64, '2'), true},
      {std::string(64, '1') + " " + name + " extra\n", "checksums.txt does not list " + name, false},
      {std::string(64, '1') + " *" + name + "\n", "checksums.txt does not list " + name, false},
      {std::string(63, '1') + " " + name + "\n" + std::string(64, '2') + " " + name + "\n",
       "checksums.txt lists " + name + " without a SHA-256", false},
      {"", "checksums.txt does not list " + name, false},
  };
  for (const auto& c : cases) {
    auto got = sumIn(c.sums, name);
    // want holds either the sum or the error text, and the check of ok below tells which of the
    // two came back.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.sums;
    EXPECT_EQ(bool(got), c.ok);
  }
}

}  // namespace
}  // namespace qm::selfupdate
