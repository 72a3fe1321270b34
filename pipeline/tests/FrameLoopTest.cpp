// The frame loops as the drivers without a window run them: samples in, every frame to every
// output, for one channel or several.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/FrameLoop.h"
#include "pipeline/tests/Collect.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using testsupport::ExpectedLine;
using testsupport::TCollectingSink;
using testsupport::TVectorInput;

const std::string cFrameA = "01101001110100101101011000111010";
const std::string cFrameB = "1110001011010010110101100011101001";

// Frames A and B after `silence` samples of silence, then silence to `length` samples.
std::vector<std::int16_t> Signal(std::size_t length, int silence = 3000,
                                 const std::vector<std::string>& frames = {cFrameA, cFrameB},
                                 double offsetHz = 0.0) {
  testsupport::TFskOptions options;
  options.LeadingSilence = silence;
  options.FrequencyOffset = offsetHz;
  std::vector<std::int16_t> samples = testsupport::GenerateFrames(frames, options);
  samples.resize(length, 0);
  return samples;
}

std::vector<std::int16_t> Interleave(const std::vector<std::int16_t>& first,
                                     const std::vector<std::int16_t>& second) {
  std::vector<std::int16_t> frames;
  for (std::size_t k = 0; k < first.size(); ++k) {
    frames.push_back(first[k]);
    frames.push_back(second[k]);
  }
  return frames;
}

// A recording's run: everything, the rest completed with silence, the end.
void RunToEnd(TFrameLoop& loop, TSampleInput& input) {
  if (loop.DecodeAvailable(input)) loop.DecodeRest();
  loop.Finish();
}

// Whatever the sizes of the reads, every output gets every frame once, in order, then the end;
// the audio decoded is all of it, the last short block included.
TEST(FrameLoopTest, EveryOutputGetsEveryFrameInOrderWhateverTheReadSizes) {
  const std::size_t length = 8 * 1024 + 300;
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{700}, std::size_t{1024}, std::size_t{5000}}) {
    SCOPED_TRACE("reads of " + std::to_string(chunk));
    TVectorInput input(Signal(length), chunk);
    const std::unique_ptr<TFrameLoop> loop = MakeFrameLoop(1, TDemodulatorKind::Standard, "");
    TCollectingSink first;
    TCollectingSink second;
    loop->Attach(first);
    loop->Attach(second);
    RunToEnd(*loop, input);
    for (const TCollectingSink* sink : {&first, &second}) {
      EXPECT_EQ(sink->Lines(),
                (std::vector<std::string>{ExpectedLine(cFrameA), ExpectedLine(cFrameB)}));
      EXPECT_EQ(sink->Events, (std::vector<std::string>{"frame", "frame", "end"}));
      EXPECT_EQ(sink->DecodedSamples, length);
      EXPECT_EQ(sink->Blocks, 9);
      EXPECT_EQ(sink->Frames[0].Channel, 0);
      EXPECT_FALSE(sink->Frames[0].Time.has_value());  // a recording's frames are placed
    }
    EXPECT_EQ(loop->SamplesDecoded(), 9u * 1024);
  }
}

// A gap inside a long frame, after the block in which it began: the part of the block before
// the gap is thrown away (and counted once), and so is the frame the gap cut, rather than
// continued into a garbled line; frame B, after it, is whole.
TEST(FrameLoopTest, AGapThrowsAwayTheFrameItCut) {
  // From about 3150 to 5300; the gap at 4396 throws away 4096..4395.
  const std::string cut = testsupport::RandomFrames(1, 7, 80)[0];
  for (const std::size_t channels : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::vector<std::int16_t> samples = Signal(10 * 1024, 3000, {cut, cFrameB});
    if (channels == 2) samples = Interleave(samples, samples);
    TVectorInput whole(samples, 512, channels);
    TVectorInput gapped(samples, 512, channels);
    gapped.GapAt = 4396;
    TCollectingSink wholeSink;
    TCollectingSink gappedSink;
    const std::unique_ptr<TFrameLoop> wholeLoop =
        MakeFrameLoop(channels, TDemodulatorKind::Standard, "");
    const std::unique_ptr<TFrameLoop> gappedLoop =
        MakeFrameLoop(channels, TDemodulatorKind::Standard, "");
    wholeLoop->Attach(wholeSink);
    gappedLoop->Attach(gappedSink);
    RunToEnd(*wholeLoop, whole);
    RunToEnd(*gappedLoop, gapped);

    std::vector<std::string> expectedWhole;
    std::vector<std::string> expectedGapped;
    for (std::size_t c = 0; c < channels; ++c)
      expectedWhole.push_back(ExpectedLine(cut));
    for (std::size_t c = 0; c < channels; ++c) {
      expectedWhole.push_back(ExpectedLine(cFrameB));
      expectedGapped.push_back(ExpectedLine(cFrameB));
    }
    EXPECT_EQ(wholeSink.Lines(), expectedWhole);
    EXPECT_EQ(gappedSink.Lines(), expectedGapped);
    EXPECT_EQ(gapped.DiscardedFrames, 300u);
    EXPECT_EQ(gappedSink.DecodedSamples, 10u * 1024 - 300);
  }
}

