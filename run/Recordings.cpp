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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  if (source->IsRaw() && !job.Options.Raw && path != "-" && !NamedAsRaw(path)) {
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
