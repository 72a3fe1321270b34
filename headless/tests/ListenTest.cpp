// --listen as a library: the live loop driven by a scripted input, with no process, sound
// server or display.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/ScriptedAudioSource.h"
#include "common/ExitCodes.h"
#include "headless/Listen.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

// An output beside the text that keeps what the loop gives it.
class TCollectingSink final : public TFrameSink {
 public:
  void Frame(const TDecodedFrame& frame) override {
    Lines.push_back(frame.Line);
    Timed = Timed && frame.Time.has_value();
  }
  void Decoded(std::size_t samples, const std::int16_t* /*history*/) override {
    DecodedSamples += samples;
  }
  void Lost(std::uint64_t samples) override { LostSamples += samples; }
  void End() override { ++Ends; }

  std::vector<std::string> Lines;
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

// A stop request (SIGINT or SIGTERM under --listen) ends the listening with success.
TEST_F(ListenTest, AStopEndsTheListeningWithSuccess) {
  Script->Feed(Signal({"01101001110100101101011000111010"}));
  Stop.Request();
  EXPECT_EQ(Listen(Options, Stop), cExitSuccess);
  EXPECT_EQ(Sink.Ends, 1);
}

}  // namespace
}  // namespace vork3
