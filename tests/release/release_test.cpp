// Releases end to end: made with tar, gzip and openssl, signed with the test
// keys, served by site.mjs, and looked up, checked and staged by the update code
// linked with the test flavour's settings, which it learns from QUILLMERE_TEST_*.
#include "release_test.hpp"

namespace qm::selfupdate {
namespace {

using namespace releases;

// The tests below tell which program was staged by running it, so each flavour has to report its
// own version first.
TEST(Flavour, ProgramsAreTheirVersions) {
  for (std::string v : {"v1.0.38", "v1.0.39"}) EXPECT_EQ(run(Flavours + v + "/quillmere", {"version"}), v + "\n");
}

// The whole path with nothing going wrong: publish, look up the latest, stage it, run the staged
// program, then compare the requests made with the exact list expected.
TEST(Release, LatestIsCheckedStagedAndRuns) {
  StandIn& s = site();
  auto p = publish("v1.0.39", Flavours + "v1.0.39/quillmere");
  s.put("/site/latest.json", R"({"version":"v1.0.39"})");
  // The result is dropped on purpose: it takes away requests logged earlier, so that the list
  // compared below starts with the lookup.
  s.seen();
  auto r = update::siteLatest(Ctx::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Notes, "What changed in v1.0.39");
  TempDir d;
  auto staged = Stage(Ctx::Background(), *r, d / "update");
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(staged->binary, d / "update/staging/quillmere");
  EXPECT_EQ(run(staged->binary, {"version"}), "v1.0.39\n");
  EXPECT_EQ(modeOf(d / "update/pending.json"), 0600u);
  // The exact list of names also shows that no archive or temporary file is left beside the staged
  // program.
  EXPECT_EQ(testkit::Names(d / "update"), (std::vector<std::string>{"pending.json", "staging"}));

  // The order matters. The lookup asks for the pointer, the manifest and its signature; staging
  // asks for the checksums, their signature and, last, the archive.
  std::vector<std::string> want{"/site/latest.json", p.sitePath("manifest.json"), p.sitePath("manifest.json.sig"),
                                p.sitePath("checksums.txt"), p.sitePath("checksums.txt.sig"), p.sitePath(p.archive)};
  auto seen = s.seen();
  // Must be an ASSERT: the loop below indexes both lists by the same i.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["path"], want[i]);
    EXPECT_EQ(seen[i]["ua"], "quillmere-updater");
    EXPECT_EQ(seen[i]["api"], "2022-11-28");
  }
}

// Each case changes what the site serves and looks up the latest release again. The first two are
// harmless changes that must still find v1.0.39; the others must fail with exactly the given text.
TEST(Release, WhatTheSiteMayNotPassOff) {
  StandIn& s = site();
  TempDir t;
  // The older release is published as well, so that its correctly signed manifest can be served in
  // place of the newer one's. That case then fails on the version, not on the signature.
  publish("v1.0.38", program(t, "v1.0.38"));
  auto p = publish("v1.0.39", program(t, "v1.0.39"));
  std::string manifest = testkit::ReadFile(s.www + p.sitePath("manifest.json"));
  // The same manifest bytes signed with another key, which the lookup must accept too.
  s.put("/other/by-b64.sig", sign("release.b64.private", manifest));
  // 84 characters of base64 are 84 / 4 * 3 = 63 bytes. The text decodes without error, so it is
  // the length that gets it refused.
  s.put("/other/short.sig", std::string(84, 'A') + "\n");  // 63 bytes
  s.put("/other/pointer.json", R"({"version":"v1.0.39"})");
  // These are 21 bytes, so the oversize case below adds 1025 - 21 = 1004 and the pointer comes to
  // 1025 bytes, one over the limit.
  std::string latest = R"({"version":"v1.0.39"})";
  std::string host = s.host();
  // The script maps a path to what the site does differently for it; paths it does not name are
  // served as published.
  struct Case {
    std::string what, latest;
    Json script;
    std::string want;  // empty: found
  } cases[] = {
      {"the base64 key's signature", latest, {{p.sitePath("manifest.json.sig"), {{"from", "/other/by-b64.sig"}}}}, ""},
      {"a redirect", latest, {{"/site/latest.json", {{"redirect", "/other/pointer.json"}}}}, ""},
      {"another version's manifest", latest,
       {{p.sitePath("manifest.json"), {{"from", "/site/v1.0.38/manifest.json"}}},
        {p.sitePath("manifest.json.sig"), {{"from", "/site/v1.0.38/manifest.json.sig"}}}},
       "the manifest " + host + " serves as v1.0.39's is signed for v1.0.38"},
      {"a pre-release", R"({"version":"v1.0.39-rc.1"})", Json::object(),
       "latest.json names v1.0.39-rc.1, a pre-release, which is never the latest"},
      {"a short signature", latest, {{p.sitePath("manifest.json.sig"), {{"from", "/other/short.sig"}}}},
       "manifest.json from " + host + " is not signed by the release key: the signature is not 64 bytes of base64"},
      {"an oversize pointer", latest, {{"/site/latest.json", {{"extra", 1025 - int(latest.size())}}}},
       s.url + "/site/latest.json is larger than 1024 bytes"},
      {"a rate limit", latest, {{"/site/latest.json", {{"status", 403}, {"headers", {{"X-RateLimit-Remaining", "0"}}}}}},
       "GitHub is limiting how often this address may ask for releases; try again later"},
  };
  for (const auto& c : cases) {
    // Put again for every case, because the pre-release case changes the pointer itself and not
    // the script.
    s.put("/site/latest.json", c.latest);
    s.script(c.script);
    auto r = update::siteLatest(Ctx::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      EXPECT_EQ(r->Version, "v1.0.39") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.want) << c.what;
    }
  }
  // The tests here do not clear the script when they start, so each one that sets it has to leave
  // it empty for the next.
  s.script(Json::object());
}

