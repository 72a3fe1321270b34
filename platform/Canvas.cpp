#include "platform/Canvas.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vork3 {

namespace {

// One axis of a rectangle as CopyRect walks it: element i of the walk is First + Step * i.
struct TAxisWalk {
  int First;
  int Step;
  int Count;
};

TAxisWalk WalkOf(int from, int to) {
  if (from <= to) return {from, 1, to - from};
  return {from - 1, -1, from - to};  // flipped: from the edge before `from` back to `to`
}

// The lowest element of a walk and the one past its highest.
int LowEdge(const TAxisWalk& walk) {
  return walk.Step > 0 ? walk.First : walk.First - walk.Count + 1;
}
int HighEdge(const TAxisWalk& walk) {
  return walk.Step > 0 ? walk.First + walk.Count : walk.First + 1;
}

// Index into the source walk for element i of the destination walk: nearest pixel centre.
int StretchIndex(int i, int destCount, int sourceCount) {
  return static_cast<int>((2LL * i + 1) * sourceCount / (2LL * destCount));
}

// Pixels of a Format_RGB32 image always carry alpha 0xFF, so 0 can mark "no source pixel".
constexpr QRgb cNoPixel = 0;

}  // namespace

TCanvas::TCanvas(QImage& image) : Image_(&image) {
  if (Image_->format() != QImage::Format_RGB32) {
    *Image_ = Image_->convertToFormat(QImage::Format_RGB32);
  }
}

void TCanvas::FillSpan(int y, int x1, int x2, TColor color) {
  if (y < 0 || y >= Height()) return;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, Width());
  if (x1 >= x2) return;
  auto* line = reinterpret_cast<QRgb*>(Image_->scanLine(y));
  const QRgb value = ToQRgb(color);
  if (std::all_of(line + x1, line + x2, [value](QRgb pixel) { return pixel == value; })) return;
  SaveRow(y);
  std::fill(line + x1, line + x2, value);
  Modified_ = true;
}

void TCanvas::Rectangle(int x1, int y1, int x2, int y2) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  if (x1 == x2 || y1 == y2) return;
  for (int y = y1; y < y2; ++y) {
    if (y == y1 || y == y2 - 1) {
      FillSpan(y, x1, x2, PenColor_);
    } else {
      FillSpan(y, x1, x1 + 1, PenColor_);
      FillSpan(y, x1 + 1, x2 - 1, BrushColor_);
      FillSpan(y, x2 - 1, x2, PenColor_);
    }
  }
  Changed();
}

void TCanvas::Changed() {
  // Drawing that left every pixel as it was needs no repaint; inside a bracket its end
  // decides.
  if (!std::exchange(Modified_, false) || UpdateDepth_ > 0) return;
  Notify(TCanvasDamage{});
}

void TCanvas::Notify(const TCanvasDamage& damage) {
  if (OnDamage_) {
    OnDamage_(damage);
  } else if (OnChange_) {
    OnChange_();
  }
}

void TCanvas::BeginUpdate() {
  if (UpdateDepth_++ > 0) return;
  BracketWidth_ = Width();
  BracketUnsure_ = false;
  BracketScroll_ = {};
  const auto pixels = static_cast<std::size_t>(Width()) * static_cast<std::size_t>(Height());
  if (RowsBefore_.size() < pixels) RowsBefore_.resize(pixels);
  if (RowSaved_.size() < static_cast<std::size_t>(Height())) {
    RowSaved_.resize(static_cast<std::size_t>(Height()));
    SavedRows_.reserve(static_cast<std::size_t>(Height()));
  }
}

void TCanvas::SaveRow(int y) {
  if (UpdateDepth_ == 0) return;
  const auto row = static_cast<std::size_t>(y);
  if (Width() != BracketWidth_ || row >= RowSaved_.size() ||
      (row + 1) * static_cast<std::size_t>(BracketWidth_) > RowsBefore_.size()) {
    BracketUnsure_ = true;  // the picture changed size inside the bracket
    return;
  }
  if (RowSaved_[row] != 0) return;
  RowSaved_[row] = 1;
  SavedRows_.push_back(y);
  std::memcpy(RowsBefore_.data() + row * BracketWidth_, Image_->constScanLine(y),
              static_cast<std::size_t>(BracketWidth_) * sizeof(QRgb));
}

