#include "platform/Application.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <utility>
#include <vector>

#include "platform/MessageBox.h"
#include "platform/TerminationSignals.h"

namespace vork3 {

namespace {

// While the toolkit connects to the display: it ends the process with its own abort when the
// display cannot be reached, so that case goes to the caller's handler instead; the messages
// of a start that succeeds are passed on afterwards.
QtMessageHandler PreviousMessageHandler = nullptr;
void (*DisplayUnreachable)() = nullptr;
std::vector<std::pair<QtMsgType, QString>> StartMessages;

void StartMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) DisplayUnreachable();
  StartMessages.emplace_back(type, message);
}

void EndStartMessages() {
  qInstallMessageHandler(PreviousMessageHandler);
  for (const auto& [type, text] : StartMessages) {
    const QMessageLogContext context;
    PreviousMessageHandler ? PreviousMessageHandler(type, context, text)
                           : qt_message_output(type, context, text);
  }
  StartMessages.clear();
}

TApplication ApplicationObject;

}  // namespace

TApplication* Application = &ApplicationObject;

TApplication::TApplication() = default;

TApplication::~TApplication() {
  // Still open here only when exit() was called from inside the message loop, which the
  // toolkit does when the display goes away: its objects are then in use further up the
  // stack, and destroying them crashes. The process is ending, so they are left as they are.
  if (Toolkit_) static_cast<void>(Toolkit_.release());
}

void TApplication::Open(int& argc, char** argv, const char* name, void (*displayUnreachable)()) {
  DisplayUnreachable = displayUnreachable;
  PreviousMessageHandler = qInstallMessageHandler(StartMessageHandler);
  // The window repaints a row or a line at a time and moves the rest on the X server. With
  // shared memory, Qt waits for the server to finish reading before it paints a row it sent
  // that way, a round trip per block; the socket carries a row for less. The user's own
  // setting stands.
  if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
  Toolkit_ = std::make_unique<QApplication>(argc, argv);
  EndStartMessages();
  QApplication::setApplicationName(QString::fromUtf8(name));
}

void TApplication::CloseToolkit() {
  Toolkit_.reset();
}

void TApplication::Initialize() {
  Forms_.clear();
  MainForm_ = nullptr;
  Terminated_ = false;
  MainFormClosed_ = false;
  ResumeMessageBoxes();
  // The loop ends on Terminate alone, as closing the main form requests it.
  QApplication::setQuitOnLastWindowClosed(false);
}

void TApplication::AddForm(TForm* form, std::function<void()> clearReference) {
  Forms_.push_back({form, std::move(clearReference)});
  if (MainForm_ == nullptr) MainForm_ = form;
}

void TApplication::Run() {
  if (MainForm_ != nullptr) MainForm_->Show();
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
  if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

void TApplication::NoteFormClosed(TForm* form) {
  if (form != MainForm_) return;
  MainFormClosed_ = true;
  Terminate();
}

void TApplication::DestroyForms() {
  while (!Forms_.empty()) {
    TCreatedForm created = std::move(Forms_.back());
    Forms_.pop_back();
    created.ClearReference();
    delete created.Form;
  }
  MainForm_ = nullptr;
}

void TApplication::InstallTerminationSignals() {
  vork3::InstallTerminationSignals([this] { HandleTerminationRequest(); });
}

void TApplication::RemoveTerminationSignals() {
  vork3::RemoveTerminationSignals();
}

void TApplication::HandleTerminationRequest() {
  // The reports' own requests to end take over once their boxes are gone.
  if (EndMessageBoxes()) return;
  if (MainForm_ != nullptr && !MainFormClosed_) {
    MainForm_->Close();
  } else {
    Terminate();
  }
}

}  // namespace vork3
