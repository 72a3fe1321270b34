#include "run/Listen.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "audio/AudioSource.h"
#include "audio/Capture.h"
#include "audio/Devices.h"
#include "common/Constants.h"
#include "common/ExitCodes.h"
#include "output/Report.h"
#include "output/StdoutWriter.h"
#include "output/WaterfallFile.h"
#include "output/WaterfallSink.h"
#include "pipeline/FrameLoop.h"
#include "run/CaptureInput.h"
#include "run/StopSignals.h"

namespace vork3 {

namespace {

// How often the loop looks for SIGINT and SIGTERM while no audio arrives.
constexpr auto cSignalCheck = std::chrono::milliseconds(200);

// "udp://:7355, 48000 Hz s16le mono": the input as the user named it and what it is read as.
// A sound card is opened at the decoder's own rate and format.
std::string InputText(const std::string& name, bool network, const TRawFormat& raw) {
  const TRawFormat format = network ? raw : TRawFormat{cSampleRate, TSampleFormat::S16le, 1};
  std::string text = name + ", " + std::to_string(format.Rate) + " Hz " +
                     std::string(SampleFormatInfo(format.Format).Name) + " ";
  if (format.Channels == 1) return text + "mono";
  if (format.Channels == 2) return text + "stereo";
  return text + std::to_string(format.Channels) + " channels";
}

}  // namespace

int ListDevices() {
  bool noAnswer = false;
  const std::vector<TInputDevice> devices = ListInputDevices(&noAnswer);
  if (noAnswer) {
    Report(NoAnswerText());
    return cExitFailure;
  }
  std::fputs(FormatDeviceList(devices).c_str(), stdout);
  std::fputs(
      "Network streams (--device): udp://[ADDRESS]:PORT receives datagrams (127.0.0.1 and\n"
      "::1 unless an address is given), tcp://HOST:PORT connects to a stream server; both\n"
      "carry raw 48000 Hz s16le mono unless --rate, --format and --channels say otherwise.\n",
      stdout);
  return std::fflush(stdout) == 0 ? cExitSuccess : cExitFailure;
}

int Listen(const TListenOptions& options, const TStopRequest& stop) {
  // The picture's path is checked before the input opens.
  std::unique_ptr<TWaterfallFile> waterfall;
  std::unique_ptr<TWaterfallSink> picture;
  if (!options.WaterfallPath.empty()) {
    std::string error;
    bool badName = false;
    waterfall =
        TWaterfallFile::Create(options.WaterfallPath, {}, error, badName, stop.WakeDescriptor());
    if (waterfall == nullptr) {
      if (stop.Requested()) EndByStopSignal();  // a pipe as OUT that never got a reader
      Report(error);
      return badName ? cExitUsage : cExitFailure;
    }
    picture = std::make_unique<TWaterfallSink>(*waterfall);
  }

  TAudioSourceFactory factory = options.Source;
  if (!factory) {
    std::string error;
    bool noAnswer = false;
    if (!ChooseInput(options.Device, factory, error, options.Network, &noAnswer)) {
      // Ended by a signal while the sound server was asked: nothing to report.
      if (stop.Requested() || AudioStopRequested()) return cExitSuccess;
      Report(error);
      return noAnswer ? cExitFailure : cExitUsage;
    }
  }
  // Without --channels a stream is one channel, and a stereo one read so decodes to nothing:
  // every channel asked for of a single one is most likely that.
  if (options.Network.Channel == cEveryChannel && options.Network.Raw.Channels == 1) {
    Report("note: " + options.Device +
           ": --channel all takes the stream as mono (one channel); for a stereo stream add "
           "--channels 2");
  }
  std::unique_ptr<TAudioSource> source = factory();
  const TAudioOpenResult opened = source->Open(cSampleRate);
  const std::string name = options.Device.empty() ? "the default audio input" : options.Device;
  // Ended by a signal while the sound server was asked to open: nothing to report.
  if (opened == TAudioOpenResult::Interrupted) return cExitSuccess;
  if (opened != TAudioOpenResult::Ok) {
    Report(source->OpenFailureText(opened, name));
    return cExitFailure;
  }

  TRunOutputs linesAlone(options.Log);
  TRunOutputs& outputs = options.RunOutputs != nullptr ? *options.RunOutputs : linesAlone;
  TStdoutWriter writer(options.Text);
  const std::unique_ptr<TInputOutputs> log =
      outputs.ForInput(TTimeSource::Live, std::nullopt, &writer, nullptr, true);
  // A source that keeps its channels apart (a network stream with every channel asked for)
  // has each decoded by a loop of its own; the picture shows channel 1.
  const std::unique_ptr<TFrameLoop> loop =
      MakeFrameLoop(source->Channels(), options.Demodulator, "");
  loop->Attach(log->Recorder());
  if (picture != nullptr) loop->Attach(*picture);
  for (TFrameSink* output : options.Outputs)
    loop->Attach(*output);

  std::mutex mutex;
  std::condition_variable arrived;
  // The capture thread passes the mutex before it signals, so no signal is missed between the
  // check for audio and the wait; the wait's time limit is for SIGINT and SIGTERM.
  TCapture capture(std::move(source), cSampleRate, [&mutex, &arrived] {
    { std::lock_guard lock(mutex); }
    arrived.notify_one();
  });
  TCaptureInput input(capture.Buffer());

  // A wrong port, a silent sender and no signal look alike without this line and the one on
  // the first audio. Said before the capture starts, so that it comes before what the input
  // says of itself (a stream that connects).
  const bool network = options.Device.starts_with("udp://") || options.Device.starts_with("tcp://");
  Report("listening on " + InputText(name, network, options.Network.Raw));
  int result = cExitSuccess;
  if (!capture.Start()) {
    Report("cannot start recording from " + name);
    result = cExitFailure;
  }
  bool heard = false;
  while (result == cExitSuccess && !stop.Requested()) {
    // Failure is read first: what the capture stored before failing is decoded below.
    const bool failed = capture.Failed();
    if (!heard && capture.Buffer().Available() > 0) {
      Report("audio arrives from " + name);
      heard = true;
    }
    loop->DecodeAvailable(input);
    if (loop->Failed()) {
      result = cExitFailure;
    } else if (failed) {
      Report(capture.FailureText(name));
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
  loop->Lost(capture.Buffer().LostSamples());
  loop->Finish();
  capture.ReportTotal();
  if (waterfall != nullptr) {
    std::string error;
    if (!waterfall->Finish(error)) {
      Report(error);
      result = cExitFailure;
    }
  }
  if (options.Summary)
    std::fprintf(stderr, "%s\n", FormatSummary(outputs.Counts().Summary()).c_str());
  return result;
}

int RunListen(const TListenOptions& options) {
  TStopRequest stop;
  const TStopSignals signals(stop);
  // A signal also ends a wait on the sound server (choosing, opening, reading), which looks at
  // a flag only.
  SetAudioStopFlag(signals.Flag());
  // A closed pipe on standard output is a failed write, not the end of the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  sigaction(SIGPIPE, &ignore, &previousPipe);
  const int result = Listen(options, stop);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  SetAudioStopFlag(nullptr);
  return result;
}

}  // namespace vork3
