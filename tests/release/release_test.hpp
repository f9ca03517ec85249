// What the tests of releases share: site.mjs running for the whole test program,
// releases made with tar, gzip and openssl and signed with the test keys, and the
// flavour programs' folder.
#pragma once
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
#include "lib/testkit/testkit.hpp"
#include "lib/base/text.hpp"
#include "lib/selfupdate/settings.hpp"
#include "lib/selfupdate/signer_test.hpp"
#include "lib/selfupdate/stage.hpp"

namespace qm::selfupdate::releases {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline const std::string Keys = std::string(QM_SOURCE_DIR) + "/tests/release/keys/";
inline const std::string Flavours = std::string(QM_BINARY_DIR) + "/tests/release/";
constexpr std::string_view Repo = "quillmere/quillmere";

inline std::string archiveName(std::string_view v) { return "quillmere_" + std::string(v) + "_linux_amd64.tar.gz"; }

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

inline StandIn& site() {
  static StandIn s;
  return s;
}

// Base64 of an Ed25519 signature by one of the test keys, as openssl makes it,
// with the newline a signature file ends in.
inline std::string sign(const std::string& key, std::string_view data) {
  TempDir t;
  testkit::WriteFile(t / "data", data);
  run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", Keys + key, "-in", t / "data", "-out", t / "sig"});
  return run("openssl", {"base64", "-A", "-in", t / "sig"}) + "\n";
}

inline std::string sha256(const std::string& path) { return run("sha256sum", {path}).substr(0, 64); }

inline std::string sha256OfText(std::string_view text) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return base::Hex(md, n);
}

inline std::string upper(std::string s) {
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

// With a window program, the archive holds it as "quillmere-app" too.
inline Published publish(const std::string& version, const std::string& program, const std::string& window = {}) {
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
  std::vector<std::string> tar{"-czf", t / p.archive, "-C", t / "pack", "quillmere"};
  if (!window.empty()) {
    fs::copy_file(window, t / "pack/quillmere-app");
    ::chmod((t / "pack/quillmere-app").c_str(), 0755);
    tar.push_back("quillmere-app");
  }
  run("tar", tar);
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

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A program that prints its version, for releases that need not carry the real one.
inline std::string program(const TempDir& t, std::string_view version) {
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

}  // namespace qm::selfupdate::releases
