#pragma once

#include <optional>

#include "decoder/Demodulator.h"
#include "output/FrameCounts.h"
#include "output/FrameLog.h"
#include "output/FrameRecorder.h"
#include "output/FrameSink.h"

namespace vork3 {

// What the command line asks of the window; fixed when the form is created.
struct TWindowOptions {
  // --demod.
  TDemodulatorKind Demodulator = TDemodulatorKind::Standard;
  // --timestamps and --min-quality for the window's lines (the text area and standard output);
  // without it every line is written as decoded.
  std::optional<TLogOptions> Log;
  // A further output of the window's frames (the publisher to a broker), with live times when
  // Log is given. Lives until the window is closed; nullptr for none.
  TFrameSink* Output = nullptr;
  // An output of the records the log keeps (the publisher to a broker), so that each frame is
  // filtered and counted once; the log counts into `Counts` (the run's totals) when given.
  // Both live until the window is closed.
  TRecordOutput* Records = nullptr;
  TFrameCounts* Counts = nullptr;
};

}  // namespace vork3
