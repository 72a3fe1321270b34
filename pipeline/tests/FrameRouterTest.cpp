// The frame router as its two kinds of owner use it: a loop that has it demodulate, and the
// window, which runs the standard pipeline itself and hands the router its frames.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/Decoder.h"
#include "pipeline/FrameRouter.h"
#include "pipeline/tests/Collect.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using testsupport::ExpectedLine;
using testsupport::TCollectingSink;

const std::string cFrameA = "01101001110100101101011000111010";
const std::string cFrameB = "1110001011010010110101100011101001";

std::vector<std::int16_t> Blocks(int count, double offsetHz = 0.0) {
  testsupport::TFskOptions options;
  options.LeadingSilence = 2000;
  options.FrequencyOffset = offsetHz;
  std::vector<std::int16_t> samples = testsupport::GenerateFrames({cFrameA, cFrameB}, options);
  samples.resize(static_cast<std::size_t>(count) * cBlockSamples, 0);
  return samples;
}

// The block at `index` through the router's own demodulator; the history is the router's
// owner's.
struct TOwnDemodulator {
  TFrameRouter& Router;
  std::array<std::int16_t, cHistorySamples> History{};
  void Block(const std::int16_t* block) {
    Router.DecodeBlock(History.data(), block, cBlockSamples);
  }
};

// Whether the router must demodulate itself, or may take the frames of a standard pipeline its
// owner runs: only the standard demodulator unchecked can be run outside.
TEST(FrameRouterTest, DemodulatesUnlessTheStandardPipelineWillDo) {
  struct TCase {
    TDemodulatorKind Kind;
    bool OutputChecksQuality;
    bool Demodulates;
  };
  for (const TCase& test :
       {TCase{TDemodulatorKind::Standard, false, false},
        TCase{TDemodulatorKind::Standard, true, true}, TCase{TDemodulatorKind::Robust, false, true},
        TCase{TDemodulatorKind::Robust, true, true}}) {
    TFrameRouter router(test.Kind);
    TCollectingSink plain;
    TCollectingSink checking;
    checking.WantsCheck = test.OutputChecksQuality;
    router.Attach(plain);
    router.Attach(checking);
    EXPECT_EQ(router.Demodulates(), test.Demodulates)
        << (test.Kind == TDemodulatorKind::Robust ? "robust" : "standard")
        << (test.OutputChecksQuality ? ", checked" : "");
  }
}

// The window's way (its own pipeline, frames handed in) and a loop's way (the router's own
// standard demodulator) give the outputs the same frames, with the same facts and figures,
// and the same blocks.
TEST(FrameRouterTest, AnOwnersPipelineAndTheRoutersOwnGiveTheSameFrames) {
  const std::vector<std::int16_t> samples = Blocks(10, 30.0);
  TFrameRouter outside;
  TFrameRouter inside;
  TCollectingSink outsideSink;
  TCollectingSink insideSink;
  outsideSink.WantsFigures = true;
  insideSink.WantsFigures = true;
  outside.Attach(outsideSink);
  inside.Attach(insideSink);
  ASSERT_FALSE(outside.Demodulates());

  TDecoder decoder([&outside](const std::string& line, const TFrameFacts& facts) {
    outside.Frame(line, facts);
  });
  decoder.StartUp();
  std::array<std::int16_t, cHistorySamples> history{};
  TOwnDemodulator own{inside};
  for (std::size_t at = 0; at < samples.size(); at += cBlockSamples) {
    outside.BeginBlock(samples.data() + at);
    RunBlockPipeline(history.data(), samples.data() + at, decoder);
    outside.EndBlock(cBlockSamples, history.data());
    own.Block(samples.data() + at);
  }
  outside.Finish();
  inside.Finish();

  EXPECT_EQ(insideSink.Lines(),
            (std::vector<std::string>{ExpectedLine(cFrameA), ExpectedLine(cFrameB)}));
  ASSERT_EQ(outsideSink.Lines(), insideSink.Lines());
  for (std::size_t k = 0; k < insideSink.Frames.size(); ++k) {
    const TFrameFacts& a = outsideSink.Frames[k].Facts;
    const TFrameFacts& b = insideSink.Frames[k].Facts;
    EXPECT_EQ(a.StartSample, b.StartSample);
    EXPECT_EQ(a.EndSample, b.EndSample);
    EXPECT_EQ(a.Quality, b.Quality);
    ASSERT_TRUE(a.Signal.has_value() && b.Signal.has_value());
    EXPECT_EQ(a.Signal->OffsetHz, b.Signal->OffsetHz);
    EXPECT_EQ(a.Signal->LevelDbfs, b.Signal->LevelDbfs);
    EXPECT_NEAR(b.Signal->OffsetHz, 30.0f, 5.0f);
  }
  EXPECT_EQ(outsideSink.DecodedSamples, insideSink.DecodedSamples);
  EXPECT_EQ(own.History, history);
  EXPECT_EQ(outsideSink.Events, insideSink.Events);
}