void TCanvas::EndUpdate() {
  if (UpdateDepth_ == 0 || --UpdateDepth_ > 0) return;
  const int height = std::min(Height(), static_cast<int>(RowSaved_.size()));
  const bool sameSize = !BracketUnsure_ && Width() == BracketWidth_ && height == Height();
  const auto bytes = static_cast<std::size_t>(BracketWidth_) * sizeof(QRgb);
  const auto now = [&](int y) { return reinterpret_cast<const QRgb*>(Image_->constScanLine(y)); };
  // Row y as the bracket found it, which is what is on screen once earlier damage is shown.
  const auto before = [&](int y) {
    return RowSaved_[static_cast<std::size_t>(y)] != 0
               ? RowsBefore_.data() + static_cast<std::size_t>(y) * BracketWidth_
               : now(y);
  };
  const auto same = [&](const QRgb* a, const QRgb* b) {
    return a == b || std::memcmp(a, b, bytes) == 0;
  };
  const TBracketScroll scroll = BracketScroll_;
  bool moved = false;  // the band's move shows something new
  int dirtyTop = height;
  int dirtyBottom = 0;
  if (sameSize) {
    for (int y = scroll.Top; y < scroll.Bottom && !moved; ++y)
      moved = !same(before(y - scroll.Dy), before(y));
    for (int y = 0; y < height; ++y) {
      const bool movedHere = moved && y >= scroll.Top && y < scroll.Bottom;
      if (RowSaved_[static_cast<std::size_t>(y)] == 0 && !movedHere) continue;
      const QRgb* shown = movedHere ? before(y - scroll.Dy) : before(y);
      if (!same(shown, now(y))) {
        dirtyTop = std::min(dirtyTop, y);
        dirtyBottom = y + 1;
      }
    }
  }
  for (const int y : SavedRows_)
    RowSaved_[static_cast<std::size_t>(y)] = 0;
  SavedRows_.clear();
  BracketScroll_ = {};

  if (!sameSize) {
    Notify(TCanvasDamage{});
    return;
  }
  if (!moved && dirtyTop >= dirtyBottom) return;
  TCanvasDamage damage;
  damage.Whole = false;
  if (moved) {
    damage.ScrollTop = std::min(scroll.Top - scroll.Dy, scroll.Top);
    damage.ScrollBottom = std::max(scroll.Bottom - scroll.Dy, scroll.Bottom);
    damage.ScrollDy = scroll.Dy;
  }
  if (dirtyTop < dirtyBottom) {
    damage.DirtyTop = dirtyTop;
    damage.DirtyBottom = dirtyBottom;
  }
  Notify(damage);
}

void TCanvas::CopyRows(const TRect& dest, TCanvas& source, const TRect& src) {
  const TAxisWalk destX = WalkOf(dest.Left, dest.Right);
  const TAxisWalk destY = WalkOf(dest.Top, dest.Bottom);
  // With equal sizes and equal directions every destination pixel takes the source pixel at
  // a fixed offset, so the copy is a plain shift of the rectangle.
  const int shiftX = destX.First - WalkOf(src.Left, src.Right).First;
  const int shiftY = destY.First - WalkOf(src.Top, src.Bottom).First;
  const QImage& from = *source.Image_;
  // Destination columns and rows whose pixel and source pixel both lie inside their images.
  const int left = std::max({LowEdge(destX), 0, shiftX});
  const int right = std::min({HighEdge(destX), Width(), from.width() + shiftX});
  const int top = std::max({LowEdge(destY), 0, shiftY});
  const int bottom = std::min({HighEdge(destY), Height(), from.height() + shiftY});
  if (left >= right || top >= bottom) return;
  const std::size_t bytes = static_cast<std::size_t>(right - left) * sizeof(QRgb);
  // On the same image, rows are moved away from the direction of the shift, so that no row
  // is read after it has been overwritten; memmove covers the overlap within a row.
  const bool upwards = &from == Image_ && shiftY > 0;
  // A whole-width band moved up or down on this picture: a widget can show it by moving what
  // it shows. A second move in the bracket is left to the rows it changed.
  if (UpdateDepth_ > 0 && &from == Image_ && shiftX == 0 && shiftY != 0 && left == 0 &&
      right == Width()) {
    BracketScroll_ =
        BracketScroll_.Seen ? TBracketScroll{true} : TBracketScroll{true, top, bottom, shiftY};
  }
  for (int k = 0; k < bottom - top; ++k) {
    const int y = upwards ? bottom - 1 - k : top + k;
    const auto* sourceLine = reinterpret_cast<const QRgb*>(from.constScanLine(y - shiftY));
    auto* line = reinterpret_cast<QRgb*>(Image_->scanLine(y));
    if (std::memcmp(line + left, sourceLine + left - shiftX, bytes) == 0) continue;
    SaveRow(y);
    std::memmove(line + left, sourceLine + left - shiftX, bytes);
    Modified_ = true;
  }
}

