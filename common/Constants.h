#pragma once

#include <cstddef>
#include <cstdint>

// The block geometry every component shares: the capture hands over blocks of this size, the
// decoder consumes them and the waterfall transforms the two newest.
namespace vork3 {

inline constexpr int cSampleRate = 11025;   // samples per second, fixed for the whole design
inline constexpr int cBlockSamples = 1024;  // samples per block (about 92.9 ms)
inline constexpr int cHistorySamples = 2 * cBlockSamples;  // previous block, then the newest
// Bytes of one block of signed 16-bit samples, as captured or read from a raw recording.
inline constexpr std::size_t cBlockBytes = cBlockSamples * sizeof(std::int16_t);

}  // namespace vork3
