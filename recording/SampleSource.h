#pragma once

// Recordings as the decoder takes them: 16-bit mono samples at 11025 per second, from any
// container the sound file library recognises by content, or from raw samples otherwise.

#include <cstdint>
#include <memory>
#include <string>

#include <optional>

#include "recording/InputStream.h"
#include "recording/RawFormat.h"
#include "recording/StreamConverter.h"

namespace vork3 {

inline constexpr int cRecordingRate = 11025;  // samples per second the decoder takes

class TSampleSource {
 public:
  virtual ~TSampleSource() = default;
  // Up to `count` frames of Channels() interleaved samples; fewer only at the end of the
  // input (0 once it has ended).
  virtual std::size_t Read(std::int16_t* samples, std::size_t count) = 0;
  // Samples per frame that Read delivers: 1, or every channel of the input.
  virtual std::size_t Channels() const { return 1; }
  // Whether the input had no container header and was read as raw samples.
  virtual bool IsRaw() const { return false; }
  // After the end: why the input ended early (a read error or a damaged container), or empty.
  virtual std::string Error() const = 0;
  // After the end: a remark on the input that did not stop the decoding, or empty.
  virtual std::string Warning() const { return {}; }
  // Samples of the input per second, before any conversion.
  virtual int InputRate() const = 0;
};

struct TSourceOptions {
  // 1-based channel to take, 0 to average all channels, or cEveryChannel for each of them.
  int Channel = 0;
  // How the user described headerless input; then an input with a container header is refused,
  // since its header and the description could disagree.
  std::optional<TRawFormat> Raw;
};

// Recognises the container of `stream` and returns its samples converted: other rates
// through a high-quality resampler, channels averaged, one taken or all kept, each value rounded
// to the nearest 16-bit value and clipped, without dither. Content with no recognised header is
// raw samples as `options.Raw` describes them, or signed 16-bit little-endian mono at 11025
// samples/s. On failure returns null with `error` set to a sentence.
std::unique_ptr<TSampleSource> OpenRecording(TInputStream& stream, const TSourceOptions& options,
                                             std::string& error);

// A 16-bit value from a sample scaled to -1..1: rounded to nearest (ties to even), clipped.
std::int16_t ToSample16(float value);

}  // namespace vork3
