// The slicer state machine and the frame formatter, fed with smoothed values directly.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "decoder/Decoder.h"

namespace vork3 {
namespace {

struct TStretch {
  TLevel Level;
  int Values;
};
using TStretches = std::vector<TStretch>;

TLevel Other(TLevel level) {
  return level == TLevel::One ? TLevel::Zero : TLevel::One;
}

constexpr int cZeroValues = 19;  // one period: a "0"
constexpr int cOneValues = 37;   // two periods: a "1"

// A frame as stretches: `lead` values at level 0, one stretch per symbol alternating from
// level 1, then a long stretch of `trail` values and a closing stretch of `close` values.
TStretches FrameStretches(const std::string& bits, int lead = 100, int trail = 80, int close = 19) {
  TStretches stretches{{TLevel::Zero, lead}};
  TLevel level = TLevel::One;
  for (const char bit : bits) {
    stretches.push_back({level, bit == '1' ? cOneValues : cZeroValues});
    level = Other(level);
  }
  stretches.push_back({level, trail});
  stretches.push_back({Other(level), close});
  return stretches;
}

// The line a frame must print, built from the symbol positions (counted from 1).
std::string ExpectedLine(const std::string& bits) {
  const auto digit = [&bits](int first, int count) {
    int value = 0;
    for (int k = 0; k < count; ++k)
      value |= (bits[first - 1 + k] == '1') << k;
    return std::string(1, "0123456789ABCDEF"[value]);
  };
  return bits + " : " + digit(8, 3) + digit(5, 3) + digit(2, 3) + digit(13, 3) + "-" +
         digit(21, 4) + digit(17, 4);
}

class Slicer : public ::testing::Test {
 protected:
  Slicer() : Decoder([this](const std::string& line) { Lines.push_back(line); }) {
    Decoder.StartUp();
  }

  // Level 1 as a positive value, level 0 as a negative one or, every third value, as zero.
  void Feed(TLevel level, int values) {
    for (int k = 0; k < values; ++k) {
      Decoder.SliceValue(level == TLevel::One ? 0.25f : (Fed++ % 3 == 0 ? 0.0f : -3.0f));
    }
  }
  void Feed(const TStretches& stretches) {
    for (const TStretch& stretch : stretches)
      Feed(stretch.Level, stretch.Values);
  }

