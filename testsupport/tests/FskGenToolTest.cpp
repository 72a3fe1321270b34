// The tool vork3-fskgen run as a user runs it: its help, its output and wrong command lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/tests/Process.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using process::RunProgram;
using process::TProcessResult;

const std::string cTool = VORK3_FSKGEN_BINARY;
const std::string cExampleBits = "01101001110100101101011000111010";

TEST(FskGenTool, HelpFitsEightyColumns) {
  const TProcessResult result = RunProgram(cTool, {"--help"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Err, "");
  // Stops here when the help lacks its options, since the loop below would pass on empty output.
  ASSERT_NE(result.Out.find("--lead"), std::string::npos);
  std::istringstream lines(result.Out);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 80u) << line;
}

TEST(FskGenTool, WritesTheSamplesOfItsOptions) {
  testsupport::TFskOptions options;
  options.LeadPeriods = 600;
  // Two equal frames stand for --repeat 2 and LeadPeriods for --lead 600; the options left alone
  // must have the same defaults in the tool and in TFskOptions.
  const std::string expected =
      testsupport::ToWavBytes(testsupport::GenerateFrames({cExampleBits, cExampleBits}, options));
  const TProcessResult result =
      RunProgram(cTool, {"--bits", cExampleBits, "--repeat", "2", "--lead", "600", "-f", "wav"});
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.Err, "");
  // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents.
  EXPECT_TRUE(result.Out == expected) << "the WAV bytes differ";
}

// A wrong command line writes nothing, says why in one line that names the tool, and exits
// with 2, as vork3 does.
TEST(FskGenTool, WrongCommandLinesExitWithTwo) {
  // The two arguments with a line break check that the message stays on one line even when the bad
  // text itself holds a newline.
  const std::vector<std::vector<std::string>> wrong{
      {},
      {"--bits"},
      {"--bits", "0120"},
      {"--bits", "0\n1"},
      {"--bits", "01", "--bogus"},
      {"--bits", "01", "stray"},
      {"--bits", "01", "--repeat", "0"},
      {"--bits", "01", "--repeat", "x"},
      {"--bits", "01", "--format", "mp3"},
      {"--bits", "01", "--lead-silence", "-1"},
      {"--bits", "01", "--lead", "long"},
      {"--bits", "01", "--first-tone", "middle"},
      {"--bits", "01", "--bogus\nsecond line"},
  };
  for (const auto& arguments : wrong) {
    std::string shown;
    for (const std::string& argument : arguments)
      shown += " [" + argument + "]";
    // Names the command line in the failures of this round.
    SCOPED_TRACE(shown);
    const TProcessResult result = RunProgram(cTool, arguments);
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Out, "");
    // With position 0, rfind matches at the start only, so this is a prefix test.
    EXPECT_EQ(result.Err.rfind("vork3-fskgen: ", 0), 0u) << result.Err;
    // The first newline must be the last character. An empty Err would pass here, because npos
    // equals 0 - 1 in size_t, but it fails the prefix test above.
    EXPECT_EQ(result.Err.find('\n'), result.Err.size() - 1) << result.Err;
  }
}

}  // namespace
}  // namespace vork3
