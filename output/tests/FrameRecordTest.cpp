// The frame record and its formats, byte for byte, and the recorder that filters and counts
// each frame once for every output.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "output/FrameRecord.h"
#include "output/FrameRecorder.h"
#include "output/Outputs.h"

namespace vork3 {
namespace {

const std::string cLine = "01101001110100101101011000111010 : 7134-6B";

TFrameRecord Record(TTimeSource source, std::string time, float quality,
                    std::optional<TSignalFigures> figures = std::nullopt, std::string prefix = "",
                    int channel = 0, std::optional<std::string> fileName = std::nullopt) {
  TFrameRecord record;
  record.Line = cLine;
  record.Facts.EndSample = 11025;
  record.Facts.Symbols = 32;
  record.Facts.Quality = quality;
  record.Facts.Signal = figures;
  record.Source = source;
  record.Time = std::move(time);
  record.Prefix = std::move(prefix);
  record.Channel = channel;
  record.FileName = std::move(fileName);
  return record;
}

// The exact lines every output writes: the text line with and without the time, and the JSON
// object, whose field order and number format users parse with tools of their own.
TEST(FrameRecord, FormatsByteForByte) {
  const struct {
    const char* What;
    TFrameRecord Record;
    std::string Text;
    std::string Timed;
    std::string Json;
  } cases[] = {
      {"a recording", Record(TTimeSource::Recording, "00:00:02.000", 0.98765f), cLine,
       "00:00:02.000 " + cLine,
       R"({"line":")" + cLine +
           R"(","bits":"01101001110100101101011000111010","code":"7134-6B","symbols":32,)"
           R"("quality":0.988,"position":"00:00:02.000"})"},
      {"live, a channel of its own, with figures; the prefix is for text alone",
       Record(TTimeSource::Live, "2026-12-17T04:21:07.413Z", 1.0f,
              TSignalFigures{-12.345f, 18.25f, -0.04f}, "b.wav: ", 2),
       "b.wav: ch2: " + cLine, "b.wav: ch2: 2026-12-17T04:21:07.413Z " + cLine,
       R"({"line":")" + cLine +
           R"(","bits":"01101001110100101101011000111010","code":"7134-6B","symbols":32,)"
           R"("quality":1.0,"level_dbfs":-12.3,"snr_db":18.3,"offset_hz":0.0,)"
           R"("time":"2026-12-17T04:21:07.413Z","channel":2})"},
      {"a file name that is not UTF-8",
       Record(TTimeSource::Recording, "00:00:01.000", 0.5f, std::nullopt, "", 0, "a\xff.raw"),
       cLine, "00:00:01.000 " + cLine,
       R"({"line":")" + cLine +
           R"(","bits":"01101001110100101101011000111010","code":"7134-6B","symbols":32,)"
           R"("quality":0.5,"position":"00:00:01.000","file":"a)"
           "\xef\xbf\xbd"
           R"(.raw","file_hex":"61ff2e726177"})"},
      {"a line without a code",
       [] {
         TFrameRecord record = Record(TTimeSource::Recording, "00:00:00.500", 0.25f);
         record.Line = "0110";
         return record;
       }(),
       "0110", "00:00:00.500 0110",
       R"({"line":"0110","bits":"0110","code":"","symbols":32,"quality":0.25,)"
       R"("position":"00:00:00.500"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(FormatTextLine(c.Record, false), c.Text);
    EXPECT_EQ(FormatTextLine(c.Record, true), c.Timed);
    EXPECT_EQ(FormatJsonLine(c.Record), c.Json);
  }
}

// What the log wrote before the record existed, through the log's own interface: the window
// and --json must not change by a byte.
TEST(FrameRecord, TheLogWritesTheRecordsFormats) {
  TFrameFacts facts;
  facts.EndSample = 11025 * 2;
  facts.Symbols = 32;
  facts.Quality = 0.98765f;
  TFrameLog json({.Json = true, .FileName = "in.raw"});
  TFrameLog timed({.Timestamps = true});
  const TFrameRecord record = Record(TTimeSource::Recording, "00:00:02.000", 0.98765f, std::nullopt,
                                     "", 0, std::string("in.raw"));
  EXPECT_EQ(json.Frame(cLine, facts), FormatJsonLine(record));
  EXPECT_EQ(timed.Frame(cLine, facts), "00:00:02.000 " + cLine);
}

// Collects what reaches it.
struct TCollected final : TRecordOutput {
  std::vector<std::string> Lines;
  bool Broken = false;
  bool Figures = false;
  void Record(const TFrameRecord& record) override { Lines.push_back(FormatJsonLine(record)); }
  bool Failed() const override { return Broken; }
  bool WantsSignalFigures() const override { return Figures; }
};

struct TLines final : TLineTarget {
  std::vector<std::string> Lines;
  void Line(const std::string& text) override { Lines.push_back(text); }
  bool Failed() const override { return false; }
};

TFrameFacts Facts(std::uint64_t end, float quality) {
  TFrameFacts facts;
  facts.StartSample = end - 1000;
  facts.EndSample = end;
  facts.Symbols = 32;
  facts.Quality = quality;
  return facts;
}