// The site's archive is refused for its size, and staging must then succeed from the mirror, with
// a warning on stderr as the only trace.
TEST(Release, StagingFallsBackToTheMirror) {
  StandIn& s = site();
  TempDir t;
  auto p = publish("v1.0.39", program(t, "v1.0.39"));
  // One byte more than published at the site; the mirror sends its file on, as GitHub does.
  fs::create_directories(s.www + "/storage");
  fs::copy_file(s.www + p.mirrorPath(p.archive), s.www + "/storage/archive", fs::copy_options::overwrite_existing);
  // The download limit is the published size, so a single extra byte is enough to have the site's
  // copy refused.
  s.script({{p.sitePath(p.archive), {{"extra", 1}}}, {p.mirrorPath(p.archive), {{"redirect", s.url + "/storage/archive"}}}});
  auto r = releaseFromSite(Ctx::Background(), "v1.0.39");
  ASSERT_TRUE(r) << r.error().Text();
  TempDir d;
  // Drops the requests of the lookup, so that the paths compared below are those of staging alone.
  s.seen();
  // Starts as a failure, so that the ASSERT below cannot pass unless the lambda has assigned a
  // result.
  Result<Pending> staged = Fail(base::New("not run"));
  std::string err = stderrOf([&] { staged = Stage(Ctx::Background(), *r, d / "update"); });
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(run(staged->binary, {}), "v1.0.39\n");
  EXPECT_NE(err.find("quillmere: warning: could not download v1.0.39 from " + s.host() + ": download is larger than the " +
                     std::to_string(p.size) + " bytes published for it; using GitHub instead\n"),
            std::string::npos)
      << err;
  // After the site fails, the mirror is asked for its checksums again but not for their signature.
  // The target of the redirect is logged as a request of its own.
  EXPECT_EQ(s.paths(), (std::vector<std::string>{p.sitePath("checksums.txt"), p.sitePath("checksums.txt.sig"),
                                                 p.sitePath(p.archive), p.mirrorPath("checksums.txt"),
                                                 p.mirrorPath(p.archive), "/storage/archive"}));
  EXPECT_EQ(testkit::Names(d / "update"), (std::vector<std::string>{"pending.json", "staging"}));
  s.script(Json::object());
}

