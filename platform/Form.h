#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Controls.h"
#include "platform/Fonts.h"
#include "platform/MessageDispatch.h"
#include "platform/Messages.h"

class QWidget;

namespace vork3 {

class TFormWidget;

// A form: a top-level window with creation and close-query events, aligned child controls
// that it owns, and handlers for posted messages by number.
class TForm : public TMessageTarget {
 public:
  TForm();
  ~TForm() override;
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  std::function<void(TForm* sender)> OnCreate;
  std::function<void(TForm* sender, bool& canClose)> OnCloseQuery;

  void SetMessageHandler(std::uint32_t message, std::function<void(TMessage&)> handler);
  // Thread-safe: the message reaches its handler on the form's thread.
  void PostMessage(const TMessage& message) override;
  // Handles one message now, as the message loop does for a posted one.
  void Dispatch(TMessage& message);

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  // Position of the window's outer frame on the screen.
  void SetPosition(int left, int top);
  int Left() const;
  int Top() const;
  void SetClientSize(int width, int height);
  int ClientWidth() const;
  int ClientHeight() const;
  void SetFont(const TFont& font);
  void Show();
  bool Visible() const;

  // Lays the control out with the given alignment now and on every resize. Controls are
  // aligned in the order they were added.
  void AddControl(TControl* control, TAlign align);
  void AlignControls();

  // Asks the close query; when it allows the close the form hides, and the main form's close
  // ends the application.
  void Close();

  // Runs OnCreate; the application calls it once the form is stored where it belongs.
  void DoCreate();

  // The window, parent of the controls' widgets; for the forms layer and for tests.
  QWidget* Widget() const;

 private:
  friend class TControl;
  friend class TFormWidget;
  void Own(TControl* control) { Owned_.emplace_back(control); }
  bool QueryClose();
  // The window's close button or close(): whether the close query lets it close.
  bool WindowCloses();

  std::unique_ptr<TFormWidget> Window_;
  TMessageHandlers Handlers_;
  std::vector<std::pair<TControl*, TAlign>> Controls_;
  // Declared after Window_, so the controls and their widgets go before the window.
  std::vector<std::unique_ptr<TControl>> Owned_;
  bool InCloseQuery_ = false;
};

}  // namespace vork3
