#include <gtest/gtest.h>

#include <QImage>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "platform/Canvas.h"

namespace vork3 {
namespace {

constexpr TColor cBackground = 0x123456;

QImage MakeImage(int width, int height, TColor fill = cBackground) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(ToQRgb(fill));
  return image;
}

// A picture in which every pixel is different, so a misplaced copy cannot go unseen.
void FillDistinct(TCanvas& canvas) {
  for (int y = 0; y < canvas.Height(); ++y)
    for (int x = 0; x < canvas.Width(); ++x)
      canvas.SetPixel(x, y, static_cast<TColor>(y * 4096 + x + 1));
}

TEST(CanvasColour, TColorIsBlueGreenRedWithRedInTheLowByte) {
  QImage image = MakeImage(2, 1);
  TCanvas canvas(image);
  canvas.SetPixel(0, 0, clGreen);
  canvas.SetPixel(1, 0, 0x0000FF);  // red
  EXPECT_EQ(image.pixel(0, 0), qRgb(0, 0x80, 0));
  EXPECT_EQ(image.pixel(1, 0), qRgb(0xFF, 0, 0));
  EXPECT_EQ(canvas.Pixel(0, 0), clGreen);
  EXPECT_EQ(canvas.Pixel(1, 0), 0x0000FFu);
  // A grey level L is L * 0x010101.
  canvas.SetPixel(1, 0, 200u * 0x010101u);
  EXPECT_EQ(image.pixel(1, 0), qRgb(200, 200, 200));
}

TEST(CanvasPixel, OutsideTheImageIsClippedAndReadsInvalid) {
  QImage image = MakeImage(3, 2);
  TCanvas canvas(image);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {3, 0}, {0, -1}, {0, 2}}) {
    canvas.SetPixel(x, y, clWhite);
    EXPECT_EQ(canvas.Pixel(x, y), 0xFFFFFFFFu);
  }
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(canvas.Pixel(x, y), cBackground);
}

// Independent model of Rectangle: border and inside decided per pixel.
TColor ExpectedRectanglePixel(int x, int y, int x1, int y1, int x2, int y2, TColor pen,
                              TColor brush, TColor old) {
  if (x < x1 || x >= x2 || y < y1 || y >= y2) return old;
  const bool border = x == x1 || x == x2 - 1 || y == y1 || y == y2 - 1;
  return border ? pen : brush;
}

struct RectangleCase {
  int x1, y1, x2, y2;
};

class CanvasRectangle : public testing::TestWithParam<RectangleCase> {};

TEST_P(CanvasRectangle, BorderInPenInsideInBrushClippedToTheImage) {
  const auto c = GetParam();
  QImage image = MakeImage(12, 8);
  TCanvas canvas(image);
  canvas.SetPenColor(clGreen);
  canvas.SetBrushColor(clWhite);
  canvas.Rectangle(c.x1, c.y1, c.x2, c.y2);
  const int x1 = std::min(c.x1, c.x2), x2 = std::max(c.x1, c.x2);
  const int y1 = std::min(c.y1, c.y2), y2 = std::max(c.y1, c.y2);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x)
      ASSERT_EQ(canvas.Pixel(x, y),
                ExpectedRectanglePixel(x, y, x1, y1, x2, y2, clGreen, clWhite, cBackground))
          << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanvasRectangle,
    testing::Values(RectangleCase{2, 1, 9, 6},     // border and inside
                    RectangleCase{0, 1, 2047, 3},  // the marker strip: two rows, all border
                    RectangleCase{4, 1, 6, 3},     // 2 x 2 marker square
                    RectangleCase{-1, 1, 1, 3},    // marker square cut by the left edge
                    RectangleCase{9, 6, 2, 1},     // reversed edges
                    RectangleCase{3, 3, 3, 7},     // empty: draws nothing
                    RectangleCase{-5, -5, 20, 20}));

