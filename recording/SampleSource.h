#pragma once

// Recordings as the decoder takes them: 16-bit mono samples at 11025 per second, from any
// container the sound file library recognises by content, or from raw samples otherwise.

#include <cstdint>
#include <memory>
#include <string>

#include "recording/InputStream.h"

namespace vork3 {

inline constexpr int cRecordingRate = 11025;  // samples per second the decoder takes

class TSampleSource {
 public:
  virtual ~TSampleSource() = default;
  // Up to `count` samples; fewer only at the end of the input (0 once it has ended).
  virtual std::size_t Read(std::int16_t* samples, std::size_t count) = 0;
  // After the end: why the input ended early (a read error or a damaged container), or empty.
  virtual std::string Error() const = 0;
  // After the end: a remark on the input that did not stop the decoding, or empty.
  virtual std::string Warning() const { return {}; }
  // Samples of the input per second, before any conversion.
  virtual int InputRate() const = 0;
};

struct TSourceOptions {
  int Channel = 0;  // 1-based channel to take, or 0 to average all channels
};

// Recognises the container of `stream` and returns its samples converted: other rates
// through a high-quality resampler, channels averaged or one taken, each value rounded to the
// nearest 16-bit value and clipped, without dither. Content with no recognised header is raw
// signed 16-bit little-endian mono at 11025 samples/s. On failure returns null with `error`
// set to a sentence.
std::unique_ptr<TSampleSource> OpenRecording(TInputStream& stream, const TSourceOptions& options,
                                             std::string& error);

// A 16-bit value from a sample scaled to -1..1: rounded to nearest (ties to even), clipped.
std::int16_t ToSample16(float value);

}  // namespace vork3
