#pragma once

#include <memory>

#include "recording/InputStream.h"
#include "recording/SampleSource.h"

namespace vork3 {

// Raw signed 16-bit little-endian mono samples at the decoder's rate, as they come: what an
// input without a header and without a description is.
std::unique_ptr<TSampleSource> MakePlainRawSource(TInputStream& stream);

}  // namespace vork3
