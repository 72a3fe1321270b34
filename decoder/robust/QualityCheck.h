#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "decoder/FrameQuality.h"
#include "decoder/robust/RobustDemodulator.h"

namespace vork3 {

// A second opinion on the standard decoder's frames. Its own figure judges a frame by the
// timing of its stretches, and a frame that noise garbled often keeps a perfect timing: a
// period read as the other tone moves a boundary by one whole period, and a frame cut by a
// false end starts cleanly on the grid. The robust demodulator decides the same audio some
// 3 dB closer to the physical limit, so where it did not read the same line at the same place,
// the standard line is most likely wrong.
//
// Each frame of the standard decoder is held until the robust demodulator, fed the same
// blocks, has decided past the frame's end (0.39 to 0.49 s of signal later), then passed on with
// its line and facts unchanged, except that a frame the robust demodulator did not read alike
// has its quality halved: a recommended --min-quality drops it, and the order of frames by
// quality stays. Memory is taken by the constructor; frames up to cReservedSymbols long pass
// without allocation.
class TQualityCheck {
 public:
  using TFrameOutput = std::function<void(const std::string& line, const TFrameFacts& facts)>;

  explicit TQualityCheck(TFrameOutput output);
  TQualityCheck(const TQualityCheck&) = delete;
  TQualityCheck& operator=(const TQualityCheck&) = delete;

  // A frame of the standard decoder, as it ends.
  void Frame(const std::string& line, const TFrameFacts& facts);
  // The block the standard decoder has just decoded (cBlockSamples samples); the frames the
  // robust demodulator has decided past go on.
  void Block(const std::int16_t* block);
  // Audio was lost before the next block.
  void DiscardFrame();
  // The end of the input: what the robust demodulator still looks ahead at is decided, and
  // every frame held goes on.
  void Finish();

  static constexpr std::size_t cReservedSymbols = 1024;

 private:
  struct TFrame {
    std::string Line;
    TFrameFacts Facts;
  };
  // Standard frames held, and the robust demodulator's latest frames; both rings.
  static constexpr std::size_t cHeld = 64;
  static constexpr std::size_t cSeen = 32;

  void Seen(const std::string& line, const TFrameFacts& facts);
  // Passes on the held frames that the robust demodulator has decided past, or all of them.
  void Release(bool all);
  // Passes the oldest held frame on, its quality halved unless it was read alike.
  void PassOldest();
  bool ReadAlike(const TFrame& frame) const;

  TFrameOutput Output_;
  TRobustDemodulator Robust_;
  std::array<TFrame, cHeld> Held_;
  std::size_t HeldFirst_ = 0;
  std::size_t HeldCount_ = 0;
  std::array<TFrame, cSeen> Seen_;
  std::size_t SeenNext_ = 0;
  std::size_t SeenCount_ = 0;
};

}  // namespace vork3
