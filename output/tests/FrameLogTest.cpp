// The log output: times, positions, text and JSON lines, the filter and the summary.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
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
