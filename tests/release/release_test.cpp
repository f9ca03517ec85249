// Releases end to end: made with tar, gzip and openssl, signed with the test
// keys, served by site.mjs, and looked up, checked and staged by the update code
// linked with the test flavour's settings, which it learns from QUILLMERE_TEST_*.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "host/update/update.hpp"
#include "lib/base/text.hpp"
#include "lib/selfupdate/settings.hpp"
#include "lib/selfupdate/signer_test.hpp"
#include "lib/selfupdate/stage.hpp"

namespace qm::selfupdate {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string Keys = std::string(QM_SOURCE_DIR) + "/tests/release/keys/";
const std::string Flavours = std::string(QM_BINARY_DIR) + "/tests/release/";
constexpr std::string_view Repo = "quillmere/quillmere";

std::string archiveName(std::string_view v) { return "quillmere_" + std::string(v) + "_linux_amd64.tar.gz"; }

// site.mjs in a folder of its own, for the whole test program: the settings are
// read once, so the addresses are set before anything asks for them.
struct StandIn {
  TempDir t{"qm-site"};
  std::string www = t / "www", url;
  proctree::Tree tree;

  StandIn() {
    fs::create_directories(www);
    auto c = proctree::Cmd("node", {std::string(QM_SOURCE_DIR) + "/tests/release/site.mjs", t.path});
    auto started = proctree::Start(c);
    if (!started) throw std::runtime_error(started.error().Text());
    tree = std::move(*started);
    if (!testkit::Eventually([&] { return fs::exists(t / "port"); })) throw std::runtime_error("site.mjs did not start");
    url = "http://127.0.0.1:" + testkit::ReadFile(t / "port");
    ::setenv("QUILLMERE_TEST_SITE", (url + "/site").c_str(), 1);
    ::setenv("QUILLMERE_TEST_MIRROR", (url + "/mirror").c_str(), 1);
    ::setenv("QUILLMERE_TEST_API", (url + "/api").c_str(), 1);
  }
  ~StandIn() {
    tree.End(nullptr, std::chrono::seconds(5));
    tree.WaitFor(std::chrono::seconds(5));
  }
  std::string host() const { return url.substr(std::string("http://").size()); }

