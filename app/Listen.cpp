#include "app/Listen.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "app/Headless.h"
#include "app/RecordingDecoder.h"
#include "app/WaterfallFile.h"
#include "app/Window.h"
#include "decoder/Decoder.h"
#include "platform/AudioSource.h"
#include "platform/Capture.h"
#include "platform/Devices.h"

namespace vork3 {

namespace {

// How often the loop looks for SIGINT and SIGTERM while no audio arrives.
constexpr auto cSignalCheck = std::chrono::milliseconds(200);

volatile sig_atomic_t StopSignal = 0;

void OnStopSignal(int) {
  StopSignal = 1;
}

void Report(const std::string& message) {
  std::fprintf(stderr, "vork3: %s\n", message.c_str());
}

// The default input of --listen: the sound server's default source where a server runs,
// otherwise PortAudio's default input, as the window's.
std::unique_ptr<TAudioSource> OpenDefaultInput(TAudioOpenResult& result) {
  auto source = MakePulseAudioSource("");
  result = source->Open(cSampleRate);
  if (result == TAudioOpenResult::Ok) return source;
  source = MakePortAudioSource();
  result = source->Open(cSampleRate);
  return result == TAudioOpenResult::Ok ? std::move(source) : nullptr;
}

const char* Reason(TAudioOpenResult result) {
  switch (result) {
    case TAudioOpenResult::Ok:
      return "no error";
    case TAudioOpenResult::NoDevice:
      return "there is no such input, or no sound server or device answers";
    case TAudioOpenResult::FormatRefused:
      return "it does not record mono 16-bit audio at 11025 samples/s";
    case TAudioOpenResult::DeviceBusy:
      return "it is busy";
    case TAudioOpenResult::OtherError:
      return "the audio library failed";
  }
  return "the audio library failed";
}

// Takes whole blocks from the capture and runs them through the decoder. A gap throws away
// the part of a block before it and the frame it cut.
class TBlockReader {
 public:
  TBlockReader(TCaptureBuffer& buffer, TDecoder& decoder, TFrameLog& log,
               const TListenOptions& options)
      : Buffer_(buffer), Decoder_(decoder), Log_(log), Options_(options) {}

  void DecodeAvailable() {
    for (;;) {
      bool gapBefore = false;
      const std::size_t count =
          Buffer_.Read(Block_.data() + Filled_, cBlockSamples - Filled_, gapBefore);
      if (gapBefore) {
        Buffer_.CountDiscarded(Filled_);
        std::memmove(Block_.data(), Block_.data() + Filled_, count * sizeof(std::int16_t));
        Filled_ = 0;
        Decoder_.DiscardFrame();
      }
      if (count == 0) return;
      Filled_ += count;
      if (Filled_ == static_cast<std::size_t>(cBlockSamples)) {
        AnchorBlock();
        RunBlockPipeline(History_.data(), Block_.data(), Decoder_);
        Log_.Decoded(cBlockSamples);
        if (Options_.OnBlock) Options_.OnBlock(History_.data());
        Filled_ = 0;
      }
    }
  }

 private:
  // Dates the block about to be decoded from the capture's latest stamp: the block began
  // cBlockSamples before the buffer's read position.
  void AnchorBlock() {
    std::uint64_t written = 0;
    TWallTime captured{};
    if (!Buffer_.LatestCapture(written, captured)) return;
    TCaptureClock clock;
    // The stamp dates the sample before position `written`.
    clock.Anchor(written - 1, captured);
    Log_.BlockCaptured(Decoder_.SamplesDecoded(),
                       clock.TimeOf(Buffer_.ReadPosition() - cBlockSamples));
  }

