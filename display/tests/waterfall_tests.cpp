/*
 * Checks that grey levels become colours with equal channels, held at white from 255 up, and that
 * a waterfall row stops at 1024 columns.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "display/Waterfall.h"

namespace vork3 {
namespace {

TEST(LevelColor, IsGreyAndWhiteAboveTheTop) {
  EXPECT_EQ(LevelColor(0), 0x000000u);
  EXPECT_EQ(LevelColor(128), 0x808080u);
  EXPECT_EQ(LevelColor(255), 0xFFFFFFu);
  EXPECT_EQ(LevelColor(256), 0xFFFFFFu);
  EXPECT_EQ(LevelColor(320), 0xFFFFFFu);
}

TEST(WaterfallRowColors, CoversAtMost1024ColumnsAndNoneForAnEmptyStrip) {
  std::array<std::uint16_t, 2048> levels;
  // 300 is above 255, so each column written must come out white; the row starts zeroed.
  levels.fill(300);
  std::array<TColor, 1024> row{};
  EXPECT_EQ(WaterfallRowColors(levels.data(), 0, row.data()), 0);
  EXPECT_EQ(WaterfallRowColors(levels.data(), -3, row.data()), 0);
  EXPECT_EQ(WaterfallRowColors(levels.data(), 634, row.data()), 634);
  EXPECT_EQ(WaterfallRowColors(levels.data(), 1100, row.data()), 1024);
  EXPECT_EQ(row[1023], clWhite);
}

}  // namespace
}  // namespace vork3
