// The robust demodulator's second opinion on the standard decoder's frames: lines and facts
// pass unchanged where both read alike, garbled lines of signals buried in noise lose their
// quality, and frames come out in order within a bounded delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "decoder/Decoder.h"
#include "decoder/robust/QualityCheck.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using testsupport::ExpectedLine;
using testsupport::RandomFrames;
using testsupport::TFskOptions;

struct TFrame {
  std::string Line;
  TFrameFacts Facts;
  std::uint64_t EmittedAt = 0;  // samples fed when the frame came out
};

// The standard decoder alone (`plain`) and through the check (`checked`), on the same blocks.
// `replace` may change a line before the check sees it, to stand for a garbled frame.
void Decode(std::vector<std::int16_t> samples, std::vector<TFrame>& plain,
            std::vector<TFrame>& checked,
            const std::function<void(std::string&)>& replace = nullptr) {
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);
  std::uint64_t fed = 0;
  TQualityCheck check([&](const std::string& line, const TFrameFacts& facts) {
    checked.push_back({line, facts, fed});
  });
  TDecoder decoder([&](const std::string& line, const TFrameFacts& facts) {
    plain.push_back({line, facts, fed});
    std::string seen = line;
    if (replace) replace(seen);
    check.Frame(seen, facts);
  });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    fed = start + cBlockSamples;
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
    check.Block(samples.data() + start);
  }
  decoder.Finalize();
  check.Finish();
}

TEST(QualityCheck, FramesBothReadAlikePassUnchangedInOrderWithinHalfASecond) {
  const std::vector<std::string> frames = RandomFrames(20, 3);
  TFskOptions options;
  options.NoiseRms = 2000.0;
  options.FrequencyOffset = 60.0;
  // A second of signal after the last frame, as live audio goes on.
  options.TrailingSilence = cSampleRate;
  std::vector<TFrame> plain, checked;
  Decode(testsupport::GenerateFrames(frames, options), plain, checked);
  ASSERT_EQ(plain.size(), frames.size());
  ASSERT_EQ(checked.size(), plain.size());
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_EQ(checked[k].Line, ExpectedLine(frames[k]));
    EXPECT_EQ(checked[k].Facts.StartSample, plain[k].Facts.StartSample);
    EXPECT_EQ(checked[k].Facts.EndSample, plain[k].Facts.EndSample);
    EXPECT_EQ(checked[k].Facts.Quality, plain[k].Facts.Quality);
    // Held for the robust demodulator's look-ahead, out within half a second of the end.
    EXPECT_LE(checked[k].EmittedAt - checked[k].Facts.EndSample, 0.5 * cSampleRate);
  }
}

TEST(QualityCheck, ALineReadOtherwiseOrElsewhereLosesHalfItsQuality) {
  const std::vector<std::string> frames = RandomFrames(6, 5);
  const auto samples = testsupport::GenerateFrames(frames);
  struct TCase {
    const char* Name;
    std::function<void(std::string&)> Replace;
  };
  // A symbol read as the other one; a line that is a real frame of the signal, but another.
  const std::vector<TCase> cases = {
      {"flipped symbol", [](std::string& line) { line[20] = line[20] == '0' ? '1' : '0'; }},
      {"another frame's line",
       [&](std::string& line) {
         line = line == ExpectedLine(frames[0]) ? ExpectedLine(frames[1]) : ExpectedLine(frames[0]);
       }},
  };
  for (const TCase& c : cases) {
    std::vector<TFrame> plain, checked;
    Decode(samples, plain, checked, c.Replace);
    ASSERT_EQ(checked.size(), frames.size()) << c.Name;
    for (std::size_t k = 0; k < checked.size(); ++k)
      EXPECT_FLOAT_EQ(checked[k].Facts.Quality, plain[k].Facts.Quality * 0.5f) << c.Name;
  }
}

// Buried in noise (RMS 9000 on a 16000 peak) the standard decoder garbles about one frame in
// ten, and its own figure lets most of those through a threshold of 0.7: the timing of a
// garbled frame is often perfect. The second opinion removes them and keeps the exact ones
// (here 15 garbled lines kept before, none after; 271 exact lines kept before and after).
TEST(QualityCheck, GarbledLinesOfASignalInNoiseFallBelowTheRecommendedThreshold) {
  const std::vector<std::string> frames = RandomFrames(300, 11);
  std::vector<std::string> expected;
  for (const std::string& bits : frames)
    expected.push_back(ExpectedLine(bits));
  std::sort(expected.begin(), expected.end());
  TFskOptions options;
  options.NoiseRms = 9000.0;
  options.NoiseSeed = 1;
  std::vector<TFrame> plain, checked;
  Decode(testsupport::GenerateFrames(frames, options), plain, checked);
  struct TCount {
    int ExactKept = 0;
    int WrongKept = 0;
  };
  auto count = [&](const std::vector<TFrame>& decoded) {
    TCount counts;
    for (const TFrame& frame : decoded) {
      if (frame.Facts.Quality < cRecommendedMinQuality) continue;
      const bool exact = std::binary_search(expected.begin(), expected.end(), frame.Line);
      (exact ? counts.ExactKept : counts.WrongKept) += 1;
    }
    return counts;
  };
  const TCount before = count(plain);
  const TCount after = count(checked);
  ASSERT_GE(before.WrongKept, 5) << "the signal should be hard enough to garble frames";
  EXPECT_LE(after.WrongKept, 1);
  EXPECT_GE(after.ExactKept, before.ExactKept - 2);
}

}  // namespace
}  // namespace vork3
