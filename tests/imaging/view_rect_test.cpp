/*
 * Checks where ComputeViewRect places a picture in a 560x420 view: proportional pictures larger
 * than the view shrink with their aspect kept, smaller ones keep their natural size, each is
 * centred, and a stretched, non-proportional picture fills the view.
 */
#include <gtest/gtest.h>

#include "imaging/view_rect.h"

namespace kelprix {
namespace {

TEST(ViewRect, LayoutOfThePictureInTheView) {
  const struct {
    int32_t w, h;
    bool proportional;
    TRect want;
  } cases[] = {
      {4000, 3000, true, Rect(0, 0, 560, 420)},        // shrunk, aspect kept
      {3000, 4000, true, Rect(122, 0, 437, 420)},      // 420 * 0.75 = 315, centred
      {1000, 1000, true, Rect(70, 0, 490, 420)},       // square
      {200, 100, true, Rect(180, 160, 380, 260)},      // fits: natural size, centred
      {1000, 800, false, Rect(-220, -190, 780, 610)},  // not proportional: natural size
      {0, 0, true, Rect(280, 210, 280, 210)},          // empty: the centre point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TViewSettings s;
    s.proportional = c.proportional;
    // Portrait 3000x4000 traced: height 420, width 315, left (560-315)/2 = 122.5, expected as 122
    // with right 437.
    EXPECT_EQ(ComputeViewRect(c.w, c.h, 560, 420, s), c.want);
  }
  TViewSettings stretch;
  stretch.stretch = true;
  stretch.proportional = false;
  EXPECT_EQ(ComputeViewRect(10, 10, 560, 420, stretch), Rect(0, 0, 560, 420));
}

}  // namespace
}  // namespace kelprix