// Live input: each frame is dated by when its end was captured, from the latest block's
// capture time; without capture times (a recording) frames carry none.
TEST(FrameRouterTest, LiveFramesAreDatedByTheCaptureOfTheirEnd) {
  const std::vector<std::int16_t> samples = Blocks(10);
  const TWallTime start = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  for (const bool live : {false, true}) {
    TFrameRouter router;
    TCollectingSink sink;
    router.Attach(sink);
    TOwnDemodulator own{router};
    for (std::size_t at = 0; at < samples.size(); at += cBlockSamples) {
      // Blocks captured 3 ms late from the second one on: the latest anchor counts.
      const auto late = std::chrono::milliseconds(at == 0 ? 0 : 3);
      if (live)
        router.BlockCaptured(at, start + late + std::chrono::microseconds(at * 1000000 / 11025));
      own.Block(samples.data() + at);
    }
    router.Finish();
    ASSERT_EQ(sink.Frames.size(), 2u);
    for (const auto& frame : sink.Frames) {
      ASSERT_EQ(frame.Time.has_value(), live);
      if (!live) continue;
      const auto expected = start + std::chrono::milliseconds(3) +
                            std::chrono::microseconds(frame.Facts.EndSample * 1000000 / 11025);
      EXPECT_LT(std::chrono::abs(*frame.Time - expected), std::chrono::milliseconds(1));
    }
  }
}

// An output that filters by quality gets the standard demodulator's frames with the second
// opinion, which holds each frame back a while; the frames are the same.
TEST(FrameRouterTest, AQualityFilteringOutputGetsFramesAfterTheSecondOpinion) {
  const std::vector<std::int16_t> samples = Blocks(16);
  std::vector<int> arrival[2];  // the block after which each frame came, unchecked and checked
  std::vector<std::string> lines[2];
  for (const bool checked : {false, true}) {
    TFrameRouter router;
    TCollectingSink sink;
    sink.WantsCheck = checked;
    router.Attach(sink);
    TOwnDemodulator own{router};
    for (std::size_t at = 0; at < samples.size(); at += cBlockSamples) {
      own.Block(samples.data() + at);
      while (arrival[checked].size() < sink.Frames.size())
        arrival[checked].push_back(static_cast<int>(at / cBlockSamples));
    }
    router.Finish();
    lines[checked] = sink.Lines();
  }
  EXPECT_EQ(lines[false], lines[true]);
  ASSERT_EQ(arrival[false].size(), 2u);
  ASSERT_EQ(arrival[true].size(), 2u);
  EXPECT_GT(arrival[true][0], arrival[false][0]);
}

// The robust demodulator still holds the last frames in its look-ahead when the audio ends:
// they reach the outputs on Finish, before the outputs' End.
TEST(FrameRouterTest, FramesInTheLookAheadComeOutBeforeTheEnd) {
  const std::vector<std::int16_t> samples = Blocks(6, 200.0);
  TFrameRouter router(TDemodulatorKind::Robust);
  TCollectingSink sink;
  router.Attach(sink);
  TOwnDemodulator own{router};
  for (std::size_t at = 0; at < samples.size(); at += cBlockSamples)
    own.Block(samples.data() + at);
  const std::size_t beforeFinish = sink.Frames.size();
  router.Finish();
  router.Finish();  // once
  EXPECT_LT(beforeFinish, 2u);
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{ExpectedLine(cFrameA), ExpectedLine(cFrameB)}));
  EXPECT_EQ(sink.Events, (std::vector<std::string>{"frame", "frame", "end"}));
}

}  // namespace
}  // namespace vork3
