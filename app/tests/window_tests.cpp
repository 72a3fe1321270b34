#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QBackingStore>
#include <QClipboard>
#include <QDropEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include "app/vork3_p.h"
#include "audio/ScriptedAudioSource.h"
#include "platform/host/WaveIn.h"
#include "testsupport/FskGenerator.h"

#ifdef __SANITIZE_ADDRESS__
// Fontconfig and D-Bus, loaded by Qt, keep caches for the life of the process that they
// never free; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif

namespace vork3 {
namespace {

// One device call as the window made it; the header as a slot number (-1: none or unknown).
struct TCall {
  std::string Name;
  int Slot;
  MMRESULT Result;
  bool operator==(const TCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TCall& call) {
  return out << call.Name << "(" << call.Slot << ")=" << call.Result;
}

void EnsureQtApplication() {
  if (QApplication::instance() != nullptr) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "window_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// The program's window over a scripted input, with the message box replaced by a list.
class WindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureQtApplication(); }

  void SetUp() override {
    Script = std::make_shared<TScriptedAudio>();
    SetAudioSourceFactory([script = Script] { return TScriptedAudio::MakeSource(script); });
    SetMessageBoxHook([this](const std::string& text) { Reports.push_back(text); });
    SetWaveInObserver([this](const char* call, const WAVEHDR* header, MMRESULT result) {
      Calls.push_back({call, SlotOf(header), result});
    });
    Application->Initialize();
  }

  void TearDown() override {
    SetWaveInObserver({});
    ShutDownWaveIn();
    Application->DestroyForms();
    MainUnit.Reset();
    SetMessageBoxHook({});
    SetAudioSourceFactory({});
  }

  int SlotOf(const WAVEHDR* header) const {
    if (Form1 == nullptr || header == nullptr) return -1;
    for (int i = 0; i < cCaptureSlots; ++i)
      if (Form1->BufferHeader[i] == header) return i;
    return -1;
  }

  void CreateWindow(const TWindowOptions& options = {}) { Application->CreateForm(Form1, options); }

  static QPlainTextEdit* TextArea() {
    return static_cast<QPlainTextEdit*>(Form1->RichEdit1->Widget());
  }

  // Handles messages until `done` holds; false after the timeout.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  std::vector<TCall> CallsNamed(const std::string& name) const {
    std::vector<TCall> found;
    for (const auto& call : Calls)
      if (call.Name == name) found.push_back(call);
    return found;
  }

  std::shared_ptr<TScriptedAudio> Script;
  std::vector<std::string> Reports;
  std::vector<TCall> Calls;
};

// The capture paths: a thread of its own (a source that can only block), or the window's own
// loop (a source that can be read without blocking, as the sound server's). Every test of this
// fixture runs on both.
class WindowCaptureTest : public WindowTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    Script->SetReadsNow(GetParam());
  }
  // Handles messages until the capture has taken and handled all that was fed.
  bool PumpUntilConsumed() {
    return PumpUntil([this] { return Script->Consumed(); });
  }
};

std::string CaptureDriveName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "OnTheWindowsLoop" : "OnACaptureThread";
}

std::vector<std::int16_t> Ramp(int count, int first) {
  std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    samples[i] = static_cast<std::int16_t>(first + i);
  return samples;
}

// --- opening --------------------------------------------------------------------------------

