#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QImage>

#include "common/Colors.h"

namespace vork3 {

// Rectangle given by its edges. Right and Bottom are exclusive; Top may lie below Bottom
// (and Left right of Right), which CopyRect reads as a flipped rectangle.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

inline TRect Rect(int left, int top, int right, int bottom) {
  return {left, top, right, bottom};
}

// How the picture changed over an update bracket, told to a widget that shows it: first the
// band of rows ScrollTop..ScrollBottom-1 moved by ScrollDy rows within itself (the rows it
// leaves are drawn anew by the widget's own repaint), then the rows DirtyTop..DirtyBottom-1
// to draw from the picture. Empty ranges mean none; Whole asks for everything.
struct TCanvasDamage {
  bool Whole = true;
  int ScrollTop = 0;
  int ScrollBottom = 0;
  int ScrollDy = 0;
  int DirtyTop = 0;
  int DirtyBottom = 0;
};

// Drawing surface over a QImage that someone else owns (a paint box's picture, or a plain
// image in tests). Every operation is clipped to the image.
class TCanvas {
 public:
  // The image is converted to Format_RGB32 if it has another format.
  explicit TCanvas(QImage& image);

  // Called after every drawing operation that changed a pixel, or once at EndUpdate for the
  // operations between BeginUpdate and EndUpdate if the picture differs from the one before
  // them; a paint box uses it to schedule a repaint.
  void SetOnChange(std::function<void()> onChange) { OnChange_ = std::move(onChange); }
  // Instead of OnChange: the same notifications with what changed. Moving a band of whole
  // rows on the screen and drawing the one new row costs far less than redrawing the band.
  void SetOnDamage(std::function<void(const TCanvasDamage&)> onDamage) {
    OnDamage_ = std::move(onDamage);
  }
  // Holds change notifications back until the matching EndUpdate; pairs may nest. Pixels
  // drawn over and then put back inside a bracket (the tone markers, drawn white and then
  // green every block) count as no change.
  void BeginUpdate();
  void EndUpdate();

  void SetPenColor(TColor color) { PenColor_ = color; }
  void SetBrushColor(TColor color) { BrushColor_ = color; }
  TColor PenColor() const { return PenColor_; }
  TColor BrushColor() const { return BrushColor_; }

  // Pixels X1..X2-1 and Y1..Y2-1: a one-pixel border in the pen colour, the inside in the
  // brush colour. Reversed edges are put in order first; an empty rectangle draws nothing.
  void Rectangle(int x1, int y1, int x2, int y2);

  // Maps the pixels of src on the source canvas onto dest, stretching (nearest pixel) to the
  // size of dest. A rectangle whose Top lies below its Bottom covers rows Bottom..Top-1 read
  // from Top-1 upwards, so when both rectangles are flipped the same way the picture keeps its
  // orientation. Source and destination may overlap on the same image. Destination pixels
  // whose source pixel lies outside the source image are left alone.
  void CopyRect(const TRect& dest, TCanvas& source, const TRect& src);

  void SetPixel(int x, int y, TColor color);
  // Sets the pixels (x + i, y) to colors[i] for i in 0..count-1, clipped: the same pixels as
  // count SetPixel calls, written as one row.
  void WriteRow(int x, int y, const TColor* colors, int count);
  // The colour at (x, y); 0xFFFFFFFF outside the image.
  TColor Pixel(int x, int y) const;

  int Width() const { return Image_->width(); }
  int Height() const { return Image_->height(); }
  QImage& Image() { return *Image_; }

 private:
  void Changed();
  void Notify(const TCanvasDamage& damage);
  // Keeps row y as it was before the first change inside the open bracket.
  void SaveRow(int y);
  void FillSpan(int y, int x1, int x2, TColor color);  // x1..x2-1, clipped
  // CopyRect without stretching or mirroring: whole rows moved in place.
  void CopyRows(const TRect& dest, TCanvas& source, const TRect& src);

  QImage* Image_;
  TColor PenColor_ = clBlack;
  TColor BrushColor_ = clWhite;
  std::function<void()> OnChange_;
  std::function<void(const TCanvasDamage&)> OnDamage_;
  int UpdateDepth_ = 0;
  bool Modified_ = false;  // a pixel changed since the last notification
  // The rows changed inside the open bracket, as they were before it; the buffers only grow,
  // so that a bracket per block allocates nothing once they have the picture's size.
  std::vector<QRgb> RowsBefore_;  // row y at y * BracketWidth_
  std::vector<std::uint8_t> RowSaved_;
  std::vector<int> SavedRows_;
  int BracketWidth_ = 0;
  bool BracketUnsure_ = false;  // a row could not be kept: notify at the end
  // The bracket's move of a whole-width band: destination rows Top..Bottom-1, moved by Dy.
  struct TBracketScroll {
    bool Seen = false;  // a move happened (a second one leaves Top == Bottom: none shown)
    int Top = 0;
    int Bottom = 0;
    int Dy = 0;
  };
  TBracketScroll BracketScroll_;
  // Copy of the source rectangle for stretched or mirrored copies; kept so that a repeated
  // copy does not allocate once it has grown to its size.
  std::vector<QRgb> Scratch_;
};

// Conversions between TColor and Qt's 0xAARRGGBB pixels.
inline QRgb ToQRgb(TColor color) {
  return qRgb(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
              static_cast<int>((color >> 16) & 0xFF));
}
inline TColor FromQRgb(QRgb pixel) {
  return static_cast<TColor>(qRed(pixel)) | (static_cast<TColor>(qGreen(pixel)) << 8) |
         (static_cast<TColor>(qBlue(pixel)) << 16);
}

}  // namespace vork3
