// The log output: times, positions, text and JSON lines, the filter and the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "output/FrameLog.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using namespace std::chrono;
using nlohmann::json;

const std::string cLine = "01101001110100101101011000111010 : 7134-6B";

TWallTime Utc(int year, unsigned month, unsigned day, int hour, int minute, int second,
              int millisecond) {
  return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
         seconds{second} + milliseconds{millisecond};
}

TFrameFacts Facts(std::uint64_t end, float quality) {
  TFrameFacts facts;
  facts.StartSample = end > 1000 ? end - 1000 : 0;
  facts.EndSample = end;
  facts.Symbols = 32;
  facts.Quality = quality;
  return facts;
}

TEST(FrameLogTime, Positions) {
  const struct {
    std::uint64_t Sample;
    const char* Text;
  } cases[] = {
      {0, "00:00:00.000"},
      {11, "00:00:00.000"},  // 0.998 ms: truncated, never rounded up
      {12, "00:00:00.001"},
      {11024, "00:00:00.999"},
      {11025, "00:00:01.000"},
      {7973832, "00:12:03.250"},
      {11025ull * 3600 * 100 + 11025 * 61, "100:01:01.000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatPosition(c.Sample), c.Text) << c.Sample;
}

TEST(FrameLogTime, UtcTimes) {
  EXPECT_EQ(FormatUtcTime(Utc(2026, 12, 17, 4, 21, 7, 413)), "2026-12-17T04:21:07.413Z");
  EXPECT_EQ(FormatUtcTime(TWallTime{}), "1970-01-01T00:00:00.000Z");
  // Truncated to the millisecond, also before 1970.
  EXPECT_EQ(FormatUtcTime(Utc(2024, 2, 29, 23, 59, 59, 999) + microseconds(999)),
            "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(FormatUtcTime(TWallTime{} - microseconds(1)), "1969-12-31T23:59:59.999Z");
}

TEST(FrameLogTime, CaptureClockDatesPositionsFromTheLatestBlock) {
  TCaptureClock clock;
  EXPECT_FALSE(clock.Anchored());
  const TWallTime captured = Utc(2026, 12, 17, 4, 21, 7, 0);
  clock.Anchor(0, captured - seconds(5));
  clock.Anchor(11025 * 10, captured);  // the latest anchor wins
  EXPECT_TRUE(clock.Anchored());
  EXPECT_EQ(clock.TimeOf(11025 * 10), captured);
  EXPECT_EQ(clock.TimeOf(11025 * 11), captured + seconds(1));
  // A frame that ended in an earlier block: 2205 samples are 200 ms.
  EXPECT_EQ(clock.TimeOf(11025 * 10 - 2205), captured - milliseconds(200));
}

TEST(FrameLogJson, HoldsEveryField) {
  const json recording =
      json::parse(FormatJsonFrame(cLine, Facts(11025 * 2, 0.98765f), TTimeSource::Recording,
                                  FormatPosition(11025 * 2), std::nullopt));
  EXPECT_EQ(recording, (json{{"line", cLine},
                             {"bits", "01101001110100101101011000111010"},
                             {"code", "7134-6B"},
                             {"symbols", 32},
                             {"quality", 0.988},
                             {"position", "00:00:02.000"}}));

  const json live = json::parse(FormatJsonFrame(cLine, Facts(0, 1.0f), TTimeSource::Live,
                                                "2026-12-17T04:21:07.413Z", "in.raw"));
  EXPECT_EQ(live.at("time"), "2026-12-17T04:21:07.413Z");
  EXPECT_EQ(live.at("file"), "in.raw");
  EXPECT_FALSE(live.contains("position"));
  EXPECT_FALSE(live.contains("file_hex"));
}

// The signal figures, when measured, come with one decimal; without them there are no keys.
TEST(FrameLogJson, SignalFiguresWithOneDecimal) {
  TFrameFacts facts = Facts(11025, 1.0f);
  facts.Signal = TSignalFigures{-12.345f, 18.25f, -0.04f};
  const json object = json::parse(
      FormatJsonFrame(cLine, facts, TTimeSource::Recording, "00:00:01.000", std::nullopt));
  EXPECT_EQ(object.at("level_dbfs"), -12.3);
  EXPECT_EQ(object.at("snr_db"), 18.3);
  EXPECT_EQ(object.at("offset_hz"), 0.0);
  EXPECT_EQ(FormatJsonFrame(cLine, facts, TTimeSource::Recording, "00:00:01.000", std::nullopt)
                .find("-0.0"),
            std::string::npos);
  const json without = json::parse(
      FormatJsonFrame(cLine, Facts(11025, 1.0f), TTimeSource::Recording, "x", std::nullopt));
  EXPECT_FALSE(without.contains("level_dbfs"));
  EXPECT_FALSE(without.contains("snr_db"));
  EXPECT_FALSE(without.contains("offset_hz"));
}

TEST(FrameLogJson, AnyFileNameGivesValidJson) {
  const struct {
    std::string Name;
    std::string Shown;               // the "file" value after parsing
    std::optional<std::string> Hex;  // "file_hex", only for names that are not UTF-8
  } cases[] = {
      {"plain.raw", "plain.raw", std::nullopt},
      {"quote\" back\\slash\nnew\tline\x01.raw", "quote\" back\\slash\nnew\tline\x01.raw",
       std::nullopt},
      {"M\xc3\xbcller \xe2\x82\xac.raw", "M\xc3\xbcller \xe2\x82\xac.raw", std::nullopt},
      {"\xff\xfe"
       "ab",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "ab",
       "fffe6162"},
      {"cut\xc3", "cut\xef\xbf\xbd", "637574c3"},  // sequence cut short
      {"\xed\xa0\x80.raw", "", "eda0802e726177"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    const std::string text =
        FormatJsonFrame(cLine, Facts(0, 1.0f), TTimeSource::Recording, "00:00:00.000", c.Name);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    json object;
    ASSERT_NO_THROW(object = json::parse(text)) << text;
    if (!c.Shown.empty()) {
      EXPECT_EQ(object.at("file"), c.Shown);
    }
    if (c.Hex) {
      EXPECT_EQ(object.at("file_hex"), *c.Hex);
    } else {
      EXPECT_FALSE(object.contains("file_hex")) << text;
    }
    EXPECT_EQ(object.at("line"), cLine);
  }
}

TEST(FrameLog, FormatsByOptions) {
  const TWallTime captured = Utc(2026, 12, 17, 4, 21, 7, 0);
  const TFrameFacts facts = Facts(11025 * 3 + 4557, 0.9f);  // ends 413.06 ms into second 3
  const auto logged = [&](const TLogOptions& options) {
    TFrameLog log(options);
    log.BlockCaptured(11025 * 3, captured);
    return log.Frame(cLine, facts);
  };
  EXPECT_EQ(logged({}), cLine);
  EXPECT_EQ(logged({.Timestamps = true}), "00:00:03.413 " + cLine);
  EXPECT_EQ(logged({.Timestamps = true, .Source = TTimeSource::Live}),
            "2026-12-17T04:21:07.413Z " + cLine);
  EXPECT_EQ(logged({.Json = true}),
            R"({"line":")" + cLine +
                R"(","bits":"01101001110100101101011000111010","code":"7134-6B","symbols":32,)"
                R"("quality":0.9,"position":"00:00:03.413"})");
}

TEST(FrameLog, FiltersByQualityAndCountsForTheSummary) {
  TFrameLog log({.MinQuality = cRecommendedMinQuality});
  log.Decoded(11025 * 600);
  log.Lost(2048);
  EXPECT_TRUE(log.Frame(cLine, Facts(100, cRecommendedMinQuality)));  // the threshold keeps
  EXPECT_FALSE(log.Frame(cLine, Facts(200, 0.59f)));
  EXPECT_FALSE(log.Frame(cLine, Facts(300, 0.0f)));
  EXPECT_TRUE(log.Frame(cLine, Facts(400, 1.0f)));
  EXPECT_EQ(FormatSummary(log.Summary()),
            "vork3: 00:10:00.000 of audio decoded, 2 frames printed, 2 filtered out, "
            "2048 samples lost");
  // Without a threshold nothing is filtered, whatever the quality.
  TFrameLog all({});
  EXPECT_TRUE(all.Frame(cLine, Facts(100, 0.0f)));
  EXPECT_EQ(all.Summary().FilteredOut, 0u);
}

// The summary adds the medians of the printed frames' figures: frames filtered out and
// frames without figures do not count, and without any there are none.
TEST(FrameLog, SummaryAddsTheMediansOfThePrintedFrames) {
  TFrameLog log({.MinQuality = cRecommendedMinQuality, .SignalFigures = true});
  log.Decoded(11025 * 60);
  auto frame = [](float quality, float level, float snr, float offset) {
    TFrameFacts facts = Facts(5000, quality);
    facts.Signal = TSignalFigures{level, snr, offset};
    return facts;
  };
  const std::string base =
      "vork3: 00:01:00.000 of audio decoded, 0 frames printed, 1 filtered out, 0 samples lost";
  EXPECT_FALSE(log.Frame(cLine, frame(0.1f, -3.0f, 30.0f, 100.0f)));
  EXPECT_EQ(FormatSummary(log.Summary()), base);
  EXPECT_TRUE(log.Frame(cLine, frame(0.9f, -20.0f, 10.0f, 5.0f)));
  EXPECT_TRUE(log.Frame(cLine, frame(0.9f, -12.0f, 18.0f, -2.0f)));
  EXPECT_TRUE(log.Frame(cLine, frame(0.9f, -10.0f, 20.44f, 3.0f)));
  EXPECT_TRUE(log.Frame(cLine, Facts(6000, 0.9f)));  // no figures
  EXPECT_EQ(FormatSummary(log.Summary()),
            "vork3: 00:01:00.000 of audio decoded, 4 frames printed, 1 filtered out, 0 samples "
            "lost, median level -12.0 dBFS, SNR 18.0 dB, offset +3.0 Hz");
  // An even count takes the mean of the middle two; another input's figures join in.
  TLogSummary other;
  other.AddFigures(log.Summary());
  TLogSummary more;
  more.Levels.Add(-1.0f);
  more.Snrs.Add(40.0f);
  more.Offsets.Add(-50.0f);
  other.AddFigures(more);
  const std::string text = FormatSummary(other);
  EXPECT_TRUE(text.ends_with(", median level -11.0 dBFS, SNR 19.2 dB, offset +0.5 Hz")) << text;
}

// The median as it would be taken with every figure kept: sorted, the middle one or the mean
// of the middle two, rounded to the one decimal shown.
double PlainMedian(std::vector<float> values) {
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  const double median = values.size() % 2 == 1
                            ? values[half]
                            : (static_cast<double>(values[half - 1]) + values[half]) / 2.0;
  const double shown = std::round(static_cast<double>(static_cast<float>(median)) * 10.0) / 10.0;
  return shown == 0.0 ? 0.0 : shown;
}

// The summary keeps counts per step of 0.1 rather than every figure, and must print the
// medians all the figures would give, to the last decimal: odd and even counts, figures
// exactly between two steps, many equal figures, and inputs merged from parallel jobs.
TEST(FrameLog, SummaryMediansEqualThoseOfAllTheFigures) {
  const struct {
    const char* Name;
    int Count;
    float Spread;  // of the figures around a typical signal
    float Grid;    // figures on a grid of this many units and a half (0: as measured)
  } cases[] = {
      {"one frame", 1, 3.0f, 0.0f},
      {"two frames", 2, 3.0f, 0.0f},
      {"an odd short run", 7, 4.0f, 0.0f},
      {"an even short run", 8, 4.0f, 0.0f},
      {"between two steps", 10, 0.3f, 0.1f},
      {"many between two steps", 400, 1.0f, 0.1f},
      {"many equal figures", 1000, 2.0f, 1.0f},
      {"a long listen", 20000, 6.0f, 0.0f},
      {"a long listen, odd", 20001, 6.0f, 0.0f},
  };
  std::mt19937 random(20261217);
  for (const auto& c : cases) {
    std::normal_distribution<float> spread(0.0f, c.Spread);
    auto figure = [&](float middle) {
      const float value = middle + spread(random);
      if (c.Grid == 0.0f) return value;
      return (std::floor(value / c.Grid) + 0.5f) * c.Grid;
    };
    std::vector<float> levels, snrs, offsets;
    TLogSummary first, second;  // two inputs, merged as parallel jobs are
    for (int i = 0; i < c.Count; ++i) {
      levels.push_back(figure(-24.0f));
      snrs.push_back(figure(14.0f));
      offsets.push_back(figure(0.0f));
      TLogSummary& part = i % 3 == 0 ? first : second;
      part.Levels.Add(levels.back());
      part.Snrs.Add(snrs.back());
      part.Offsets.Add(offsets.back());
    }
    first.AddFigures(second);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  ", median level %.1f dBFS, SNR %.1f dB, offset %+.1f Hz", PlainMedian(levels),
                  PlainMedian(snrs), PlainMedian(offsets));
    const std::string text = FormatSummary(first);
    EXPECT_TRUE(text.ends_with(expected)) << c.Name << ": " << text << " against " << expected;
  }
}

// Figures no estimate gives, such as a level above full scale, count as the end of their
// range rather than widening it.
TEST(FrameLog, SummaryCountsFiguresOutOfRangeAsItsEnd) {
  TLogSummary summary;
  summary.Levels.Add(55.0f);
  summary.Snrs.Add(-1000.0f);
  summary.Offsets.Add(std::numeric_limits<float>::infinity());
  const std::string text = FormatSummary(summary);
  EXPECT_TRUE(text.ends_with(", median level 20.0 dBFS, SNR -30.0 dB, offset +400.0 Hz")) << text;
}

TEST(FrameLog, SplitsLines) {
  const TLineParts parts = SplitLine(cLine);
  EXPECT_EQ(parts.Bits, "01101001110100101101011000111010");
  EXPECT_EQ(parts.Code, "7134-6B");
  EXPECT_EQ(SplitLine("no separator").Code, "");
}

// A decoded signal through the log: every JSON line parses, its lines and codes equal the
// plain lines, and the positions of the timestamps are the frames' ends.
TEST(FrameLog, DecodedSignalAsJsonAndTimestamps) {
  const std::vector<std::string> frames{"01101001110100101101011000111010",
                                        std::string(40, '1') + "0101", std::string(64, '0')};
  testsupport::TFskOptions options;
  options.LeadingSilence = 5000;
  auto samples = testsupport::GenerateFrames(frames, options);
  samples.resize((samples.size() / cBlockSamples + 1) * cBlockSamples, 0);

  TFrameLog jsonLog({.Json = true, .FileName = "rec\xff.raw"});
  TFrameLog textLog({.Timestamps = true});
  std::vector<std::string> plain, jsonLines, textLines;
  std::vector<std::uint64_t> ends;
  TDecoder decoder([&](const std::string& line, const TFrameFacts& facts) {
    plain.push_back(line);
    ends.push_back(facts.EndSample);
    jsonLines.push_back(*jsonLog.Frame(line, facts));
    textLines.push_back(*textLog.Frame(line, facts));
  });
  decoder.StartUp();
  std::vector<std::int16_t> history(cHistorySamples, 0);
  for (std::size_t start = 0; start < samples.size(); start += cBlockSamples) {
    RunBlockPipeline(history.data(), samples.data() + start, decoder);
    jsonLog.Decoded(cBlockSamples);
  }

  ASSERT_EQ(plain.size(), frames.size());
  double end = options.LeadingSilence + options.LeadPeriods * 18.375;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const json object = json::parse(jsonLines[f]);
    EXPECT_EQ(object.at("line"), plain[f]);
    EXPECT_EQ(object.at("code"), std::string(SplitLine(plain[f]).Code));
    EXPECT_EQ(object.at("symbols"), frames[f].size());
    EXPECT_EQ(object.at("position"), FormatPosition(ends[f]));
    EXPECT_EQ(textLines[f], FormatPosition(ends[f]) + " " + plain[f]);
    // The generated frame's last symbol ends here: the reported end lies within a block.
    if (f > 0) end += options.GapPeriods * 18.375;
    for (const char bit : frames[f])
      end += (bit == '1' ? 2 : 1) * 18.375;
    EXPECT_NEAR(static_cast<double>(ends[f]), end, cBlockSamples);
  }
  EXPECT_EQ(jsonLog.Summary().Printed, frames.size());
  EXPECT_EQ(jsonLog.Summary().DecodedSamples, samples.size());
}

}  // namespace
}  // namespace vork3