TEST_F(WindowTest, FormCreatePreparesSlots0To7ThenQueues0To7ThenStarts) {
  CreateWindow();
  std::vector<TCall> expected{{"waveInOpen", -1, 0}};
  for (int i = 0; i < 8; ++i)
    expected.push_back({"waveInPrepareHeader", i, 0});
  for (int i = 0; i < 8; ++i)
    expected.push_back({"waveInAddBuffer", i, 0});
  expected.push_back({"waveInStart", -1, 0});
  EXPECT_EQ(Calls, expected);
  EXPECT_TRUE(Reports.empty());
  EXPECT_TRUE(MainUnit.Capturing);
  EXPECT_FALSE(Application->Terminated());
  ASSERT_NE(MainUnit.WaveFormat, nullptr);
  EXPECT_EQ(MainUnit.WaveFormat->nSamplesPerSec, 11025u);
  EXPECT_EQ(MainUnit.WaveFormat->nAvgBytesPerSec, 22050u);
  EXPECT_EQ(MainUnit.BufferSize, 2048);
  for (int i = 0; i < 8; ++i) {
    const WAVEHDR& header = *Form1->BufferHeader[i];
    EXPECT_EQ(header.lpData, Form1->BufferData[i]);
    EXPECT_EQ(header.dwBufferLength, 2048u);
    EXPECT_EQ(header.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
  }
  EXPECT_EQ(Script->SampleRate(), 11025u);
  EXPECT_TRUE(Script->Started());
  // The decoder has started before the capture.
  ASSERT_TRUE(MainUnit.Decoder.has_value());
  EXPECT_EQ(MainUnit.Decoder->SamplesPerBit(), 18);
}

TEST_F(WindowTest, OpenFailureReportsTheOpenCodeFirstThenEachLaterCallsOwnCode) {
  Script->SetOpenResult(TAudioOpenResult::NoDevice);
  CreateWindow();
  std::vector<std::string> expected{"Error: MMSYSERR_BADDEVICEID"};
  for (int i = 0; i < 17; ++i)
    expected.push_back("Error: MMSYSERR_INVALHANDLE");
  EXPECT_EQ(Reports, expected);
  EXPECT_TRUE(MainUnit.Capturing);  // the sequence ran to its end
  EXPECT_TRUE(Application->Terminated());
  // The request made inside FormCreate ends the loop at its first turn, without a close.
  Application->Run();
  EXPECT_FALSE(Application->MainFormClosed());
  EXPECT_TRUE(CallsNamed("waveInStop").empty());
}

TEST_F(WindowTest, AStartRefusalIsTheOnlyReport) {
  Script->SetStartResult(false);
  CreateWindow();
  EXPECT_EQ(Reports, std::vector<std::string>{"Error: MMSYSERR_ERROR"});
  EXPECT_TRUE(Application->Terminated());
}

// --- notifications --------------------------------------------------------------------------

TEST_P(WindowCaptureTest, TheFirstFilledBufferIsSlot0AndIsProcessedThenQueuedAgain) {
  CreateWindow();
  Calls.clear();
  const auto first = Ramp(1024, -500);
  const auto second = Ramp(1024, 3000);
  Script->Feed(first);
  Script->Feed(second);
  ASSERT_TRUE(PumpUntil([&] { return CallsNamed("waveInAddBuffer").size() == 2; }));
  EXPECT_EQ(Script->LastReadOnThisThread(), GetParam());
  EXPECT_EQ(Calls, (std::vector<TCall>{{"waveInAddBuffer", 0, 0}, {"waveInAddBuffer", 1, 0}}));
  EXPECT_EQ(Form1->CurrentBlock, reinterpret_cast<const std::int16_t*>(Form1->BufferData[1]));
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(Form1->SampleHistory[i], first[i]);
    ASSERT_EQ(Form1->SampleHistory[1024 + i], second[i]);
  }
  EXPECT_TRUE(Reports.empty());
}

TEST_F(WindowTest, ANotificationWhileNotCapturingReadsAndQueuesNothing) {
  CreateWindow();
  MainUnit.Capturing = false;
  Calls.clear();
  // An address that must not be read: the handler has to return before looking at it.
  TMessage message{MM_WIM_DATA, 0, static_cast<LPARAM>(0x10), 0};
  Form1->Dispatch(message);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Form1->CurrentBlock, nullptr);
}

TEST_F(WindowTest, ANotificationForAHeaderThatIsNotALiveSlotIsIgnored) {
  CreateWindow();
  Calls.clear();
  std::vector<std::int16_t> samples(1024, 77);
  WAVEHDR stranger{reinterpret_cast<LPSTR>(samples.data()),
                   2048,
                   2048,
                   0,
                   WHDR_PREPARED | WHDR_DONE,
                   0,
                   nullptr,
                   0};
  TMessage message{MM_WIM_DATA, 0, reinterpret_cast<LPARAM>(&stranger), 0};
  Form1->Dispatch(message);
  EXPECT_TRUE(Calls.empty());
  EXPECT_EQ(Form1->CurrentBlock, nullptr);
  EXPECT_EQ(Form1->SampleHistory[2047], 0);
}

TEST_F(WindowTest, BuffersReturnedWithNoDataAreQueuedAgainWithoutProcessing) {
  CreateWindow();
  Calls.clear();
  waveInReset(MainUnit.WaveIn);  // every buffer comes back with 0 bytes
  Calls.clear();
  ASSERT_TRUE(PumpUntil([&] { return CallsNamed("waveInAddBuffer").size() == 8; }));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(Calls[i], (TCall{"waveInAddBuffer", i, 0}));
  EXPECT_EQ(Form1->CurrentBlock, nullptr);
  EXPECT_TRUE(Reports.empty());
}