// Independent model of the copy for same-size rectangles: the destination pixel at offset
// (i, j) from its first corner takes the source pixel at the same offset, where a flipped
// axis starts at the edge before Top (Left) and runs back.
TEST(CanvasCopyRect, ScrollDownByOneRowWithFlippedRectanglesMovesRows4To43To5To44) {
  constexpr int W = 634, H = 47;
  QImage image = MakeImage(W, H);
  TCanvas canvas(image);
  FillDistinct(canvas);
  const QImage before = image.copy();
  canvas.CopyRect(Rect(0, 45, W, 5), canvas, Rect(0, 44, W, 4));
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const int sourceRow = (y >= 5 && y <= 44) ? y - 1 : y;
      ASSERT_EQ(image.pixel(x, y), before.pixel(x, sourceRow)) << x << "," << y;
    }
  }
}

struct CopyCase {
  TRect Dest;
  TRect Src;
  const char* Name;
};

int FirstOf(int from, int to) {
  return from <= to ? from : from - 1;
}
int StepOf(int from, int to) {
  return from <= to ? 1 : -1;
}

class CanvasCopyRectSameSize : public testing::TestWithParam<CopyCase> {};

TEST_P(CanvasCopyRectSameSize, MatchesThePixelModelOnTheSameImage) {
  const auto c = GetParam();
  constexpr int W = 16, H = 12;
  QImage image = MakeImage(W, H);
  TCanvas canvas(image);
  FillDistinct(canvas);
  const QImage before = image.copy();
  canvas.CopyRect(c.Dest, canvas, c.Src);
  const int rows = std::abs(c.Dest.Bottom - c.Dest.Top);
  const int cols = std::abs(c.Dest.Right - c.Dest.Left);
  QImage expected = before.copy();
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const int dy = FirstOf(c.Dest.Top, c.Dest.Bottom) + StepOf(c.Dest.Top, c.Dest.Bottom) * i;
      const int dx = FirstOf(c.Dest.Left, c.Dest.Right) + StepOf(c.Dest.Left, c.Dest.Right) * j;
      const int sy = FirstOf(c.Src.Top, c.Src.Bottom) + StepOf(c.Src.Top, c.Src.Bottom) * i;
      const int sx = FirstOf(c.Src.Left, c.Src.Right) + StepOf(c.Src.Left, c.Src.Right) * j;
      if (dx < 0 || dy < 0 || dx >= W || dy >= H) continue;
      if (sx < 0 || sy < 0 || sx >= W || sy >= H) continue;
      expected.setPixel(dx, dy, before.pixel(sx, sy));
    }
  }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      ASSERT_EQ(image.pixel(x, y), expected.pixel(x, y)) << c.Name << " at " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanvasCopyRectSameSize,
    testing::Values(CopyCase{Rect(0, 1, 16, 11), Rect(0, 0, 16, 10), "down, overlapping"},
                    CopyCase{Rect(0, 0, 16, 10), Rect(0, 1, 16, 11), "up, overlapping"},
                    CopyCase{Rect(3, 2, 13, 9), Rect(1, 1, 11, 8), "diagonal, overlapping"},
                    CopyCase{Rect(0, 11, 16, 1), Rect(0, 0, 16, 10), "vertical mirror"},
                    CopyCase{Rect(10, 0, 0, 5), Rect(0, 5, 10, 10), "horizontal mirror"},
                    CopyCase{Rect(-3, 8, 9, 14), Rect(4, 0, 16, 6), "dest cut by the edges"},
                    CopyCase{Rect(0, 0, 8, 4), Rect(12, 10, 20, 14), "source cut by edges"},
                    CopyCase{Rect(1, 0, 15, 9), Rect(2, 2, 16, 11), "up and left, overlapping"},
                    CopyCase{Rect(0, 11, 16, 2), Rect(0, 10, 16, 1), "both flipped, overlapping"},
                    CopyCase{Rect(14, 9, 2, 3), Rect(15, 8, 3, 2), "both axes flipped"}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::to_string(info.index); });

