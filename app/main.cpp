// The program vork3: the window on the default audio input when started without arguments,
// or headless decoding of recordings, or of the live input with --listen.
#include <cstdio>

#include "app/CommandLine.h"
#include "app/RunOptions.h"
#include "app/Window.h"
#include "app/vork3_p.h"
#include "headless/Listen.h"
#include "headless/Recordings.h"

int main(int argc, char** argv) {
  const vork3::TCommandLine commandLine = vork3::ParseCommandLine(argc, argv);
  switch (commandLine.Mode) {
    case vork3::TRunMode::Window:
      // --json and --summary are refused without an input, so only the text options remain.
      if (commandLine.Timestamps || commandLine.MinQuality > 0.0f) {
        vork3::SetWindowLogOptions(vork3::LogOptionsOf(commandLine));
      }
      if (!commandLine.Device.empty()) return vork3::RunWindowOn(argc, argv, commandLine.Device);
      return vork3::RunWindow(argc, argv);
    case vork3::TRunMode::Message:
      std::fputs(commandLine.Text.c_str(), commandLine.ExitCode == 0 ? stdout : stderr);
      return commandLine.ExitCode;
    case vork3::TRunMode::Decode:
      return vork3::DecodeRecordings(vork3::RecordingOptionsOf(commandLine));
    case vork3::TRunMode::ListDevices:
      return vork3::ListDevices();
    case vork3::TRunMode::Listen:
      return vork3::RunListen(vork3::ListenOptionsOf(commandLine));
  }
  return vork3::cExitFailure;
}
