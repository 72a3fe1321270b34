#pragma once

// MP3 is decoded here rather than through the sound file library, whose decoder prints its
// complaints about damaged frames straight to standard error; this handle is told to be
// quiet, and reads the stream as a stream.
#include <mpg123.h>
#include <sndfile.h>

#include <memory>
#include <string>

#include "recording/InputStream.h"

namespace vork3 {

struct TMpegDeleter {
  void operator()(mpg123_handle* handle) const {
    mpg123_close(handle);
    mpg123_delete(handle);
  }
};
using TMpegHandle = std::unique_ptr<mpg123_handle, TMpegDeleter>;

// Opens `stream` (at its start) as MP3 and reads its format; null with `error` set on failure.
TMpegHandle OpenMpeg(TInputStream& stream, SF_INFO& info, std::string& error);

// Up to `frames` frames of `info.channels` floats into `out`; fewer at the end or at damage,
// which then sets `error` (empty when the input just ended, or was stopped or failed to read).
std::size_t ReadMpeg(mpg123_handle* handle, TInputStream& stream, const SF_INFO& info, float* out,
                     std::size_t frames, std::string& error);

}  // namespace vork3
