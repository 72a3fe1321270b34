#pragma once

// The one block loop of every input without a window (recordings, the live input, network
// streams): samples -> whole blocks -> the demodulator -> the attached outputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/SignalFigures.h"
#include "headless/Demodulator.h"
#include "output/FrameLog.h"
#include "output/FrameSink.h"

namespace vork3 {

// Where the loop's samples come from: mono signed 16-bit at 11025 samples/s.
class TSampleInput {
 public:
  virtual ~TSampleInput() = default;
  // Up to `count` samples into `samples`; 0 when there are none now (live) or no more (a
  // recording). Sets `gapBefore` when audio was lost just before the first sample delivered;
  // a gap is reported once, with the samples after it.
  virtual std::size_t Read(std::int16_t* samples, std::size_t count, bool& gapBefore) = 0;
  // `count` samples read earlier were thrown away: a gap cut the block they began.
  virtual void Discarded(std::uint64_t /*count*/) {}
  // Called as a block is completed: when its first sample was captured, for live input.
  // Nothing for a recording, whose frames are placed by their position in the stream.
  virtual std::optional<TWallTime> BlockCaptured() { return std::nullopt; }
};

class TBlockLoop {
 public:
  // `prefix`: put before each text line (see TDecodedFrame::Prefix).
  explicit TBlockLoop(TDemodulatorKind kind = TDemodulatorKind::Standard, std::string prefix = {});
  ~TBlockLoop();
  TBlockLoop(const TBlockLoop&) = delete;
  TBlockLoop& operator=(const TBlockLoop&) = delete;

  // Adds an output; before the first block. Every output gets every frame and hook, in the
  // order attached. When it wants signal figures, every frame's facts carry them from then on;
  // when it filters by quality, the standard demodulator's frames get the second opinion.
  void Attach(TFrameSink& sink);
  // Removes an output attached before; before the first block.
  void Detach(TFrameSink& sink);

  // Takes what `input` has now and decodes every block it completes. A gap throws away the
  // part of a block before it and the frame it cut. Returns when the input has nothing more
  // now (true) or an output has failed (false).
  bool DecodeAvailable(TSampleInput& input);
  // The end of a recording: the part of a block still open is completed with silence and
  // decoded.
  void DecodeRest();
  // Tells the outputs about audio that never reached the loop.
  void Lost(std::uint64_t samples);
  // Ends the run: an unfinished frame is discarded, then the outputs' End. Once.
  void Finish();

  // Marks every frame as one channel's (1-based) when each channel has a loop of its own.
  void SetChannel(int channel) { Channel_ = channel; }

  // Whether an output has failed.
  bool Failed() const;
  std::uint64_t SamplesDecoded() const { return Demodulator_->SamplesDecoded(); }

 private:
  TDemodulator::TFrameOutput Output();
  void OnFrame(const std::string& line, const TFrameFacts& facts);
  // Runs the full block through the demodulator; `samples` of it came from the input.
  void DecodeBlock(std::size_t samples);

  std::string Prefix_;
  int Channel_ = 0;
  std::vector<TFrameSink*> Sinks_;
  TDemodulatorKind Kind_;
  bool QualityChecked_ = false;  // an output uses the quality: see TFrameSink
  std::unique_ptr<TDemodulator> Demodulator_;
  // Fed every block before the demodulator, so that a frame's audio is all there when it ends;
  // only when an output wants the figures (a transform per frame).
  std::unique_ptr<TSignalEstimator> Signal_;
  TCaptureClock Clock_;  // live input: anchored at each block's capture time
  std::array<std::int16_t, cHistorySamples> History_{};
  std::array<std::int16_t, cBlockSamples> Block_{};
  std::size_t Filled_ = 0;
  bool Finished_ = false;
};

}  // namespace vork3
