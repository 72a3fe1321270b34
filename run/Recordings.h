#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder/Demodulator.h"
#include "output/FrameLog.h"
#include "output/FrameSink.h"
#include "output/Outputs.h"

#include "recording/RawFormat.h"

namespace vork3 {

struct TRecordingOptions {
  std::vector<std::string> Inputs;  // in the order given; "-" is standard input
  std::string WaterfallPath;        // empty, or where to write the waterfall picture
  // 1-based channel to decode, 0 to average all, cEveryChannel to decode each on its own.
  int Channel = 0;
  // How headerless input is laid out (--rate, --format, --channels), when the user said.
  std::optional<TRawFormat> Raw;
  int Jobs = 0;  // files decoded at once; 0 for one per processor
  // How frames are written; the time source and the file name are set per recording.
  TLogOptions Log;
  bool Summary = false;  // the closing line on standard error
  TDemodulatorKind Demodulator = TDemodulatorKind::Standard;
  // The run's outputs (the lines, further outputs such as the publisher to a broker, the
  // totals), whose log options then take the place of Log; nullptr for the lines alone. What
  // a further output writes reaches its target in the order of the files, as the lines reach
  // standard output.
  TRunOutputs* Outputs = nullptr;
};

// Decodes recordings without a window, each with a fresh decoder, and writes their lines to
// standard output in the order of the files, each as soon as every earlier file is done
// (with two or more files, after the file's name and ": "). Errors go to standard error, one
// line each; a file that fails does not stop the others. With a waterfall path (one file
// only) it also writes the recording's picture. SIGINT and SIGTERM end the inputs where they
// are. Returns the process exit code.
int DecodeRecordings(const TRecordingOptions& options);

}  // namespace vork3
