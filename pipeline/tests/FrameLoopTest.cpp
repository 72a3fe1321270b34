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

// A gap inside frame A: the part of the block before it is thrown away (and counted), and so
// is frame A, which the gap cut; frame B, after it, is whole.
TEST(FrameLoopTest, AGapThrowsAwayTheFrameItCut) {
  struct TCase {
    std::size_t Channels;
    const char* Name;
  };
  for (const TCase& test : {TCase{1, "one channel"}, TCase{2, "two channels"}}) {
    SCOPED_TRACE(test.Name);
    std::vector<std::int16_t> samples = Signal(8 * 1024);
    if (test.Channels == 2) samples = Interleave(samples, samples);
    TVectorInput whole(samples, 512, test.Channels);
    TVectorInput cut(samples, 512, test.Channels);
    cut.GapAt = 3600;  // within frame A, which lasts from about 3150 to 4100
    TCollectingSink wholeSink;
    TCollectingSink cutSink;
    const std::unique_ptr<TFrameLoop> wholeLoop =
        MakeFrameLoop(test.Channels, TDemodulatorKind::Standard, "");
    const std::unique_ptr<TFrameLoop> cutLoop =
        MakeFrameLoop(test.Channels, TDemodulatorKind::Standard, "");
    wholeLoop->Attach(wholeSink);
    cutLoop->Attach(cutSink);
    RunToEnd(*wholeLoop, whole);
    RunToEnd(*cutLoop, cut);

    std::vector<std::string> both{ExpectedLine(cFrameA), ExpectedLine(cFrameB)};
    std::vector<std::string> afterGap{ExpectedLine(cFrameB)};
    if (test.Channels == 2) {
      both = {both[0], both[0], both[1], both[1]};
      afterGap = {afterGap[0], afterGap[0]};
    }
    EXPECT_EQ(wholeSink.Lines(), both);
    EXPECT_EQ(cutSink.Lines(), afterGap);
    EXPECT_EQ(cut.DiscardedFrames, 3600u % 1024);  // counted once, not per channel
    EXPECT_EQ(cutSink.DecodedSamples, 8u * 1024 - 3600 % 1024);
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
// end, marked with their channel (0 when there is one), with the input's prefix; the audio
// decoded and the end are told once.
TEST(FrameLoopTest, ChannelsFramesComeInTheOrderTheyEnd) {
  const std::size_t length = 10 * 1024;
  // Channel 1 hears A late; channel 2 hears B early.
  const std::vector<std::int16_t> late = Signal(length, 6000, {cFrameA});
  const std::vector<std::int16_t> early = Signal(length, 1000, {cFrameB});
  struct TCase {
    std::size_t Channels;
    std::vector<std::string> Lines;
    std::vector<int> Marks;
  };
  const std::vector<TCase> cases{
      {1, {ExpectedLine(cFrameA)}, {0}},
      {2, {ExpectedLine(cFrameB), ExpectedLine(cFrameA)}, {2, 1}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(std::to_string(test.Channels) + " channels");
    TVectorInput input(test.Channels == 1 ? late : Interleave(late, early), 1000, test.Channels);
    const std::unique_ptr<TFrameLoop> loop =
        MakeFrameLoop(test.Channels, TDemodulatorKind::Standard, "in.wav: ");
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
      EXPECT_EQ(sink->Events.back(), "end");
      EXPECT_EQ(std::count(sink->Events.begin(), sink->Events.end(), "end"), 1);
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