class WindowShortBuffer : public WindowTest,
                          public testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(WindowShortBuffer, IsProcessedAsAWholeBlockWithAZeroTail) {
  // The samples in the buffer when recording stops, and where the capture reads.
  const auto [recorded, onWindowsLoop] = GetParam();
  Script->SetReadsNow(onWindowsLoop);
  CreateWindow();
  // Stale samples in slot 0, as a buffer holds after an earlier round.
  auto* stale = reinterpret_cast<std::int16_t*>(Form1->BufferData[0]);
  for (int i = 0; i < 1024; ++i)
    stale[i] = 0x7777;
  const auto samples = Ramp(recorded, 1);
  Script->Feed(samples);
  ASSERT_TRUE(PumpUntil([&] { return Script->Consumed(); }));
  Calls.clear();
  waveInStop(MainUnit.WaveIn);
  ASSERT_TRUE(PumpUntil([&] { return !CallsNamed("waveInAddBuffer").empty(); }));
  EXPECT_EQ(CallsNamed("waveInAddBuffer").front(), (TCall{"waveInAddBuffer", 0, 0}));
  EXPECT_EQ(Form1->CurrentBlock, stale);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(Form1->SampleHistory[1024 + i], i < recorded ? samples[i] : 0) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, WindowShortBuffer,
                         testing::Combine(testing::Values(1, 513, 1023), testing::Bool()));

// --- closing --------------------------------------------------------------------------------

TEST_P(WindowCaptureTest, CloseStopsHandlesWaitingBuffersResetsAndLeavesEverySlotClear) {
  CreateWindow();
  const auto samples = Ramp(100, 40);
  Script->Feed(samples);
  ASSERT_TRUE(PumpUntilConsumed());
  Calls.clear();
  Form1->Close();
  // Stop returned the partly filled slot 0; it was processed and queued again before reset.
  std::vector<TCall> expected{
      {"waveInStop", -1, 0}, {"waveInAddBuffer", 0, 0}, {"waveInReset", -1, 0}};
  for (int i = 0; i < 8; ++i)
    expected.push_back({"waveInUnprepareHeader", i, 0});
  expected.push_back({"waveInClose", -1, 0});
  ASSERT_EQ(Calls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Slots are unknown once freed; compare names and results, and slots where they are known.
    EXPECT_EQ(Calls[i].Name, expected[i].Name) << i;
    EXPECT_EQ(Calls[i].Result, 0u) << i;
  }
  EXPECT_EQ(Form1->SampleHistory[1024 + 99], 40 + 99);
  EXPECT_EQ(Form1->SampleHistory[1024 + 100], 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Form1->HeaderMemory[i], nullptr);
    EXPECT_EQ(Form1->BufferMemory[i], nullptr);
    EXPECT_EQ(Form1->BufferData[i], nullptr);
  }
  EXPECT_EQ(MainUnit.WaveFormat, nullptr);
  EXPECT_FALSE(MainUnit.Capturing);
  EXPECT_EQ(Script->Closes(), 1);
  EXPECT_TRUE(Application->MainFormClosed());
  EXPECT_TRUE(Application->Terminated());
  // The notifications of the reset are dropped when they arrive.
  Calls.clear();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(Calls.empty());
  EXPECT_TRUE(Reports.empty());
}

TEST_P(WindowCaptureTest, ADeviceFailureWhileRunningIsReportedAndEndsTheProgram) {
  CreateWindow();
  Script->Feed(Ramp(1024, 0));
  Script->Fail();
  ASSERT_TRUE(PumpUntil([&] { return Application->Terminated(); }));
  ASSERT_FALSE(Reports.empty());
  EXPECT_EQ(Reports.front(), "Error: MMSYSERR_NODRIVER");
  Application->Run();  // returns at once
  EXPECT_FALSE(Application->MainFormClosed());
}

// --- result reporting -----------------------------------------------------------------------

struct ReportCase {
  MMRESULT Code;
  const char* Text;  // nullptr: nothing is shown
};

void PrintTo(const ReportCase& c, std::ostream* out) {
  *out << "code " << c.Code;
}

class CheckWaveResultTable : public WindowTest, public testing::WithParamInterface<ReportCase> {};

