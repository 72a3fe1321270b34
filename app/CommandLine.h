#pragma once

// The program's command line, read without side effects: it prints nothing and never exits,
// so that any argument vector can be given to it.

#include <string>
#include <vector>

#include "common/ExitCodes.h"

namespace vork3 {

enum class TRunMode {
  Window,       // no arguments (or only --device and the text options): the window
  Decode,       // decode the recordings in Inputs
  Listen,       // decode the live input without a window
  ListDevices,  // list the audio inputs
  Message,      // print Text and end with ExitCode (help, version, or an error)
};

struct TCommandLine {
  TRunMode Mode = TRunMode::Window;
  std::vector<std::string> Inputs;  // in the order given; "-" is standard input
  std::string WaterfallPath;        // empty, or where to write the waterfall picture
  int Channel = 0;                  // 1-based channel to decode, 0 to average all
  int Jobs = 0;                     // files decoded at once; 0 for one per processor
  std::string Device;               // the live input chosen with --device, or empty
  // How frames are written: see output/FrameLog.h.
  bool Timestamps = false;  // --timestamps
  bool Json = false;        // --json (not in the window)
  float MinQuality = 0.0f;  // --min-quality, 0 keeps every frame
  bool Summary = false;     // --summary (not in the window)
  // With Mode Message: the text to print, ending in a newline, on standard output when
  // ExitCode is 0 and as one line on standard error otherwise.
  std::string Text;
  int ExitCode = cExitSuccess;
};

TCommandLine ParseCommandLine(int argc, const char* const* argv);

// The --help text, lines at most 80 columns wide.
std::string HelpText();

}  // namespace vork3