// An output that fails stops the loop: no more input is taken, the rest is not decoded, and
// the others hear no more frames.
TEST(FrameLoopTest, AFailingOutputStopsTheLoop) {
  for (const std::size_t channels : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    std::vector<std::int16_t> samples = Signal(12 * 1024 + 300);
    if (channels == 2) samples = Interleave(samples, std::vector<std::int16_t>(samples.size()));
    TVectorInput input(samples, 256, channels);
    const std::unique_ptr<TFrameLoop> loop =
        MakeFrameLoop(channels, TDemodulatorKind::Standard, "");
    TCollectingSink failing;
    failing.FailAfterFrames = 1;
    TCollectingSink other;
    loop->Attach(failing);
    loop->Attach(other);
    EXPECT_FALSE(loop->DecodeAvailable(input));
    EXPECT_TRUE(loop->Failed());
    const int blocks = other.Blocks;
    loop->DecodeRest();
    loop->Finish();
    EXPECT_EQ(other.Blocks, blocks);
    EXPECT_LT(other.DecodedSamples, 12u * 1024);
    EXPECT_EQ(other.Lines(), std::vector<std::string>{ExpectedLine(cFrameA)});
  }
}

// One channel or several: the frames of every channel reach the outputs in the order they
// end, also when they end in the same block and when the demodulator gives them out only at
// the end, marked with their channel (0 when there is one), with the input's prefix; the
// audio decoded and the end are told once, the end after every frame.
TEST(FrameLoopTest, ChannelsFramesComeInTheOrderTheyEnd) {
  const std::size_t length = 5 * 1024;
  // Channel 1 hears B ending a little later, in the same block, than A on channel 2.
  const std::vector<std::int16_t> late = Signal(length, 3150, {cFrameB});
  const std::vector<std::int16_t> early = Signal(length, 3100, {cFrameA});
  struct TCase {
    std::size_t Channels;
    TDemodulatorKind Kind;
    std::vector<std::string> Lines;
    std::vector<int> Marks;
  };
  const std::vector<TCase> cases{
      {1, TDemodulatorKind::Standard, {ExpectedLine(cFrameB)}, {0}},
      {2, TDemodulatorKind::Standard, {ExpectedLine(cFrameA), ExpectedLine(cFrameB)}, {2, 1}},
      // Its look-ahead holds both frames until the end.
      {2, TDemodulatorKind::Robust, {ExpectedLine(cFrameA), ExpectedLine(cFrameB)}, {2, 1}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(std::to_string(test.Channels) + " channels, " +
                 (test.Kind == TDemodulatorKind::Robust ? "robust" : "standard"));
    TVectorInput input(test.Channels == 1 ? late : Interleave(late, early), 1024, test.Channels);
    const std::unique_ptr<TFrameLoop> loop = MakeFrameLoop(test.Channels, test.Kind, "in.wav: ");
    TCollectingSink first;
    TCollectingSink second;
    loop->Attach(first);
    loop->Attach(second);
    RunToEnd(*loop, input);
    for (const TCollectingSink* sink : {&first, &second}) {
      EXPECT_EQ(sink->Lines(), test.Lines);
      std::vector<int> marks;
      for (const auto& frame : sink->Frames) {
        marks.push_back(frame.Channel);
        EXPECT_EQ(frame.Prefix, "in.wav: ");
      }
      EXPECT_EQ(marks, test.Marks);
      if (sink->Frames.size() == 2) {  // the fixture: both end in one block
        EXPECT_EQ(sink->Frames[0].Facts.EndSample / 1024, sink->Frames[1].Facts.EndSample / 1024);
      }
      std::vector<std::string> events(test.Lines.size(), "frame");
      events.push_back("end");
      EXPECT_EQ(sink->Events, events);
      EXPECT_EQ(sink->DecodedSamples, length);
    }
  }
}

// The signal figures are measured when an output wants them, whichever it is and for every
// channel, and then every output gets them; when none wants them no frame has them.
TEST(FrameLoopTest, SignalFiguresComeExactlyWhenAnOutputWantsThem) {
  struct TCase {
    std::size_t Channels;
    bool FirstWants;
    bool SecondWants;
  };
  for (const TCase& test : {TCase{1, false, false}, TCase{1, true, false}, TCase{1, false, true},
                            TCase{2, false, false}, TCase{2, true, false}, TCase{2, false, true}}) {
    SCOPED_TRACE(std::to_string(test.Channels) + " channels, wanted by " +
                 (test.FirstWants    ? "the first"
                  : test.SecondWants ? "the second"
                                     : "none"));
    std::vector<std::int16_t> samples = Signal(8 * 1024, 3000, {cFrameA}, 40.0);
    if (test.Channels == 2) samples = Interleave(samples, samples);
    TVectorInput input(samples, 1024, test.Channels);
    const std::unique_ptr<TFrameLoop> loop =
        MakeFrameLoop(test.Channels, TDemodulatorKind::Standard, "");
    TCollectingSink first;
    TCollectingSink second;
    first.WantsFigures = test.FirstWants;
    second.WantsFigures = test.SecondWants;
    loop->Attach(first);
    loop->Attach(second);
    RunToEnd(*loop, input);
    const bool wanted = test.FirstWants || test.SecondWants;
    for (const TCollectingSink* sink : {&first, &second}) {
      ASSERT_EQ(sink->Frames.size(), test.Channels);
      for (const auto& frame : sink->Frames) {
        ASSERT_EQ(frame.Facts.Signal.has_value(), wanted);
        if (wanted) {
          EXPECT_NEAR(frame.Facts.Signal->OffsetHz, 40.0f, 5.0f);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vork3
