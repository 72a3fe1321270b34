#pragma once

// The one rate converter of every input, so that a recording, a raw stream and a network
// stream of the same samples give the same 16-bit samples. Private to recording/.

#include <soxr.h>

namespace vork3 {

// A converter from `inputRate` to the decoder's rate for `channels` interleaved float
// channels: high quality, one thread (the conversion runs beside other decoding, one core
// each). Null with `failure` set when the library refuses.
soxr_t CreateResampler(double inputRate, unsigned channels, soxr_error_t& failure);

}  // namespace vork3
