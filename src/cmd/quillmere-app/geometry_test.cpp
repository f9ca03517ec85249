/*
 * Checks the placing rules, the grip rule and the stored JSON form with plain values, so no
 * display is needed. Two of the tests run tables: each row holds the input and the wanted result,
 * and its name is printed when it fails. The tests share no state.
 */
#include "cmd/quillmere-app/geometry.hpp"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

TEST(Place, OnTheScreensThatExist) {
  // For big, nine tenths of 2560 is 2304, capped at 1440, so X is (2560 - 1440) / 2 = 560; for Y,
  // (1415 - 900) / 2 drops the half and gives 257.
  const workArea big{0, 0, 2560, 1415}, laptop{0, 0, 1280, 775}, tiny{0, 0, 600, 400};
  // The two touch at x = 1920. A window at 1800, 1000 wide, has 120 on the left and 880 on the
  // right, so it moves to 1920.
  const workArea left{0, 0, 1920, 1080}, right{1920, 0, 1920, 1080};
  struct Case {
    const char* name;
    geometry saved;
    std::vector<workArea> areas;
    workArea primary;
    geometry want;
  } cases[] = {
      {"nothing saved, a large screen", {}, {big}, big, {560, 257, 1440, 900}},
      {"nothing saved, nine tenths", {}, {laptop}, laptop, {64, 39, 1152, 697}},
      {"a screen under the minimum", {}, {tiny}, tiny, {0, 0, 600, 400}},
      {"a saved place under the minimum", {100, 100, 650, 900}, {big}, big, {560, 257, 1440, 900}},
      {"saved 100 past the right edge", {1020, 80, 1000, 700}, {left}, left, {920, 80, 1000, 700}},
      {"saved below the bottom edge, taller than the area", {10, 300, 900, 1200}, {left}, left, {10, 0, 900, 1080}},
      {"saved on a removed monitor", {2000, 100, 1200, 800}, {left}, left, {240, 90, 1440, 900}},
      {"saved on the second monitor", {2000, 100, 1200, 800}, {left, right}, left, {2000, 100, 1200, 800}},
      {"mostly on the second", {1800, 50, 1000, 700}, {left, right}, left, {1920, 50, 1000, 700}},
      {"maximised stays with a dropped place", {0, 0, 0, 0, true}, {big}, big, {560, 257, 1440, 900, true}},
      {"maximised with its bounds", {30, 40, 800, 600, true}, {left}, left, {30, 40, 800, 600, true}},
  };
  for (const auto& c : cases) {
    placed p = place(c.saved, c.areas, c.primary);
    EXPECT_EQ(p.g, c.want) << c.name << ": " << p.g.X << "," << p.g.Y << " " << p.g.Width << "x" << p.g.Height;
    EXPECT_TRUE(p.usable) << c.name;
  }
}

TEST(Place, WithoutScreens) {
  placed saved = place({5, 6, 800, 600}, {}, {});
  EXPECT_EQ(saved.g, (geometry{5, 6, 800, 600}));
  EXPECT_TRUE(saved.usable);
  // With no size to keep and no area to centre on, the default size comes back without the
  // maximised flag.
  placed none = place({0, 0, 0, 0, true}, {}, {});
  EXPECT_EQ(none.g, (geometry{0, 0, 1440, 900, false}));
  EXPECT_FALSE(none.usable) << "the toolkit centres it";
}

TEST(Holding, NeedsAGripAndTheTitleBar) {
  // At x = 881 only 119 of the width lies on a, one short of the grip; at 880 both areas qualify
  // and b wins with 680. At y = -12, 12 of the 24 title rows show, which is enough; at -13 only 11
  // do.
  const workArea a{0, 0, 1000, 800}, b{1000, 0, 1000, 800};
  struct Case {
    const char* name;
    geometry g;
    std::optional<workArea> want;
  } cases[] = {
      {"inside", {10, 10, 800, 600}, a},
      {"119 of the width inside", {881, 10, 800, 600}, b},
      {"120 inside the first, the rest on the second", {880, 10, 800, 600}, b},
      {"ties go to the first", {600, 10, 800, 600}, a},
      {"title bar half above the top", {10, -12, 800, 600}, a},
      {"title bar more than half above", {10, -13, 800, 600}, std::nullopt},
      {"beyond both", {2100, 10, 800, 600}, std::nullopt},
      {"only the bottom inside", {10, -500, 800, 600}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(holding(c.g, {a, b}), c.want) << c.name;
}

TEST(Geometry, KeptFileForm) {
  EXPECT_EQ(json::EncodeIndent(geometry{1, 2, 800, 600}),
            "{\n  \"X\": 1,\n  \"Y\": 2,\n  \"Width\": 800,\n  \"Height\": 600\n}");
  EXPECT_EQ(json::Encode(geometry{1, 2, 800, 600, true}), R"({"X":1,"Y":2,"Width":800,"Height":600,"Maximised":true})");
}

}  // namespace
}  // namespace qm::app
