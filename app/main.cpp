// The program vork3: the window on the default audio input when started without arguments,
// or headless decoding of recordings.
#include <cstdio>

#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/Window.h"

int main(int argc, char** argv) {
  const vork3::TCommandLine commandLine = vork3::ParseCommandLine(argc, argv);
  switch (commandLine.Mode) {
    case vork3::TRunMode::Window:
      return vork3::RunWindow(argc, argv);
    case vork3::TRunMode::Message:
      std::fputs(commandLine.Text.c_str(), commandLine.ExitCode == 0 ? stdout : stderr);
      return commandLine.ExitCode;
    case vork3::TRunMode::Decode:
      return vork3::RunHeadless(commandLine);
  }
  return vork3::cExitFailure;
}
