// The logging options of the program on recordings: JSON Lines that say what the plain lines
// say, positions that match the signal, the quality filter and the summary line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/Process.h"
#include "app/tests/TempFolder.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using process::RunProgram;
using process::TProcessResult;
using testsupport::ExpectedLine;

const std::string cProgram = VORK3_BINARY;
constexpr double cRate = 11025.0;                 // samples per second
constexpr double cBlockSeconds = 1024.0 / cRate;  // one block of the decoder
const std::vector<std::string> cFrames = {"01101001110100101101011000111010",
                                          "1100101011110000101011001010011101",
                                          "0000111100001111000011110000111100001111"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Seconds from the start of the signal to the end of the last symbol of each frame, as the
// generator lays the stretches out: lead, each frame's symbols, a gap after each.
std::vector<double> FrameEnds(const std::vector<std::string>& frames,
                              const testsupport::TFskOptions& options) {
  const std::vector<testsupport::TStretch> stretches = testsupport::FrameStretches(frames, options);
  std::vector<double> ends;
  double periods = stretches[0].Periods;
  std::size_t next = 1;
  for (const std::string& bits : frames) {
    for (std::size_t k = 0; k < bits.size(); ++k)
      periods += stretches[next++].Periods;
    ends.push_back(periods / testsupport::cSymbolRate);
    periods += stretches[next++].Periods;  // the gap, or the tail
  }
  return ends;
}

// "00:12:03.250" in seconds.
double PositionSeconds(const std::string& text) {
  int hours = 0;
  int minutes = 0;
  double seconds = 0.0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds), 3) << text;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

using LogOptions = TTempFolderTest;

// Every JSON line parses and says what the plain line says, with one file and with several
// (then naming the file) and with any number of jobs.
TEST_F(LogOptions, JsonLinesParseAndEqualThePlainLines) {
  const std::string first =
      Write("first.raw", testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames)));
  const std::string second = Write(
      "se\"c\\ond\xff.raw", testsupport::ToRawBytes(testsupport::GenerateFrames({cFrames[1]})));
  for (const std::vector<std::string>& inputs :
       {std::vector<std::string>{first}, std::vector<std::string>{first, second}}) {
    for (const char* jobs : {"1", "2"}) {
      std::vector<std::string> arguments = inputs;
      arguments.insert(arguments.end(), {"--jobs", jobs});
      const TProcessResult plain = RunProgram(cProgram, arguments);
      arguments.push_back("--json");
      const TProcessResult json = RunProgram(cProgram, arguments);
      ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
      ASSERT_EQ(json.ExitCode, 0) << json.Err;
      const std::vector<std::string> plainLines = Lines(plain.Out);
      const std::vector<std::string> jsonLines = Lines(json.Out);
      ASSERT_EQ(jsonLines.size(), plainLines.size()) << json.Out;
      ASSERT_FALSE(plainLines.empty());
      for (std::size_t k = 0; k < jsonLines.size(); ++k) {
        const nlohmann::json object = nlohmann::json::parse(jsonLines[k]);
        const std::string line = object.at("line");
        const std::string code = object.at("code");
        const std::string bits = object.at("bits");
        if (inputs.size() == 1) {
          EXPECT_EQ(line, plainLines[k]);
          EXPECT_FALSE(object.contains("file"));
        } else {
          // The plain line is "NAME: line"; the file name of the second is not UTF-8.
          EXPECT_TRUE(plainLines[k].ends_with(": " + line)) << plainLines[k];
          EXPECT_TRUE(object.contains("file"));
          EXPECT_EQ(object.contains("file_hex"), plainLines[k].starts_with(second));
        }
        EXPECT_EQ(bits + " : " + code, line);
        EXPECT_EQ(line, ExpectedLine(bits));
        EXPECT_EQ(object.at("symbols"), bits.size());
        // A clean signal at full amplitude, on tune.
        EXPECT_NEAR(object.at("level_dbfs").get<double>(), -6.2, 0.3);
        EXPECT_GT(object.at("snr_db").get<double>(), 20.0);
        EXPECT_NEAR(object.at("offset_hz").get<double>(), 0.0, 1.0);
        const double quality = object.at("quality");
        EXPECT_TRUE(quality >= 0.95 && quality <= 1.0) << quality;
        EXPECT_TRUE(object.at("position").is_string());
      }
    }
  }
}