TEST_P(CheckWaveResultTable, ShowsTheCodesNameOrNumberAndAsksTheApplicationToEnd) {
  const auto [code, text] = GetParam();
  CheckWaveResult(code);
  if (text == nullptr) {
    EXPECT_TRUE(Reports.empty());
    EXPECT_FALSE(Application->Terminated());
  } else {
    EXPECT_EQ(Reports, std::vector<std::string>{text});
    EXPECT_TRUE(Application->Terminated());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CheckWaveResultTable,
    testing::Values(
        ReportCase{0, nullptr}, ReportCase{1, "Error: MMSYSERR_ERROR"},
        ReportCase{5, "Error: MMSYSERR_INVALHANDLE"}, ReportCase{12, "Error: MMSYSERR_HANDLEBUSY"},
        ReportCase{13, "Error: Unknown error: 13"}, ReportCase{31, "Error: Unknown error: 31"},
        ReportCase{32, "Error: WAVERR_BADFORMAT"}, ReportCase{35, "Error: WAVERR_SYNC"},
        ReportCase{36, "Error: Unknown error: 36"}, ReportCase{256, "Error: Unknown error: 256"},
        ReportCase{257, "Error: MMIOERR_FILENOTFOUND"},
        ReportCase{269, "Error: MMIOERR_SHARINGVIOLATION"},
        ReportCase{272, "Error: MMIOERR_INVALIDFILE"}, ReportCase{273, "Error: Unknown error: 273"},
        ReportCase{4294967295u, "Error: Unknown error: 4294967295"}));

TEST_F(WindowTest, AReportEndsTheRunningLoopAtItsNextTurn) {
  CreateWindow();
  Form1->SetMessageHandler(0x8000, [](TMessage&) { CheckWaveResult(WAVERR_SYNC); });
  Form1->PostMessage({0x8000, 0, 0, 0});
  Application->Run();  // returns once the posted message has been handled
  EXPECT_EQ(Reports, std::vector<std::string>{"Error: WAVERR_SYNC"});
  EXPECT_FALSE(Application->MainFormClosed());
}

// --- decoded lines --------------------------------------------------------------------------

TEST_P(WindowCaptureTest, DecodedLinesGoToTheTextAreaAndToStandardOutput) {
  const std::vector<std::string> frames{"01101001110100101101011000111010",
                                        "1110001011010010110101100011101001"};
  CreateWindow();
  testing::internal::CaptureStdout();
  auto signal = testsupport::GenerateFrames(frames);
  signal.resize((signal.size() / 1024 + 2) * 1024, 0);
  Script->Feed(signal);
  const bool decoded = PumpUntil([&] { return Form1->RichEdit1->Lines.Count() >= 2; });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  const std::vector<std::string> expected{testsupport::ExpectedLine(frames[0]),
                                          testsupport::ExpectedLine(frames[1])};
  EXPECT_EQ(Form1->RichEdit1->Lines.All(), expected);
  EXPECT_EQ(out, expected[0] + "\n" + expected[1] + "\n");
}

// --demod robust: the window's blocks feed the robust demodulator, which reads tones 200 Hz
// off that the decoder core cannot.
TEST_F(WindowTest, TheRobustDemodulatorDecodesTonesOffTune) {
  const std::vector<std::string> frames{"01101001110100101101011000111010",
                                        "1110001011010010110101100011101001"};
  TWindowOptions window;
  window.Demodulator = TDemodulatorKind::Robust;
  CreateWindow(window);
  testing::internal::CaptureStdout();
  testsupport::TFskOptions options;
  options.FrequencyOffset = 200;
  auto signal = testsupport::GenerateFrames(frames, options);
  signal.resize((signal.size() / 1024 + 8) * 1024, 0);  // its look-ahead is about 5 blocks
  Script->Feed(signal);
  const bool decoded = PumpUntil([&] { return Form1->RichEdit1->Lines.Count() >= 2; });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  const std::vector<std::string> expected{testsupport::ExpectedLine(frames[0]),
                                          testsupport::ExpectedLine(frames[1])};
  EXPECT_EQ(Form1->RichEdit1->Lines.All(), expected);
  EXPECT_EQ(out, expected[0] + "\n" + expected[1] + "\n");
}

// The paint box shows a block by moving the waterfall on screen and drawing only its new
// row; after every block the window must show exactly the picture.
TEST_P(WindowCaptureTest, AfterEveryBlockTheWindowShowsThePicture) {
  CreateWindow();
  Form1->Show();
  QWidget* box = Form1->PaintBox2->Widget();
  ASSERT_TRUE(PumpUntil([&] {
    return box->window()->windowHandle() != nullptr && box->window()->windowHandle()->isExposed();
  }));
  auto signal = testsupport::GenerateFrames(
      {"01101001110100101101011000111010", "1110001011010010110101100011101001"});
  signal.resize(80 * 1024, 0);  // the frames, then silence scrolling through the band
  for (int block = 0; block < 80; ++block) {
    const std::uint64_t decoded = MainUnit.Decoder->SamplesDecoded();
    Script->Feed(std::vector<std::int16_t>(signal.begin() + block * 1024,
                                           signal.begin() + (block + 1) * 1024));
    ASSERT_TRUE(PumpUntil([&] { return MainUnit.Decoder->SamplesDecoded() > decoded; }));
    QCoreApplication::processEvents();  // the repaint the block asked for
    const auto* shown = dynamic_cast<const QImage*>(box->backingStore()->paintDevice());
    ASSERT_NE(shown, nullptr);
    const QRect area(box->mapTo(box->window(), QPoint(0, 0)), box->size());
    ASSERT_EQ(shown->copy(area).convertToFormat(QImage::Format_RGB32), Form1->PaintBox2->Picture())
        << "after block " << block;
  }
}

// A further output of the window's frames (the publisher to a broker) that asks for signal
// figures gets them, measured on the frame's own samples.
TEST_F(WindowTest, AFurtherOutputGetsTheFramesWithTheirSignalFigures) {
  struct TRecordingSink final : TFrameSink {
    std::vector<std::pair<std::string, TFrameFacts>> Frames;
    void Frame(const TDecodedFrame& frame) override {
      Frames.emplace_back(frame.Line, frame.Facts);
    }
    bool WantsSignalFigures() const override { return true; }
  } sink;
  const std::vector<std::string> frames{"01101001110100101101011000111010"};
  TWindowOptions window;
  window.Log = TLogOptions{};
  window.Output = &sink;
  CreateWindow(window);
  testing::internal::CaptureStdout();
  testsupport::TFskOptions options;
  options.FrequencyOffset = 40;
  auto signal = testsupport::GenerateFrames(frames, options);
  signal.resize((signal.size() / 1024 + 2) * 1024, 0);
  Script->Feed(signal);
  const bool decoded = PumpUntil([&] { return !sink.Frames.empty(); });
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(sink.Frames[0].first, testsupport::ExpectedLine(frames[0]));
  ASSERT_TRUE(sink.Frames[0].second.Signal.has_value());
  EXPECT_NEAR(sink.Frames[0].second.Signal->OffsetHz, 40.0f, 5.0f);
  EXPECT_NEAR(sink.Frames[0].second.Signal->LevelDbfs, -6.2f, 1.0f);
}

// The publisher's output in the window takes the records that the window's log keeps, with
// their signal figures and live times, and the log counts into the run's totals, which the
// broker's stats read: each frame is filtered and counted once.
TEST_F(WindowTest, ARecordOutputGetsTheLogsRecordsWithTheirFiguresAndCounts) {
  struct TRecords final : TRecordOutput {
    std::vector<TFrameRecord> Records;
    void Record(const TFrameRecord& record) override { Records.push_back(record); }
    bool WantsSignalFigures() const override { return true; }
  };
  // Static: the log keeps them until the window is gone.
  static TRecords output;
  static TFrameCounts counts;
  const std::vector<std::string> frames{"01101001110100101101011000111010"};
  TWindowOptions window;
  window.Log = TLogOptions{};
  window.Records = &output;
  window.Counts = &counts;
  CreateWindow(window);
  testing::internal::CaptureStdout();
  testsupport::TFskOptions options;
  options.FrequencyOffset = 40;
  auto signal = testsupport::GenerateFrames(frames, options);
  signal.resize((signal.size() / 1024 + 2) * 1024, 0);
  Script->Feed(signal);
  const bool decoded = PumpUntil([&] { return !output.Records.empty(); });
  const std::string text = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  const TFrameRecord& record = output.Records[0];
  EXPECT_EQ(record.Line, testsupport::ExpectedLine(frames[0]));
  EXPECT_EQ(text, record.Line + "\n");
  EXPECT_EQ(record.Source, TTimeSource::Live);
  EXPECT_EQ(record.Time.size(), 24u) << record.Time;  // 2026-12-17T04:21:07.413Z
  ASSERT_TRUE(record.Facts.Signal.has_value());
  EXPECT_NEAR(record.Facts.Signal->OffsetHz, 40.0f, 5.0f);
  EXPECT_EQ(counts.Printed(), output.Records.size());
  EXPECT_GT(counts.Decoded(), signal.size() / 2);
}

// --timestamps and --min-quality 0.7: what noise decodes into stays out of the text area and
// standard output, and each real line starts with the UTC time at which it was heard.
TEST_F(WindowTest, LogOptionsDateTheLinesAndFilterNoise) {
  const std::vector<std::string> frames{"01101001110100101101011000111010",
                                        "1110001011010010110101100011101001"};
  TLogOptions options;
  options.Timestamps = true;
  options.MinQuality = 0.7f;
  TWindowOptions window;
  window.Log = options;
  CreateWindow(window);
  testing::internal::CaptureStdout();
  std::mt19937 random(5);
  std::normal_distribution<double> gauss(0.0, 4000.0);
  std::vector<std::int16_t> signal(8 * 11025);
  for (std::int16_t& sample : signal)
    sample = static_cast<std::int16_t>(std::clamp(gauss(random), -32768.0, 32767.0));
  const auto frameSignal = testsupport::GenerateFrames(frames);
  signal.insert(signal.end(), frameSignal.begin(), frameSignal.end());
  // With a threshold the frames wait for the quality check, up to half a second of audio.
  signal.resize((signal.size() / 1024 + 8) * 1024, 0);
  const auto fed = std::chrono::system_clock::now();
  Script->Feed(signal);
  const bool decoded = PumpUntil([&] { return Form1->RichEdit1->Lines.Count() >= 2; });
  PumpUntil([] { return false; }, 300);  // room for a wrong third line to show up
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  const std::vector<std::string> lines = Form1->RichEdit1->Lines.All();
  ASSERT_EQ(lines.size(), 2u) << out;
  std::string expectedOut;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // "2026-12-17T04:21:07.413Z " and the line as without options.
    ASSERT_EQ(lines[k].substr(25), testsupport::ExpectedLine(frames[k]));
    const std::string time = lines[k].substr(0, 24);
    EXPECT_EQ(time.size(), 24u);
    EXPECT_EQ(time.back(), 'Z');
    const std::string earliest = FormatUtcTime(fed - std::chrono::seconds(2));
    const std::string latest = FormatUtcTime(std::chrono::system_clock::now());
    EXPECT_TRUE(time >= earliest && time <= latest) << time << " " << earliest << " " << latest;
    expectedOut += lines[k] + "\n";
  }
  EXPECT_EQ(out, expectedOut);
}

