/*
 * Checks the frame codec in both directions against shared vectors: a valid frame must encode to
 * the exact message and decode back from it, and a bad one must fail with the same text either
 * way. Further tests cover messages shorter than a header, window credit, and the ownership of a
 * window frame's payload.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/base/error.hpp"
#include "lib/json/record.hpp"
#include "proto/frame.hpp"
#include "proto/vectors_test.hpp"

namespace qm::proto {
namespace {

// Repeating a short pattern lets the vectors describe payloads at the size limits in little text;
// a repeat of 0 gives an empty payload.
std::string PayloadOf(const json::Value& p) {
  std::string one = Unhex(p["hex"].get<std::string>());
  std::string out;
  for (int64_t i = 0, n = p["repeat"].get<int64_t>(); i < n; ++i) out += one;
  return out;
}

TEST(Frame, SharedVectors) {
  const auto& cases = Vectors()["frames"];
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::string payload = PayloadOf(c["payload"]);
    // The frame only views payload, so the string needs a name and must outlive f; Bytes refuses a
    // temporary string.
    Frame f{uint8_t(c["type"].get<int>()), c["stream"].get<uint32_t>(), payload};
    std::string msg = Unhex(c["header"].get<std::string>()) + payload;

    auto enc = Encode(f);
    auto dec = Decode(msg);
    if (c["error"].is_null()) {
      ASSERT_TRUE(enc.has_value()) << enc.error().Text();
      // Comparing inside EXPECT_TRUE keeps a failure from printing a message that may be a
      // mebibyte long.
      EXPECT_TRUE(*enc == msg);
      ASSERT_TRUE(dec.has_value()) << dec.error().Text();
      EXPECT_EQ(dec->Type, f.Type);
      EXPECT_EQ(dec->Stream, f.Stream);
      EXPECT_EQ(dec->Payload.size(), payload.size());
      EXPECT_TRUE(dec->Payload == payload);
      // The decoded payload is a view into the message, not a copy.
      EXPECT_EQ(dec->Payload.data(), msg.data() + HeaderSize);
    } else {
      const std::string want = c["error"].get<std::string>();
      ASSERT_FALSE(enc.has_value());
      EXPECT_EQ(enc.error().Text(), want);
      EXPECT_TRUE(base::Is(enc.error(), ErrBadFrame()));
      ASSERT_FALSE(dec.has_value());
      EXPECT_EQ(dec.error().Text(), want);
      EXPECT_TRUE(base::Is(dec.error(), ErrBadFrame()));
    }
  }
}

TEST(Frame, ShortMessages) {
  for (const auto& c : Vectors()["short"]) {
    std::string msg = Unhex(c["hex"].get<std::string>());
    auto dec = Decode(msg);
    ASSERT_FALSE(dec.has_value()) << msg.size();
    EXPECT_EQ(dec.error().Text(), c["error"].get<std::string>());
    EXPECT_TRUE(base::Is(dec.error(), ErrBadFrame()));
  }
}

TEST(Frame, WindowAndCredit) {
  for (const auto& c : Vectors()["windows"]) {
    Frame w = Window(c["stream"].get<uint32_t>(), c["count"].get<uint32_t>());
    auto enc = Encode(w);
    ASSERT_TRUE(enc.has_value()) << enc.error().Text();
    EXPECT_EQ(*enc, Unhex(c["message"].get<std::string>()));
    EXPECT_EQ(Credit(w), c["count"].get<uint32_t>());
    auto back = Decode(*enc);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(Credit(*back), c["count"].get<uint32_t>());
  }
  for (const auto& c : Vectors()["credits"]) {
    std::string p = Unhex(c["payload"].get<std::string>());
    Frame f{uint8_t(c["type"].get<int>()), c["stream"].get<uint32_t>(), p};
    EXPECT_EQ(Credit(f), c["credit"].get<uint32_t>()) << c["payload"];
  }
}

// A window frame holds its own payload, so copies outlive the original.
TEST(Frame, WindowCopiesStayValid) {
  // Declared outside the block, so that w and copy are destroyed before the payload is read.
  Frame kept;
  {
    Frame w = Window(9, 0x01020304);
    Frame copy = w;
    kept = copy;
    w = Window(9, 7);  // overwrite the source
  }
  EXPECT_EQ(Credit(kept), 0x01020304u);
  EXPECT_EQ(kept.Payload.view(), std::string_view("\x01\x02\x03\x04", 4));
  // Bytes declares a copy but no move, so this copies too and points the new payload at its own
  // buffer.
  Frame moved = std::move(kept);
  EXPECT_EQ(Credit(moved), 0x01020304u);
}

}  // namespace
}  // namespace qm::proto