struct TPositionCase {
  const char* Name;
  testsupport::TFskOptions Options;
};

void PrintTo(const TPositionCase& c, std::ostream* out) {
  *out << c.Name;
}

class Positions : public TTempFolderTest, public ::testing::WithParamInterface<TPositionCase> {};

// Each line's position, in text and in JSON, is the end of its frame in the recording, to
// within one block.
TEST_P(Positions, AreTheFramesEndsWithinOneBlock) {
  const testsupport::TFskOptions& options = GetParam().Options;
  const std::vector<double> ends = FrameEnds(cFrames, options);
  const double lead = options.LeadingSilence / cRate;
  const std::string input =
      Write("in.raw", testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames, options)));
  const TProcessResult text = RunProgram(cProgram, {"--timestamps", input});
  const TProcessResult json = RunProgram(cProgram, {"--json", input});
  ASSERT_EQ(text.ExitCode, 0) << text.Err;
  const std::vector<std::string> lines = Lines(text.Out);
  const std::vector<std::string> objects = Lines(json.Out);
  ASSERT_EQ(lines.size(), cFrames.size()) << text.Out;
  ASSERT_EQ(objects.size(), cFrames.size()) << json.Out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::size_t space = lines[k].find(' ');
    ASSERT_EQ(space, 12u) << lines[k];
    EXPECT_EQ(lines[k].substr(space + 1), ExpectedLine(cFrames[k]));
    const std::string position = lines[k].substr(0, space);
    EXPECT_EQ(nlohmann::json::parse(objects[k]).at("position"), position);
    EXPECT_NEAR(PositionSeconds(position), lead + ends[k], cBlockSeconds) << position;
  }
}

testsupport::TFskOptions LongSilenceFirst() {
  testsupport::TFskOptions options;
  options.LeadingSilence = 5 * 60 * 11025 + 123;
  return options;
}

testsupport::TFskOptions SlowAndNoisy() {
  testsupport::TFskOptions options;
  options.RateErrorPercent = -2.0;
  options.NoiseRms = 2000.0;
  options.GapPeriods = 300.0;
  return options;
}