// Audio lost in the middle of a long frame: what follows the gap would pass for a frame of its
// own, but neither side of the gap is printed; the next whole frame is.
TEST_P(WindowCaptureTest, AFrameCutByLostAudioIsNotPrinted) {
  std::string longFrame;
  for (int k = 0; k < 150; ++k)
    longFrame += "0110100111"[k % 10];
  const std::vector<std::string> frames{longFrame, "01101001110100101101011000111010"};
  const std::uint64_t droppedBefore = DroppedWaveInSamples();
  CreateWindow();
  testing::internal::CaptureStdout();
  auto signal = testsupport::GenerateFrames(frames);
  signal.resize((signal.size() / 1024 + 2) * 1024, 0);
  const auto cut = signal.begin() + 1500;  // inside the long frame and inside a block
  Script->Feed(std::vector<std::int16_t>(signal.begin(), cut));
  ASSERT_TRUE(PumpUntilConsumed());
  Script->Lose(300, false);
  ASSERT_TRUE(PumpUntilConsumed());
  Script->Feed(std::vector<std::int16_t>(cut + 300, signal.end()));
  const bool decoded = PumpUntil([&] { return Form1->RichEdit1->Lines.Count() >= 1; });
  PumpUntil([] { return false; }, 300);  // room for a wrong second line to show up
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Form1->RichEdit1->Lines.All(),
            std::vector<std::string>{testsupport::ExpectedLine(frames[1])});
  // The lost audio and the part of a block before the gap.
  EXPECT_EQ(DroppedWaveInSamples() - droppedBefore, 300u + 1500u % 1024u);
}

