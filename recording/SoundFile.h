#pragma once

// The sound file library's side of reading a recording: containers it recognises by content,
// and raw samples as described, both through a view of the input stream.

#include <sndfile.h>

#include <memory>
#include <string>

#include "recording/InputStream.h"
#include "recording/RawFormat.h"
#include "recording/WaveView.h"

namespace vork3 {

// One attempt at recognising a container through a fresh view of `stream`.
struct TOpened {
  std::unique_ptr<TWaveView> View;
  SNDFILE* File = nullptr;
  SF_INFO Info{};
  int Failure = SF_ERR_NO_ERROR;
  std::string Message;
};

TOpened OpenContainer(TInputStream& stream);

// Opens the samples of `view` (which passes `stream` through from byte 0) as `format`
// describes them; null with `error` set to the library's reason.
SNDFILE* OpenRawFile(TWaveView& view, const TRawFormat& format, SF_INFO& info, std::string& error);

// "WAV", "FLAC", ... as the library names the container.
std::string ContainerName(const SF_INFO& info);

}  // namespace vork3
