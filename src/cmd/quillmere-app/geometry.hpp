// Where the window goes: its kept place ("app-window.json") and the rules that
// put it on the screens that exist now, in the toolkit's logical coordinates.
// Pure functions; the window applies them.
#pragma once

#include <optional>
#include <tuple>
#include <vector>

#include "lib/json/record.hpp"

namespace qm::app {

inline constexpr int MinWidth = 700;
inline constexpr int MinHeight = 500;
inline constexpr int DefaultWidth = 1440;
inline constexpr int DefaultHeight = 900;

// The window's place; all zero when none was kept.
struct geometry {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool Maximised = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("X", &geometry::X), json::Field("Y", &geometry::Y),
                      json::Field("Width", &geometry::Width), json::Field("Height", &geometry::Height),
                      json::Field("Maximised", &geometry::Maximised, json::OmitEmpty)};
  }
  bool operator==(const geometry&) const = default;
};

// A screen's work area: what is left of it for windows.
struct workArea {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const workArea&) const = default;
};

struct placed {
  geometry g;
  bool usable = false;  // false: the toolkit centres the window at g's size
};

// The window's place on these work areas: the saved place kept inside the area
// that holds it, or a default place on the primary area.
placed place(geometry saved, const std::vector<workArea>& areas, workArea primary);

// The area that holds most of the saved place's width and title bar, enough of
// both to be grabbed; none when no area does.
std::optional<workArea> holding(const geometry& saved, const std::vector<workArea>& areas);

}  // namespace qm::app