// A window whose thread hangs (a display server that stops reading, say) must not leave the
// audio waiting in the sound server, which drops it unannounced once its buffer is full: while
// the window does not read, the capture's guard does.
TEST_F(WindowTest, WhileTheWindowHangsTheCaptureOnItsLoopIsReadByTheGuard) {
  Script->SetReadsNow(true);
  CreateWindow();
  ASSERT_TRUE(PumpUntil([&] { return Script->Consumed(); }));
  Calls.clear();
  Script->Feed(Ramp(2 * 1024, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // no events handled
  EXPECT_TRUE(Script->Consumed());
  EXPECT_FALSE(Script->LastReadOnThisThread());
  // The buffers it filled meanwhile are announced and handled once the window runs again.
  ASSERT_TRUE(PumpUntil([&] { return CallsNamed("waveInAddBuffer").size() == 2; }));
  EXPECT_EQ(Form1->SampleHistory[2047], 2047);
  EXPECT_TRUE(Reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Drives, WindowCaptureTest, testing::Bool(), CaptureDriveName);

// --- the window -----------------------------------------------------------------------------

TEST_F(WindowTest, WindowOpensWithItsCaptionPlaceAndControlLayout) {
  CreateWindow();
  EXPECT_EQ(Form1->Caption(), "VORK");
  EXPECT_EQ(Form1->Widget()->pos(), QPoint(103, 42));
  EXPECT_EQ(Form1->Widget()->size(), QSize(634, 500));
  EXPECT_EQ(Form1->RichEdit1->Widget()->geometry(), QRect(0, 0, 634, 453));
  EXPECT_EQ(Form1->PaintBox2->Widget()->geometry(), QRect(0, 453, 634, 47));
  EXPECT_EQ(Form1->PaintBox2->Picture().size(), QSize(634, 47));
  EXPECT_EQ(Form1->PaintBox2->Widget()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(TextArea()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(TextArea()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // Fixed pitch as the lines need it: every character of a line equally wide, whatever the
  // installed fonts call themselves.
  const QFontMetrics metrics(Form1->RichEdit1->Widget()->font());
  for (const char c : std::string("01 :-ABCDEFimW"))
    EXPECT_EQ(metrics.horizontalAdvance(QChar(c)), metrics.horizontalAdvance(QChar('0')))
        << "'" << c << "' in "
        << QFontInfo(Form1->RichEdit1->Widget()->font()).family().toStdString();
  EXPECT_EQ(Form1->RichEdit1->Widget()->font().pixelSize(), 11);
  EXPECT_EQ(Form1->Widget()->font().pixelSize(), 11);
  // The selection stays highlighted without the focus.
  const QPalette colours = Form1->RichEdit1->Widget()->palette();
  EXPECT_EQ(colours.color(QPalette::Inactive, QPalette::Highlight),
            colours.color(QPalette::Active, QPalette::Highlight));
  Form1->Show();
  ASSERT_TRUE(PumpUntil([&] { return Form1->Visible(); }));
  EXPECT_EQ(Form1->Widget()->size(), QSize(634, 500));
  EXPECT_EQ(Form1->PaintBox2->Widget()->geometry(), QRect(0, 453, 634, 47));
}

struct ResizeCase {
  int Width, Height;
};

void PrintTo(const ResizeCase& c, std::ostream* out) {
  *out << c.Width << "x" << c.Height;
}

class WindowResize : public WindowTest, public testing::WithParamInterface<ResizeCase> {};

TEST_P(WindowResize, PaintBoxKeeps47RowsAtTheBottomAndTheTextAreaTheRest) {
  const auto [width, height] = GetParam();
  CreateWindow();
  Form1->Show();
  // A picture row drawn before the resize survives it.
  Form1->PaintBox2->Canvas.SetPixel(5, 4, 0x00FF00);
  Form1->Widget()->resize(width, height);
  ASSERT_TRUE(PumpUntil([&] { return Form1->Widget()->size() == QSize(width, height); }));
  EXPECT_EQ(Form1->PaintBox2->Widget()->geometry(), QRect(0, height - 47, width, 47));
  EXPECT_EQ(Form1->RichEdit1->Widget()->geometry(), QRect(0, 0, width, height - 47));
  EXPECT_EQ(Form1->PaintBox2->Picture().size(), QSize(width, 47));
  EXPECT_EQ(Form1->PaintBox2->Canvas.Pixel(5, 4), 0x00FF00u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WindowResize,
                         testing::Values(ResizeCase{800, 300}, ResizeCase{300, 600},
                                         ResizeCase{634, 48}));

// --- the text area -------------------------------------------------------------------------

void SendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(widget, &release);
}

void Drop(QWidget* widget, const QMimeData& data) {
  const QPoint at(10, 10);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &enter);
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &drop);
}

TEST_F(WindowTest, TheTextAreaIgnoresKeysPastesAndDropsAndStillCopiesASelection) {
  CreateWindow();
  Form1->Show();
  ASSERT_TRUE(PumpUntil([&] { return Form1->Visible(); }));
  Form1->RichEdit1->Lines.Add("01101001110100101101011000111010 : 7134-6B");
  Form1->RichEdit1->Lines.Add("11100010110100101101011000111010 : 2534-6B");
  const std::vector<std::string> lines = Form1->RichEdit1->Lines.All();
  QPlainTextEdit* area = TextArea();

  QApplication::clipboard()->clear();  // Ctrl+V with an empty clipboard once crashed the box
  const struct {
    int Key;
    Qt::KeyboardModifiers Modifiers;
    const char* Text;
  } keys[] = {{Qt::Key_A, Qt::ControlModifier, ""},      {Qt::Key_X, Qt::NoModifier, "X"},
              {Qt::Key_V, Qt::ControlModifier, ""},      {Qt::Key_Insert, Qt::ShiftModifier, ""},
              {Qt::Key_Backspace, Qt::NoModifier, "\b"}, {Qt::Key_Delete, Qt::NoModifier, ""},
              {Qt::Key_Return, Qt::NoModifier, "\r"},    {Qt::Key_X, Qt::ControlModifier, ""},
              {Qt::Key_Z, Qt::ControlModifier, ""},      {Qt::Key_Tab, Qt::NoModifier, "\t"}};
  for (const auto& key : keys)
    SendKey(area, key.Key, key.Modifiers, QString::fromLatin1(key.Text));
  QApplication::clipboard()->setText(QStringLiteral("pasted"));
  SendKey(area, Qt::Key_V, Qt::ControlModifier);
  QMimeData text;
  text.setText(QStringLiteral("dropped"));
  Drop(area->viewport(), text);
  Drop(area->viewport(), QMimeData());
  QCoreApplication::processEvents();
  EXPECT_EQ(Form1->RichEdit1->Lines.All(), lines);

  SendKey(area, Qt::Key_A, Qt::ControlModifier);
  SendKey(area, Qt::Key_C, Qt::ControlModifier);
  const std::string copied = QApplication::clipboard()->text().toStdString();
  EXPECT_EQ(copied, lines[0] + "\n" + lines[1]);
}

TEST_F(WindowTest, NewLinesLeaveAViewScrolledBackWhereItIsAndFollowAViewAtTheEnd) {
  CreateWindow();
  Form1->Show();
  ASSERT_TRUE(PumpUntil([&] { return Form1->Visible(); }));
  QScrollBar* bar = TextArea()->verticalScrollBar();
  for (int i = 0; i < 200; ++i)
    Form1->RichEdit1->Lines.Add("line " + std::to_string(i));
  QCoreApplication::processEvents();
  ASSERT_GT(bar->maximum(), 10);
  EXPECT_EQ(bar->value(), bar->maximum());

  bar->setValue(3);  // the listener scrolls back
  for (int i = 0; i < 20; ++i)
    Form1->RichEdit1->Lines.Add("later " + std::to_string(i));
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 3);

  bar->setValue(bar->maximum());  // and back to the end, which follows again
  Form1->RichEdit1->Lines.Add("last");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(WindowTest, AFullTextAreaDropsTheOldestLinesAndKeepsAScrolledBackViewOnItsText) {
  CreateWindow();
  Form1->Show();
  ASSERT_TRUE(PumpUntil([&] { return Form1->Visible(); }));
  auto& lines = Form1->RichEdit1->Lines;
  for (int i = 0; i < cViewLines; ++i)
    lines.Add("line " + std::to_string(i));
  QCoreApplication::processEvents();
  QScrollBar* bar = TextArea()->verticalScrollBar();
  bar->setValue(100);  // the listener scrolls back
  QCoreApplication::processEvents();
  const std::string shown =
      TextArea()->cursorForPosition(QPoint(0, 0)).block().text().toStdString();
  for (int i = 0; i < 5; ++i)
    lines.Add("later " + std::to_string(i));
  QCoreApplication::processEvents();
  ASSERT_EQ(lines.Count(), cViewLines);
  EXPECT_EQ(lines[0], "line 5");
  EXPECT_EQ(lines[cViewLines - 1], "later 4");
  EXPECT_EQ(TextArea()->cursorForPosition(QPoint(0, 0)).block().text().toStdString(), shown);
}

// Once the text fills the view, every new line repaints the scroll bar. Filled with the
// usual style's gradients, a bar that tall is painted by the threads of Qt's global pool,
// which the window would then wake many times a second for as long as it runs. The bar is
// painted here on its own, top-level, as tall as the text area's and in its style.
TEST_F(WindowTest, TheTextAreasScrollBarIsPaintedWithoutHelperThreads) {
  const auto threadCount = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  CreateWindow();
  QScrollBar bar(Qt::Vertical);
  bar.setStyle(TextArea()->verticalScrollBar()->style());
  bar.resize(16, 453);
  bar.setRange(0, 100);
  bar.setPageStep(30);
  const auto before = threadCount();
  bar.show();
  ASSERT_TRUE(
      PumpUntil([&] { return bar.windowHandle() != nullptr && bar.windowHandle()->isExposed(); }));
  for (int value = 0; value <= 100; ++value) {
    bar.setValue(value);
    bar.repaint();
  }
  EXPECT_EQ(threadCount(), before);

  // The bar still shows where the view is: the handle at the end, the groove above it.
  const QImage picture = bar.grab().toImage();
  const QRgb handle = picture.pixel(picture.width() / 2, picture.height() - bar.width() - 8);
  const QRgb groove = picture.pixel(picture.width() / 2, bar.width() + 8);
  EXPECT_NE(handle, groove);
}

// --- termination signals --------------------------------------------------------------------

TEST_F(WindowTest, SigtermClosesTheWindowTheNormalWay) {
  CreateWindow();
  Application->InstallTerminationSignals();
  QTimer::singleShot(50, [] { std::raise(SIGTERM); });
  Application->Run();
  Application->RemoveTerminationSignals();
  EXPECT_TRUE(Application->MainFormClosed());
  EXPECT_FALSE(MainUnit.Capturing);
  EXPECT_EQ(CallsNamed("waveInClose").size(), 1u);
  EXPECT_TRUE(Reports.empty());
}

TEST_F(WindowTest, SigintWhileAReportWaitsForOkClosesTheBoxAndEndsTheProgram) {
  SetMessageBoxHook({});  // the real modal box
  Script->SetOpenResult(TAudioOpenResult::DeviceBusy);
  Application->InstallTerminationSignals();
  QTimer::singleShot(200, [] { std::raise(SIGINT); });
  const auto start = std::chrono::steady_clock::now();
  CreateWindow();  // would wait for 18 clicks without the signal
  Application->Run();
  Application->RemoveTerminationSignals();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Application->Terminated());
  EXPECT_FALSE(Application->MainFormClosed());
}

}  // namespace
}  // namespace vork3
