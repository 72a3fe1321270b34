// vork3 --demod robust end to end: a recording whose tones are 200 Hz off, which the default
// demodulator cannot read.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/tests/Process.h"
#include "app/tests/TempFolder.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using process::RunProgram;
using process::TProcessResult;

const std::string cProgram = VORK3_BINARY;

using RobustCli = TTempFolderTest;

TEST_F(RobustCli, PrintsTheExactLinesOfARecording200HzOff) {
  const std::vector<std::string> frames = testsupport::RandomFrames(6, 12, 40);
  std::string expected;
  for (const std::string& bits : frames)
    expected += testsupport::ExpectedLine(bits) + "\n";
  testsupport::TFskOptions options;
  options.FrequencyOffset = 200;
  options.NoiseRms = 2000;
  const std::string path =
      Write("off.wav", testsupport::ToWavBytes(testsupport::GenerateFrames(frames, options)));

  const TProcessResult robust = RunProgram(cProgram, {"--demod", "robust", path});
  EXPECT_EQ(robust.ExitCode, 0) << robust.Err;
  EXPECT_EQ(robust.Out, expected);
  // The same from standard input, with the quality filter.
  const TProcessResult piped =
      RunProgram(cProgram, {"--demod=robust", "--min-quality", "0.7", "-"},
                 testsupport::ToWavBytes(testsupport::GenerateFrames(frames, options)));
  EXPECT_EQ(piped.Out, expected) << piped.Err;

  const TProcessResult standard = RunProgram(cProgram, {path});
  EXPECT_EQ(standard.ExitCode, 0);
  EXPECT_EQ(standard.Out.find(testsupport::ExpectedLine(frames[0])), std::string::npos);
}

}  // namespace
}  // namespace vork3
