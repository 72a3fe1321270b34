#pragma once

// The one place where the command line becomes the options of each way in.

#include "app/CommandLine.h"
#include "headless/Listen.h"
#include "headless/Recordings.h"
#include "output/FrameLog.h"

namespace vork3 {

// How frames are written (--timestamps, --json, --min-quality); the time source and the file
// name are for the way in to set.
TLogOptions LogOptionsOf(const TCommandLine& commandLine);
TRecordingOptions RecordingOptionsOf(const TCommandLine& commandLine);
TListenOptions ListenOptionsOf(const TCommandLine& commandLine);

}  // namespace vork3
