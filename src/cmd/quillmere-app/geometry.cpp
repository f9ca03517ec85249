/*
 * Turns a saved window place into one that fits the present screens. place discards a size under
 * the minimum, asks holding for the area where enough of the title strip shows, then shrinks and
 * shifts the window into it. Without such an area it centres a default size on the primary one.
 */
#include "cmd/quillmere-app/geometry.hpp"

#include <algorithm>

namespace qm::app {

namespace {

// Enough of the window to take hold of: this much of its width and this much of
// the strip its title bar occupies.
constexpr int GripWidth = 120;
constexpr int TitleBar = 24;
constexpr int GripTitle = 12;

int overlap(int a, int alen, int b, int blen) { return std::max(0, std::min(a + alen, b + blen) - std::max(a, b)); }

}  // namespace

std::optional<workArea> holding(const geometry& saved, const std::vector<workArea>& areas) {
  std::optional<workArea> best;
  long long bestArea = 0;
  for (const auto& a : areas) {
    int ox = overlap(saved.X, saved.Width, a.X, a.Width);
    int oy = overlap(saved.Y, TitleBar, a.Y, a.Height);
    if (ox < std::min(saved.Width, GripWidth) || oy < GripTitle) continue;
    long long p = (long long)ox * oy;
    // Strictly greater, so the earlier area wins a tie.
    if (p > bestArea) {
      bestArea = p;
      best = a;
    }
  }
  return best;
}

placed place(geometry saved, const std::vector<workArea>& areas, workArea primary) {
  if (saved.Width < MinWidth || saved.Height < MinHeight) saved = geometry{.Maximised = saved.Maximised};
  if (areas.empty()) {
    if (saved.Width > 0) return {saved, true};
    return {geometry{.Width = DefaultWidth, .Height = DefaultHeight}, false};
  }
  geometry g{.Maximised = saved.Maximised};
  if (saved.Width > 0) {
    if (auto a = holding(saved, areas)) {
      // The area wins over the minimum: one 600 wide gives 600, not 700.
      g.Width = std::max(std::min(saved.Width, a->Width), std::min(a->Width, MinWidth));
      g.Height = std::max(std::min(saved.Height, a->Height), std::min(a->Height, MinHeight));
      g.X = std::max(a->X, std::min(saved.X, a->X + a->Width - g.Width));
      g.Y = std::max(a->Y, std::min(saved.Y, a->Y + a->Height - g.Height));
      return {g, true};
    }
  }
  const int W = primary.Width, H = primary.Height;
  // For a width of 1280, nine tenths is 1152, under the 1440 default and over the minimum, so X is
  // 64 from the area's left edge.
  g.Width = std::max(std::min({W * 9 / 10, DefaultWidth, W}), std::min(W, MinWidth));
  g.Height = std::max(std::min({H * 9 / 10, DefaultHeight, H}), std::min(H, MinHeight));
  g.X = primary.X + (W - g.Width) / 2;
  g.Y = primary.Y + (H - g.Height) / 2;
  return {g, true};
}

}  // namespace qm::app
