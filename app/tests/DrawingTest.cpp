#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include <QImage>

#include "app/WaterfallStrip.h"
#include "display/Waterfall.h"

namespace vork3 {
namespace {

constexpr int cBoxHeight = 47;

// A colour of its own for each row of the picture, none of them grey or white.
TColor RowColour(int y) {
  return 0x102030u + static_cast<TColor>(y) * 0x010300u;
}

// A picture whose row r is filled with a colour of its own, so every move shows.
QImage StripedPicture(int width) {
  QImage image(width, cBoxHeight, QImage::Format_RGB32);
  for (int y = 0; y < cBoxHeight; ++y) {
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, ToQRgb(RowColour(y)));
  }
  return image;
}

TEST(DrawToneMarkers, WhiteStripWithGreenMarkersAtBothTones) {
  QImage image = StripedPicture(2100);
  TCanvas canvas(image);
  DrawToneMarkers(canvas, 1200, 600);
  for (int y = 0; y < cBoxHeight; ++y) {
    for (int x = 0; x < image.width(); ++x) {
      TColor expected = RowColour(y);
      if ((y == 1 || y == 2) && x <= 2046) {
        const bool marker = x == 166 || x == 167 || x == 278 || x == 279;
        expected = marker ? clGreen : clWhite;
      }
      ASSERT_EQ(canvas.Pixel(x, y), expected) << "x " << x << " y " << y;
    }
  }
}

// Level row number b: a ramp that differs from block to block.
std::array<std::uint16_t, 2048> BlockLevels(int b) {
  std::array<std::uint16_t, 2048> levels;
  for (int x = 0; x < 2048; ++x)
    levels[x] = static_cast<std::uint16_t>((b * 7 + x) % 256);
  return levels;
}

class DrawWaterfallRowTest : public testing::TestWithParam<int> {};

// After n blocks, row 4 + j shows block n - 1 - j for j < min(n, 41); the band's remaining rows
// still hold what was scrolled down from above, and rows 0..3, 45 and 46 are untouched.
TEST_P(DrawWaterfallRowTest, NewestRowOnTopOlderRowsBelow) {
  const int blocks = GetParam();
  const int width = 634;
  QImage image = StripedPicture(width);
  TCanvas canvas(image);
  for (int b = 0; b < blocks; ++b)
    DrawWaterfallRow(canvas, width, BlockLevels(b).data());

  for (int y = 0; y < cBoxHeight; ++y) {
    for (int x = 0; x < width; ++x) {
      TColor expected = RowColour(y);
      const int age = y - cNewestRow;  // blocks since this row was drawn
      if (age >= 0 && y <= 44) {
        if (age < blocks) {
          expected = LevelColor(BlockLevels(blocks - 1 - age)[x]);
        } else {
          // Never reached by a spectrum row: the picture's row age - blocks rows higher up,
          // where row 4 kept its old pixels through the first scroll.
          expected = RowColour(y - blocks);
        }
      }
      ASSERT_EQ(canvas.Pixel(x, y), expected) << "x " << x << " y " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BlockCounts, DrawWaterfallRowTest, testing::Values(1, 2, 40, 41, 45));

TEST(DrawWaterfallRow, WidthZeroDrawsNothing) {
  QImage image = StripedPicture(100);
  const QImage before = image.copy();
  TCanvas canvas(image);
  DrawWaterfallRow(canvas, 0, BlockLevels(3).data());
  EXPECT_EQ(image, before);
}

TEST(DrawWaterfallRow, WideBoxGetsNewPixelsOnlyInTheFirst1024Columns) {
  const int width = 1100;
  QImage image = StripedPicture(width);
  TCanvas canvas(image);
  DrawWaterfallRow(canvas, width, BlockLevels(0).data());
  for (int x = 0; x < width; ++x) {
    const TColor newest = x < 1024 ? LevelColor(BlockLevels(0)[x]) : RowColour(4);
    ASSERT_EQ(canvas.Pixel(x, 4), newest) << x;
    ASSERT_EQ(canvas.Pixel(x, 5), RowColour(4)) << x;  // the whole width scrolls
    ASSERT_EQ(canvas.Pixel(x, 44), RowColour(43)) << x;
    ASSERT_EQ(canvas.Pixel(x, 45), RowColour(45)) << x;
  }
}

TEST(DrawWaterfallRow, LevelsAboveTheTopAreWhite) {
  QImage image = StripedPicture(8);
  TCanvas canvas(image);
  const std::array<std::uint16_t, 8> levels = {0, 255, 256, 300, 320, 1000, 65535, 17};
  DrawWaterfallRow(canvas, 8, levels.data());
  const std::array<TColor, 8> expected = {0x000000, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF,
                                          0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0x111111};
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(canvas.Pixel(x, 4), expected[x]) << x;
}

}  // namespace
}  // namespace vork3
