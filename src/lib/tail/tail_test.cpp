/*
 * Checks which bytes survive writes below and above Size, and what String trims from them.
 */
#include "lib/tail/tail.hpp"

#include <gtest/gtest.h>

using namespace qm;

TEST(TailWriter, KeepsTheLastBytes) {
  tail::Writer w;
  w.Size = 10;
  EXPECT_EQ(*w.Write("abcd"), 4u);
  EXPECT_EQ(*w.Write("efghijkl"), 8u);
  // 4 + 8 = 12 bytes against a Size of 10, so "ab" drops off the front.
  EXPECT_EQ(w.String(), "cdefghijkl");
  // One write longer than Size replaces everything kept.
  EXPECT_EQ(*w.Write(std::string(25, 'z') + "0123456789"), 35u);
  EXPECT_EQ(w.String(), "0123456789");
}

TEST(TailWriter, StringTrimsWhiteSpaceLikeGo) {
  std::pair<std::string, std::string> cases[] = {
      {"  fatal: not a git repository\n\n", "fatal: not a git repository"},
      {"\u00a0\u3000x y\u2003\t", "x y"},
      {"\n \r\t", ""},
      {"\xff  ", "\xff"},  // an invalid byte is not white space
  };
  for (auto& [in, want] : cases) {
    tail::Writer w;
    w.Size = 1000;
    w.Write(in);
    EXPECT_EQ(w.String(), want);
  }
}
