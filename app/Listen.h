#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/FrameLog.h"
#include "platform/AudioSource.h"
#include "platform/NetworkSource.h"

namespace vork3 {

struct TListenOptions {
  // --device: a number from --list-devices, a source's exact name or a unique part of its
  // description; empty for the default input.
  std::string Device;
  // Runs after each block with the sample history (the last 2048 samples), e.g. to draw a
  // waterfall row.
  std::function<void(const std::int16_t* history)> OnBlock;
  // How frames are written (times are taken from when the audio was captured).
  TLogOptions Log;
  // The closing line on standard error.
  bool Summary = false;
  // Where to write the waterfall of what was heard when listening ends, or empty.
  std::string WaterfallPath;
  // What a network stream (Device udp://... or tcp://...) carries.
  TNetworkFormat Network;
};

// --list-devices: every capture input, numbered, the default marked, on standard output.
// Returns the process exit code.
int ListDevices();

// Resolves --device to a source (a network stream carrying `network`); on failure writes the
// error and the candidates to standard error and returns false (exit code 2).
bool ChooseInput(const std::string& device, const TNetworkFormat& network,
                 TAudioSourceFactory& factory);

// Opens the window recording from the chosen input (or the default one when `device` is
// empty). Returns the process exit code.
int RunWindowOn(int argc, char** argv, const std::string& device, const TNetworkFormat& network);

// Decodes the live input without a window, one line on standard output per frame as it is
// decoded, until SIGINT or SIGTERM (exit code 0) or until the input fails (a `vork3:` line on
// standard error and exit code 1). The waterfall picture, when asked for, is written either
// way; a path it cannot take is refused before the input opens (exit code 2). Returns the
// process exit code.
int RunListen(const TListenOptions& options);

}  // namespace vork3
