#include "platform/Controls.h"

#include <algorithm>

#include <QApplication>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QWidget>

#include "platform/Form.h"
#include "platform/ScrollBarStyle.h"

namespace vork3 {

// The paint box's widget: paints from the picture and keeps the picture as large as itself.
class TPaintBoxWidget : public QWidget {
 public:
  TPaintBoxWidget(QWidget* parent, TPaintBox* box) : QWidget(parent), Box_(box) {
    // The picture covers the whole widget, so Qt need not erase the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.drawImage(event->rect(), Box_->Picture_, event->rect());
  }
  void resizeEvent(QResizeEvent* event) override {
    Box_->FitPicture(event->size().width(), event->size().height());
    QWidget::resizeEvent(event);
  }

 private:
  TPaintBox* Box_;
};

// The rich-text box's widget. Text arrives through the line list only: pasted or dropped data
// is never inserted, whatever the clipboard or the drag holds (an empty clipboard included).
class TRichEditWidget : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  bool canInsertFromMimeData(const QMimeData*) const override { return !isReadOnly(); }
  void insertFromMimeData(const QMimeData* source) override {
    if (!isReadOnly() && source != nullptr) QPlainTextEdit::insertFromMimeData(source);
  }
};

// --- control ---------------------------------------------------------------------------------

TControl::TControl(TForm* owner, QWidget* widget) : Widget_(widget) {
  owner->Own(this);
}

TControl::~TControl() {
  delete Widget_;
}

void TControl::SetBounds(int left, int top, int width, int height) {
  Widget_->setGeometry(left, top, std::max(0, width), std::max(0, height));
  BoundsChanged();
}

void TControl::SetCursor(TCursor cursor) {
  switch (cursor) {
    case TCursor::crDefault:
      Widget_->unsetCursor();
      break;
    case TCursor::crHandPoint:
      Widget_->setCursor(Qt::PointingHandCursor);
      break;
  }
}

void TControl::SetFont(const TFont& font) {
  Widget_->setFont(MakeFont(font));
}

void TControl::SetFocus() {
  Widget_->setFocus();
}

int TControl::Left() const {
  return Widget_->x();
}

int TControl::Top() const {
  return Widget_->y();
}

int TControl::Width() const {
  return Widget_->width();
}

int TControl::Height() const {
  return Widget_->height();
}

// --- rich-text box ---------------------------------------------------------------------------

void TRichEditLines::Add(std::string_view line) {
  Edit_->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
}

int TRichEditLines::Count() const {
  const QTextDocument* document = Edit_->document();
  return document->isEmpty() ? 0 : document->blockCount();
}

std::string TRichEditLines::operator[](int index) const {
  return Edit_->document()->findBlockByNumber(index).text().toStdString();
}

std::vector<std::string> TRichEditLines::All() const {
  std::vector<std::string> lines;
  const int count = Count();
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    lines.push_back((*this)[i]);
  return lines;
}

TRichEdit::TRichEdit(TForm* owner)
    : TControl(owner, new TRichEditWidget(owner->Widget())), Lines(Edit()) {
  // The vertical bar is repainted for every line added once the text fills the view.
  for (QScrollBar* bar : {Edit()->verticalScrollBar(), Edit()->horizontalScrollBar()})
    bar->setStyle(NewSolidScrollBarStyle(bar));
}

QPlainTextEdit* TRichEdit::Edit() const {
  return static_cast<QPlainTextEdit*>(Widget());
}

void TRichEdit::SetHideSelection(bool hide) {
  QPalette colours = Edit()->palette();
  const QPalette::ColorGroup source = hide ? QPalette::Inactive : QPalette::Active;
  const QPalette defaults = QApplication::palette(Edit());
  colours.setColor(QPalette::Inactive, QPalette::Highlight,
                   defaults.color(source, QPalette::Highlight));
  colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   defaults.color(source, QPalette::HighlightedText));
  Edit()->setPalette(colours);
}

void TRichEdit::SetHideScrollBars(bool hide) {
  HideScrollBars_ = hide;
  ApplyScrollBars();
}

void TRichEdit::SetScrollBars(TScrollStyle style) {
  ScrollBars_ = style;
  ApplyScrollBars();
}

void TRichEdit::ApplyScrollBars() {
  const Qt::ScrollBarPolicy allowed =
      HideScrollBars_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOn;
  const bool vertical =
      ScrollBars_ == TScrollStyle::ssVertical || ScrollBars_ == TScrollStyle::ssBoth;
  const bool horizontal =
      ScrollBars_ == TScrollStyle::ssHorizontal || ScrollBars_ == TScrollStyle::ssBoth;
  Edit()->setVerticalScrollBarPolicy(vertical ? allowed : Qt::ScrollBarAlwaysOff);
  Edit()->setHorizontalScrollBarPolicy(horizontal ? allowed : Qt::ScrollBarAlwaysOff);
}

void TRichEdit::SetWordWrap(bool wrap) {
  Edit()->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void TRichEdit::SetReadOnly(bool readOnly) {
  Edit()->setReadOnly(readOnly);
  Edit()->setAcceptDrops(!readOnly);
  if (readOnly) {
    Edit()->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  } else {
    Edit()->setTextInteractionFlags(Qt::TextEditorInteraction);
  }
}

void TRichEdit::SetMaxLines(int count) {
  Edit()->document()->setMaximumBlockCount(count);
}

// --- paint box -------------------------------------------------------------------------------

TPaintBox::TPaintBox(TForm* owner)
    : TControl(owner, new TPaintBoxWidget(owner->Widget(), this)),
      Picture_(0, 0, QImage::Format_RGB32),
      Canvas(Picture_) {
  // A scrolled band moves on screen, so a block repaints one new row rather than the band.
  // The row is painted at once rather than on a posted update: the move and the row then reach
  // the display server in one write, where the event loop would send the move first and the
  // row a pass later, waking the server twice per block.
  Canvas.SetOnDamage([widget = Widget()](const TCanvasDamage& damage) {
    if (damage.Whole) {
      widget->update();
      return;
    }
    const int width = widget->width();
    if (damage.ScrollTop < damage.ScrollBottom) {
      widget->scroll(0, damage.ScrollDy,
                     QRect(0, damage.ScrollTop, width, damage.ScrollBottom - damage.ScrollTop));
    }
    if (damage.DirtyTop < damage.DirtyBottom)
      widget->repaint(QRect(0, damage.DirtyTop, width, damage.DirtyBottom - damage.DirtyTop));
  });
}

void TPaintBox::FitPicture(int width, int height) {
  const QSize size(width, height);
  if (size == Picture_.size()) return;
  QImage resized(size, QImage::Format_RGB32);
  resized.fill(Widget()->palette().color(QPalette::Window));
  if (!Picture_.isNull() && !resized.isNull()) {
    QPainter painter(&resized);
    painter.drawImage(0, 0, Picture_);
  }
  Picture_ = std::move(resized);
}

void TPaintBox::BoundsChanged() {
  FitPicture(Width(), Height());
}

}  // namespace vork3