INSTANTIATE_TEST_SUITE_P(Cases, Positions,
                         ::testing::Values(TPositionCase{"Clean", {}},
                                           TPositionCase{"AfterFiveMinutes", LongSilenceFirst()},
                                           TPositionCase{"SlowAndNoisy", SlowAndNoisy()}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The recommended filter drops what white noise decodes into and keeps a clean signal, and the
// summary counts both on standard error.
TEST_F(LogOptions, FilterDropsNoiseKeepsTheSignalAndTheSummaryCountsBoth) {
  std::mt19937 random(7);
  std::normal_distribution<double> gauss(0.0, 4000.0);
  std::vector<std::int16_t> noise(60 * 11025);
  for (std::int16_t& sample : noise)
    sample = static_cast<std::int16_t>(std::lround(std::clamp(gauss(random), -32768.0, 32767.0)));
  const std::string noiseFile = Write("noise.raw", testsupport::ToRawBytes(noise));
  const std::vector<std::int16_t> signal = testsupport::GenerateFrames(cFrames);
  const std::string signalFile = Write("signal.raw", testsupport::ToRawBytes(signal));

  const TProcessResult unfiltered = RunProgram(cProgram, {noiseFile, "--summary"});
  ASSERT_EQ(unfiltered.ExitCode, 0) << unfiltered.Err;
  const std::size_t junk = Lines(unfiltered.Out).size();
  ASSERT_GT(junk, 10u) << "the noise should decode into lines without the filter";
  // Frames of noise have figures too: a level and a signal-to-noise ratio near the floor.
  const std::string counts = "vork3: 00:01:00.000 of audio decoded, " + std::to_string(junk) +
                             " frames printed, 0 filtered out, 0 samples lost, median level ";
  ASSERT_TRUE(unfiltered.Err.starts_with(counts)) << unfiltered.Err;
  double level = 0.0;
  double snr = 0.0;
  double offset = 0.0;
  ASSERT_EQ(std::sscanf(unfiltered.Err.c_str() + counts.size(),
                        "%lf dBFS, SNR %lf dB, offset %lf Hz", &level, &snr, &offset),
            3)
      << unfiltered.Err;
  EXPECT_LT(snr, 3.0);

  const TProcessResult filtered =
      RunProgram(cProgram, {"--min-quality", "0.7", "--summary", noiseFile, signalFile});
  ASSERT_EQ(filtered.ExitCode, 0) << filtered.Err;
  std::string expected;
  for (const std::string& bits : cFrames)
    expected += signalFile + ": " + ExpectedLine(bits) + "\n";
  EXPECT_EQ(filtered.Out, expected);
  const std::uint64_t samples = noise.size() + signal.size();
  const auto milliseconds = samples * 1000 / 11025;
  char decoded[32];
  std::snprintf(decoded, sizeof decoded, "00:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(milliseconds / 60000),
                static_cast<unsigned long long>(milliseconds / 1000 % 60),
                static_cast<unsigned long long>(milliseconds % 1000));
  // The medians are those of the clean signal's frames: full amplitude, on tune.
  const std::string prefix = std::string("vork3: ") + decoded + " of audio decoded, " +
                             std::to_string(cFrames.size()) + " frames printed, " +
                             std::to_string(junk) + " filtered out, 0 samples lost, median level ";
  ASSERT_TRUE(filtered.Err.starts_with(prefix)) << filtered.Err;
  ASSERT_EQ(std::sscanf(filtered.Err.c_str() + prefix.size(), "%lf dBFS, SNR %lf dB, offset %lf Hz",
                        &level, &snr, &offset),
            3)
      << filtered.Err;
  EXPECT_NEAR(level, 20.0 * std::log10(16000.0 / 32767.0), 0.3);
  EXPECT_GT(snr, 20.0);
  EXPECT_NEAR(offset, 0.0, 1.0);
  EXPECT_TRUE(filtered.Err.ends_with(" Hz\n")) << filtered.Err;
}

// A signal buried in noise (RMS 9000 on a 16000 peak) garbles about one frame in ten, and
// many of those keep a perfect timing. With the quality filter, each frame takes the robust
// demodulator's second opinion: no garbled line passes 0.7, the exact ones do.
TEST_F(LogOptions, GarbledLinesOfASignalInNoiseDoNotPassTheRecommendedFilter) {
  const std::vector<std::string> frames = testsupport::RandomFrames(300, 11);
  std::vector<std::string> expected;
  for (const std::string& bits : frames)
    expected.push_back(ExpectedLine(bits));
  std::sort(expected.begin(), expected.end());
  testsupport::TFskOptions options;
  options.NoiseRms = 9000.0;
  const std::string file =
      Write("buried.raw", testsupport::ToRawBytes(testsupport::GenerateFrames(frames, options)));
  auto exact = [&](const std::string& line) {
    return std::binary_search(expected.begin(), expected.end(), line);
  };

  const TProcessResult plain = RunProgram(cProgram, {file});
  ASSERT_EQ(plain.ExitCode, 0) << plain.Err;
  const std::vector<std::string> all = Lines(plain.Out);
  const auto garbled = std::count_if(all.begin(), all.end(), [&](auto& l) { return !exact(l); });
  ASSERT_GE(garbled, 10) << "the noise should garble frames";

  const TProcessResult filtered = RunProgram(cProgram, {"--min-quality", "0.7", file});
  ASSERT_EQ(filtered.ExitCode, 0) << filtered.Err;
  const std::vector<std::string> kept = Lines(filtered.Out);
  for (const std::string& line : kept)
    EXPECT_TRUE(exact(line)) << line;
  EXPECT_GE(kept.size(), 260u);

  // JSON with the filter has the same lines, each with the figure that let it through.
  const TProcessResult json = RunProgram(cProgram, {"--json", "--min-quality", "0.7", file});
  ASSERT_EQ(json.ExitCode, 0) << json.Err;
  const std::vector<std::string> objects = Lines(json.Out);
  ASSERT_EQ(objects.size(), kept.size());
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const nlohmann::json object = nlohmann::json::parse(objects[k]);
    EXPECT_EQ(object.at("line").get<std::string>(), kept[k]);
    EXPECT_GE(object.at("quality").get<double>(), 0.7);
  }
}

}  // namespace
}  // namespace vork3