  void put(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(www + path).parent_path());
    testkit::WriteFile(www + path, bytes);
  }
  // What to do in place of plain files, by path; replaces the last script.
  void script(const Json& j) { testkit::WriteFile(t / "script.json", j.dump()); }
  // The requests since the last call.
  std::vector<Json> seen() {
    std::vector<Json> out;
    std::istringstream all(testkit::ReadFile(t / "seen.jsonl"));
    fs::remove(t / "seen.jsonl");
    for (std::string line; std::getline(all, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : seen()) out.push_back(r["path"]);
    return out;
  }
};

StandIn& site() {
  static StandIn s;
  return s;
}

// Base64 of an Ed25519 signature by one of the test keys, as openssl makes it,
// with the newline a signature file ends in.
std::string sign(const std::string& key, std::string_view data) {
  TempDir t;
  testkit::WriteFile(t / "data", data);
  run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", Keys + key, "-in", t / "data", "-out", t / "sig"});
  return run("openssl", {"base64", "-A", "-in", t / "sig"}) + "\n";
}

std::string sha256(const std::string& path) { return run("sha256sum", {path}).substr(0, 64); }

std::string sha256OfText(std::string_view text) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return base::Hex(md, n);
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One release published on the site and its mirror, the way the makers publish: a tar.gz holding "quillmere", checksums.txt signed with
// the base64 key, manifest.json signed with the PEM key.
struct Published {
  std::string version{}, archive{}, digest{}, sums{};
  int64_t size = 0;
  std::string sitePath(std::string_view file) const { return "/site/" + version + "/" + std::string(file); }
  std::string mirrorPath(std::string_view file) const {
    return "/mirror/" + std::string(Repo) + "/releases/download/" + version + "/" + std::string(file);
  }
};

Published publish(const std::string& version, const std::string& program) {
  StandIn& s = site();
  Published p{.version = version, .archive = archiveName(version)};
  TempDir t;
  fs::create_directories(t / "pack");
  // The sanitizer build's program is mostly debugging data, which the archive can do without.
  char head[2] = {};
  std::ifstream(program).read(head, 2);
  if (std::string_view(head, 2) == "#!") fs::copy_file(program, t / "pack/quillmere");
  else run("strip", {"--strip-debug", "-o", t / "pack/quillmere", program});
  ::chmod((t / "pack/quillmere").c_str(), 0755);
  run("tar", {"-czf", t / p.archive, "-C", t / "pack", "quillmere"});
  p.digest = sha256(t / p.archive);
  p.size = int64_t(fs::file_size(t / p.archive));
  // Upper-case hex, which must be taken as the same digest.
  p.sums = std::string(64, '0') + "  quillmere_" + version + "_darwin_amd64.tar.gz\n" + upper(p.digest) + "  " +
           p.archive + "\n";
  std::string sumsSig = sign("release.b64.private", p.sums);
  for (const auto& path : {p.sitePath(p.archive), p.mirrorPath(p.archive)}) {
    fs::create_directories(fs::path(s.www + path).parent_path());
    fs::copy_file(t / p.archive, s.www + path, fs::copy_options::overwrite_existing);
  }
  for (auto at : {&Published::sitePath, &Published::mirrorPath}) {
    s.put((p.*at)("checksums.txt"), p.sums);
    s.put((p.*at)("checksums.txt.sig"), sumsSig);
  }
  auto entry = [&](std::string_view name, std::string_view digest, int64_t size) {
    return Json{{"name", name}, {"url", s.url + p.sitePath(name)}, {"sha256", digest}, {"size", size}};
  };
  Json manifest{{"version", version},
                {"date", "2026-12-01T10:00:00Z"},
                {"notes_url", "https://example.invalid/notes/" + version},
                {"notes", "What changed in " + version},
                {"files",
                 {entry(p.archive, p.digest, p.size), entry("checksums.txt", sha256OfText(p.sums), int64_t(p.sums.size())),
                  entry("checksums.txt.sig", sha256OfText(sumsSig), int64_t(sumsSig.size()))}}};
  std::string text = manifest.dump(2);
  s.put(p.sitePath("manifest.json"), text);
  s.put(p.sitePath("manifest.json.sig"), sign("release.pem.private", text));
  return p;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A program that prints its version, for releases that need not carry the real one.
std::string program(const TempDir& t, std::string_view version) {
  std::string path = t / ("prog-" + std::string(version));
  testkit::WriteFile(path, "#!/bin/sh\necho " + std::string(version) + "\n");
  return path;
}

// What fn wrote on standard error, where the fall-back line goes.
template <class F>
std::string stderrOf(F fn) {
  TempDir t;
  int saved = ::dup(2);
  int f = ::open((t / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(f, 2);
  ::close(f);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return testkit::ReadFile(t / "err");
}


TEST(Flavour, ProgramsAreTheirVersions) {
  for (std::string v : {"v1.0.38", "v1.0.39"}) EXPECT_EQ(run(Flavours + v + "/quillmere", {"version"}), v + "\n");
}

TEST(Release, LatestIsCheckedStagedAndRuns) {
  StandIn& s = site();
  auto p = publish("v1.0.39", Flavours + "v1.0.39/quillmere");
  s.put("/site/latest.json", R"({"version":"v1.0.39"})");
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
  EXPECT_EQ(testkit::Names(d / "update"), (std::vector<std::string>{"pending.json", "staging"}));

  std::vector<std::string> want{"/site/latest.json", p.sitePath("manifest.json"), p.sitePath("manifest.json.sig"),
                                p.sitePath("checksums.txt"), p.sitePath("checksums.txt.sig"), p.sitePath(p.archive)};
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["path"], want[i]);
    EXPECT_EQ(seen[i]["ua"], "quillmere-updater");
    EXPECT_EQ(seen[i]["api"], "2022-11-28");
  }
}

TEST(Release, WhatTheSiteMayNotPassOff) {
  StandIn& s = site();
  TempDir t;
  publish("v1.0.38", program(t, "v1.0.38"));
  auto p = publish("v1.0.39", program(t, "v1.0.39"));
  std::string manifest = testkit::ReadFile(s.www + p.sitePath("manifest.json"));
  s.put("/other/by-b64.sig", sign("release.b64.private", manifest));
  s.put("/other/short.sig", std::string(84, 'A') + "\n");  // 63 bytes
  s.put("/other/pointer.json", R"({"version":"v1.0.39"})");
  std::string latest = R"({"version":"v1.0.39"})";
  std::string host = s.host();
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
  s.script(Json::object());
}

TEST(Release, StagingFallsBackToTheMirror) {
  StandIn& s = site();
  TempDir t;
  auto p = publish("v1.0.39", program(t, "v1.0.39"));
  // One byte more than published at the site; the mirror sends its file on, as GitHub does.
  fs::create_directories(s.www + "/storage");
  fs::copy_file(s.www + p.mirrorPath(p.archive), s.www + "/storage/archive", fs::copy_options::overwrite_existing);
  s.script({{p.sitePath(p.archive), {{"extra", 1}}}, {p.mirrorPath(p.archive), {{"redirect", s.url + "/storage/archive"}}}});
  auto r = releaseFromSite(Ctx::Background(), "v1.0.39");
  ASSERT_TRUE(r) << r.error().Text();
  TempDir d;
  s.seen();
  Result<Pending> staged = Fail(base::New("not run"));
  std::string err = stderrOf([&] { staged = Stage(Ctx::Background(), *r, d / "update"); });
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(run(staged->binary, {}), "v1.0.39\n");
  EXPECT_NE(err.find("quillmere: warning: could not download v1.0.39 from " + s.host() + ": download is larger than the " +
                     std::to_string(p.size) + " bytes published for it; using GitHub instead\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(s.paths(), (std::vector<std::string>{p.sitePath("checksums.txt"), p.sitePath("checksums.txt.sig"),
                                                 p.sitePath(p.archive), p.mirrorPath("checksums.txt"),
                                                 p.mirrorPath(p.archive), "/storage/archive"}));
  EXPECT_EQ(testkit::Names(d / "update"), (std::vector<std::string>{"pending.json", "staging"}));
  s.script(Json::object());
}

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
  bytes[bytes.size() >> 1] ^= char(0xff);  // as site.mjs corrupts it
  // A line with a third field does not count, however well signed.
  std::string threeFields = p.digest + "  " + p.archive + "  extra\n";
  s.put("/other/checksums.txt", threeFields);
  s.put("/other/checksums.txt.sig", sign("release.b64.private", threeFields));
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
    std::string err = stderrOf([&] { staged = Stage(Ctx::Background(), *r, dir); });
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().Text(), c.want) << c.what;
    EXPECT_NE(err.find("could not download v1.0.39 from " + s.host() + ": " + c.want + "; using GitHub instead"),
              std::string::npos)
        << c.what << ": " << err;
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
  Json list = Json::array({entry(rc, false), entry(p38, false), entry(draft, true), entry(p39, false)});
  std::string at = "/api/repos/" + std::string(Repo) + "/releases";
  s.put(at, list.dump());
  s.seen();
  auto found = update::releases(Ctx::Background(), Built().api);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Version, "v1.0.39");
  EXPECT_EQ((*found)[1].Version, "v1.0.38");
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

  s.script({{at, {{"status", 403}, {"headers", {{"X-RateLimit-Remaining", "0"}}}}}});
  auto limited = update::releases(Ctx::Background(), Built().api);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Text(), "the release list answered 403");
  s.script(Json::object());
}

// The built stall limit, a minute of silence after the headers, through a real download.
TEST(Release, HeadersThenSilence) {
  StandIn& s = site();
  TempDir t;
  auto p = publish("v1.0.39", program(t, "v1.0.39"));
  auto r = releaseFromSite(Ctx::Background(), "v1.0.39");
  ASSERT_TRUE(r) << r.error().Text();
  s.script({{p.sitePath(p.archive), {{"stall", true}}}});
  TempDir d;
  Result<Pending> staged = Fail(base::New("not run"));
  std::string err = stderrOf([&] { staged = Stage(Ctx::Background(), *r, d / "update"); });
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_NE(err.find("quillmere: could not download v1.0.39 from " + s.host() + ": " + s.host() +
                     " stopped sending for 1m0s, so the request was given up on; try again; using GitHub instead\n"),
            std::string::npos)
      << err;
  s.script(Json::object());
}

}  // namespace
}  // namespace qm::selfupdate
