/*
 * Implements the controls, forms, message box and application loop on Qt widgets. A message posted
 * to a form is copied into a Qt event, and the loop in Run later hands it to the handler
 * registered for its number. Closing a form goes through its close query; once that allows it, the
 * application is told, and the main form's close ends the loop. Termination signals take the same
 * route: the signal handler writes to a pipe, a notifier wakes the loop, and the loop dismisses
 * open boxes or closes the main form. Box state and the signal pipe are shared by the whole
 * process.
 */
#include "platform/Forms.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QTextBlock>

namespace vork3 {

namespace {

// A message posted to a form, carried through Qt's queue of posted events.
class TMessageEvent : public QEvent {
 public:
  explicit TMessageEvent(const TMessage& message) : QEvent(Type()), Message(message) {}
  static QEvent::Type Type() {
    // Registered once, on the first call. Initialisation of a local static is thread-safe, so that
    // first call may come from any posting thread.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  TMessage Message;
};

TMessageBoxHook MessageBoxHook;
// Boxes being shown, innermost last: a box's modal loop can show another one.
std::vector<QMessageBox*> ActiveBoxes;
// Set by a termination signal: from then on reports go to standard error only.
bool BoxesSuppressed = false;

// Self-pipe between the signal handler and the message loop.
int SignalPipe[2] = {-1, -1};
// Non-null only while the signal handlers are installed, so it also serves as the installed flag.
std::unique_ptr<QSocketNotifier> SignalNotifier;

// Runs in signal context, where only async-signal-safe calls such as write are allowed. errno is
// restored because the interrupted code may be about to read it. A write that fails on a full pipe
// loses nothing: unread bytes already wake the loop.
void OnTerminationSignal(int) {
  const int savedErrno = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
  errno = savedErrno;
}

// The match is exact and case-sensitive: "courier" gets the sans font.
bool IsFixedPitchFace(const std::string& name) {
  return name == "Terminal" || name == "Courier" || name == "Courier New" || name == "Fixedsys";
}

TApplication ApplicationObject;

}  // namespace

TApplication* Application = &ApplicationObject;

QFont MakeFont(const TFont& font) {
  QFont result;
  if (IsFixedPitchFace(font.Name)) {
    result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setStyleHint(QFont::Monospace);
    result.setFixedPitch(true);
  } else {
    // Windows' bitmap sans faces have no counterpart here; fontconfig picks the sans default.
    result = QFont(QStringLiteral("Sans Serif"));
    result.setStyleHint(QFont::SansSerif);
  }
  // The sign is dropped: -11 and 11 both give 11 pixels. A height of 0 becomes 1, since Qt accepts
  // only sizes above zero.
  result.setPixelSize(std::max(1, std::abs(font.Height)));
  result.setBold(false);
  result.setItalic(false);
  return result;
}

// --- controls -----------------------------------------------------------------------------

void TControl::SetBounds(int left, int top, int width, int height) {
  // The geometry is set before BoundsChanged, so an override already reads the new size.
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

void TRichEditLines::Add(std::string_view line) {
  // The length is passed because a string_view need not end in a null character.
  Edit_->appendPlainText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
}

int TRichEditLines::Count() const {
  const QTextDocument* document = Edit_->document();
  // An empty document still has one block, which must not count as a line.
  return document->isEmpty() ? 0 : document->blockCount();
}

std::string TRichEditLines::operator[](int index) const {
  // An index out of range finds an invalid block, whose text is empty.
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

TRichEdit::TRichEdit(QWidget* parent) : QPlainTextEdit(parent), TControl(this), Lines(this) {}

void TRichEdit::SetHideSelection(bool hide) {
  QPalette colours = palette();
  const QPalette::ColorGroup source = hide ? QPalette::Inactive : QPalette::Active;
  // Colours come from the application's palette, not the box's own, so an earlier call that
  // overwrote the inactive colours can be undone by a later one.
  const QPalette defaults = QApplication::palette(this);
  colours.setColor(QPalette::Inactive, QPalette::Highlight,
                   defaults.color(source, QPalette::Highlight));
  colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   defaults.color(source, QPalette::HighlightedText));
  setPalette(colours);
}

void TRichEdit::SetHideScrollBars(bool hide) {
  setVerticalScrollBarPolicy(hide ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOn);
}

TPaintBox::TPaintBox(QWidget* parent)
    : QWidget(parent), TControl(this), Picture_(0, 0, QImage::Format_RGB32), Canvas(Picture_) {
  // The picture covers the whole widget, so Qt need not erase the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // update() only schedules a repaint, so several drawing steps in a row can share one paintEvent.
  Canvas.SetOnChange([this] { update(); });
}

void TPaintBox::FitPicture(QSize size) {
  // A visible box can get here twice for one SetBounds, from resizeEvent and from BoundsChanged;
  // the second call ends here.
  if (size == Picture_.size()) return;
  QImage resized(size, QImage::Format_RGB32);
  // A new QImage holds uninitialised pixels, so it is filled before the old picture is copied over
  // it.
  resized.fill(palette().color(QPalette::Window));
  if (!Picture_.isNull() && !resized.isNull()) {
    QPainter painter(&resized);
    painter.drawImage(0, 0, Picture_);
  }
  // The painter's block has ended, as an image must not be moved while a painter is active on it.
  Picture_ = std::move(resized);
}

void TPaintBox::BoundsChanged() {
  FitPicture(size());
}

void TPaintBox::resizeEvent(QResizeEvent* event) {
  FitPicture(event->size());
  QWidget::resizeEvent(event);
}

void TPaintBox::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.drawImage(event->rect(), Picture_, event->rect());
}

// --- form ----------------------------------------------------------------------------------

TForm::TForm() : QWidget(nullptr) {}

// Controls_ holds plain pointers, so no control is freed through it. Widgets that are children of
// the form are deleted by QWidget's destructor, after the members here are gone.
TForm::~TForm() = default;

// Replacing in place keeps one entry per number, so Dispatch can stop at the first match.
void TForm::SetMessageHandler(UINT message, std::function<void(TMessage&)> handler) {
  for (auto& entry : Handlers_) {
    if (entry.first == message) {
      entry.second = std::move(handler);
      return;
    }
  }
  Handlers_.emplace_back(message, std::move(handler));
}

void TForm::PostMessage(const TMessage& message) {
  // Qt owns the event from here and deletes it after delivery. The handler works on the event's
  // copy, so a Result it sets does not reach the poster.
  QCoreApplication::postEvent(this, new TMessageEvent(message));
}

void TForm::Dispatch(TMessage& message) {
  for (auto& entry : Handlers_) {
    if (entry.first == message.Msg) {
      entry.second(message);
      return;
    }
  }
}

bool TForm::event(QEvent* event) {
  // The registered type belongs to TMessageEvent alone, which makes the cast valid.
  if (event->type() == TMessageEvent::Type()) {
    Dispatch(static_cast<TMessageEvent*>(event)->Message);
    return true;
  }
  return QWidget::event(event);
}

void TForm::SetCaption(const std::string& caption) {
  setWindowTitle(QString::fromStdString(caption));
}

std::string TForm::Caption() const {
  return windowTitle().toStdString();
}

void TForm::SetPosition(int left, int top) {
  move(left, top);
}

void TForm::SetClientSize(int width, int height) {
  resize(width, height);
  AlignControls();
}

void TForm::SetFont(const TFont& font) {
  setFont(MakeFont(font));
}

void TForm::AddControl(TControl* control, TAlign align) {
  Controls_.emplace_back(control, align);
  AlignControls();
}

// Each edge control takes a strip off the remaining rectangle. In a 400x300 form, a top control 30
// high, a bottom one 20 high and a left one 50 wide leave the client control at (50, 30), sized
// 350x250.
void TForm::AlignControls() {
  int left = 0;
  int top = 0;
  int right = width();
  int bottom = height();
  // Edge-aligned controls take their strips in this order, then client controls fill the
  // rest, whatever the order in which they were added.
  for (const TAlign pass :
       {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
    for (const auto& [control, align] : Controls_) {
      if (align != pass) continue;
      const int height = control->Height();
      const int width = control->Width();
      switch (align) {
        case TAlign::alTop:
          control->SetBounds(left, top, right - left, height);
          // The clamp keeps top from passing bottom. In a form 20 high, a control 30 high keeps
          // its height but top stops at 20, leaving later controls a height of 0 rather than a
          // negative one.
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
          // The rectangle is not reduced here, so several client controls would all get the same
          // area.
          control->SetBounds(left, top, right - left, bottom - top);
          break;
        case TAlign::alNone:
          break;
      }
    }
  }
}

void TForm::resizeEvent(QResizeEvent* event) {
  AlignControls();
  QWidget::resizeEvent(event);
}

bool TForm::QueryClose() {
  // A close asked for while the close query runs (its capture shutdown handles messages) is
  // dropped: the running query finishes the close.
  if (InCloseQuery_) return false;
  // Without a handler, or with one that leaves the flag alone, the close is allowed.
  bool canClose = true;
  InCloseQuery_ = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  InCloseQuery_ = false;
  return canClose;
}

void TForm::closeEvent(QCloseEvent* event) {
  const bool canClose = QueryClose();
  event->setAccepted(canClose);
  if (canClose) Application->NoteFormClosed(this);
}

// A visible form reaches QueryClose through the closeEvent that QWidget::close sends; a hidden one
// asks and reports here.
void TForm::Close() {
  if (isVisible()) {
    QWidget::close();
    return;
  }
  if (QueryClose()) Application->NoteFormClosed(this);
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(this);
}

// --- message box ---------------------------------------------------------------------------

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook hook) {
  return std::exchange(MessageBoxHook, std::move(hook));
}

void ShowMessageBox(const std::string& text) {
  std::fprintf(stderr, "vork3: %s\n", text.c_str());
  std::fflush(stderr);
  // The hook is tried before the suppression check, so it still receives texts after a termination
  // signal.
  if (MessageBoxHook) {
    MessageBoxHook(text);
    return;
  }
  if (BoxesSuppressed) return;
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("vork3"), QString::fromStdString(text),
                  QMessageBox::Ok);
  ActiveBoxes.push_back(&box);
  box.exec();
  // The box lives on this stack frame, so its pointer must leave the list before the function
  // returns; HandleTerminationRequest calls through these pointers.
  ActiveBoxes.erase(std::find(ActiveBoxes.begin(), ActiveBoxes.end(), &box));
}

// --- application ---------------------------------------------------------------------------

void TApplication::Initialize() {
  // Forgets the forms without deleting them; DestroyForms is what frees them.
  Forms_.clear();
  MainForm_ = nullptr;
  Terminated_ = false;
  MainFormClosed_ = false;
  BoxesSuppressed = false;
  // The loop ends on Terminate alone, as closing the main form requests it.
  QApplication::setQuitOnLastWindowClosed(false);
}

// CreateForm calls this before DoCreate, so MainForm() is already set during the first form's
// creation event.
void TApplication::AddForm(TForm* form) {
  Forms_.push_back(form);
  if (MainForm_ == nullptr) MainForm_ = form;
}

void TApplication::Run() {
  if (MainForm_ != nullptr) MainForm_->show();
  // The flag is tested before each wait, so a request made earlier ends Run without blocking.
  while (!Terminated_)
    HandleMessage();
}

void TApplication::HandleMessage() {
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void TApplication::ProcessMessages() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::Terminate() {
  Terminated_ = true;
  // The flag alone would not end a wait in HandleMessage, so the dispatcher is woken too.
  // instance() gives the calling thread's dispatcher, so the wake-up reaches the loop only from
  // the loop's own thread.
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

// Closing any other form leaves the loop running, and that form stays in Forms_ until
// DestroyForms.
void TApplication::NoteFormClosed(TForm* form) {
  if (form != MainForm_) return;
  MainFormClosed_ = true;
  Terminate();
}

void TApplication::DestroyForms() {
  while (!Forms_.empty()) {
    delete Forms_.back();
    Forms_.pop_back();
  }
  MainForm_ = nullptr;
}

void TApplication::InstallTerminationSignals() {
  if (SignalNotifier) return;
  // Non-blocking mode lets the draining read below stop at an empty pipe and keeps the signal
  // handler from hanging on a full one. Close-on-exec keeps the pipe out of programs started from
  // here.
  if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("vork3: cannot watch for SIGINT and SIGTERM");
    return;
  }
  SignalNotifier = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
  QObject::connect(SignalNotifier.get(), &QSocketNotifier::activated, [this] {
    char bytes[16];
    // The pipe is emptied first, or the notifier would fire again for the leftover bytes. Signals
    // that arrived together thus become one request.
    while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    HandleTerminationRequest();
  });
  // The handlers go in last, once the pipe they write to exists.
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void TApplication::RemoveTerminationSignals() {
  if (!SignalNotifier) return;
  // Default actions return first, so that no handler can write to a closed descriptor; the
  // notifier also goes before the descriptor it watches.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  SignalNotifier.reset();
  close(SignalPipe[0]);
  close(SignalPipe[1]);
  SignalPipe[0] = SignalPipe[1] = -1;
}

void TApplication::HandleTerminationRequest() {
  // Stays set until Initialize, even if the close query then refuses the close and the application
  // runs on.
  BoxesSuppressed = true;
  // done() only ends each box's modal loop; ShowMessageBox removes the entry later, so the list
  // does not change during the iteration.
  if (!ActiveBoxes.empty()) {
    // The reports' own requests to end take over once their boxes are gone.
    for (QMessageBox* box : ActiveBoxes)
      box->done(QMessageBox::Ok);
    return;
  }
  if (MainForm_ != nullptr && !MainFormClosed_) {
    MainForm_->Close();
  } else {
    Terminate();
  }
}

}  // namespace vork3