  TCaptureBuffer& Buffer_;
  TDecoder& Decoder_;
  TFrameLog& Log_;
  const TListenOptions& Options_;
  std::array<std::int16_t, cHistorySamples> History_{};
  std::array<std::int16_t, cBlockSamples> Block_{};
  std::size_t Filled_ = 0;
};

}  // namespace

int ListDevices() {
  std::fputs(FormatDeviceList(ListInputDevices()).c_str(), stdout);
  return std::fflush(stdout) == 0 ? cExitSuccess : cExitFailure;
}

bool ChooseInput(const std::string& device, TAudioSourceFactory& factory) {
  const std::vector<TInputDevice> devices = ListInputDevices();
  std::string error;
  const int chosen = ChooseDevice(devices, device, error);
  if (chosen < 0) {
    Report(error);
    return false;
  }
  factory = SourceFactoryFor(devices[static_cast<std::size_t>(chosen)]);
  return true;
}

int RunWindowOn(int argc, char** argv, const std::string& device) {
  if (!device.empty()) {
    TAudioSourceFactory factory;
    if (!ChooseInput(device, factory)) return cExitUsage;
    SetAudioSourceFactory(std::move(factory));
  }
  return RunWindow(argc, argv);
}

int RunListen(const TListenOptions& options) {
  // The picture's path is checked before the input opens.
  std::unique_ptr<TWaterfallFile> waterfall;
  std::unique_ptr<TWaterfallRows> rows;
  if (!options.WaterfallPath.empty()) {
    std::string error;
    bool badName = false;
    waterfall = TWaterfallFile::Create(options.WaterfallPath, {}, error, badName);
    if (waterfall == nullptr) {
      Report(error);
      return badName ? cExitUsage : cExitFailure;
    }
    rows = std::make_unique<TWaterfallRows>();
  }
  TListenOptions withRows = options;
  if (waterfall != nullptr) {
    withRows.OnBlock = [&waterfall, &rows, &options](const std::int16_t* history) {
      waterfall->AddRow(rows->Row(history));
      if (options.OnBlock) options.OnBlock(history);
    };
  }

  std::unique_ptr<TAudioSource> source;
  TAudioOpenResult opened = TAudioOpenResult::NoDevice;
  if (options.Device.empty()) {
    source = OpenDefaultInput(opened);
  } else {
    TAudioSourceFactory factory;
    if (!ChooseInput(options.Device, factory)) return cExitUsage;
    source = factory();
    opened = source->Open(cSampleRate);
  }
  const std::string name = options.Device.empty() ? "the default audio input" : options.Device;
  if (opened != TAudioOpenResult::Ok) {
    Report("cannot record from " + name + ": " + Reason(opened) +
           "; see the inputs with vork3 --list-devices, or decode a recording with --input FILE");
    return cExitFailure;
  }

  TLogOptions logOptions = options.Log;
  logOptions.Source = TTimeSource::Live;
  TFrameLog log(logOptions);
  bool writeFailed = false;
  TDecoder decoder([&writeFailed, &log](const std::string& frameLine, const TFrameFacts& facts) {
    if (writeFailed) return;
    const std::optional<std::string> text = log.Frame(frameLine, facts);
    if (!text) return;
    const std::string& line = *text;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
      writeFailed = true;
      Report(std::string("cannot write the decoded text: ") + std::strerror(errno));
    }
  });
  decoder.StartUp();

  std::mutex mutex;
  std::condition_variable arrived;
  // The capture thread passes the mutex before it signals, so no signal is missed between the
  // check for audio and the wait; the wait's time limit is for SIGINT and SIGTERM.
  TCapture capture(std::move(source), cSampleRate, [&mutex, &arrived] {
    { std::lock_guard lock(mutex); }
    arrived.notify_one();
  });
  TBlockReader reader(capture.Buffer(), decoder, log, withRows);

  StopSignal = 0;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
  struct sigaction previousPipe {};
  sigaction(SIGINT, &action, &previousInt);
  sigaction(SIGTERM, &action, &previousTerm);
  // A closed pipe on standard output is a failed write, not the end of the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previousPipe);

  int result = cExitSuccess;
  if (!capture.Start()) {
    Report("cannot start recording from " + name);
    result = cExitFailure;
  }
  while (result == cExitSuccess && StopSignal == 0) {
    // Failure is read first: what the capture stored before failing is decoded below.
    const bool failed = capture.Failed();
    reader.DecodeAvailable();
    if (writeFailed) {
      result = cExitFailure;
    } else if (failed) {
      Report("recording from " + name + " failed: the device or the sound server is gone");
      result = cExitFailure;
    } else {
      std::unique_lock lock(mutex);
      if (capture.Buffer().Available() == 0 && !capture.Failed()) {
        arrived.wait_for(lock, cSignalCheck);
      }
    }
  }
  capture.Stop();
  // As at the end of the window: an unfinished frame is discarded.
  decoder.Finalize();
  capture.ReportTotal();
  if (waterfall != nullptr) {
    std::string error;
    if (!waterfall->Finish(error)) {
      Report(error);
      result = cExitFailure;
    }
  }
  if (options.Summary) {
    log.Lost(capture.Buffer().LostSamples());
    std::fprintf(stderr, "%s\n", FormatSummary(log.Summary()).c_str());
  }
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  return result;
}

}  // namespace vork3
