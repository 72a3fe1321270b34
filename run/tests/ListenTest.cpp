// --listen as a library: the live loop driven by a scripted input, with no process, sound
// server or display.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/ScriptedAudioSource.h"
#include "common/ExitCodes.h"
#include "run/Listen.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

// An output beside the text that keeps what the loop gives it.
class TCollectingSink final : public TFrameSink {
 public:
  void Frame(const TDecodedFrame& frame) override {
    Lines.push_back(frame.Line);
    Channels.push_back(frame.Channel);
    if (frame.Facts.Signal) Offsets.push_back(frame.Facts.Signal->OffsetHz);
    Timed = Timed && frame.Time.has_value();
  }
  void Decoded(std::size_t samples, const std::int16_t* /*history*/) override {
    DecodedSamples += samples;
  }
  void Lost(std::uint64_t samples) override { LostSamples += samples; }
  void End() override { ++Ends; }
  bool WantsSignalFigures() const override { return WantsFigures; }

  std::vector<std::string> Lines;
  std::vector<int> Channels;
  bool WantsFigures = false;
  std::vector<float> Offsets;  // of the frames that came with signal figures
  bool Timed = true;
  std::uint64_t DecodedSamples = 0;
  std::uint64_t LostSamples = 0;
  int Ends = 0;
};

class ListenTest : public testing::Test {
 protected:
  void SetUp() override {
    Text_ = std::tmpfile();
    ASSERT_NE(Text_, nullptr);
    Options.Source = [script = Script] { return TScriptedAudio::MakeSource(script); };
    Options.Text = Text_;
    Options.Outputs = {&Sink};
  }
  void TearDown() override {
    if (Text_ != nullptr) std::fclose(Text_);
  }
  // What Listen wrote as its text.
  std::string Text() {
    std::string text;
    std::rewind(Text_);
    for (int c; (c = std::fgetc(Text_)) != EOF;)
      text += static_cast<char>(c);
    return text;
  }
  // The frames' signal, then silence to the end of the block after the next.
  static std::vector<std::int16_t> Signal(const std::vector<std::string>& frames) {
    auto signal = testsupport::GenerateFrames(frames);
    signal.resize((signal.size() / 1024 + 2) * 1024, 0);
    return signal;
  }

  std::shared_ptr<TScriptedAudio> Script = std::make_shared<TScriptedAudio>();
  TListenOptions Options;
  TCollectingSink Sink;
  TStopRequest Stop;

 private:
  std::FILE* Text_ = nullptr;
};

// Every frame goes to the text and to each attached output, dated by its capture time; what
// the input delivered before it failed is decoded, and the failure is the exit code.
TEST_F(ListenTest, DecodesEveryFrameToEveryOutputUntilTheInputFails) {
  const std::vector<std::string> frames{"01101001110100101101011000111010",
                                        "1110001011010010110101100011101001"};
  const std::vector<std::int16_t> signal = Signal(frames);
  Script->Feed(signal);
  Script->Fail();
  EXPECT_EQ(Listen(Options, Stop), cExitFailure);
  const std::vector<std::string> expected{testsupport::ExpectedLine(frames[0]),
                                          testsupport::ExpectedLine(frames[1])};
  EXPECT_EQ(Text(), expected[0] + "\n" + expected[1] + "\n");
  EXPECT_EQ(Sink.Lines, expected);
  EXPECT_TRUE(Sink.Timed);
  EXPECT_EQ(Sink.DecodedSamples, signal.size());
  EXPECT_EQ(Sink.LostSamples, 0u);
  EXPECT_EQ(Sink.Ends, 1);
}

// Frames carry their signal figures when an output asks for them, in JSON too; without a
// request neither the text nor the outputs see any.
TEST_F(ListenTest, SignalFiguresWhenAnOutputWantsThem) {
  const std::vector<std::string> frames{"01101001110100101101011000111010"};
  Script->Feed(Signal(frames));
  Script->Fail();
  Options.Log.Json = true;
  Options.Log.SignalFigures = true;
  EXPECT_EQ(Listen(Options, Stop), cExitFailure);
  EXPECT_NE(Text().find(R"("level_dbfs":-6.2,"snr_db":)"), std::string::npos) << Text();
  EXPECT_NE(Text().find(R"("offset_hz":0.0,"time":)"), std::string::npos) << Text();
  ASSERT_EQ(Sink.Lines.size(), 1u);
  ASSERT_EQ(Sink.Offsets.size(), 1u);
  EXPECT_NEAR(Sink.Offsets[0], 0.0f, 1.0f);
}

TEST_F(ListenTest, AnOutputAloneCanAskForSignalFigures) {
  const std::vector<std::string> frames{"01101001110100101101011000111010"};
  Script->Feed(Signal(frames));
  Script->Fail();
  Sink.WantsFigures = true;
  EXPECT_EQ(Listen(Options, Stop), cExitFailure);
  EXPECT_EQ(Text(), testsupport::ExpectedLine(frames[0]) + "\n");
  ASSERT_EQ(Sink.Offsets.size(), 1u);
  EXPECT_NEAR(Sink.Offsets[0], 0.0f, 1.0f);
}