TEST(CanvasCopyRect, StretchesToTheDestinationSizeBetweenImages) {
  QImage sourceImage = MakeImage(4, 2);
  TCanvas source(sourceImage);
  for (int x = 0; x < 4; ++x) {
    source.SetPixel(x, 0, static_cast<TColor>(10 + x));
    source.SetPixel(x, 1, static_cast<TColor>(20 + x));
  }
  QImage destImage = MakeImage(8, 4);
  TCanvas dest(destImage);
  dest.CopyRect(Rect(0, 0, 8, 4), source, Rect(0, 0, 4, 2));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(dest.Pixel(x, y), static_cast<TColor>((y < 2 ? 10 : 20) + x / 2)) << x << y;
  // Shrinking by four takes the source pixel under each destination pixel's centre: columns
  // 2 and 6 of the stretched row.
  QImage smallImage = MakeImage(2, 1);
  TCanvas small(smallImage);
  small.CopyRect(Rect(0, 0, 2, 1), dest, Rect(0, 0, 8, 2));
  EXPECT_EQ(small.Pixel(0, 0), 11u);
  EXPECT_EQ(small.Pixel(1, 0), 13u);
}

TEST(CanvasCopyRect, EmptyRectanglesCopyNothing) {
  QImage image = MakeImage(4, 4);
  TCanvas canvas(image);
  FillDistinct(canvas);
  const QImage before = image.copy();
  canvas.CopyRect(Rect(0, 0, 4, 0), canvas, Rect(0, 1, 4, 3));
  canvas.CopyRect(Rect(0, 0, 4, 2), canvas, Rect(2, 1, 2, 3));
  EXPECT_EQ(image, before);
}

TEST(CanvasCopyRect, SameSizeCopyBetweenImagesClipsToBoth) {
  QImage sourceImage = MakeImage(6, 5);
  TCanvas source(sourceImage);
  FillDistinct(source);
  QImage destImage = MakeImage(5, 4);
  TCanvas dest(destImage);
  // Source columns 3..8 of which 6..8 lie outside; destination rows -1..3 of which -1 lies
  // outside.
  dest.CopyRect(Rect(1, -1, 7, 4), source, Rect(3, 0, 9, 5));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      const int sx = x + 2, sy = y + 1;
      const bool copied = x >= 1 && sx < 6;
      EXPECT_EQ(dest.Pixel(x, y), copied ? source.Pixel(sx, sy) : cBackground) << x << "," << y;
    }
  }
}

TEST(CanvasWriteRow, SetsTheSamePixelsAsSetPixelClippedToTheImage) {
  const std::vector<TColor> colours{0x010203, 0x040506, 0x070809, 0x0A0B0C, 0x0D0E0F, 0x101112};
  for (const int x : {-2, 0, 3}) {
    for (const int y : {-1, 0, 2, 3}) {
      QImage rowImage = MakeImage(5, 3);
      QImage pixelImage = MakeImage(5, 3);
      TCanvas byRow(rowImage);
      TCanvas byPixel(pixelImage);
      byRow.WriteRow(x, y, colours.data(), static_cast<int>(colours.size()));
      for (std::size_t i = 0; i < colours.size(); ++i)
        byPixel.SetPixel(x + static_cast<int>(i), y, colours[i]);
      EXPECT_EQ(rowImage, pixelImage) << "row at " << x << "," << y;
    }
  }
}

TEST(CanvasChange, EveryDrawingOperationNotifies) {
  QImage image = MakeImage(4, 4);
  TCanvas canvas(image);
  int changes = 0;
  canvas.SetOnChange([&] { ++changes; });
  canvas.SetPixel(1, 1, clWhite);
  canvas.Rectangle(0, 0, 2, 2);
  canvas.CopyRect(Rect(0, 1, 4, 4), canvas, Rect(0, 0, 4, 3));
  const TColor row[2] = {clWhite, clGreen};
  canvas.WriteRow(0, 0, row, 2);
  EXPECT_EQ(changes, 4);
}