// A frame below --min-quality reaches no output, and every output gets the same record of
// each frame kept; the counts are made once, however many outputs there are.
TEST(FrameRecorder, FiltersAndCountsOnceForEveryOutput) {
  TFrameCounts counts;
  TFrameRecorder recorder({.MinQuality = 0.7f}, counts);
  TCollected first;
  TCollected second;
  recorder.Add(first);
  recorder.Add(second);
  const std::string noPrefix;
  const float qualities[] = {0.9f, 0.69f, 0.7f, 0.1f, 1.0f};
  for (std::size_t k = 0; k < std::size(qualities); ++k) {
    const TFrameFacts facts = Facts(11025 * (k + 1), qualities[k]);
    recorder.Frame(TDecodedFrame{cLine, facts, std::nullopt, noPrefix});
  }
  recorder.Decoded(1024, nullptr);
  recorder.Lost(7);
  ASSERT_EQ(first.Lines.size(), 3u);
  EXPECT_EQ(first.Lines, second.Lines);
  EXPECT_NE(first.Lines[1].find(R"("position":"00:00:03.000")"), std::string::npos);
  const TLogSummary summary = counts.Summary();
  EXPECT_EQ(summary.Printed, 3u);
  EXPECT_EQ(summary.FilteredOut, 2u);
  EXPECT_EQ(summary.DecodedSamples, 1024u);
  EXPECT_EQ(summary.LostSamples, 7u);
  EXPECT_TRUE(recorder.WantsQualityCheck());
}

// After an output failed the run ends: later frames are neither written nor counted.
TEST(FrameRecorder, AFailedOutputStopsWritingAndCounting) {
  TFrameCounts counts;
  TFrameRecorder recorder({}, counts);
  TCollected output;
  recorder.Add(output);
  const std::string noPrefix;
  const TFrameFacts facts = Facts(11025, 1.0f);
  recorder.Frame(TDecodedFrame{cLine, facts, std::nullopt, noPrefix});
  output.Broken = true;
  EXPECT_TRUE(recorder.Failed());
  recorder.Frame(TDecodedFrame{cLine, facts, std::nullopt, noPrefix});
  EXPECT_EQ(output.Lines.size(), 1u);
  EXPECT_EQ(counts.Printed(), 1u);
}

// The figures are measured when the log needs them (--json, --summary) or any output shows them.
TEST(FrameRecorder, AsksForFiguresWhenTheLogOrAnOutputNeedsThem) {
  TFrameCounts counts;
  TCollected plain;
  TCollected figures;
  figures.Figures = true;
  TFrameRecorder bare({}, counts);
  bare.Add(plain);
  EXPECT_FALSE(bare.WantsSignalFigures());
  EXPECT_FALSE(bare.WantsQualityCheck());
  TFrameRecorder summary({.SignalFigures = true}, counts);
  EXPECT_TRUE(summary.WantsSignalFigures());
  TFrameRecorder broker({}, counts);
  broker.Add(plain);
  broker.Add(figures);
  EXPECT_TRUE(broker.WantsSignalFigures());
}

// Every input of a run counts into the run's one set of totals, with each input's time source
// and file name, and a further output gets its texts where the driver says.
TEST(RunOutputs, InputsShareTheTotalsAndEachHasItsNameAndTime) {
  TRunOutputs run({.Json = true, .MinQuality = 0.5f});
  TLines published;
  run.AddFurther(
      [](TLineTarget& inOrder, bool /*endOnFailure*/) {
        struct TForward final : TRecordOutput {
          explicit TForward(TLineTarget& target) : Target(target) {}
          void Record(const TFrameRecord& record) override {
            Target.Line(FormatTextLine(record, true));
          }
          TLineTarget& Target;
        };
        return std::make_unique<TForward>(inOrder);
      },
      published);
  TLines lines;
  TLines ordered;
  const auto a = run.ForInput(TTimeSource::Recording, "a.wav", &lines, &ordered, false);
  const auto b = run.ForInput(TTimeSource::Live, std::nullopt, nullptr, nullptr, false);
  const std::string prefix = "a.wav: ";
  a->Recorder().Frame(TDecodedFrame{cLine, Facts(11025, 0.9f), std::nullopt, prefix});
  a->Recorder().Frame(TDecodedFrame{cLine, Facts(22050, 0.1f), std::nullopt, prefix});
  const std::string noPrefix;
  b->Recorder().Frame(TDecodedFrame{cLine, Facts(11025, 0.9f),
                                    TWallTime(std::chrono::seconds(1798000000)), noPrefix});
  ASSERT_EQ(lines.Lines.size(), 1u);
  EXPECT_NE(lines.Lines[0].find(R"("position":"00:00:01.000","file":"a.wav"})"), std::string::npos);
  EXPECT_EQ(ordered.Lines, std::vector<std::string>{"a.wav: 00:00:01.000 " + cLine});
  EXPECT_EQ(published.Lines, std::vector<std::string>{"2026-12-23T04:26:40.000Z " + cLine});
  EXPECT_EQ(run.Counts().Printed(), 2u);
  EXPECT_EQ(run.Counts().FilteredOut(), 1u);
}

}  // namespace
}  // namespace vork3
