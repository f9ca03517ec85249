/*
 * Holds the digests, the canonical form and the range scanner to fixed answers and to rules
 * checked on generated input. Tests named SharedVectors take input and expected text from the
 * tables that Vectors() returns; the others spell their cases out here. Two tests call the shared
 * JSON writer directly, since canonical output depends on its number text and escaping. Random
 * input comes from fixed seeds, so a failing value turns up again on the next run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <openssl/evp.h>

#include "lib/json/record.hpp"
#include "lib/json/writer.hpp"
#include "proto/digest.hpp"
#include "proto/vectors_test.hpp"

namespace qm::proto {
namespace {

// The "hex" spelling carries bytes that JSON text cannot hold, such as invalid UTF-8; without it
// the "text" member is used as it stands.
std::string InputOf(const json::Value& in) {
  if (in.contains("hex")) return Unhex(in["hex"].get<std::string>());
  return in["text"].get<std::string>();
}

TEST(Digest, SharedVectors) {
  for (const auto& c : Vectors()["digests"]) {
    std::string d = Digest(Unhex(c["hex"].get<std::string>()));
    EXPECT_EQ(d, c["digest"].get<std::string>()) << c["hex"];
  }
}

TEST(Digest, IsTheFirst16BytesOfSha256InBase64url) {
  // SHA-256 of nothing begins e3b0c442 98fc1c14 9afbf4c8 996fb924.
  EXPECT_EQ(Digest(""), "47DEQpj8HBSa-_TImW-5JA");
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string b(size_t(rng() % 300), '\0');
    for (auto& ch : b) ch = char(rng());
    std::string d = Digest(b);
    // 16 bytes are 128 bits, and at six bits a character that takes 22 characters, the last one
    // carrying only two bits.
    ASSERT_EQ(d.size(), 22u);
    for (char ch : d) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << d;
  }
}

TEST(Canonical, SharedVectors) {
  const auto& cases = Vectors()["canonical"];
  // A missing or emptied table would let the loop below pass without testing anything, so the
  // count is checked first.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    for (const auto& in : c["inputs"]) {
      std::string text = InputOf(in);
      auto canon = Canonical(text);
      auto dig = CanonicalDigest(text);
      if (c.contains("error")) {
        // The streamed message is evaluated only when the check fails, so *canon is read only if
        // it really holds a value; canon.error() below relies on the same rule.
        EXPECT_FALSE(canon.has_value()) << text << " -> " << *canon;
        ASSERT_FALSE(dig.has_value());
        EXPECT_NE(base::As<base::JSONSyntaxError>(dig.error()), nullptr) << dig.error().Text();
      } else {
        ASSERT_TRUE(canon.has_value()) << text << ": " << canon.error().Text();
        EXPECT_EQ(*canon, c["canonical"].get<std::string>()) << text;
        ASSERT_TRUE(dig.has_value());
        EXPECT_EQ(*dig, c["digest"].get<std::string>());
      }
    }
  }
}

// The canonical digest names the value, the plain digest the bytes.
TEST(Canonical, DigestDiffersFromPlainDigestOfSpacedText) {
  std::string spaced = "{ \"b\": 1.0, \"a\": \"<\" }";
  auto c = CanonicalDigest(spaced);
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(*c, Digest(spaced));
  // The names are sorted, 1.0 becomes 1 and the spaces go, while '<' stays unescaped.
  EXPECT_EQ(*c, Digest("{\"a\":\"<\",\"b\":1}"));
}

TEST(Canonical, DeepNestingNeedsNoStack) {
  // With recursion, 200000 levels would need as many nested calls and could exhaust the stack.
  const size_t depth = 200000;
  std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  auto a = Canonical(arrays);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, arrays);
  std::string objects;
  for (size_t i = 0; i < depth; ++i) objects += "{\"k\" : ";
  objects += "1";
  objects += std::string(depth, '}');
  auto o = Canonical(objects);
  ASSERT_TRUE(o.has_value());
  // Each level opens with seven bytes, two of them spaces, so the canonical text is 400000 bytes
  // shorter: 1600001 becomes 1200001.
  EXPECT_EQ(o->size(), objects.size() - 2 * depth);
  EXPECT_FALSE(Canonical(std::string(depth, '[')).has_value());
}

// The canonical writer relies on the shared writer's number text and string
// escaping; these hold them to the canonical rules on values the vectors do not
// reach (random doubles, every control character, every one-byte value).
TEST(Canonical, SharedNumberTextIsEcmaScriptShortest) {
  // The values sit on the edges of the rules: 1e21 is the first to need an exponent, 1e-6 the last
  // small one written plainly, and 5e-324 and max() are the ends of the range of doubles.
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {0.0, "0"}, {-0.0, "-0"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {1e-6, "0.000001"},
      {123e-20, "1.23e-18"}, {-5e-324, "-5e-324"}, {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1, "0.1"}, {100, "100"}, {1.5, "1.5"}, {-2.5e25, "-2.5e+25"}, {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::NumberText(c.d), c.want) << c.d;

  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike a random value from a range, reach every size of exponent, subnormals
    // included. The patterns that are NaN or infinity have no JSON spelling and are skipped.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string t = json::NumberText(d);
    // Reads back as the same double, through the canonical parser too.
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
    auto c = Canonical(t);
    ASSERT_TRUE(c.has_value()) << t;
    EXPECT_EQ(*c, t);
    // Shortest: one digit fewer does not read back.
    size_t e = t.find('e');
    // Without an exponent e is npos, and substr then gives the whole text.
    std::string mant = t.substr(0, e);
    // Only significant digits count towards the length, so zeros at both ends are dropped: 0.00125
    // leaves 125, and 1200 leaves 12.
    std::string digits;
    for (char ch : mant)
      if (ch >= '0' && ch <= '9') digits += ch;
    while (!digits.empty() && digits.front() == '0') digits.erase(digits.begin());
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // "%.*e" prints one digit more than its precision, so size - 2 asks for one digit fewer than
    // the text has: 1.5 has two, and precision 0 prints one. A single digit cannot be shortened.
    if (digits.size() > 1) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*e", int(digits.size()) - 2, d);
      EXPECT_NE(std::strtod(buf, nullptr), d) << t << " could be " << buf;
    }
    // Plain exactly from 1e-6 up to 1e21.
    double m = std::fabs(d);
    EXPECT_EQ(e == std::string::npos, m == 0 || (m >= 1e-6 && m < 1e21)) << t;
  }
}

TEST(Canonical, SharedStringEscapesMatchTheRules) {
  for (int c = 0; c < 0x80; ++c) {
    std::string in(1, char(c)), out;
    json::AppendString(out, in);
    std::string want;
    switch (c) {
      case '"': want = "\"\\\"\""; break;
      case '\\': want = "\"\\\\\""; break;
      case '\b': want = "\"\\b\""; break;
      case '\f': want = "\"\\f\""; break;
      case '\n': want = "\"\\n\""; break;
      case '\r': want = "\"\\r\""; break;
      case '\t': want = "\"\\t\""; break;
      default: {
        char buf[16];
        if (c < 0x20) std::snprintf(buf, sizeof buf, "\"\\u%04x\"", c);
        else std::snprintf(buf, sizeof buf, "\"%c\"", c);
        want = buf;
      }
    }
    EXPECT_EQ(out, want) << c;
  }
  std::string out;
  // U+2028 and U+2029 are escaped but their neighbour U+202A is not. The lone FF and the cut-off
  // E2 82 are replaced byte by byte, which makes three U+FFFD.
  json::AppendString(out, "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA<>&\xC3\xA9\xFF\xE2\x82");
  EXPECT_EQ(out, "\"\\u2028\\u2029\xE2\x80\xAA<>&\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Canonical, NumberOutOfRangeNamesIt) {
  // 1e999 is well-formed JSON but lies beyond the largest double, about 1.8e308, so the error has
  // to quote the number.
  auto r = Canonical("[1e999]");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("1e999"), std::string::npos) << r.error().Text();
  auto s = Canonical("[1,");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "unexpected end of JSON input");
}

TEST(Scan, ObjectMembersKeepTheirBytes) {
  // The returned values are views, valid here because a string literal lives as long as the
  // program. Keys come back decoded, values do not: 1.50 keeps its zero and \n stays two
  // characters. The second "a" is kept, where the canonical form would merge it.
  auto m = ScanObject(" {\"a\" : [1, 2] ,\"b\\u0041\":{\"x\": 1.50}, \"a\":\"s\\n\" } ");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].Key, "a");
  EXPECT_EQ((*m)[0].Value, "[1, 2]");
  EXPECT_EQ((*m)[1].Key, "bA");
  EXPECT_EQ((*m)[1].Value, "{\"x\": 1.50}");
  EXPECT_EQ((*m)[2].Value, "\"s\\n\"");

  auto a = ScanArray("[ 1 , {\"a\":[]} ,\"x\", null ]");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (std::vector<std::string_view>{"1", "{\"a\":[]}", "\"x\"", "null"}));
  auto e = ScanArray(" [ ] ");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->empty());

  // A valid array is refused as well, because an object was asked for, and 01 fails because JSON
  // allows no leading zero.
  for (std::string_view bad : {"[1,2]", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":[}", "{", "", "{\"a\":01}"})
    EXPECT_FALSE(ScanObject(bad).has_value()) << bad;
  // The bad escape \q shows that elements are checked in full, not merely measured.
  for (std::string_view bad : {"{}", "[1,]", "[1 2]", "[", "[\"\\q\"]"}) EXPECT_FALSE(ScanArray(bad).has_value()) << bad;

  // The escapes d83d and de00 are a surrogate pair and join into U+1F600, four bytes in UTF-8; the
  // raw byte ff becomes U+FFFD.
  auto s = ScanString(" \"a\\ud83d\\ude00\\u00e9\xff\" ");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "a\xF0\x9F\x98\x80\xC3\xA9\xEF\xBF\xBD");
  EXPECT_FALSE(ScanString("\"a\" \"b\"").has_value());
  EXPECT_FALSE(ScanString("1").has_value());
}

}  // namespace
}  // namespace qm::proto
