#include <gtest/gtest.h>

#include "host/update/update.hpp"

namespace qm::update {
namespace {

TEST(Version, ReleasesOfThisProgram) {
  struct Case {
    const char* v;
    bool release;
  } cases[] = {
      {"v1.0.38", true},         {"v1.2", true},           {"v10.0.1", true},
      {"v1.2.0-rc.1", true},     {"v1.2.3+build.5", true}, {"v1.2.3-beta-2", true},
      {"v1", false},             {"v0.9.0", false},        {"v00.1", false},
      {"1.0.38", false},         {"dev", false},           {"", false},
      {"v1.2.3.4", false},       {"v1.2.3-4-gabc123", false}, {"v1.2.3-4-gabc123-dirty", false},
      {"v1.2.3-dirty", false},   {"v1.2.3-rc1-dirty", false}, {"v1.2.3-rc1-2-g0f0f", false},
      {"v1.x", false},           {" v1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version(c.v).release, c.release) << c.v;
    EXPECT_EQ(version(c.v).text, c.v);
  }
  EXPECT_TRUE(Newer("v1.0.39", "v1.0.38"));
  EXPECT_FALSE(Newer("v1.0.39", "1.0.38"));
  EXPECT_FALSE(Newer("v1.0.39", "v0.9.0"));
}

TEST(Version, NewestFirstKeepsTies) {
  std::vector<selfupdate::Release> rs;
  for (const char* v : {"v1.0.2", "v1.0.10", "v1.0.10+b", "v1.1", "v1.0.9", "v1.0.10-rc.1"}) rs.push_back({.Version = v});
  newestFirst(rs);
  std::vector<std::string> got;
  for (const auto& r : rs) got.push_back(r.Version);
  EXPECT_EQ(got, (std::vector<std::string>{"v1.1", "v1.0.10", "v1.0.10+b", "v1.0.10-rc.1", "v1.0.9", "v1.0.2"}));
}

}  // namespace
}  // namespace qm::update
