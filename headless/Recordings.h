#pragma once

#include <string>
#include <vector>

#include "headless/Demodulator.h"
#include "output/FrameLog.h"

namespace vork3 {

struct TRecordingOptions {
  std::vector<std::string> Inputs;  // in the order given; "-" is standard input
  std::string WaterfallPath;        // empty, or where to write the waterfall picture
  int Channel = 0;                  // 1-based channel to decode, 0 to average all
  int Jobs = 0;                     // files decoded at once; 0 for one per processor
  // How frames are written; the time source and the file name are set per recording.
  TLogOptions Log;
  bool Summary = false;  // the closing line on standard error
  TDemodulatorKind Demodulator = TDemodulatorKind::Standard;
};

// Decodes recordings without a window, each with a fresh decoder, and writes their lines to
// standard output in the order of the files, each as soon as every earlier file is done
// (with two or more files, after the file's name and ": "). Errors go to standard error, one
// line each; a file that fails does not stop the others. With a waterfall path (one file
// only) it also writes the recording's picture. SIGINT and SIGTERM end the inputs where they
// are. Returns the process exit code.
int DecodeRecordings(const TRecordingOptions& options);

}  // namespace vork3
