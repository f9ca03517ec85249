/*
 * Checks the labels, fingerprints, safety codes, signer and stored identity against known answers
 * and on a real file system. Small helpers derive keys straight from seeds and verify signatures
 * with OpenSSL, so results are not compared only with the code that made them. The folder tests
 * build a data folder in a temporary directory, run LoadHostIdentity or EnsureHostIdentity on it,
 * and compare the error text and the folder's contents before and after. Creation is also tried by
 * several processes at once and with injected disk errors; that fault hook is global to the
 * process and has to be cleared after each case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "host/secure/identity.hpp"
#include "host/secure/labels.hpp"
#include "lib/pqc/oracle_test.hpp"
#include "lib/store/store.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::secure {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads two digits at a time, so "0a" becomes the byte 10. A last odd digit is dropped, and text
// that is not hexadecimal makes std::stoi throw.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Derives both public keys without NewIdentity, which lets the tests use the result as the
// expected value. Both seeds must be 32 bytes: EXPECT_TRUE does not stop the function, and the
// return reads both results.
PublicKeys KeysOf(const std::string& mldsaSeed, const std::string& edSeed) {
  auto k = pqc::MLDSAFromSeed(mldsaSeed);
  auto s = NewSigner(edSeed);
  EXPECT_TRUE(k && s);
  return PublicKeys{k->pub, (*s)->Public()};
}

// A public key OpenSSL rejects leaves k null, which ends the check as false before it is used;
// both free functions accept null.
bool Ed25519Verifies(std::string_view pub, std::string_view msg, std::string_view sig) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()),
                                            pub.size());
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = k && EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(c, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

// The vectors were made with the labels of this build; the oracles read them
// from the file the build writes.
TEST(SecureLabels, VectorsAndTheBuildsFileHoldTheseLabels) {
  json want = {{"fingerprint", FingerprintLabel}, {"safetyCode", SafetyCodeLabel}, {"binding", BindingLabel},
               {"exporter", ExporterLabel},       {"grant", GrantLabel}};
  // The same five texts are compared twice, with the stored vectors and with the file from the
  // build, so a label changed in only one place fails here.
  EXPECT_EQ(pqc::testing::Vectors()["labels"], want);
  EXPECT_EQ(json::parse(testkit::ReadFile(std::string(QM_BINARY_DIR) + "/tests/secure/labels.json")), want);
}

// Fingerprints and safety codes equal what Node 24 (and noble) computed from
// the same seeds; one vector's code has a group below 10000.
TEST(SecureKnownAnswers, FingerprintsAndSafetyCodes) {
  const json vectors = pqc::testing::Vectors();
  const json& ids = vectors["identity"];
  ASSERT_FALSE(ids.empty());
  // Set once any group is below 10000. Without such a group the vectors could not show that
  // leading zeros are kept.
  bool small = false;
  for (const auto& v : ids) {
    PublicKeys machine = KeysOf(Unhex(v["machineMLDSA"]), Unhex(v["machineEd25519"]));
    PublicKeys device = KeysOf(Unhex(v["deviceMLDSA"]), Unhex(v["deviceEd25519"]));
    EXPECT_EQ(machine.Fingerprint().Text(), v["machineFingerprint"]);
    EXPECT_EQ(device.Fingerprint().Text(), v["deviceFingerprint"]);
    auto code = SafetyCode(machine.mldsa, machine.ed25519, device.mldsa, device.ed25519);
    // The same four keys with the two sides exchanged. The order is part of the digest, so an end
    // that put itself first would show a different code.
    auto swapped = SafetyCode(device.mldsa, device.ed25519, machine.mldsa, machine.ed25519);
    EXPECT_EQ(json(code), v["safetyCode"]);
    EXPECT_EQ(json(swapped), v["swappedSafetyCode"]);
    EXPECT_NE(code, swapped);
    for (const auto& g : code) {
      // The length is checked on the text because the number alone would hide a lost zero: "00007"
      // and "7" both read as 7.
      EXPECT_EQ(g.size(), 5u) << g;
      EXPECT_EQ(g.find_first_not_of("0123456789"), std::string::npos) << g;
      small = small || std::stoi(g) < 10000;
    }
  }
  EXPECT_TRUE(small) << "no vector shows a group written with a leading zero";
}

TEST(SecureFingerprint, TextReadsBackAndOnlyItsOwnForm) {
  PublicKeys k = KeysOf(std::string(32, 'm'), std::string(32, 'e'));
  Fingerprint f = k.Fingerprint();
  ASSERT_EQ(f.Text().size(), 64u);
  auto back = FingerprintFromText(f.Text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
  std::string t = f.Text();
  // In turn: 63 characters, 65 characters, a padding sign as the 64th, a character of plain base64
  // that base64url replaces, and nothing at all. The third and fourth have the right length, so
  // they get past the size check and must be refused by the decoder.
  for (const std::string& bad : {t.substr(1), t + "A", t.substr(0, 63) + "=", t.substr(0, 63) + "+", std::string()}) {
    EXPECT_FALSE(FingerprintFromText(bad)) << bad;
  }
  PublicKeys other = k;
  // One flipped bit in the shorter key must be enough to change both Equal and the fingerprint.
  // The copy k stays as it was for the comparison below.
  other.ed25519[0] ^= 1;
  EXPECT_FALSE(other.Equal(k));
  EXPECT_NE(other.Fingerprint(), f);
  EXPECT_TRUE(PublicKeys(k).Equal(k));
}

TEST(SecureSigner, SignsPlainEd25519AndRefusesOtherSeeds) {
  auto s = NewSigner(std::string(32, 'k'));
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->Public().size(), 32u);
  auto sig = (*s)->SignBinding("binding message");
  ASSERT_TRUE(sig);
  ASSERT_EQ(sig->size(), 64u);
  EXPECT_TRUE(Ed25519Verifies((*s)->Public(), "binding message", *sig));
  // The message differs from the signed one only in its last letter, which shows that the helper
  // does reject and that the check above means something.
  EXPECT_FALSE(Ed25519Verifies((*s)->Public(), "binding messagE", *sig));
  // One byte to either side of 32, an empty seed, and 64 bytes, the length of a seed and a public
  // key together.
  for (size_t n : {0, 31, 33, 64}) {
    auto bad = NewSigner(std::string(n, 'k'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "secure: an Ed25519 seed is 32 bytes");
  }
  EXPECT_EQ(NewSeed().size(), 32u);
  // Two draws of 32 random bytes are equal with a chance of 1 in 2^256, so a match means that the
  // source repeats itself.
  EXPECT_NE(NewSeed().View(), NewSeed().View());
}

struct ShortKeySigner final : Signer {
  std::string Public() const override { return std::string(31, 'p'); }
  Result<std::string> SignBinding(std::string_view) const override { return std::string(64, 's'); }
};

TEST(SecureIdentity, NewIdentityHoldsTheKeysAndTheirCertificate) {
  auto signer = NewSigner(std::string(32, 'e'));
  ASSERT_TRUE(signer);
  auto id = NewIdentity(std::string(32, 'm'), *signer);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->Public().Equal(KeysOf(std::string(32, 'm'), std::string(32, 'e'))));
  EXPECT_EQ(id->Fingerprint(), id->Public().Fingerprint());
  // Looks for the encoded public key as a run of bytes inside the certificate, which ties the
  // certificate to the same key without parsing the DER.
  EXPECT_NE(id->Der().find(pqc::MLDSAPublicKeyInfo(id->Public().mldsa)), std::string::npos);
  EXPECT_EQ(id->CertKey().pub, id->Public().mldsa);
  EXPECT_EQ(id->BindingSigner()->Public(), id->Public().ed25519);

  // The seed error keeps the text of the pqc library behind a prefix that says which key was
  // meant.
  EXPECT_EQ(NewIdentity(std::string(31, 'm'), *signer).error().Text(),
            "secure: ML-DSA key: pqc: an ML-DSA seed is 32 bytes");
  EXPECT_EQ(NewIdentity(std::string(32, 'm'), std::make_shared<ShortKeySigner>()).error().Text(),
            "secure: an Ed25519 public key is 32 bytes");
}

// ---- the identity in the data folder ----

mode_t ModeOf(const std::string& p) {
  // Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
  // and keeps the permission bits with setuid, setgid and sticky, so an unexpected special bit
  // also fails a comparison with 0700.
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Finds temporary folders that a creation left behind; after a success or a lost race there must
// be none.
std::vector<std::string> TempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : testkit::Names(dir))
    if (n.starts_with("identity.tmp-")) out.push_back(n);
  return out;
}

// What the folder holds, names and bytes, to show that a failure changed nothing.
std::string Listing(const std::string& dir) {
  std::string out;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  // Directory iteration has no fixed order, so two listings of an unchanged folder could differ
  // without the sort.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // A regular file is written as path=bytes and anything else as path/. The type check follows
    // links, so a link to a seed shows the seed's bytes.
    out += p.string() + (fs::is_regular_file(p) ? "=" + testkit::ReadFile(p) : "/") + "\n";
  }
  return out;
}

TEST(SecureHostIdentity, CreatesLoadsAndNeverRepairs) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> setup;
    std::string err;  // empty: success; <data> stands for the data folder
  };
  const std::string seed32(32, 's');
  std::vector<Case> cases = {
      {"an empty data folder", [](const std::string&) {}, ""},
      {"a data folder not made yet", [](const std::string& d) { fs::remove(d); }, ""},
      {"a short ML-DSA seed",
       [&](const std::string& d) {
         fs::create_directory(d + "/identity");
         testkit::WriteFile(d + "/identity/mldsa.seed", std::string(31, 'm'));
         testkit::WriteFile(d + "/identity/ed25519.seed", seed32);
       },
       "secure: host key mldsa.seed is damaged: 31 bytes"},
      {"a long Ed25519 seed",
       [&](const std::string& d) {
         fs::create_directory(d + "/identity");
         // The ML-DSA seed is good here, so the error can only come from the second file.
         testkit::WriteFile(d + "/identity/mldsa.seed", seed32);
         testkit::WriteFile(d + "/identity/ed25519.seed", std::string(33, 'e'));
       },
       "secure: host key ed25519.seed is damaged: 33 bytes"},
      {"no Ed25519 seed",
       [&](const std::string& d) {
         fs::create_directory(d + "/identity");
         testkit::WriteFile(d + "/identity/mldsa.seed", seed32);
       },
       "secure: host key ed25519.seed: open <data>/identity/ed25519.seed: no such file or directory"},
      {"an empty identity folder", [&](const std::string& d) { fs::create_directory(d + "/identity"); },
       "secure: host key mldsa.seed: open <data>/identity/mldsa.seed: no such file or directory"},
      {"a seed that is a folder",
       [&](const std::string& d) {
         fs::create_directories(d + "/identity/mldsa.seed");
         testkit::WriteFile(d + "/identity/ed25519.seed", seed32);
       },
       "secure: host key mldsa.seed: read <data>/identity/mldsa.seed: not a regular file"},
      // Links are not followed, to the folder or to a seed.
      {"identity a link to good seeds",
       [&](const std::string& d) {
         fs::create_directory(d + "/elsewhere");
         testkit::WriteFile(d + "/elsewhere/mldsa.seed", seed32);
         testkit::WriteFile(d + "/elsewhere/ed25519.seed", seed32);
         // The target is relative to the data folder and leads to two good seeds. Following the
         // link would therefore succeed, and only the refusal of links can give the expected
         // error.
         fs::create_directory_symlink("elsewhere", d + "/identity");
       },
       "secure: host key mldsa.seed: open <data>/identity: not a directory"},
      {"a seed that is a link",
       [&](const std::string& d) {
         fs::create_directory(d + "/identity");
         testkit::WriteFile(d + "/good.seed", seed32);
         // Resolves from inside the identity folder to good.seed in the data folder, again a seed
         // of the right size.
         fs::create_symlink("../good.seed", d + "/identity/mldsa.seed");
         testkit::WriteFile(d + "/identity/ed25519.seed", seed32);
       },
       "secure: host key mldsa.seed: open <data>/identity/mldsa.seed: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir t;
    const std::string data = t / "config/quillmere-ide";
    fs::create_directories(data);
    c.setup(data);
    if (!c.err.empty()) {
      std::string want = c.err;
      // Each expected text in this table holds the placeholder at most once, so one replacement is
      // enough.
      if (size_t at = want.find("<data>"); at != std::string::npos) want.replace(at, 6, data);
      // Taken before both calls, so the comparison at the end covers loading as well as ensuring.
      // Both must report the same error, because EnsureHostIdentity creates only when there is no
      // identity at all.
      const std::string before = Listing(data);
      auto loaded = LoadHostIdentity(data);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Text(), want);
      auto ensured = EnsureHostIdentity(data);
      ASSERT_FALSE(ensured);
      EXPECT_EQ(ensured.error().Text(), want);
      EXPECT_EQ(Listing(data), before) << "a damaged identity is left as it was";
      continue;
    }
    auto missing = LoadHostIdentity(data);
    ASSERT_FALSE(missing);
    // This error carries no "secure:" prefix. It is the same whether the data folder is empty or
    // absent, since lstat reports a missing parent in the same words.
    EXPECT_EQ(missing.error().Text(), "lstat " + data + "/identity: no such file or directory");

    // Has to be read before EnsureHostIdentity, which makes the folder. The mode 0700 is expected
    // only of a data folder it created itself; one that was there keeps the mode it had.
    const bool existed = fs::exists(data);
    auto made = EnsureHostIdentity(data);
    ASSERT_TRUE(made) << made.error().Text();
    if (!existed) {
      EXPECT_EQ(ModeOf(data), 0700u);
    }
    EXPECT_EQ(ModeOf(data + "/identity"), 0700u);
    EXPECT_EQ(testkit::Names(data + "/identity"), (std::vector<std::string>{"ed25519.seed", "mldsa.seed"}));
    for (const char* f : {"/identity/mldsa.seed", "/identity/ed25519.seed"}) {
      EXPECT_EQ(ModeOf(data + f), 0600u) << f;
      EXPECT_EQ(testkit::ReadFile(data + f).size(), 32u) << f;
    }
    // Equal files would mean that one draw of random bytes served both keys.
    EXPECT_NE(testkit::ReadFile(data + "/identity/mldsa.seed"), testkit::ReadFile(data + "/identity/ed25519.seed"));
    EXPECT_TRUE(TempsIn(data).empty());

    // From here on the seeds exist, so both calls below must load them and leave each byte in
    // place.
    const std::string seeds = Listing(data);
    auto again = EnsureHostIdentity(data);
    auto loaded = LoadHostIdentity(data);
    ASSERT_TRUE(again && loaded);
    EXPECT_TRUE(again->Public().Equal(made->Public()));
    EXPECT_TRUE(loaded->Public().Equal(made->Public()));
    EXPECT_EQ(loaded->Fingerprint(), made->Fingerprint());
    EXPECT_EQ(Listing(data), seeds) << "the seeds are written once";
  }
}

// A seed the user cannot read is an error as it is, never a reason for a new identity.
TEST(SecureHostIdentity, UnreadableSeedIsReportedAndLeftAlone) {
  testkit::TempDir t;
  // The other user must be able to walk through every folder down to the seed, so that the open of
  // the seed is what fails. The data folder is even writable for all: that user could create a new
  // identity there, and only the code's restraint prevents it.
  fs::permissions(t.path, fs::perms(0755));
  const std::string data = t / "data";
  fs::create_directories(data + "/identity");
  fs::permissions(data, fs::perms(0777));
  fs::permissions(data + "/identity", fs::perms(0755));
  testkit::WriteFile(data + "/identity/mldsa.seed", std::string(32, 'm'));
  testkit::WriteFile(data + "/identity/ed25519.seed", std::string(32, 'e'));
  ::chmod((data + "/identity/mldsa.seed").c_str(), 0600);
  const std::string before = Listing(data);
  auto got = testkit::AsThrowawayUser([&] {
    auto r = EnsureHostIdentity(data);
    return r ? std::string("made") : r.error().Text();
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "secure: host key mldsa.seed: open " + data + "/identity/mldsa.seed: permission denied");
  EXPECT_EQ(Listing(data), before);
}

// Processes that create the identity at the same moment end with one.
TEST(SecureHostIdentity, ConcurrentCreatorsEndWithOneIdentity) {
  constexpr int Processes = 4;
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    testkit::TempDir t;
    const std::string data = t / "data";
    // go is the starting gate: nothing is written to it, and the children wait for its end.
    // answers carries one line back from each child.
    int go[2], answers[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < Processes; i++) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child first closes its own copy of the write end, or its read would wait for itself.
      // It leaves by _exit, so that neither the test framework's shutdown nor the parent's
      // destructors, such as the one of the temporary folder, run in the child.
      if (pid == 0) {
        ::close(go[1]);
        char b;
        // Returns 0 once the last write end is closed, which is the signal to start; a negative
        // result is a real error.
        if (::read(go[0], &b, 1) < 0) _exit(2);
        auto r = EnsureHostIdentity(data);
        std::string line = (r ? r->Fingerprint().Text() : "error: " + r.error().Text()) + "\n";
        // One write of less than PIPE_BUF bytes never interleaves with another.
        _exit(::write(answers[1], line.data(), line.size()) == ssize_t(line.size()) ? 0 : 3);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(answers[1]);
    ::close(go[1]);  // every child starts now
    std::string all;
    char buf[512];
    // The parent has closed its write end, so the read returns 0 when the last child is gone and
    // the loop ends. Reading comes before waitpid, so no child can be stuck on a full pipe.
    for (ssize_t n; (n = ::read(answers[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    ::close(answers[0]);
    for (pid_t k : kids) {
      int status = 0;
      ::waitpid(k, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto loaded = LoadHostIdentity(data);
    ASSERT_TRUE(loaded);
    // The children may answer in any order. That does not matter, because each of the four lines
    // must be the fingerprint of the identity now on disk; an error line or a second identity
    // would break the match.
    std::string want;
    for (int i = 0; i < Processes; i++) want += loaded->Fingerprint().Text() + "\n";
    EXPECT_EQ(all, want);
    EXPECT_TRUE(TempsIn(data).empty());
  }
}

// Clears the hook however the scope is left. The hook refers to the current case by reference, so
// it must not outlive the loop's body.
struct FaultReset {
  ~FaultReset() { store::SetFault(nullptr); }
};

// The temporary folder's random part as "*", so that texts can be compared.
std::string Untemp(std::string text) {
  return std::regex_replace(text, std::regex("identity\\.tmp-[A-Za-z0-9]{6}"), "identity.tmp-*");
}

// A failed write, flush, close or rename leaves no identity and no temporary
// folder behind, and says what failed; a flush and a close that both fail say both.
TEST(SecureHostIdentity, FailedCreationLeavesNothingBehind) {
  struct Case {
    std::vector<std::pair<store::Op, std::string>> faults;  // the operation and the end of its path
    std::string err;
  };
  const std::vector<Case> cases = {
      {{{store::Op::Create, "/mldsa.seed"}}, "open <data>/identity.tmp-*/mldsa.seed: no space left on device"},
      {{{store::Op::Write, "/ed25519.seed"}}, "write <data>/identity.tmp-*/ed25519.seed: no space left on device"},
      {{{store::Op::Sync, "/mldsa.seed"}, {store::Op::Close, "/mldsa.seed"}},
       "sync <data>/identity.tmp-*/mldsa.seed: no space left on device\n"
       "close <data>/identity.tmp-*/mldsa.seed: no space left on device"},
      {{{store::Op::Close, "/ed25519.seed"}}, "close <data>/identity.tmp-*/ed25519.seed: no space left on device"},
      {{{store::Op::Rename, "/identity"}}, "rename <data>/identity.tmp-* <data>/identity: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testkit::TempDir t;
    const std::string data = t / "data";
    FaultReset reset;
    // Returns the errno with which an operation is to fail, or 0 to let it go on. Paths are
    // matched by their end because the temporary folder's name is random; "/identity" fits the
    // rename's target and not the temporary folder, whose name goes on after "identity".
    store::SetFault([&](store::Op op, const std::string& path) {
      for (const auto& [fop, end] : c.faults)
        if (op == fop && path.ends_with(end)) return ENOSPC;
      return 0;
    });
    auto r = EnsureHostIdentity(data);
    // Cleared before the checks, so that no fault can touch them or the removal of the temporary
    // directory.
    store::SetFault(nullptr);
    ASSERT_FALSE(r);
    std::string want = c.err;
    // The rename error names the data folder twice, so the replacement repeats until no
    // placeholder is left.
    for (size_t at; (at = want.find("<data>")) != std::string::npos;) want.replace(at, 6, data);
    EXPECT_EQ(Untemp(r.error().Text()), want);
    // Neither an identity nor a temporary folder may remain, whichever step failed: the first
    // create, a later write or the final rename.
    EXPECT_EQ(testkit::Names(data), std::vector<std::string>{});
  }
}

TEST(SecureWriteSynced, CreatesPrivateFilesAndNeverReplaces) {
  testkit::TempDir t;
  const std::string p = t / "seed";
  ASSERT_TRUE(detail::writeSynced(p, "bytes"));
  EXPECT_EQ(testkit::ReadFile(p), "bytes");
  EXPECT_EQ(ModeOf(p), 0600u);
  // The second call must fail at the open, before a byte is written, which the unchanged contents
  // below confirm.
  auto again = detail::writeSynced(p, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "open " + p + ": file exists");
  EXPECT_EQ(testkit::ReadFile(p), "bytes");
  // The link points at a file that does not exist. An open that followed it would create that
  // file, so its absence shows that the link itself was refused.
  fs::create_symlink(t / "elsewhere", t / "link");
  EXPECT_FALSE(detail::writeSynced(t / "link", "x"));
  EXPECT_FALSE(fs::exists(t / "elsewhere"));
}

}  // namespace
}  // namespace qm::secure
