/*
 * Puts a top-level Qt window behind a form and lays out its controls. Events enter through the
 * window widget: posted messages go to the form's handler table, resizes lead to a new layout, and
 * close events ask the form whether it may close. Layout works from the current client size and
 * each control's own size, so it can be repeated at any time. Closing by the user and closing by
 * code share one query, and Application is told only once that query has agreed.
 */
#include "platform/Form.h"

#include <algorithm>

#include <QCloseEvent>
#include <QResizeEvent>
#include <QWidget>

#include "platform/Application.h"

namespace vork3 {

// The form's window: hands posted messages, closes and resizes to the form.
class TFormWidget : public QWidget {
 public:
  explicit TFormWidget(TForm* form) : QWidget(nullptr), Form_(form) {}

 protected:
  bool event(QEvent* event) override {
    // A posted message ends here: returning true marks it handled, and QWidget never sees it.
    // Other events take Qt's normal path.
    if (TMessage* message = MessageOfEvent(event)) {
      Form_->Dispatch(*message);
      return true;
    }
    return QWidget::event(event);
  }
  void closeEvent(QCloseEvent* event) override { event->setAccepted(Form_->WindowCloses()); }
  void resizeEvent(QResizeEvent* event) override {
    Form_->AlignControls();
    QWidget::resizeEvent(event);
  }

 private:
  TForm* Form_;
};

TForm::TForm() : Window_(std::make_unique<TFormWidget>(this)) {}

TForm::~TForm() = default;

QWidget* TForm::Widget() const {
  return Window_.get();
}

void TForm::SetMessageHandler(std::uint32_t message, std::function<void(TMessage&)> handler) {
  Handlers_.Set(message, std::move(handler));
}

void TForm::PostMessage(const TMessage& message) {
  PostMessageEvent(Window_.get(), message);
}

void TForm::Dispatch(TMessage& message) {
  Handlers_.Dispatch(message);
}

void TForm::SetCaption(const std::string& caption) {
  Window_->setWindowTitle(QString::fromStdString(caption));
}

std::string TForm::Caption() const {
  return Window_->windowTitle().toStdString();
}

void TForm::SetPosition(int left, int top) {
  Window_->move(left, top);
}

int TForm::Left() const {
  return Window_->x();
}

int TForm::Top() const {
  return Window_->y();
}

void TForm::SetClientSize(int width, int height) {
  Window_->resize(width, height);
  // A hidden window gets no resize event until it is shown, so the layout is redone here as well.
  AlignControls();
}

int TForm::ClientWidth() const {
  return Window_->width();
}

int TForm::ClientHeight() const {
  return Window_->height();
}

void TForm::SetFont(const TFont& font) {
  Window_->setFont(MakeFont(font));
}

void TForm::Show() {
  Window_->show();
}

bool TForm::Visible() const {
  return Window_->isVisible();
}

void TForm::AddControl(TControl* control, TAlign align) {
  Controls_.emplace_back(control, align);
  AlignControls();
}

// Shrinks a free rectangle from its edges inwards. In a 400 by 300 client area, a top control 30
// high and a bottom control 20 high leave a client control 400 by 250 at row 30.
void TForm::AlignControls() {
  int left = 0;
  int top = 0;
  int right = ClientWidth();
  int bottom = ClientHeight();
  // Edge-aligned controls take their strips in this order, then client controls fill the
  // rest, whatever the order in which they were added.
  for (const TAlign pass :
       {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
    // Within one pass, the control added first lies nearest the edge.
    for (const auto& [control, align] : Controls_) {
      if (align != pass) continue;
      const int height = control->Height();
      const int width = control->Width();
      switch (align) {
        case TAlign::alTop:
          control->SetBounds(left, top, right - left, height);
          // The clamp keeps top from passing bottom when space runs out, so later controls get an
          // empty strip, not a negative one.
          top = std::min(bottom, top + height);
          break;
        case TAlign::alBottom:
          control->SetBounds(left, std::max(top, bottom - height), right - left, height);
          bottom = std::max(top, bottom - height);
          break;
        case TAlign::alLeft:
          control->SetBounds(left, top, width, bottom - top);
          left = std::min(right, left + width);
          break;
        case TAlign::alRight:
          control->SetBounds(std::max(left, right - width), top, width, bottom - top);
          right = std::max(left, right - width);
          break;
        case TAlign::alClient:
          control->SetBounds(left, top, right - left, bottom - top);
          break;
        case TAlign::alNone:
          break;
      }
    }
  }
}

bool TForm::QueryClose() {
  // A close asked for while the close query runs (its capture shutdown handles messages) is
  // dropped: the running query finishes the close.
  if (InCloseQuery_) return false;
  // Without a handler, or if the handler leaves this untouched, the form may close.
  bool canClose = true;
  InCloseQuery_ = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  InCloseQuery_ = false;
  return canClose;
}

bool TForm::WindowCloses() {
  const bool canClose = QueryClose();
  if (canClose) Application->NoteFormClosed(this);
  return canClose;
}

void TForm::Close() {
  // A visible window reaches WindowCloses through its close event; a hidden one runs the same
  // query and notice directly below.
  if (Window_->isVisible()) {
    Window_->close();
    return;
  }
  if (QueryClose()) Application->NoteFormClosed(this);
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

}  // namespace vork3
