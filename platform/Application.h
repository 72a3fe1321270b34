#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Form.h"

class QApplication;

namespace vork3 {

// The application object. Run handles messages until Terminate has been called; a request
// made before Run (for instance while the first form is being created) is kept and ends Run
// at its first turn.
class TApplication {
 public:
  TApplication();
  ~TApplication();

  // Connects to the display and starts the toolkit under the given application name. When
  // the display named in the environment cannot be reached, displayUnreachable is called
  // instead of the toolkit's own abort, and must end the process. Messages the toolkit logs
  // while it connects are passed on once it has connected.
  void Open(int& argc, char** argv, const char* name, void (*displayUnreachable)());
  // Stops the toolkit that Open started, once the forms are gone.
  void CloseToolkit();

  // Starts a fresh run: no main form, no request to end.
  void Initialize();

  // Creates a form, stores it in `reference` and then runs its creation event, so the event
  // can already reach the form through `reference`. The first form becomes the main form.
  // DestroyForms sets `reference` back to nullptr, so it never points to a deleted form.
  // `arguments` go to the form's constructor.
  template <class TFormClass, class... TArguments>
  void CreateForm(TFormClass*& reference, TArguments&&... arguments) {
    auto* form = new TFormClass(std::forward<TArguments>(arguments)...);
    reference = form;
    AddForm(form, [&reference] { reference = nullptr; });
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
  // Deletes every form created by CreateForm, last first, and clears their references.
  void DestroyForms();

  // SIGINT and SIGTERM close the main form the normal way; while a message box is shown they
  // dismiss it (and any later one) instead, so the report's own request to end takes over.
  void InstallTerminationSignals();
  void RemoveTerminationSignals();
  // What a termination signal does, callable directly by tests.
  void HandleTerminationRequest();

 private:
  struct TCreatedForm {
    TForm* Form;
    std::function<void()> ClearReference;
  };
  void AddForm(TForm* form, std::function<void()> clearReference);
  std::unique_ptr<QApplication> Toolkit_;
  std::vector<TCreatedForm> Forms_;
  TForm* MainForm_ = nullptr;
  bool Terminated_ = false;
  bool MainFormClosed_ = false;
};

extern TApplication* Application;

}  // namespace vork3
