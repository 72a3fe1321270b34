#include "run/Recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Escape.h"
#include "common/ExitCodes.h"
#include "output/FrameLog.h"
#include "output/OrderedOutput.h"
#include "output/Progress.h"
#include "output/Report.h"
#include "output/StdoutWriter.h"
#include "output/WaterfallFile.h"
#include "output/WaterfallSink.h"
#include "pipeline/FrameLoop.h"
#include "recording/InputStream.h"
#include "recording/SampleSource.h"
#include "run/StopSignals.h"

namespace vork3 {
namespace {

// Names go into messages and line prefixes escaped: a line break in a name must not make
// two lines, nor an escape sequence steer the terminal.
std::string DisplayName(const std::string& path) {
  return path == "-" ? "(standard input)" : EscapeControl(path);
}

// Whether the file's name says that it holds raw samples, so that reading it so needs no note.
bool NamedAsRaw(const std::string& path) {
  for (const char* extension : {".raw", ".pcm", ".s16"}) {
    if (path.ends_with(extension)) return true;
  }
  return false;
}

// The audio decoded over all files, for the progress line and the summary.
class TProgressCount final : public TFrameSink {
 public:
  explicit TProgressCount(std::atomic<std::uint64_t>& samplesDone) : SamplesDone_(samplesDone) {}
  void Frame(const TDecodedFrame& /*frame*/) override {}
  void Decoded(std::size_t samples, const std::int16_t* /*history*/) override {
    SamplesDone_.fetch_add(samples, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t>& SamplesDone_;
};

// Watches the frames for the marks of audio read at the wrong rate, which the decoder slices
// into long frames of one symbol over and over, and says so once with the fix.
//  - A frame carries its digits in its first 24 symbols, and senders' frames are a few dozen
//    symbols long. A run of 64 identical symbols (more than twice the digit part, and a chance
//    of 2^-63 in the random symbols noise makes) is a tone sliced at a pace it does not have.
//  - A frame of more than 1024 symbols (over 1.7 s, 32 times the shortest frame that prints)
//    is a steady sound that never gives the four periods which end a frame.
class TRateCheck final : public TFrameSink {
 public:
  static constexpr std::size_t cMaxRun = 64;
  static constexpr std::size_t cMaxSymbols = 1024;

  explicit TRateCheck(std::function<void(const std::string& why)> note) : Note_(std::move(note)) {}

  void Frame(const TDecodedFrame& frame) override {
    if (Said_) return;
    std::size_t run = 0;
    std::size_t longest = 0;
    for (std::size_t k = 0; k < frame.Line.size() && frame.Line[k] != ' '; ++k) {
      run = k > 0 && frame.Line[k] == frame.Line[k - 1] ? run + 1 : 1;
      longest = std::max(longest, run);
    }
    std::string why;
    if (longest >= cMaxRun) {
      why = "a frame has a run of " + std::to_string(longest) + " identical symbols";
    } else if (frame.Facts.Symbols > cMaxSymbols) {
      why = "a frame has " + std::to_string(frame.Facts.Symbols) + " symbols";
    } else {
      return;
    }
    Said_ = true;
    Note_(why);
  }

 private:
  std::function<void(const std::string&)> Note_;
  bool Said_ = false;
};

// A recording as the loop's input (frames of every channel when each is decoded on its own):
// it has ended at the first short read.
class TRecordingInput final : public TSampleInput {
 public:
  explicit TRecordingInput(TSampleSource& source) : Source_(source) {}
  std::size_t Read(std::int16_t* samples, std::size_t count, bool& /*gapBefore*/) override {
    if (Ended_) return 0;
    const std::size_t read = Source_.Read(samples, count);
    Ended_ = read < count;
    return read;
  }

 private:
  TSampleSource& Source_;
  bool Ended_ = false;
};

struct TJob {
  const TRecordingOptions& Options;
  TOrderedOutput& Output;
  const TStopRequest& Stop;
  TWaterfallFile* Waterfall;
  TRunOutputs& Outputs;
  std::atomic<std::uint64_t> SamplesDone{0};
  std::atomic<std::size_t> FilesDone{0};
  std::atomic<bool> AnyFailed{false};
};

// Decodes one file; false when it failed (already reported).
bool DecodeFile(TJob& job, std::size_t index) {
  const std::string& path = job.Options.Inputs[index];
  const std::string name = DisplayName(path);
  auto fail = [&](const std::string& reason) {
    job.Output.Message(index, name + ": " + reason);
    return false;
  };
  int descriptor = STDIN_FILENO;
  if (path != "-") {
    // Not blocking, so that a pipe with no writer yet is waited for where a stop can end the
    // wait; the reads wait in poll.
    descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return fail(std::string("cannot open it: ") + std::strerror(errno));
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
      ::close(descriptor);
      return fail("cannot read it: it is a folder (directory)");
    }
  }
  TInputStream stream(descriptor, &job.Stop);
  std::string error;
  TSourceOptions sourceOptions;
  sourceOptions.Channel = job.Options.Channel;
  sourceOptions.Raw = job.Options.Raw;
  const std::unique_ptr<TSampleSource> source = OpenRecording(stream, sourceOptions, error);
  if (source == nullptr) return fail(error);
  if (source->IsRaw() && !job.Options.Raw && (path == "-" || !NamedAsRaw(path))) {
    job.Output.Message(index, "note: " + name + ": no container header, so it is read as raw " +
                                  DescribeRawFormat(TRawFormat{}) +
                                  " (describe it with --rate, --format, --channels)");
  }
  const bool several = job.Options.Inputs.size() > 1;
  TFileLines lines(job.Output, index);
  TFileFurther furtherTexts(job.Output, index);
  const std::unique_ptr<TInputOutputs> outputs =
      job.Outputs.ForInput(TTimeSource::Recording, several ? std::optional(name) : std::nullopt,
                           &lines, &furtherTexts, false);
  TProgressCount progress(job.SamplesDone);
  std::unique_ptr<TWaterfallSink> picture;
  // Each channel through a loop of its own when every channel is asked for; the progress and
  // the picture follow channel 1.
  const std::unique_ptr<TFrameLoop> loop =
      MakeFrameLoop(source->Channels(), job.Options.Demodulator, several ? name + ": " : "");
  loop->Attach(outputs->Recorder());
  loop->Attach(progress);
  if (job.Waterfall != nullptr) {
    picture = std::make_unique<TWaterfallSink>(*job.Waterfall);
    loop->Attach(*picture);
  }
  // Only raw samples can be at a rate other than the one they are read at: a container says
  // its own.
  std::unique_ptr<TRateCheck> rateCheck;
  if (source->IsRaw()) {
    const int rate = source->InputRate();
    rateCheck = std::make_unique<TRateCheck>([&job, index, name, rate](const std::string& why) {
      job.Output.Message(index, "note: " + name + ": " + why +
                                    ", as audio at another rate gives; it is read as " +
                                    std::to_string(rate) + " Hz (give its rate with --rate)");
    });
    loop->Attach(*rateCheck);
  }
  TRecordingInput input(*source);
  // A last short block is completed with silence; a frame still open at the end is discarded.
  if (loop->DecodeAvailable(input)) loop->DecodeRest();
  loop->Finish();
  if (const std::string warning = source->Warning(); !warning.empty()) {
    job.Output.Message(index, "warning: " + name + ": " + warning);
  }
  error = source->Error();
  if (!error.empty()) return fail(error);
  return !job.Output.Failed();
}

}  // namespace

int DecodeRecordings(const TRecordingOptions& options) {
  // The signals come first: waiting for a pipe as OUT must end with the first one.
  TStopRequest stop;
  const TStopSignals signals(stop);
  std::unique_ptr<TWaterfallFile> waterfall;
  if (!options.WaterfallPath.empty()) {
    std::string error;
    bool badName = false;
    waterfall = TWaterfallFile::Create(options.WaterfallPath, options.Inputs, error, badName,
                                       stop.WakeDescriptor());
    if (waterfall == nullptr) {
      if (stop.Requested()) EndByStopSignal();
      Report(error);
      return badName ? cExitUsage : cExitFailure;
    }
  }
  const std::size_t files = options.Inputs.size();
  std::size_t jobs = options.Jobs > 0 ? static_cast<std::size_t>(options.Jobs)
                                      : std::max(1u, std::thread::hardware_concurrency());
  jobs = std::min(jobs, files);

  TRunOutputs linesAlone(options.Log);
  TRunOutputs& outputs = options.Outputs != nullptr ? *options.Outputs : linesAlone;
  TOrderedOutput output(files, ::isatty(STDOUT_FILENO) == 1, outputs.FurtherTarget());
  TJob job{options, output, stop, waterfall.get(), outputs};
  {
    const TProgress progress(output, files, job.SamplesDone, job.FilesDone);
    std::atomic<std::size_t> next{0};
    auto work = [&job, &next, &output, &stop, files] {
      for (std::size_t index; (index = next.fetch_add(1)) < files;) {
        // After a stop or a failed output, the files not yet begun are left alone.
        if (!stop.Requested() && !output.Failed() && !DecodeFile(job, index)) {
          job.AnyFailed.store(true);
        }
        job.FilesDone.fetch_add(1);
        output.Done(index);
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < jobs; ++k)
      threads.emplace_back(work);
    work();
    for (std::thread& thread : threads)
      thread.join();
  }
  bool failed = job.AnyFailed.load() || output.Failed();
  // A stop before any sample came (a pipe that never got a writer) ends the program as the
  // signal does, with nothing left behind.
  if (stop.Requested() && job.SamplesDone.load() == 0) {
    waterfall.reset();
    EndByStopSignal();
  }
  if (waterfall != nullptr && !failed) {
    std::string error;
    if (!waterfall->Finish(error)) {
      Report(error);
      failed = true;
    }
  }
  if (options.Summary) {
    std::fprintf(stderr, "%s\n", FormatSummary(outputs.Counts().Summary()).c_str());
  }
  return failed ? cExitFailure : cExitSuccess;
}

}  // namespace vork3
