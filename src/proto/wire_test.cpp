/*
 * Runs role and need pairs through Allows; empty, unknown or differently cased text on either side
 * must be refused.
 */
#include <gtest/gtest.h>

#include "proto/wire.hpp"

namespace qm::wire {
namespace {

TEST(Wire, Allows) {
  struct Case {
    std::string_view role, need;
    bool ok;
  } cases[] = {
      {"owner", "owner", true},  {"owner", "watch", true}, {"watch", "watch", true},
      {"watch", "owner", false}, {"", "watch", false},     {"owner", "", false},
      {"", "", false},           {"Owner", "watch", false}, {"admin", "watch", false},
      {"watch", "", false},      {"watch", "admin", false}, {"owner", "OWNER", false},
  };
  // The streamed pair names the failing row, as one loop checks them all.
  for (const auto& c : cases) EXPECT_EQ(Allows(c.role, c.need), c.ok) << c.role << " / " << c.need;
}

}  // namespace
}  // namespace qm::wire
