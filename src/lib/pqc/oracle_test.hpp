// The OpenSSL 3.5 oracle of the tests (Node 24 from tests/oracle, set up by
// scripts/setup.sh) and the known-answer vectors the two oracles agreed on.
// Shared by the tests of pqc and secure.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "lib/base/ctx.hpp"
#include "lib/proctree/exec.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::pqc::testing {

inline std::string OracleDir() { return std::string(QM_SOURCE_DIR) + "/tests/oracle"; }

// The vectors of tests/vectors/pqc.json.
inline nlohmann::json Vectors() {
  return nlohmann::json::parse(testkit::ReadFile(std::string(QM_SOURCE_DIR) + "/tests/vectors/pqc.json"));
}

// One request to openssl.mjs under Node 24, in a group of its own with a time
// limit; its answer, capped at 4 MiB. A failure comes back as the text of what
// went wrong, in "error".
inline nlohmann::json Oracle(const nlohmann::json& request) {
  const std::string in = request.dump();
  size_t fed = 0;
  std::string out, err;
  bool over = false;
  proctree::Exec e;
  e.cmd = proctree::Cmd(OracleDir() + "/node_modules/.bin/node", {OracleDir() + "/openssl.mjs"});
  e.input = [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, in.size() - fed);
    std::copy_n(in.data() + fed, n, buf);
    fed += n;
    return n;
  };
  e.output = [&](std::string_view b) {
    if (out.size() + b.size() > (4u << 20)) return !(over = true);
    out += b;
    return true;
  };
  e.errors = [&](std::string_view b) {
    if (err.size() < 65536) err += b;
  };
  auto [ctx, stop] = base::WithTimeout(Ctx::Background(), std::chrono::seconds(120));
  auto r = proctree::Run(ctx, e);
  if (r.err || over) return {{"error", (r.err ? r.err.Text() : "answer too long") + ": " + err}};
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return {{"error", "not JSON: " + out.substr(0, 200) + err}};
  return j;
}

}  // namespace qm::pqc::testing