  std::vector<std::string> Lines;
  TDecoder Decoder;
  int Fed = 0;
};

const std::string cExampleBits = "01101001110100101101011000111010";

TEST_F(Slicer, WorkedExample) {
  TStretches stretches = FrameStretches(cExampleBits);
  stretches.back().Values -= 1;  // all but the very last value
  Feed(stretches);
  EXPECT_TRUE(Lines.empty()) << "the line must wait for the last period's end";
  EXPECT_EQ(Decoder.LineBits(), cExampleBits);
  Feed(TLevel::Zero, 1);
  ASSERT_EQ(Lines, std::vector<std::string>{"01101001110100101101011000111010 : 7134-6B"});
  EXPECT_TRUE(Decoder.LineBits().empty());
  EXPECT_EQ(Decoder.PeriodCount(), 1);
  EXPECT_EQ(Decoder.PeriodLevel(), TLevel::Zero);
  EXPECT_EQ(Decoder.EndedRunLevel(), TLevel::Zero);
  EXPECT_EQ(Decoder.RunLength(), 0);
  EXPECT_FALSE(Decoder.HalfPeriodReached());
}

TEST_F(Slicer, FirstValueEndsAnEmptyRunOfLevelNone) {
  EXPECT_EQ(Decoder.CurrentLevel(), TLevel::None);
  EXPECT_EQ(Decoder.PreviousLevel(), TLevel::None);
  Decoder.SliceValue(0.0f);  // zero itself is level 0
  EXPECT_EQ(Decoder.CurrentLevel(), TLevel::Zero);
  EXPECT_EQ(Decoder.PreviousLevel(), TLevel::Zero);
  EXPECT_EQ(Decoder.EndedRunLevel(), TLevel::None);
  EXPECT_EQ(Decoder.PeriodLevel(), TLevel::None);
  EXPECT_EQ(Decoder.PeriodCount(), 0);
  EXPECT_EQ(Decoder.RunLength(), 0);
  Decoder.SliceValue(-0.0f);
  EXPECT_EQ(Decoder.RunLength(), 1);
  for (int k = 0; k < 7; ++k)
    Decoder.SliceValue(-1.0f);
  EXPECT_FALSE(Decoder.HalfPeriodReached());
  Decoder.SliceValue(-1.0f);  // RunLength 9: half of 18
  EXPECT_TRUE(Decoder.HalfPeriodReached());
  Decoder.SliceValue(1e-30f);  // the smallest positive values are level 1
  EXPECT_EQ(Decoder.CurrentLevel(), TLevel::One);
  EXPECT_EQ(Decoder.PeriodLevel(), TLevel::Zero);
  EXPECT_EQ(Decoder.PeriodCount(), 1);
}

TEST_F(Slicer, SilenceCountsUpToFourPeriodsAndPrintsNothing) {
  for (int k = 0; k < 10000; ++k) {
    Decoder.SliceValue(0.0f);
    ASSERT_LE(Decoder.PeriodCount(), 4);
  }
  EXPECT_EQ(Decoder.PeriodCount(), 4);
  EXPECT_EQ(Decoder.PeriodLevel(), TLevel::Zero);
  EXPECT_TRUE(Lines.empty());
}

struct TStretchPeriods {
  int Values;
  int Periods;  // floor((n + 8) / 18), at most 4
};

class StretchLength : public Slicer, public ::testing::WithParamInterface<TStretchPeriods> {};

TEST_P(StretchLength, CountsWholePeriods) {
  Feed(TLevel::Zero, 100);
  Feed(TLevel::One, GetParam().Values);
  Feed(TLevel::Zero, 1);  // ends the remainder run
  if (GetParam().Periods == 0) {
    EXPECT_EQ(Decoder.PeriodLevel(), TLevel::Zero);
    EXPECT_EQ(Decoder.PeriodCount(), 4);
  } else {
    EXPECT_EQ(Decoder.PeriodLevel(), TLevel::One);
    EXPECT_EQ(Decoder.PeriodCount(), GetParam().Periods);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StretchLength,
    ::testing::Values(TStretchPeriods{1, 0}, TStretchPeriods{9, 0}, TStretchPeriods{10, 1},
                      TStretchPeriods{19, 1}, TStretchPeriods{27, 1}, TStretchPeriods{28, 2},
                      TStretchPeriods{45, 2}, TStretchPeriods{46, 3}, TStretchPeriods{63, 3},
                      TStretchPeriods{64, 4}, TStretchPeriods{500, 4}),
    [](const auto& info) { return "Values" + std::to_string(info.param.Values); });

struct TFrameCase {
  const char* Name;
  std::string Bits;
  bool Prints;
};

void PrintTo(const TFrameCase& c, std::ostream* out) {
  *out << c.Name;
}

class Frames : public Slicer, public ::testing::WithParamInterface<TFrameCase> {};

TEST_P(Frames, PrintFromThirtyTwoSymbolsOn) {
  Feed(FrameStretches(GetParam().Bits));
  if (!GetParam().Prints) {
    EXPECT_TRUE(Lines.empty());
  } else {
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0], ExpectedLine(GetParam().Bits));
    EXPECT_EQ(Lines[0].size(), GetParam().Bits.size() + 10);
  }
  EXPECT_TRUE(Decoder.LineBits().empty());  // discarded either way
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, Frames,
    ::testing::Values(TFrameCase{"Symbols31", cExampleBits.substr(0, 31), false},
                      TFrameCase{"Symbols32", cExampleBits, true},
                      TFrameCase{"Symbols40", cExampleBits + "11010001", true},
                      TFrameCase{"Symbols150", std::string(150, '1') + cExampleBits, true},
                      TFrameCase{"AllZero", std::string(32, '0'), true},
                      TFrameCase{"AllOne", std::string(32, '1'), true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(Slicer, FrameDigitsOfUniformFrames) {
  Feed(FrameStretches(std::string(32, '0')));
  Feed(FrameStretches(std::string(32, '1')));
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0], std::string(32, '0') + " : 0000-00");
  EXPECT_EQ(Lines[1], std::string(32, '1') + " : 7777-FF");
}

TEST_F(Slicer, ThreePeriodStretchIsDroppedInsideTheFrame) {
  // A three-period stretch between symbols 10 and 11 keeps the levels alternating, adds no
  // symbol and does not end the frame.
  TStretches stretches = FrameStretches(cExampleBits);
  const TLevel level = stretches[11].Level;  // stretch 11 holds symbol 11
  stretches.insert(stretches.begin() + 11, {{level, 50}, {Other(level), 19}});
  // The inserted pair shifts the levels: re-alternate the rest so each symbol keeps its length.
  for (std::size_t k = 13; k < stretches.size(); ++k)
    stretches[k].Level = Other(stretches[k - 1].Level);
  Feed(stretches);
  // The 19-value stretch after the three periods is an extra "0".
  const std::string bits = cExampleBits.substr(0, 10) + "0" + cExampleBits.substr(10);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], ExpectedLine(bits));
}

struct TLastStretch {
  int Values;         // length of the stretch after the long one
  int ValuesToPrint;  // values of the next stretch needed before the line appears, -1: never
};

class LastStretch : public Slicer, public ::testing::WithParamInterface<TLastStretch> {};

