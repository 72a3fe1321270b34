/*
 * Draws scroll bars with plain fillRect calls and hands other controls to the base style. One
 * paint goes from back to front: groove, end buttons with their arrows, then the handle. Part
 * positions still come from the inherited subControlRect, so only the look changes, not the
 * layout.
 */
#include "platform/ScrollBarStyle.h"

#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionSlider>

namespace vork3 {

namespace {

QColor Opaque(QColor colour) {
  colour.setAlpha(255);  // only an opaque fill is written straight into the picture
  return colour;
}

class TSolidScrollBarStyle : public QProxyStyle {
 public:
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || bar == nullptr) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    const QPalette& colours = bar->palette;
    const bool enabled = (bar->state & State_Enabled) != 0;
    const bool vertical = bar->orientation == Qt::Vertical;
    painter->fillRect(bar->rect, Opaque(colours.color(QPalette::Window).darker(108)));

    // A raised box: a frame in the mid colour around the button colour, darker while pressed.
    const auto box = [&](const QRect& rect, SubControl part) {
      // State_Sunken describes the whole bar and activeSubControls names the part concerned, so
      // pressing one arrow leaves the other boxes unshaded.
      const bool pressed = (bar->activeSubControls & part) != 0 && (bar->state & State_Sunken) != 0;
      painter->fillRect(rect, Opaque(colours.color(QPalette::Mid)));
      const QColor face = colours.color(QPalette::Button);
      // The one-pixel inset leaves the mid colour showing as the frame: a 16x16 box gets a 14x14
      // face.
      painter->fillRect(rect.adjusted(1, 1, -1, -1), Opaque(pressed ? face.darker(115) : face));
    };
    const struct {
      SubControl Part;
      PrimitiveElement Arrow;
    } buttons[] = {
        {SC_ScrollBarSubLine, vertical ? PE_IndicatorArrowUp : PE_IndicatorArrowLeft},
        {SC_ScrollBarAddLine, vertical ? PE_IndicatorArrowDown : PE_IndicatorArrowRight},
    };
    for (const auto& button : buttons) {
      const QRect rect = subControlRect(CC_ScrollBar, bar, button.Part, widget);
      if (!rect.isValid()) continue;
      box(rect, button.Part);
      // A copy, because the option is const: palette and state carry over while the rect shrinks.
      QStyleOption arrow(*bar);
      arrow.rect = rect.adjusted(3, 3, -3, -3);
      proxy()->drawPrimitive(button.Arrow, &arrow, painter, widget);
    }
    // With maximum equal to minimum there is nothing to scroll, so only groove and buttons appear.
    if (enabled && bar->maximum > bar->minimum) {
      const QRect handle = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
      if (handle.isValid()) box(handle, SC_ScrollBarSlider);
    }
  }
};

}  // namespace

QStyle* NewSolidScrollBarStyle(QObject* parent) {
  auto* style = new TSolidScrollBarStyle;
  style->setParent(parent);
  return style;
}

}  // namespace vork3
