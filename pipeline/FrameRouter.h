#pragma once

// The way of every decoded frame to the outputs, the same in the window and without one: the
// demodulator an option chose (with the second opinion on the quality when an output filters
// by it), the signal figures when an output wants them, the capture time of live input, and
// the fan-out to every output attached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder/Demodulator.h"
#include "decoder/SignalFigures.h"
#include "output/FrameLog.h"
#include "output/FrameSink.h"

namespace vork3 {

// The outputs of one input, in the order attached: each gets every frame and hook.
class TFrameFanOut {
 public:
  void Attach(TFrameSink& sink) { Sinks_.push_back(&sink); }
  bool WantsSignalFigures() const;
  bool WantsQualityCheck() const;
  bool Failed() const;

  // From now on frames are kept until Flush, which hands them on the earliest end first
  // (frames of one end in the order they came): for channels decoded side by side, whose
  // frames must reach the outputs in the order they end.
  void HoldFrames() { Holding_ = true; }
  void Frame(const TDecodedFrame& frame);
  void Flush();

  void Decoded(std::size_t samples, const std::int16_t* history);
  void Lost(std::uint64_t samples);
  void End();

 private:
  struct THeld {
    std::string Line;
    TFrameFacts Facts;
    std::optional<TWallTime> Time;
    std::string Prefix;
    int Channel = 0;
  };

  std::vector<TFrameSink*> Sinks_;
  bool Holding_ = false;
  // Held frames: slots reused from block to block, and their order by end.
  std::vector<THeld> Held_;
  std::size_t HeldCount_ = 0;
  std::vector<std::size_t> Order_;
};

class TFrameRouter {
 public:
  // A router with outputs of its own. `prefix`: put before each text line (see
  // TDecodedFrame::Prefix).
  explicit TFrameRouter(TDemodulatorKind kind = TDemodulatorKind::Standard,
                        std::string prefix = {});
  // Another channel of `lead`'s input, decoded by a demodulator of its own of the same kind:
  // its frames, marked with `channel`, reach the lead's outputs; the audio decoded, the losses
  // and the end are the lead's to tell, so that they are told once.
  TFrameRouter(TFrameRouter& lead, int channel);
  ~TFrameRouter();
  TFrameRouter(const TFrameRouter&) = delete;
  TFrameRouter& operator=(const TFrameRouter&) = delete;

  // Adds an output; before the first block. Whether any output wants the signal figures or
  // filters by quality is settled at the first block.
  void Attach(TFrameSink& sink) { Outputs_.Attach(sink); }
  // Marks every frame as that channel's (1-based) when each channel is decoded on its own.
  void SetChannel(int channel) { Channel_ = channel; }
  // Frames are held for the order of several channels (see TFrameFanOut::HoldFrames).
  void HoldFrames() { Outputs_.HoldFrames(); }
  void Flush() { Outputs_.Flush(); }
  // Whether an output has failed.
  bool Failed() const { return Outputs_.Failed(); }

  // Whether the frames need the router's own demodulator: one of another kind than the
  // standard one, or the standard one with its frames checked for an output that filters by
  // quality. Otherwise the owner may run the standard pipeline itself and hand its frames to
  // Frame, between BeginBlock and EndBlock.
  bool Demodulates() const;

  // Settles what the outputs want and, when the router demodulates, makes its demodulator;
  // otherwise done at the first block.
  void Start();

  // The router's own demodulator: one block (see TDemodulator::DecodeBlock), `samples` of it
  // from the input, the rest silence.
  void DecodeBlock(std::int16_t* history, const std::int16_t* block, std::size_t samples);
  // Audio was lost: the frame in progress is thrown away.
  void DiscardFrame();
  // The stream position of the next sample of the router's own demodulator.
  std::uint64_t SamplesDecoded() const;

  // A pipeline its owner runs: the block, before the pipeline takes it (its signal figures);
  // each frame the pipeline finishes; the block done (the outputs hear of it).
  void BeginBlock(const std::int16_t* block);
  void Frame(const std::string& line, const TFrameFacts& facts);
  void EndBlock(std::size_t samples, const std::int16_t* history);

  // Live input: the block starting at stream position `position` was captured at `time`;
  // frames are dated by when their end was captured.
  void BlockCaptured(std::uint64_t position, TWallTime time) { Clock_.Anchor(position, time); }
  // Tells the outputs about audio that never reached the demodulator.
  void Lost(std::uint64_t samples);
  // Ends the run: the demodulator's unfinished frame is discarded (what its look-ahead still
  // holds comes out), then the held frames and the outputs' End. Once.
  void Finish();

 private:
  TDemodulator& Demodulator();

  TFrameFanOut OwnOutputs_;
  TFrameFanOut& Outputs_;
  bool Lead_;
  TDemodulatorKind Kind_;
  std::string Prefix_;
  int Channel_ = 0;
  bool Settled_ = false;                       // what the outputs want is known (Start)
  bool Demodulates_ = false;                   // Demodulates(), once settled: asked every block
  std::unique_ptr<TDemodulator> Demodulator_;  // made on first use
  // Fed every block before the demodulator, so that a frame's audio is all there when it ends;
  // only when an output wants the figures (a transform per frame).
  std::unique_ptr<TSignalEstimator> Signal_;
  TCaptureClock Clock_;
  bool Finished_ = false;
};

}  // namespace vork3
