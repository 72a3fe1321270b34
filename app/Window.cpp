#include "app/Window.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/vork3_p.h"
#include "audio/Devices.h"
#include "common/ExitCodes.h"
#include "output/Report.h"

namespace vork3 {

namespace {

// What to run instead when the window cannot open: with an input named, decoding it without
// a window; else a recording.
const char* gInstead = "to decode a recording instead, run: vork3 recording.wav";

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The display named in the environment cannot be reached: our sentence and exit code rather
// than the toolkit's abort.
[[noreturn]] void DisplayUnreachable() {
  const char* display = std::getenv("DISPLAY");
  Report("the window cannot open: the display " +
         (display != nullptr ? "\"" + std::string(display) + "\"" : std::string()) +
         " cannot be reached; " + gInstead);
  std::_Exit(2);
}

}  // namespace

int RunWindow(int argc, char** argv, const std::function<void()>& afterLoop,
              const TWindowOptions& options) {
  if (!HasDisplay()) {
    Report(std::string("there is no graphical display here (DISPLAY and WAYLAND_DISPLAY are not "
                       "set), so the window cannot open; ") +
           gInstead);
    return 2;
  }
  // A closed pipe on standard output (vork3 | head) must not kill the program before it has
  // closed the device.
  std::signal(SIGPIPE, SIG_IGN);

  Application->Open(argc, argv, "vork3", DisplayUnreachable);
  Application->Initialize();
  Application->InstallTerminationSignals();
  Application->CreateForm(Form1, options);
  Application->Run();

  const bool closedNormally = Application->MainFormClosed();
  if (afterLoop) afterLoop();
  // After a report the capture is still open: stop the device before its buffers go.
  ShutDownWaveIn();
  Application->RemoveTerminationSignals();
  FinalizeMainUnit();
  Application->DestroyForms();
  Application->CloseToolkit();
  return closedNormally ? 0 : 1;
}

int RunWindowOn(int argc, char** argv, const std::string& device, const TNetworkFormat& network,
                const TWindowOptions& options) {
  if (!device.empty()) {
    TAudioSourceFactory factory;
    std::string error;
    bool noAnswer = false;
    if (!ChooseInput(device, factory, error, network, &noAnswer)) {
      Report(error);
      return noAnswer ? cExitFailure : cExitUsage;
    }
    SetAudioSourceFactory(std::move(factory));
    gInstead = "to decode the input without a window, add --listen";
  }
  return RunWindow(argc, argv, {}, options);
}

}  // namespace vork3
