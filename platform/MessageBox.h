#pragma once

#include <functional>
#include <string>

namespace vork3 {

// The replaceable message box. The hook gets the text instead of a box being shown.
using TMessageBoxHook = std::function<void(const std::string& text)>;
// Installs a hook (an empty one restores the real box); returns the previous hook.
TMessageBoxHook SetMessageBoxHook(TMessageBoxHook hook);
// Modal box with the text and one OK button, centred on the screen; returns when it is
// dismissed. The text also goes to standard error, for a listener who started the program
// from a terminal. Returns at once without a box once boxes have been ended.
void ShowMessageBox(const std::string& text);

// Dismisses the boxes being shown and lets no new one appear; returns whether any was shown.
// For a termination signal: the reports' own requests to end take over.
bool EndMessageBoxes();
// Lets boxes appear again, for a fresh run.
void ResumeMessageBoxes();

}  // namespace vork3
