// Release keys and signatures made by the openssl program, as releases are signed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/proctree/exec.hpp"
#include "lib/proctree/proctree.hpp"
#include "lib/selfupdate/selfupdate.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::selfupdate {

using testkit::TempDir;
using namespace std::chrono_literals;

// Waits at most 120 seconds and takes at most 1 MiB of output. A failure is recorded by
// EXPECT_TRUE and gives an empty string, so the test goes on and may fail again further down.
inline std::string run(const std::string& program, std::vector<std::string> args) {
  auto out = proctree::Output(proctree::Cmd(program, std::move(args)), 120s, 1 << 20);
  EXPECT_TRUE(out) << program << ": " << out.error().Text();
  return out ? *out : std::string();
}

// An Ed25519 key pair made and used by openssl, as releases are signed.
struct Signer {
  TempDir t{"qm-selfupdate"};
  std::string pem, b64;
  Signer() {
    run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", t / "key.pem"});
    pem = run("openssl", {"pkey", "-in", t / "key.pem", "-pubout"});
    run("openssl", {"pkey", "-in", t / "key.pem", "-pubout", "-outform", "DER", "-out", t / "pub.der"});
    std::string der = testkit::ReadFile(t / "pub.der");
    // The raw key is the last 32 bytes of the 44-byte DER form, so the copy starts at byte 12.
    testkit::WriteFile(t / "raw", der.substr(der.size() - 32));
    b64 = run("openssl", {"base64", "-A", "-in", t / "raw"});
  }
  std::string sign(std::string_view data) {
    testkit::WriteFile(t / "data", data);
    // -rawin hands openssl the message itself instead of a digest, as Ed25519 needs.
    run("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", t / "key.pem", "-in", t / "data", "-out", t / "sig"});
    // -A keeps the base64 on one line: 88 characters for the 64 bytes. Each call overwrites the
    // data and sig files of the one before.
    return run("openssl", {"base64", "-A", "-in", t / "sig"});
  }
  PublicKey key() const { return *parsePublicKey(pem); }
};

// A manifest.json of version listing files (each made by file()).
inline std::string manifestText(std::string_view version, std::string_view files) {
  // files goes in as raw JSON, so several entries must be joined with commas by the caller.
  return "{\"version\":\"" + std::string(version) + "\",\"date\":\"2026-12-01T10:00:00Z\",\"notes_url\":\"https://x/n\",\"files\":[" +
         std::string(files) + "]}";
}

// Nothing is escaped, so a backslash in name must already be doubled for JSON. The default sum is
// 64 valid hex digits.
inline std::string file(std::string_view name, std::string_view sha = std::string(64, 'A'), int64_t size = 10) {
  return "{\"name\":\"" + std::string(name) + "\",\"url\":\"https://x/" + std::string(name) + "\",\"sha256\":\"" +
         std::string(sha) + "\",\"size\":" + std::to_string(size) + "}";
}

}  // namespace qm::selfupdate
