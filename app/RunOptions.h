#pragma once

// The one place where the command line becomes the options of each way in.

#include "app/CommandLine.h"
#include "output/FrameLog.h"
#include "run/Listen.h"
#include "run/Recordings.h"

namespace vork3 {

// How frames are written (--timestamps, --json, --min-quality); the time source and the file
// name are for the way in to set.
TLogOptions LogOptionsOf(const TCommandLine& commandLine);
TRecordingOptions RecordingOptionsOf(const TCommandLine& commandLine);
TListenOptions ListenOptionsOf(const TCommandLine& commandLine);
// What a network stream carries: the SDR programs' default unless --rate, --format,
// --channels or --channel say otherwise.
TNetworkFormat NetworkFormatOf(const TCommandLine& commandLine);

}  // namespace vork3
