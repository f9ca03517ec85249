/*
 * Checks the length and digits of New's output, its spread over many draws, and Valid's answers at
 * the edges of its rule.
 */
#include "lib/id/id.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qm::id {
namespace {

bool LowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(New, LengthAndDigits) {
  for (size_t n : {0, 1, 8, 16, 32}) {
    auto s = New(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_TRUE(LowerHex(s)) << s;
    // The empty text from n = 0 is no valid identifier; 32 bytes give 64 digits, the longest Valid
    // accepts.
    EXPECT_TRUE(n == 0 || Valid(s)) << s;
  }
}

TEST(New, DistinctAndEveryDigitUsed) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 500; ++i) {
    auto s = New(8);
    seen.insert(s);
    digits.insert(s.begin(), s.end());
  }
  EXPECT_EQ(seen.size(), 500u);
  // 500 identifiers of 16 digits make 8000 digits, so chance alone would hardly leave one of the
  // 16 out.
  EXPECT_EQ(digits.size(), 16u);
}

TEST(Valid, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  // 1 + 21 + 21 + 19 + 2 = 64 characters.
  const std::string max = "_" + std::string(21, 'a') + std::string(21, 'Z') + std::string(19, '9') + "-_";
  ASSERT_EQ(max.size(), 64u);
  const Case cases[] = {
      {"", false},
      {max, true},
      {max + "a", false},
      {"-abc", false},
      {"a-b_c", true},
      {"a.b", false},
      {"café", false},
      {"a b", false},
      {"a/b", false},
      {"..", false},
      {std::string("a\0b", 3), false},
      {"0", true},
      {"_", true},
      {"-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qm::id
