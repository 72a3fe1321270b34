#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "platform/Canvas.h"
#include "platform/Fonts.h"

class QPlainTextEdit;
class QWidget;

// The controls a form carries. Each owns its Qt widget, a child of the form's window, and
// shows only our operations.
namespace vork3 {

class TForm;

// How a control follows its form's client area.
enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

enum class TCursor { crDefault, crHandPoint };

// A control's place on its form; alignment sets it through SetBounds. The form that is
// given when the control is made owns it and deletes it with itself.
class TControl {
 public:
  virtual ~TControl();
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  void SetBounds(int left, int top, int width, int height);
  void SetCursor(TCursor cursor);
  void SetFont(const TFont& font);
  void SetFocus();
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  // The widget behind the control, for the forms layer and for tests that look at it.
  QWidget* Widget() const { return Widget_; }

 protected:
  // Takes the widget, made as a child of the owner's window.
  TControl(TForm* owner, QWidget* widget);
  // Called after SetBounds; a hidden widget gets no resize event until it is shown.
  virtual void BoundsChanged() {}

 private:
  QWidget* Widget_;
};

// The lines of a rich-text box, read from and appended to the widget's document.
class TRichEditLines {
 public:
  explicit TRichEditLines(QPlainTextEdit* edit) : Edit_(edit) {}
  void Add(std::string_view line);
  int Count() const;
  std::string operator[](int index) const;
  std::vector<std::string> All() const;

 private:
  QPlainTextEdit* Edit_;
};

// Which scroll bars a rich-text box may show.
enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

// Rich-text box: a text with a line list at the end of which lines are appended.
class TRichEdit : public TControl {
 public:
  explicit TRichEdit(TForm* owner);
  TRichEditLines Lines;

  // False keeps the selection highlighted while the box has no focus.
  void SetHideSelection(bool hide);
  // False shows the allowed scroll bars at all times rather than only when needed.
  void SetHideScrollBars(bool hide);
  void SetScrollBars(TScrollStyle style);
  // True breaks long lines at the box's width.
  void SetWordWrap(bool wrap);
  // True: no key, paste, drag or drop changes the text; it can still be selected, copied and
  // scrolled, and appended lines leave a view scrolled back where it is.
  void SetReadOnly(bool readOnly);
  // Keeps at most this many lines, dropping the oldest as new ones arrive; 0 keeps all.
  void SetMaxLines(int count);

 private:
  QPlainTextEdit* Edit() const;
  void ApplyScrollBars();
  bool HideScrollBars_ = true;
  TScrollStyle ScrollBars_ = TScrollStyle::ssBoth;
};

class TPaintBoxWidget;

// Paint box: a strip whose picture lives in an image it owns, drawn on through Canvas at any
// time and repainted from that image, so covering and uncovering the window loses nothing.
// A resize keeps the picture at the top left; new area is filled with the background.
class TPaintBox : public TControl {
 private:
  QImage Picture_;  // declared before Canvas, which draws on it

 public:
  explicit TPaintBox(TForm* owner);
  TCanvas Canvas;
  const QImage& Picture() const { return Picture_; }

 protected:
  void BoundsChanged() override;

 private:
  friend class TPaintBoxWidget;
  void FitPicture(int width, int height);
};

}  // namespace vork3