TEST_P(LastStretch, DecidesWhenTheLineAppears) {
  TStretches stretches = FrameStretches(cExampleBits, 100, 80, GetParam().Values);
  Feed(stretches);
  if (GetParam().ValuesToPrint == 0) {
    EXPECT_EQ(Lines.size(), 1u);
    return;
  }
  EXPECT_TRUE(Lines.empty());
  const int limit = GetParam().ValuesToPrint < 0 ? 200 : GetParam().ValuesToPrint;
  for (int k = 1; k <= limit; ++k) {
    Feed(TLevel::One, 1);
    if (k < limit) {
      ASSERT_TRUE(Lines.empty()) << k;
    }
  }
  if (GetParam().ValuesToPrint < 0) {
    EXPECT_TRUE(Lines.empty());
    EXPECT_EQ(Decoder.LineBits(), cExampleBits);  // the frame is still open
  } else {
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(Lines[0], ExpectedLine(cExampleBits));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LastStretch,
                         ::testing::Values(TLastStretch{19, 0}, TLastStretch{30, 0},
                                           TLastStretch{18, 1}, TLastStretch{10, 1},
                                           TLastStretch{9, -1}, TLastStretch{3, -1}),
                         [](const auto& info) {
                           return "Values" + std::to_string(info.param.Values);
                         });

TEST_F(Slicer, LongStretchAtLevelZeroKeepsTheFrameOpen) {
  // 31 symbols: the last symbol stretch is at level 1, so the long stretch is at level 0.
  const std::string bits = cExampleBits + "1";
  TStretches stretches = FrameStretches(bits, 100, 20000, 0);
  stretches.pop_back();
  Feed(stretches);
  EXPECT_TRUE(Lines.empty());
  EXPECT_EQ(Decoder.LineBits(), bits);
  Feed(TLevel::One, 18);
  EXPECT_TRUE(Lines.empty());
  Feed(TLevel::One, 1);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], ExpectedLine(bits));
}

TEST_F(Slicer, LongStretchAtLevelOneIsClosedByLevelZero) {
  Feed(FrameStretches(cExampleBits, 100, 20000, 18));
  EXPECT_TRUE(Lines.empty());
  Feed(TLevel::Zero, 1);  // the 19th value of level 0
  EXPECT_EQ(Lines.size(), 1u);
}

TEST_F(Slicer, FinalizeDiscardsAnUnfinishedFrame) {
  TStretches stretches = FrameStretches(cExampleBits);
  stretches.resize(stretches.size() - 1);
  Feed(stretches);
  EXPECT_EQ(Decoder.LineBits(), cExampleBits);
  Decoder.Finalize();
  EXPECT_TRUE(Decoder.LineBits().empty());
  EXPECT_TRUE(Decoder.DecodedText().empty());
  Feed(TLevel::Zero, 19);
  EXPECT_TRUE(Lines.empty());
}

// Audio lost before the middle of a long frame, either within the frame or in the silence
// before it: the part after the gap is long enough to look like a frame, but must not print;
// the next whole frame prints as usual.
TEST_F(Slicer, DiscardFrameDropsTheAudioAroundTheGap) {
  std::string bits;
  for (int k = 0; k < 70; ++k)
    bits += "0110100111"[k % 10];
  const TStretches frame = FrameStretches(bits);
  const TStretches afterGap(frame.begin() + 21, frame.end());  // from the 21st symbol on
  for (const int beforeGap : {21, 1}) {  // the silence and 20 symbols, or the silence alone
    SCOPED_TRACE(beforeGap);
    Feed(TStretches(frame.begin(), frame.begin() + beforeGap));
    Decoder.DiscardFrame();
    EXPECT_TRUE(Decoder.LineBits().empty());
    Feed(afterGap);
    EXPECT_TRUE(Lines.empty());
    Feed(FrameStretches(cExampleBits));
    EXPECT_EQ(Lines, std::vector<std::string>{ExpectedLine(cExampleBits)});
    Lines.clear();
  }
}

TEST(TwoDecoders, KeepSeparateState) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  TDecoder a([&first](const std::string& line) { first.push_back(line); });
  TDecoder b([&second](const std::string& line) { second.push_back(line); });
  a.StartUp();
  b.StartUp();
  const auto feed = [](TDecoder& decoder, const TStretches& stretches) {
    for (const TStretch& stretch : stretches) {
      for (int k = 0; k < stretch.Values; ++k) {
        decoder.SliceValue(stretch.Level == TLevel::One ? 1.0f : -1.0f);
      }
    }
  };
  feed(a, FrameStretches(cExampleBits));
  feed(b, FrameStretches(std::string(33, '1')));
  EXPECT_EQ(first, std::vector<std::string>{ExpectedLine(cExampleBits)});
  EXPECT_EQ(second, std::vector<std::string>{ExpectedLine(std::string(33, '1'))});
}

}  // namespace
}  // namespace vork3