void TCanvas::CopyRect(const TRect& dest, TCanvas& source, const TRect& src) {
  const TAxisWalk destX = WalkOf(dest.Left, dest.Right);
  const TAxisWalk destY = WalkOf(dest.Top, dest.Bottom);
  const TAxisWalk srcX = WalkOf(src.Left, src.Right);
  const TAxisWalk srcY = WalkOf(src.Top, src.Bottom);
  if (destX.Count == 0 || destY.Count == 0 || srcX.Count == 0 || srcY.Count == 0) return;
  if (destX.Count == srcX.Count && destY.Count == srcY.Count && destX.Step == srcX.Step &&
      destY.Step == srcY.Step) {
    CopyRows(dest, source, src);
    Changed();
    return;
  }

  // The whole mapped source is read into Scratch_ before anything is written, so an overlap
  // of source and destination on the same image cannot read pixels already overwritten.
  const std::size_t cells = static_cast<std::size_t>(destX.Count) * destY.Count;
  if (Scratch_.size() < cells) Scratch_.resize(cells);
  const QImage& from = *source.Image_;
  for (int i = 0; i < destY.Count; ++i) {
    const int sy = srcY.First + srcY.Step * StretchIndex(i, destY.Count, srcY.Count);
    QRgb* row = Scratch_.data() + static_cast<std::size_t>(i) * destX.Count;
    if (sy < 0 || sy >= from.height()) {
      std::fill(row, row + destX.Count, cNoPixel);
      continue;
    }
    const auto* line = reinterpret_cast<const QRgb*>(from.constScanLine(sy));
    for (int j = 0; j < destX.Count; ++j) {
      const int sx = srcX.First + srcX.Step * StretchIndex(j, destX.Count, srcX.Count);
      row[j] = (sx < 0 || sx >= from.width()) ? cNoPixel : line[sx];
    }
  }
  for (int i = 0; i < destY.Count; ++i) {
    const int y = destY.First + destY.Step * i;
    if (y < 0 || y >= Height()) continue;
    auto* line = reinterpret_cast<QRgb*>(Image_->scanLine(y));
    const QRgb* row = Scratch_.data() + static_cast<std::size_t>(i) * destX.Count;
    for (int j = 0; j < destX.Count; ++j) {
      const int x = destX.First + destX.Step * j;
      if (x >= 0 && x < Width() && row[j] != cNoPixel && line[x] != row[j]) {
        SaveRow(y);
        line[x] = row[j];
        Modified_ = true;
      }
    }
  }
  Changed();
}

void TCanvas::SetPixel(int x, int y, TColor color) {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return;
  QRgb& pixel = reinterpret_cast<QRgb*>(Image_->scanLine(y))[x];
  if (pixel != ToQRgb(color)) {
    SaveRow(y);
    pixel = ToQRgb(color);
    Modified_ = true;
  }
  Changed();
}

void TCanvas::WriteRow(int x, int y, const TColor* colors, int count) {
  if (y < 0 || y >= Height()) return;
  const int first = std::max(x, 0);
  const int last = std::min(x + count, Width());  // exclusive
  if (first < last) {
    auto* line = reinterpret_cast<QRgb*>(Image_->scanLine(y));
    int i = first;
    while (i < last && line[i] == ToQRgb(colors[i - x]))
      ++i;
    if (i < last) {
      SaveRow(y);
      for (; i < last; ++i)
        line[i] = ToQRgb(colors[i - x]);
      Modified_ = true;
    }
  }
  Changed();
}

TColor TCanvas::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= Width() || y >= Height()) return 0xFFFFFFFF;
  return FromQRgb(reinterpret_cast<const QRgb*>(Image_->constScanLine(y))[x]);
}

}  // namespace vork3
