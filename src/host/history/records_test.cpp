/*
 * Pins the exact JSON text the history records encode to, and how freely a request's keys may be
 * spelled when one is decoded.
 */
#include "host/history/records.hpp"

#include <gtest/gtest.h>

namespace qm::history {
namespace {

TEST(Records, WriteAsTheClientReadsThem) {
  // What is left out matters as much as what is written: "restored" goes when false and "while"
  // when empty, but an empty list stays [] and a zero size stays 0.
  struct {
    std::string got, want;
  } cases[] = {
      {json::Encode(HistoryEntry{"4", "a/b.txt", "2024-05-01T10:00:00Z", {"you", ""}, 12, false}),
       R"({"id":"4","path":"a/b.txt","at":"2024-05-01T10:00:00Z","by":{"kind":"you"},"size":12})"},
      {json::Encode(HistoryFile{{"5", "c", "2024-05-01T10:00:00Z", {}, 0, true}, 2, false}),
       R"({"latest":{"id":"5","path":"c","at":"2024-05-01T10:00:00Z","by":{"kind":""},"size":0,"restored":true},)"
       R"("count":2,"exists":false})"},
      {json::Encode(HistoryList{}), R"({"entries":[]})"},
      {json::Encode(HistoryParams{{{"p", "", ""}, "x"}, "3", ""}), R"({"projectId":"p","path":"x","id":"3"})"},
      {json::Encode(HistoryParams{{{"p", "", ""}, "x"}, "3", "2"}),
       R"({"projectId":"p","path":"x","id":"3","while":"2"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // "Path", "ID" and "WHILE" match their fields whatever the case, and "more" is skipped.
  auto p = json::Decode<HistoryParams>(R"({"projectId":"p","Path":"a","ID":"7","WHILE":"6","more":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (HistoryParams{{{"p", "", ""}, "a"}, "7", "6"}));
}

}  // namespace
}  // namespace qm::history
