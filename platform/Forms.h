#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QImage>
#include <QPlainTextEdit>
#include <QWidget>

#include "platform/Canvas.h"
#include "platform/Messages.h"

// A thin forms layer over Qt Widgets: an application object with its own message loop, a
// form that dispatches posted messages by number, a rich-text box, a paint box with a
// persistent picture, and a replaceable modal message box.
namespace vork3 {

class TForm;

// How a control follows its form's client area.
enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

enum class TCursor { crDefault, crHandPoint };

// A font as a form describes it: a face name and a height in pixels (negative: character
// height without internal leading, as a form resource writes it).
struct TFont {
  std::string Name;
  int Height = -11;
};

// The nearest Qt font: "Terminal" and other fixed-pitch faces become the system's
// fixed-pitch font, any other face a sans font; |Height| becomes the pixel size.
QFont MakeFont(const TFont& font);

// A control's place on its form; alignment sets it through SetBounds.
class TControl {
 public:
  explicit TControl(QWidget* widget) : Widget_(widget) {}
  virtual ~TControl() = default;
  void SetBounds(int left, int top, int width, int height);
  void SetCursor(TCursor cursor);
  void SetFont(const TFont& font);
  int Left() const { return Widget_->x(); }
  int Top() const { return Widget_->y(); }
  int Width() const { return Widget_->width(); }
  int Height() const { return Widget_->height(); }
  QWidget* Widget() const { return Widget_; }

 protected:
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

// Rich-text box: editable text with a line list at the end of which lines are appended.
class TRichEdit : public QPlainTextEdit, public TControl {
 public:
  explicit TRichEdit(QWidget* parent);
  TRichEditLines Lines;

  // False keeps the selection highlighted while the box has no focus.
  void SetHideSelection(bool hide);
  // False shows the vertical scroll bar at all times.
  void SetHideScrollBars(bool hide);
};

// Paint box: a strip whose picture lives in an image it owns, drawn on through Canvas at any
// time and repainted from that image, so covering and uncovering the window loses nothing.
// A resize keeps the picture at the top left; new area is filled with the background.
class TPaintBox : public QWidget, public TControl {
 private:
  QImage Picture_;  // declared before Canvas, which draws on it

 public:
  explicit TPaintBox(QWidget* parent);
  TCanvas Canvas;
  const QImage& Picture() const { return Picture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void BoundsChanged() override;

 private:
  void FitPicture(QSize size);
};

// A form: a top-level window with creation and close-query events, aligned child controls
// and handlers for posted messages by number.
class TForm : public QWidget, public TMessageTarget {
 public:
  TForm();
  ~TForm() override;

  std::function<void(TForm* sender)> OnCreate;
  std::function<void(TForm* sender, bool& canClose)> OnCloseQuery;

  void SetMessageHandler(UINT message, std::function<void(TMessage&)> handler);
  // Thread-safe: the message reaches its handler on the form's thread.
  void PostMessage(const TMessage& message) override;
  // Handles one message now, as the message loop does for a posted one.
  void Dispatch(TMessage& message);

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  // Position of the window's outer frame on the screen.
  void SetPosition(int left, int top);
  void SetClientSize(int width, int height);
  void SetFont(const TFont& font);

  // Lays the control out with the given alignment now and on every resize. Controls are
  // aligned in the order they were added.
  void AddControl(TControl* control, TAlign align);
  void AlignControls();

  // Asks the close query; when it allows the close the form hides, and the main form's close
  // ends the application.
  void Close();

  // Runs OnCreate; the application calls it once the form is stored where it belongs.
  void DoCreate();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool QueryClose();
  std::vector<std::pair<UINT, std::function<void(TMessage&)>>> Handlers_;
  std::vector<std::pair<TControl*, TAlign>> Controls_;
  bool InCloseQuery_ = false;
};

// The replaceable message box. The hook gets the text instead of a box being shown.
using TMessageBoxHook = std::function<void(const std::string& text)>;
// Installs a hook (an empty one restores the real box); returns the previous hook.
TMessageBoxHook SetMessageBoxHook(TMessageBoxHook hook);
// Modal box with the text and one OK button, centred on the screen; returns when it is
// dismissed. The text also goes to standard error, for a listener who started the program
// from a terminal. Returns at once without a box once a termination signal has arrived.
void ShowMessageBox(const std::string& text);

// The application object. Run handles messages until Terminate has been called; a request
// made before Run (for instance while the first form is being created) is kept and ends Run
// at its first turn.
class TApplication {
 public:
  // Starts a fresh run: no main form, no request to end.
  void Initialize();

  // Creates a form, stores it in `reference` and then runs its creation event, so the event
  // can already reach the form through `reference`. The first form becomes the main form.
  template <class TFormClass>
  void CreateForm(TFormClass*& reference) {
    auto* form = new TFormClass();
    reference = form;
    AddForm(form);
    form->DoCreate();
  }

  // Shows the main form and handles messages until the application is asked to end.
  void Run();
  // Waits for and handles the next messages (one turn of the loop).
  void HandleMessage();
  // Handles every message waiting now and returns.
  void ProcessMessages();
  // Asks the message loop to end at its next turn; returns at once.
  void Terminate();
  bool Terminated() const { return Terminated_; }

  TForm* MainForm() const { return MainForm_; }
  // True once the main form has closed through its close query.
  bool MainFormClosed() const { return MainFormClosed_; }
  void NoteFormClosed(TForm* form);
  // Deletes every form created by CreateForm, last first.
  void DestroyForms();

  // SIGINT and SIGTERM close the main form the normal way; while a message box is shown they
  // dismiss it (and any later one) instead, so the report's own request to end takes over.
  // The signal handler only writes to a pipe; the work happens in the message loop.
  void InstallTerminationSignals();
  void RemoveTerminationSignals();
  // What a termination signal does, callable directly by tests.
  void HandleTerminationRequest();

 private:
  void AddForm(TForm* form);
  std::vector<TForm*> Forms_;
  TForm* MainForm_ = nullptr;
  bool Terminated_ = false;
  bool MainFormClosed_ = false;
};

extern TApplication* Application;

}  // namespace vork3
