// vork3 --input PATH --waterfall OUT: the picture of a recording, one row per block.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <QImage>
#include <QString>

#include "app/tests/Process.h"
#include "app/tests/TempFolder.h"
#include "display/Spectrum.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using process::RunProgram;
using process::TProcessResult;

const std::string cProgram = VORK3_BINARY;

using Waterfall = TTempFolderTest;

// The rows the program must write: the 2048-sample history after each block (the last block
// padded with silence), through the levels, capped at 255, columns 0..1023.
std::vector<std::uint8_t> ExpectedPixels(const std::vector<std::int16_t>& samples) {
  std::vector<std::int16_t> padded = samples;
  // Rounds up to whole blocks: 1500 samples become 2048, while 1024 stay 1024 and an empty
  // recording yields no rows.
  padded.resize((samples.size() + 1023) / 1024 * 1024, 0);
  std::array<std::int16_t, 2048> history{};
  std::array<std::uint16_t, 2048> levels{};
  TSpectrum spectrum;
  std::vector<std::uint8_t> pixels;
  for (std::size_t start = 0; start < padded.size(); start += 1024) {
    // The newer half becomes the older one, so each block counts in its own row and in the next;
    // the first row sees 1024 zeros before its block.
    std::copy(history.begin() + 1024, history.end(), history.begin());
    std::copy(padded.begin() + static_cast<long>(start),
              padded.begin() + static_cast<long>(start) + 1024, history.begin() + 1024);
    spectrum.ComputeLevels(history.data(), levels.data());
    for (int x = 0; x < 1024; ++x) {
      // The cap must come before the cast, which would wrap a level of 300 to 44.
      pixels.push_back(static_cast<std::uint8_t>(std::min<std::uint16_t>(levels[x], 255)));
    }
  }
  return pixels;
}

// The expected rows come from the same TSpectrum the test links, so this checks blocks, padding,
// capping and file layout rather than the spectrum's arithmetic.
TEST_F(Waterfall, PgmHoldsOneRowOfLevelsPerBlockAndLinesStillGoToStandardOutput) {
  testsupport::TFskOptions options;
  options.Amplitude = 32767.0 * 1.5;  // clipped full scale: levels above 255 appear too
  options.TrailingSilence = 700;      // the last block is short
  const std::vector<std::int16_t> samples =
      testsupport::GenerateFrames({"01101001110100101101011000111010"}, options);
  const std::string input = Write("signal.raw", testsupport::ToRawBytes(samples));
  const std::string picture = File("waterfall.pgm");

  // A run without the picture is the baseline: asking for one must not change the decoded text.
  const TProcessResult plain = RunProgram(cProgram, {"--input", input});
  const TProcessResult result = RunProgram(cProgram, {"--input", input, "--waterfall", picture});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out, plain.Out);
  EXPECT_EQ(result.Out, testsupport::ExpectedLine("01101001110100101101011000111010") + "\n");

  const std::vector<std::uint8_t> expected = ExpectedPixels(samples);
  const std::size_t rows = expected.size() / 1024;
  const std::string header = "P5\n1024 " + std::to_string(rows) + "\n255\n";
  const std::string bytes = Read(picture);
  ASSERT_EQ(bytes.substr(0, header.size()), header);
  const std::vector<std::uint8_t> pixels(bytes.begin() + static_cast<long>(header.size()),
                                         bytes.end());
  // Equal sizes rule out missing rows and trailing bytes, and keep the index below within both
  // vectors.
  ASSERT_EQ(pixels.size(), expected.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    ASSERT_EQ(pixels[i], expected[i]) << "row " << i / 1024 << " column " << i % 1024;
  }
  // Proves that the signal reached the top value, so the comparison above covered the bright end
  // of the range.
  EXPECT_NE(std::count(pixels.begin(), pixels.end(), 255), 0);
}

TEST_F(Waterfall, PngFromStandardInputMatchesThePgmOfTheFile) {
  const std::vector<std::int16_t> samples = testsupport::GenerateFrames({std::string(40, '1')});
  const std::string raw = testsupport::ToRawBytes(samples);
  const std::string input = Write("signal.raw", raw);
  ASSERT_EQ(RunProgram(cProgram, {"-i", input, "-w", File("a.pgm")}).ExitCode, 0);
  // The same bytes now arrive through the child's standard input, and only the extension of the
  // output name asks for PNG.
  const TProcessResult fromPipe = RunProgram(cProgram, {"-i", "-", "-w", File("b.png")}, raw);
  ASSERT_EQ(fromPipe.ExitCode, 0) << fromPipe.Err;
  const QImage pgm(QString::fromStdString(File("a.pgm")));
  const QImage png(QString::fromStdString(File("b.png")));
  // Two images that failed to load would compare equal, so the reference must be known to have
  // loaded.
  ASSERT_FALSE(pgm.isNull());
  // QImage equality also depends on the pixel format, which may differ between the two loaders;
  // one common format leaves only the grey values to compare.
  ASSERT_EQ(png.convertToFormat(QImage::Format_Grayscale8),
            pgm.convertToFormat(QImage::Format_Grayscale8));
}

// One command line that must be refused. In the cases below, exit code 2 goes with arguments that
// cannot be used and 1 with a run that fails on its files or data.
struct TBadWaterfall {
  const char* Name;
  std::vector<std::string> Arguments;  // "IN" and "DIR" stand for the fixture's paths
  std::string Input;                   // written to IN
  int ExitCode;
  // Only a part of the expected text, searched for anywhere in standard error.
  const char* Message;
};

class WaterfallError : public Waterfall, public ::testing::WithParamInterface<TBadWaterfall> {};

TEST_P(WaterfallError, OneLineOnStandardErrorAndNonZeroExit) {
  const TBadWaterfall& bad = GetParam();
  // Written for every case, even one whose arguments never name it.
  const std::string input = Write("in.raw", bad.Input);
  std::vector<std::string> arguments;
  for (const std::string& argument : bad.Arguments) {
    std::string value = argument;
    if (value == "IN") value = input;
    // A prefix test: "DIR/none/out.png" becomes none/out.png inside the fixture's folder. Nothing
    // creates "none", so that output cannot be opened.
    if (value.rfind("DIR/", 0) == 0) value = File(value.substr(4));
    arguments.push_back(value);
  }
  const TProcessResult result = RunProgram(cProgram, arguments);
  EXPECT_EQ(result.ExitCode, bad.ExitCode);
  EXPECT_NE(result.Err.find(bad.Message), std::string::npos) << result.Err;
  // Exactly one newline means that the message is a single, finished line with nothing after it.
  EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
}

// The two-byte inputs hold one 16-bit sample, so those cases cannot fail for lack of samples
// instead of for the reason they test. The names become part of the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaterfallError,
    ::testing::Values(
        TBadWaterfall{
            "UnknownFormat", {"-i", "IN", "-w", "DIR/out.xyz"}, "\1\2", 2, ".png or .pgm"},
        TBadWaterfall{"WithoutInput", {"-w", "DIR/out.png"}, "", 2, "name one"},
        TBadWaterfall{"MissingFolder",
                      {"-i", "IN", "-w", "DIR/none/out.png"},
                      "\1\2",
                      1,
                      "cannot write the waterfall"},
        TBadWaterfall{"EmptyInput", {"-i", "IN", "-w", "DIR/out.png"}, "", 1, "no samples"}),
    [](const ::testing::TestParamInfo<TBadWaterfall>& info) { return info.param.Name; });

}  // namespace
}  // namespace vork3