TEST(CanvasChange, AnUpdateBracketNotifiesOnceAtItsEndAndOnlyIfSomethingWasDrawn) {
  QImage image = MakeImage(4, 4);
  TCanvas canvas(image);
  int changes = 0;
  canvas.SetOnChange([&] { ++changes; });
  canvas.BeginUpdate();
  canvas.BeginUpdate();
  canvas.SetPixel(1, 1, clWhite);
  canvas.Rectangle(0, 0, 2, 2);
  canvas.EndUpdate();
  EXPECT_EQ(changes, 0);  // the outer bracket is still open
  canvas.CopyRect(Rect(0, 1, 4, 4), canvas, Rect(0, 0, 4, 3));
  canvas.EndUpdate();
  EXPECT_EQ(changes, 1);
  canvas.BeginUpdate();
  canvas.EndUpdate();
  EXPECT_EQ(changes, 1);
  canvas.SetPixel(2, 2, clWhite);  // outside a bracket each operation notifies again
  EXPECT_EQ(changes, 2);
}

// A waterfall in silence scrolls black rows onto black ones: nothing on screen changes, so
// nothing is repainted. Each kind of operation notifies only when it alters a pixel.
TEST(CanvasChange, DrawingThatChangesNoPixelDoesNotNotify) {
  QImage image = MakeImage(6, 6);
  TCanvas canvas(image);
  canvas.SetPenColor(clBlack);
  canvas.SetBrushColor(clBlack);
  canvas.Rectangle(0, 0, 6, 6);
  int changes = 0;
  canvas.SetOnChange([&] { ++changes; });
  const TColor black[3] = {clBlack, clBlack, clBlack};
  canvas.BeginUpdate();
  canvas.Rectangle(0, 0, 6, 6);
  canvas.CopyRect(Rect(0, 5, 6, 1), canvas, Rect(0, 4, 6, 0));  // a scroll, as the waterfall's
  canvas.CopyRect(Rect(0, 0, 3, 3), canvas, Rect(0, 0, 6, 6));  // stretched
  canvas.WriteRow(1, 1, black, 3);
  canvas.SetPixel(2, 2, clBlack);
  canvas.EndUpdate();
  EXPECT_EQ(changes, 0);

  canvas.WriteRow(1, 1, black, 3);
  EXPECT_EQ(changes, 0);
  const TColor mixed[3] = {clWhite, clBlack, clBlack};
  canvas.WriteRow(1, 1, mixed, 3);  // one pixel of three differs
  EXPECT_EQ(changes, 1);
  canvas.CopyRect(Rect(0, 3, 6, 2), canvas, Rect(0, 2, 6, 1));  // row 1 scrolls to row 2
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(canvas.Pixel(1, 2), clWhite);
  canvas.CopyRect(Rect(3, 0, 6, 3), canvas, Rect(0, 0, 6, 6));  // (1,1) lands on (3,0)
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(canvas.Pixel(3, 0), clWhite);
  canvas.SetPixel(5, 5, clGreen);
  canvas.Rectangle(4, 4, 6, 6);  // pen black: puts (5,5) back
  EXPECT_EQ(changes, 5);
}