// v1.0.38 is staged first; then v1.0.39 fails in the same folder, from the site and from the
// mirror, and the earlier release must stay complete and able to run.
TEST(Release, FailedStagingKeepsTheEarlier) {
  StandIn& s = site();
  TempDir t, d;
  std::string dir = d / "update";
  auto r38 = releaseFromSite(Ctx::Background(), publish("v1.0.38", program(t, "v1.0.38")).version);
  ASSERT_TRUE(r38) << r38.error().Text();
  ASSERT_TRUE(Stage(Ctx::Background(), *r38, dir));

  auto p = publish("v1.0.39", program(t, "v1.0.39"));
  auto r = releaseFromSite(Ctx::Background(), "v1.0.39");
  ASSERT_TRUE(r) << r.error().Text();
  std::string bytes = testkit::ReadFile(s.www + p.sitePath(p.archive));
  // The expected error quotes the digest of the damaged download, so the test makes the same
  // damage itself: every bit of the middle byte is flipped, which for 1001 bytes is the one at
  // index 500.
  bytes[bytes.size() >> 1] ^= char(0xff);  // as site.mjs corrupts it
  // A line with a third field does not count, however well signed.
  std::string threeFields = p.digest + "  " + p.archive + "  extra\n";
  // The signature below is made over these very bytes, so the refusal must come from reading the
  // line and not from the signature check.
  s.put("/other/checksums.txt", threeFields);
  s.put("/other/checksums.txt.sig", sign("release.b64.private", threeFields));
  // Both sources get the same fault in each case, or the mirror would rescue the download as in
  // the test above.
  struct Case {
    std::string what;
    Json script;
    std::string want;
  } cases[] = {
      {"a wrong digest",
       {{p.sitePath(p.archive), {{"corrupt", true}}}, {p.mirrorPath(p.archive), {{"corrupt", true}}}},
       "download does not match its published checksum (got " + sha256OfText(bytes).substr(0, 12) + ", want " +
           p.digest.substr(0, 12) + ")"},
      {"a three-field line",
       {{p.sitePath("checksums.txt"), {{"from", "/other/checksums.txt"}}},
        {p.sitePath("checksums.txt.sig"), {{"from", "/other/checksums.txt.sig"}}},
        {p.mirrorPath("checksums.txt"), {{"from", "/other/checksums.txt"}}}},
       "checksums.txt does not list " + p.archive},
  };
  for (const auto& c : cases) {
    s.script(c.script);
    Result<Pending> staged = Fail(base::New("not run"));
    // Every case uses the same folder, so the second also runs over whatever the first failure
    // left there.
    std::string err = stderrOf([&] { staged = Stage(Ctx::Background(), *r, dir); });
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().Text(), c.want) << c.what;
    // The same reason appears twice: here as the warning about the site, and above as the final
    // error once the mirror has failed too.
    EXPECT_NE(err.find("could not download v1.0.39 from " + s.host() + ": " + c.want + "; using GitHub instead"),
              std::string::npos)
        << c.what << ": " << err;
    // Read back from disk, not from the earlier result. Running the program as well shows that its
    // file was not replaced while the record stayed.
    auto kept = Load(dir);
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(kept->version, "v1.0.38");
    EXPECT_EQ(run(kept->binary, {}), "v1.0.38\n");
    EXPECT_EQ(testkit::Names(dir), (std::vector<std::string>{"pending.json", "staging"})) << c.what;
  }
  s.script(Json::object());
}

