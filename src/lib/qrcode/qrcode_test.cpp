#include "lib/qrcode/qrcode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/proctree/exec.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::qrcode {
namespace {

// The rows drawn as a plain PBM with the standard quiet zone of 4 modules,
// each module 4 pixels, and read back by zbarimg.
Result<std::string> Decode(const std::vector<std::string>& rows) {
  constexpr size_t Quiet = 4, Scale = 4;
  const size_t side = (rows.size() + 2 * Quiet) * Scale;
  std::string pbm = "P1\n" + std::to_string(side) + " " + std::to_string(side) + "\n";
  for (size_t py = 0; py < side; py++) {
    for (size_t px = 0; px < side; px++) {
      size_t y = py / Scale, x = px / Scale;
      bool dark = y >= Quiet && x >= Quiet && y - Quiet < rows.size() && x - Quiet < rows.size() &&
                  rows[y - Quiet][x - Quiet] == '1';
      pbm += dark ? "1 " : "0 ";
    }
    pbm += "\n";
  }
  testkit::TempDir t;
  testkit::WriteFile(t / "code.pbm", pbm);
  auto out = proctree::Output(proctree::Cmd("zbarimg", {"--raw", "-q", "-Sdisable", "-Sqrcode.enable", t / "code.pbm"}),
                              std::chrono::seconds(60), 1 << 20);
  if (!out) return out;
  if (out->ends_with("\n")) out->pop_back();
  return out;
}

TEST(QrcodeRows, SquareFinderCornerAndDecodesToTheText) {
  const std::string link = "https://app.quillmere.dev/pair#v=1&host=Q7vW2kP9xY_-aB3cD4eF5gH6iJ7kL8mN9oP0qR1sT2uV3wX4yZ5aB6cD7eF8gH9&"
                           "code=k3J9-xq2Lw7ZpR4tY8uV1sN6mB0cD5eF";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"a pairing link", link}, Case{"one character", "x"},
                        Case{"a long text", std::string(2000, 'q') + "end"}}) {
    SCOPED_TRACE(c.name);
    auto rows = Rows(c.text);
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_GE(rows->size(), 21u);
    EXPECT_EQ((rows->size() - 17) % 4, 0u) << "a QR symbol is 17 + 4 * version modules wide";
    for (const auto& r : *rows) {
      ASSERT_EQ(r.size(), rows->size());
      ASSERT_EQ(r.find_first_not_of("01"), std::string::npos);
    }
    EXPECT_EQ((*rows)[0][0], '1');
    EXPECT_EQ((*rows)[0].substr(0, 8), "11111110") << "the top left finder and its separator";
    // Every symbol has one dark module above the bottom left finder, in column
    // 8: rows given as columns would put it at the top right.
    const size_t n = rows->size();
    EXPECT_EQ((*rows)[n - 8][8], '1');
    auto text = Decode(*rows);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(QrcodeRows, TextsNoSymbolHoldsAreRefused) {
  // Version 40 at level L holds 2953 bytes.
  EXPECT_TRUE(Rows(std::string(2953, 'a')));
  auto tooLong = Rows(std::string(2954, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "qrcode: the text is too long for a QR code");
  auto empty = Rows("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "qrcode: there is no text to encode");
}

}  // namespace
}  // namespace qm::qrcode
