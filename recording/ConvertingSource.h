#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <cstddef>
#include <memory>

#include "recording/InputStream.h"
#include "recording/MpegInput.h"
#include "recording/SampleSource.h"
#include "recording/WaveView.h"

namespace vork3 {

// The samples of an opened container, MP3 stream or raw input, read as floats in -1..1, mixed
// or picked to mono (or all channels kept), resampled through `resampler` when it is given,
// then rounded to 16 bits. Owns `file` and `resampler`. `rawFrameBytes`: 0 for a container,
// the bytes of a frame for raw samples.
std::unique_ptr<TSampleSource> MakeConvertingSource(TInputStream& stream,
                                                    std::unique_ptr<TWaveView> view, SNDFILE* file,
                                                    TMpegHandle mpeg, const SF_INFO& info,
                                                    int channel, soxr_t resampler,
                                                    std::size_t rawFrameBytes);

}  // namespace vork3
