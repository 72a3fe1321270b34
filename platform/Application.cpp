#include "platform/Application.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>

#include "platform/MessageBox.h"
#include "platform/TerminationSignals.h"

namespace vork3 {

namespace {

TApplication ApplicationObject;

}  // namespace

TApplication* Application = &ApplicationObject;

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
