// The shared test vectors of the wire formats, for the tests of this package.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/json/record.hpp"

namespace qm::proto {

// tests/vectors/proto.json, parsed once.
inline const json::Value& Vectors() {
  static const json::Value v = [] {
    std::ifstream f(QM_SOURCE_DIR "/tests/vectors/proto.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto r = json::Parse(ss.str());
    if (!r) ADD_FAILURE() << "vectors: " << r.error().Text();
    return r ? *r : json::Value::object();
  }();
  return v;
}

inline std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace qm::proto
