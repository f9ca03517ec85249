#include "lib/jsonbound/jsonbound.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qm::jsonbound {
namespace {

TEST(TooManyValues, CountsObjectsAndArraysOutsideStrings) {
  struct Case {
    std::string text;
    int64_t max;
    bool want;
  };
  const Case cases[] = {
      {"", 0, false},
      {"null", 0, false},
      {"{}", 0, true},
      {"{}", 1, false},
      {R"([{"a":[1,2]},{}])", 4, false},
      {R"([{"a":[1,2]},{}])", 3, true},
      // brackets inside strings are text
      {R"({"a":"[[[{{{"})", 1, false},
      // an escaped quote does not end the string, an escaped backslash does not escape the quote
      {R"({"a":"\"[[["})", 1, false},
      {R"({"a":"\\","b":[]})", 1, true},
      {R"({"a":"\\\"[","b":"x"})", 1, false},
      // a string left open to the end counts nothing after it
      {R"([{"a":"[[[)", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TooManyValues(c.text, c.max), c.want) << c.text << " max " << c.max;
}

TEST(TooManyValues, AtTheLimitAndOneMore) {
  std::string sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour += i ? ",{}" : "{}";
  EXPECT_FALSE(TooManyValues("[" + sixtyFour.substr(3) + "]", 64));  // 63 objects and the list
  EXPECT_TRUE(TooManyValues("[" + sixtyFour + "]", 64));
}

}  // namespace
}  // namespace qm::jsonbound