TEST(Release, FromTheReleaseList) {
  StandIn& s = site();
  TempDir t;
  // The download links point at the mirror's paths, which lets the path check at the end tell the
  // two sources apart.
  auto asset = [&](const Published& p, std::string_view name, int64_t size) {
    return Json{{"name", name}, {"browser_download_url", s.url + p.mirrorPath(name)}, {"size", size}};
  };
  auto entry = [&](const Published& p, bool draft) {
    return Json{{"tag_name", p.version}, {"body", "notes of " + p.version}, {"html_url", "https://example.invalid/" + p.version},
                {"draft", draft},
                {"assets", {asset(p, p.archive, p.size), asset(p, "checksums.txt", 0), asset(p, "checksums.txt.sig", 0)}}};
  };
  auto p38 = publish("v1.0.38", program(t, "v1.0.38"));
  auto p39 = publish("v1.0.39", program(t, "v1.0.39"));
  auto rc = publish("v1.0.40-rc.1", program(t, "v1.0.40-rc.1"));
  auto draft = publish("v1.0.41", program(t, "v1.0.41"));
  // Deliberately out of order, with a pre-release and a draft that both have higher versions than
  // v1.0.39. The result must leave those two out and put the newest of the others first.
  Json list = Json::array({entry(rc, false), entry(p38, false), entry(draft, true), entry(p39, false)});
  std::string at = "/api/repos/" + std::string(Repo) + "/releases";
  s.put(at, list.dump());
  s.seen();
  auto found = update::releases(Ctx::Background(), Built().api);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Version, "v1.0.39");
  EXPECT_EQ((*found)[1].Version, "v1.0.38");
  // Also empties the log, so the later path check sees only what staging asked for.
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], at);
  EXPECT_EQ(seen[0]["accept"], "application/vnd.github+json");

  // Its checksums are trusted through their own signature, and nothing comes from the site.
  TempDir d;
  auto staged = Stage(Ctx::Background(), (*found)[0], d / "update");
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(run(staged->binary, {}), "v1.0.39\n");
  EXPECT_EQ(s.paths(), (std::vector<std::string>{p39.mirrorPath("checksums.txt"), p39.mirrorPath("checksums.txt.sig"),
                                                 p39.mirrorPath(p39.archive)}));

  // The same answer that siteLatest reports as rate limiting in the table above; here the error is
  // just the status.
  s.script({{at, {{"status", 403}, {"headers", {{"X-RateLimit-Remaining", "0"}}}}}});
  auto limited = update::releases(Ctx::Background(), Built().api);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Text(), "the release list answered 403");
  s.script(Json::object());
}

// The built stall limit, a minute of silence after the headers, through a real download.
TEST(Release, HeadersThenSilence) {
  // The test really waits out the limit, so it takes at least a minute.
  StandIn& s = site();
  TempDir t;
  auto p = publish("v1.0.39", program(t, "v1.0.39"));
  auto r = releaseFromSite(Ctx::Background(), "v1.0.39");
  ASSERT_TRUE(r) << r.error().Text();
  // Set after the lookup and for the archive alone, so the checksums still arrive from the site
  // and the mirror can finish the job.
  s.script({{p.sitePath(p.archive), {{"stall", true}}}});
  TempDir d;
  Result<Pending> staged = Fail(base::New("not run"));
  std::string err = stderrOf([&] { staged = Stage(Ctx::Background(), *r, d / "update"); });
  ASSERT_TRUE(staged) << staged.error().Text();
  // The host's name comes twice in a row: once from the warning and once from the error it quotes.
  EXPECT_NE(err.find("quillmere: could not download v1.0.39 from " + s.host() + ": " + s.host() +
                     " stopped sending for 1m0s, so the request was given up on; try again; using GitHub instead\n"),
            std::string::npos)
      << err;
  s.script(Json::object());
}

}  // namespace
}  // namespace qm::selfupdate
