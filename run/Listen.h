#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/network/NetworkSource.h"
#include "decoder/Demodulator.h"
#include "output/FrameLog.h"
#include "output/FrameSink.h"
#include "output/Outputs.h"
#include "recording/InputStream.h"

namespace vork3 {

struct TListenOptions {
  // --device: a number from --list-devices, a source's exact name or a unique part of its
  // description; empty for the default input.
  std::string Device;
  // Records from this input instead of the one Device names (a test's scripted input, an
  // input of another kind); empty to choose by Device.
  TAudioSourceFactory Source;
  // How frames are written (times are taken from when the audio was captured).
  TLogOptions Log;
  // The run's outputs (the lines, further outputs such as the publisher to a broker, the
  // totals), whose log options then take the place of Log; nullptr for the lines alone.
  TRunOutputs* RunOutputs = nullptr;
  // The closing line on standard error.
  bool Summary = false;
  // Where to write the waterfall of what was heard when listening ends, or empty.
  std::string WaterfallPath;
  // Where the text lines go.
  std::FILE* Text = stdout;
  // Outputs that receive the frames beside the text; they live until Listen returns.
  std::vector<TFrameSink*> Outputs;
  TDemodulatorKind Demodulator = TDemodulatorKind::Standard;
  // What a network stream (Device udp://... or tcp://...) carries.
  TNetworkFormat Network;
};

// --list-devices: every capture input, numbered, the default marked, on standard output.
// Returns the process exit code.
int ListDevices();

// Decodes the live input without a window, one line per frame as it is decoded, until `stop`
// is requested (exit code 0) or until the input fails (a `vork3:` line on standard error and
// exit code 1). The waterfall picture, when asked for, is written either way; a path it
// cannot take is refused before the input opens (exit code 2). Returns the process exit code.
int Listen(const TListenOptions& options, const TStopRequest& stop);

// --listen: Listen until SIGINT or SIGTERM; a closed pipe on standard output is a failed
// write, not the end of the process.
int RunListen(const TListenOptions& options);

}  // namespace vork3