// --demod robust: tones 200 Hz off are decoded, and the frames still in its look-ahead when
// the input ends come out then.
TEST_F(ListenTest, TheRobustDemodulatorDecodesOffTuneAndEmptiesItsLookAheadAtTheEnd) {
  const std::vector<std::string> frames{"01101001110100101101011000111010",
                                        "1110001011010010110101100011101001"};
  testsupport::TFskOptions options;
  options.FrequencyOffset = 200;
  auto signal = testsupport::GenerateFrames(frames, options);
  signal.resize((signal.size() / 1024 + 1) * 1024, 0);
  Script->Feed(signal);
  Script->Fail();
  Options.Demodulator = TDemodulatorKind::Robust;
  EXPECT_EQ(Listen(Options, Stop), cExitFailure);
  EXPECT_EQ(Sink.Lines, (std::vector<std::string>{testsupport::ExpectedLine(frames[0]),
                                                  testsupport::ExpectedLine(frames[1])}));
}

// Audio lost in the middle of a long frame: neither side of the gap is written, the next
// whole frame is, and the loss counts the audio lost and the part of a block before the gap.
TEST_F(ListenTest, AFrameCutByLostAudioIsNotWritten) {
  std::string longFrame;
  for (int k = 0; k < 150; ++k)
    longFrame += "0110100111"[k % 10];
  const std::vector<std::string> frames{longFrame, "01101001110100101101011000111010"};
  const std::vector<std::int16_t> signal = Signal(frames);
  const auto cut = signal.begin() + 1500;  // inside the long frame and inside a block
  int code = -1;
  std::thread listening([&] { code = Listen(Options, Stop); });
  Script->Feed(std::vector<std::int16_t>(signal.begin(), cut));
  EXPECT_TRUE(Script->WaitUntilConsumed());
  Script->Lose(300, false);
  EXPECT_TRUE(Script->WaitUntilConsumed());
  Script->Feed(std::vector<std::int16_t>(cut + 300, signal.end()));
  Script->Fail();
  listening.join();
  EXPECT_EQ(code, cExitFailure);
  EXPECT_EQ(Text(), testsupport::ExpectedLine(frames[1]) + "\n");
  EXPECT_EQ(Sink.Lines, std::vector<std::string>{testsupport::ExpectedLine(frames[1])});
  EXPECT_EQ(Sink.LostSamples, 300u + 1500u % 1024u);
  EXPECT_EQ(Sink.Ends, 1);
}

// A source that keeps two channels apart: each is decoded on its own, the frames of both
// come out in the order they end, with their channel, and a gap cuts the frame it falls in
// on both channels. Audio decoded and lost is counted once, in frames.
TEST_F(ListenTest, EachChannelOnItsOwnAndAGapCutsTheFrameOfEvery) {
  std::string longFrame;
  for (int k = 0; k < 150; ++k)
    longFrame += "0110100111"[k % 10];
  const std::vector<std::string> left{longFrame, "01101001110100101101011000111010"};
  const std::vector<std::string> right{longFrame.substr(0, 120),
                                       "1110001011010010110101100011101001",
                                       "1100101011110000101011001010011101"};
  std::vector<std::int16_t> one = Signal(left);
  std::vector<std::int16_t> two = Signal(right);
  const std::size_t frames = std::max(one.size(), two.size());
  one.resize(frames, 0);
  two.resize(frames, 0);
  std::vector<std::int16_t> both(2 * frames);
  for (std::size_t k = 0; k < frames; ++k) {
    both[2 * k] = one[k];
    both[2 * k + 1] = two[k];
  }
  Script->SetChannels(2);
  Options.Log.Json = true;
  Sink.WantsFigures = true;
  const std::size_t cut = 1500;  // inside both long frames and inside a block
  int code = -1;
  std::thread listening([&] { code = Listen(Options, Stop); });
  Script->Feed(std::vector<std::int16_t>(both.begin(), both.begin() + 2 * cut));
  EXPECT_TRUE(Script->WaitUntilConsumed());
  Script->Lose(300, false);
  EXPECT_TRUE(Script->WaitUntilConsumed());
  Script->Feed(std::vector<std::int16_t>(both.begin() + 2 * (cut + 300), both.end()));
  Script->Fail();
  listening.join();
  EXPECT_EQ(code, cExitFailure);
  // The right channel's second frame ends before the left's, its third after.
  const std::vector<std::string> expected{testsupport::ExpectedLine(right[1]),
                                          testsupport::ExpectedLine(left[1]),
                                          testsupport::ExpectedLine(right[2])};
  EXPECT_EQ(Sink.Lines, expected);
  EXPECT_EQ(Sink.Channels, (std::vector<int>{2, 1, 2}));
  EXPECT_EQ(Sink.Offsets.size(), 3u) << "every channel's frames carry their figures";
  EXPECT_TRUE(Sink.Timed);
  const std::string text = Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find(R"("channel":2)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("level_dbfs")"), std::string::npos) << text;
  EXPECT_EQ(Sink.DecodedSamples, (frames - cut - 300) / 1024 * 1024 + 1024);
  EXPECT_EQ(Sink.LostSamples, 300u + cut % 1024u);
  EXPECT_EQ(Sink.Ends, 1);
}

// A stop request (SIGINT or SIGTERM under --listen) ends the listening with success.
TEST_F(ListenTest, AStopEndsTheListeningWithSuccess) {
  Script->Feed(Signal({"01101001110100101101011000111010"}));
  Stop.Request();
  EXPECT_EQ(Listen(Options, Stop), cExitSuccess);
  EXPECT_EQ(Sink.Ends, 1);
}

}  // namespace
}  // namespace vork3
