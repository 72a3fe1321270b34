#pragma once

// The words the recording sources share for what went wrong with an input.

#include <cstdint>
#include <string>

#include "recording/InputStream.h"

namespace vork3 {

// A decoding library's sentence in plain words: without its "Error : " in front, which our own
// line already says, and without the names of its internals.
std::string PlainMessage(const char* message);

// A position in the input as m:ss.s.
std::string TimeOf(std::int64_t frames, int rate);

// "cannot read it: " and why the stream failed.
std::string ReadFailure(const TInputStream& stream);

}  // namespace vork3
