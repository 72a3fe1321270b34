#include "headless/Recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
#include "headless/BlockLoop.h"
#include "headless/ChannelLoops.h"
#include "headless/StopSignals.h"
#include "output/FrameLog.h"
#include "output/Report.h"
#include "output/StdoutWriter.h"
#include "output/WaterfallFile.h"
#include "output/WaterfallSink.h"
#include "recording/InputStream.h"
#include "recording/SampleSource.h"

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

// The lines and messages of every file, printed in file order: a file's output goes out as it
// comes while every earlier file is done, and is held until then otherwise.
class TOrderedOutput {
 public:
  // `linesOnTerminal`: the lines share the terminal with the progress line. `further`: where
  // the texts of a further output go, in the same order.
  TOrderedOutput(std::size_t files, bool linesOnTerminal, TLineTarget* further)
      : Files_(files), Further_(further), LinesOnTerminal_(linesOnTerminal) {}

  void Line(std::size_t file, const std::string& text) { Add(file, TKind::Line, text); }
  void Message(std::size_t file, const std::string& text) { Add(file, TKind::Message, text); }
  void Further(std::size_t file, const std::string& text) { Add(file, TKind::Further, text); }
  void Done(std::size_t file) {
    const std::lock_guard lock(Mutex_);
    Files_[file].Done = true;
    while (Head_ < Files_.size() && Files_[Head_].Done) {
      ++Head_;
      if (Head_ < Files_.size()) {
        for (const TEntry& entry : Files_[Head_].Held)
          Print(entry.Kind, entry.Text);
        Files_[Head_].Held.clear();
      }
    }
  }
  bool Failed() const { return Writer_.Failed(); }

  // Progress on standard error, redrawn in place; Clear removes it before other output.
  void ShowProgress(const std::string& text) {
    const std::lock_guard lock(Mutex_);
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    ProgressShown_ = true;
  }
  void ClearProgress() {
    const std::lock_guard lock(Mutex_);
    Clear();
  }

 private:
  enum class TKind : std::uint8_t { Line, Message, Further };
  struct TEntry {
    TKind Kind;
    std::string Text;
  };
  struct TFile {
    std::vector<TEntry> Held;
    bool Done = false;
  };

  void Add(std::size_t file, TKind kind, const std::string& text) {
    const std::lock_guard lock(Mutex_);
    if (file == Head_) {
      Print(kind, text);
    } else {
      Files_[file].Held.push_back({kind, text});
    }
  }
  void Clear() {
    if (ProgressShown_) std::fputs("\r\033[K", stderr);
    ProgressShown_ = false;
  }
  // Each line goes out at once, so that a pipe downstream sees it live. A failed write of the
  // lines is reported once and ends the decoding: the exit code must not claim success.
  void Print(TKind kind, const std::string& text) {
    if (kind == TKind::Further) {
      if (Further_ != nullptr) Further_->Line(text);
      return;
    }
    const bool error = kind == TKind::Message;
    if (error || LinesOnTerminal_) Clear();
    if (error) {
      Report(text);
      return;
    }
    Writer_.Line(text);
  }

  std::mutex Mutex_;
  std::vector<TFile> Files_;
  std::size_t Head_ = 0;  // the first file not yet done
  TLineTarget* Further_;
  TStdoutWriter Writer_;
  bool LinesOnTerminal_;
  bool ProgressShown_ = false;
};

// One file's lines, in their place among the files.
class TFileLines final : public TLineTarget {
 public:
  TFileLines(TOrderedOutput& output, std::size_t file) : Output_(output), File_(file) {}
  void Line(const std::string& text) override { Output_.Line(File_, text); }
  bool Failed() const override { return Output_.Failed(); }

 private:
  TOrderedOutput& Output_;
  std::size_t File_;
};

// One file's texts of the further output, in their place among the files.
class TFileFurther final : public TLineTarget {
 public:
  TFileFurther(TOrderedOutput& output, std::size_t file) : Output_(output), File_(file) {}
  void Line(const std::string& text) override { Output_.Further(File_, text); }
  bool Failed() const override { return false; }

 private:
  TOrderedOutput& Output_;
  std::size_t File_;
};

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
  TChannelLoops loops(source->Channels(), job.Options.Demodulator, several ? name + ": " : "");
  loops.Attach(outputs->Recorder());
  loops.AttachFirst(progress);
  if (job.Waterfall != nullptr) {
    picture = std::make_unique<TWaterfallSink>(*job.Waterfall);
    loops.AttachFirst(*picture);
  }
  TRecordingInput input(*source);
  // A last short block is completed with silence; a frame still open at the end is discarded.
  if (loops.DecodeAvailable(input)) loops.DecodeRest();
  loops.Finish();
  if (const std::string warning = source->Warning(); !warning.empty()) {
    job.Output.Message(index, "warning: " + name + ": " + warning);
  }
  error = source->Error();
  if (!error.empty()) return fail(error);
  return !job.Output.Failed();
}

std::string FormatDuration(double seconds) {
  const auto whole = static_cast<long>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

// Shows progress on standard error when it is a terminal and the work takes over a second.
class TProgress {
 public:
  TProgress(TJob& job, TOrderedOutput& output, std::size_t files) {
    if (::isatty(STDERR_FILENO) != 1) return;
    Thread_ = std::thread([this, &job, &output, files] {
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock lock(Mutex_);
      while (!Done_) {
        Wake_.wait_for(lock, std::chrono::milliseconds(250));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (Done_ || elapsed < 1.0) continue;
        const double audio =
            static_cast<double>(job.SamplesDone.load(std::memory_order_relaxed)) / cRecordingRate;
        char speed[32];
        std::snprintf(speed, sizeof speed, "%.0fx", audio / elapsed);
        output.ShowProgress("vork3: " + std::to_string(job.FilesDone.load()) + " of " +
                            std::to_string(files) + " files, " + FormatDuration(audio) +
                            " of audio, " + speed + " real time");
        Shown_ = true;
      }
      if (Shown_) output.ClearProgress();
    });
  }
  ~TProgress() {
    if (!Thread_.joinable()) return;
    {
      const std::lock_guard lock(Mutex_);
      Done_ = true;
    }
    Wake_.notify_all();
    Thread_.join();
  }
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

 private:
  std::mutex Mutex_;
  std::condition_variable Wake_;
  bool Done_ = false;
  bool Shown_ = false;
  std::thread Thread_;
};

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
    const TProgress progress(job, output, files);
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