// Every block draws the marker strip white and then its markers green again: in silence the
// picture ends as it began and must not be repainted. Each way of drawing over a pixel and
// back is covered, and a real change anywhere in the bracket still notifies once.
TEST(CanvasChange, ABracketThatEndsWithThePictureItBeganWithDoesNotNotify) {
  struct TCase {
    const char* Name;
    std::function<void(TCanvas&)> DrawOverAndBack;
  };
  const TColor whiteRow[3] = {clWhite, clWhite, clWhite};
  const TColor markerRow[3] = {clWhite, clGreen, clGreen};
  const std::vector<TCase> cases = {
      {"markers: strip white, markers green",
       [](TCanvas& c) {
         c.SetPenColor(clWhite);
         c.SetBrushColor(clWhite);
         c.Rectangle(0, 0, 6, 2);
         c.SetPenColor(clGreen);
         c.Rectangle(1, 0, 3, 2);
       }},
      {"pixels",
       [](TCanvas& c) {
         c.SetPixel(1, 0, clBlack);
         c.SetPixel(1, 0, clGreen);
       }},
      {"rows",
       [&](TCanvas& c) {
         c.WriteRow(0, 1, whiteRow, 3);
         c.WriteRow(0, 1, markerRow, 3);
       }},
      {"scroll down and back up",
       [](TCanvas& c) {
         c.CopyRect(Rect(0, 6, 6, 1), c, Rect(0, 5, 6, 0));
         c.CopyRect(Rect(0, 0, 6, 5), c, Rect(0, 1, 6, 6));
         c.SetPixel(2, 5, clWhite);  // the row that fell off the bottom
       }},
      {"stretched copy and back",
       [](TCanvas& c) {
         c.CopyRect(Rect(0, 0, 6, 2), c, Rect(0, 4, 3, 5));
         c.CopyRect(Rect(0, 0, 6, 2), c, Rect(0, 3, 6, 4));  // a copy of rows 0-1 kept there
       }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    QImage image = MakeImage(6, 6);
    TCanvas canvas(image);
    canvas.SetPenColor(clWhite);
    canvas.SetBrushColor(clWhite);
    canvas.Rectangle(0, 0, 6, 6);
    canvas.SetPenColor(clGreen);
    canvas.SetBrushColor(clGreen);
    canvas.Rectangle(1, 0, 3, 2);  // the "markers", in rows 0 and 1
    canvas.Rectangle(1, 3, 3, 5);  // a copy of rows 0-1 in rows 3-4
    canvas.Rectangle(1, 5, 2, 6);  // row 5 column 1, the pixel the scroll loses
    const QImage before = image.copy();
    int changes = 0;
    canvas.SetOnChange([&] { ++changes; });

    for (int block = 0; block < 2; ++block) {  // the second finds the first's rows forgotten
      canvas.BeginUpdate();
      test.DrawOverAndBack(canvas);
      canvas.EndUpdate();
      EXPECT_EQ(changes, 0);
      EXPECT_EQ(image, before);
    }

    canvas.BeginUpdate();
    test.DrawOverAndBack(canvas);
    canvas.SetPixel(5, 5, clBlack);  // one real change
    canvas.EndUpdate();
    EXPECT_EQ(changes, 1);
    canvas.BeginUpdate();
    canvas.EndUpdate();
    EXPECT_EQ(changes, 1);
  }
}

// A widget's view of the picture, kept up to date only through the damage the canvas tells:
// a move of a band (the rows it leaves are repainted from the picture, as a widget's scroll
// asks for), then the rows to draw.
struct TScreenModel {
  QImage Shown;
  void Apply(const TCanvasDamage& damage, const QImage& picture) {
    if (damage.Whole) {
      Shown = picture.copy();
      return;
    }
    if (damage.ScrollTop < damage.ScrollBottom) {
      const QImage old = Shown.copy();
      for (int y = damage.ScrollTop; y < damage.ScrollBottom; ++y) {
        const int from = y - damage.ScrollDy;
        const bool inside = from >= damage.ScrollTop && from < damage.ScrollBottom;
        std::memcpy(Shown.scanLine(y), (inside ? old : picture).constScanLine(inside ? from : y),
                    static_cast<std::size_t>(Shown.bytesPerLine()));
      }
    }
    for (int y = damage.DirtyTop; y < damage.DirtyBottom; ++y)
      std::memcpy(Shown.scanLine(y), picture.constScanLine(y),
                  static_cast<std::size_t>(Shown.bytesPerLine()));
  }
};

// Random brackets of every kind of drawing, the waterfall's scroll among them: whatever the
// canvas tells, the view that follows it shows the picture.
TEST(CanvasDamage, AViewThatFollowsTheDamageShowsThePicture) {
  std::mt19937 random(7);
  const TColor colours[] = {clBlack, clWhite, clGreen, 0x404040, 0x808080};
  const auto colour = [&] { return colours[random() % 5]; };
  const auto coordinate = [&](int limit) { return static_cast<int>(random() % (limit + 3)) - 1; };
  QImage image = MakeImage(9, 12);
  TCanvas canvas(image);
  TScreenModel screen{image.copy()};
  int notifications = 0;
  canvas.SetOnDamage([&](const TCanvasDamage& damage) {
    ++notifications;
    screen.Apply(damage, image);
  });
  for (int bracket = 0; bracket < 3000; ++bracket) {
    canvas.BeginUpdate();
    const int steps = 1 + static_cast<int>(random() % 4);
    for (int step = 0; step < steps; ++step) {
      switch (random() % 5) {
        case 0:
          canvas.SetPenColor(colour());
          canvas.SetBrushColor(colour());
          canvas.Rectangle(coordinate(9), coordinate(12), coordinate(9), coordinate(12));
          break;
        case 1: {  // a whole-width band moved down or up by one or two rows
          const int top = coordinate(10);
          const int shift = random() % 2 == 0 ? 1 : -2;
          canvas.CopyRect(Rect(0, top + 6 + shift, 9, top + shift), canvas,
                          Rect(0, top + 6, 9, top));
          break;
        }
        case 2:
          canvas.CopyRect(Rect(coordinate(9), coordinate(12), coordinate(9), coordinate(12)),
                          canvas,
                          Rect(coordinate(9), coordinate(12), coordinate(9), coordinate(12)));
          break;
        case 3: {
          const TColor row[9] = {colour(), colour(), colour(), colour(), colour(),
                                 colour(), colour(), colour(), colour()};
          canvas.WriteRow(coordinate(3), coordinate(12), row, 9);
          break;
        }
        default:
          canvas.SetPixel(coordinate(9), coordinate(12), colour());
      }
    }
    canvas.EndUpdate();
    ASSERT_EQ(screen.Shown, image) << "after bracket " << bracket;
  }
  EXPECT_GT(notifications, 1000);
}

// The waterfall's block: the 40-row band moves down one row and a new row is written at its
// top, below an unchanged marker strip. Only the band moves and only the new row is drawn; in
// silence nothing at all is told.
TEST(CanvasDamage, TheWaterfallsBlockMovesTheBandAndDrawsOneRow) {
  QImage image = MakeImage(8, 47);
  TCanvas canvas(image);
  for (int y = 0; y < 47; ++y) {
    const TColor grey = static_cast<TColor>(y * 5) * 0x010101;
    const TColor row[8] = {grey, grey, grey, grey, grey, grey, grey, grey};
    canvas.WriteRow(0, y, row, 8);
  }
  std::vector<TCanvasDamage> told;
  canvas.SetOnDamage([&](const TCanvasDamage& damage) { told.push_back(damage); });
  const auto block = [&](TColor newColour) {
    canvas.BeginUpdate();
    canvas.SetPenColor(clWhite);
    canvas.SetBrushColor(clWhite);
    canvas.Rectangle(0, 0, 8, 4);  // the marker strip, the same every block
    canvas.CopyRect(Rect(0, 45, 8, 5), canvas, Rect(0, 44, 8, 4));
    const TColor row[8] = {newColour, newColour, newColour, newColour,
                           newColour, newColour, newColour, newColour};
    canvas.WriteRow(0, 4, row, 8);
    canvas.EndUpdate();
  };
  block(clGreen);  // the markers' strip is drawn for the first time as well
  block(clWhite);
  ASSERT_EQ(told.size(), 2u);
  const TCanvasDamage& damage = told[1];
  EXPECT_FALSE(damage.Whole);
  EXPECT_EQ(damage.ScrollTop, 4);
  EXPECT_EQ(damage.ScrollBottom, 45);
  EXPECT_EQ(damage.ScrollDy, 1);
  EXPECT_EQ(damage.DirtyTop, 4);
  EXPECT_EQ(damage.DirtyBottom, 5);

  for (int i = 0; i < 45; ++i)
    block(clBlack);  // the band fills with black: silence
  told.clear();
  block(clBlack);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace vork3
