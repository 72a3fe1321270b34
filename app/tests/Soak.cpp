// Long-run check of the window: generated signal with frames and noise goes through the
// scripted input into the real window as fast as the window takes it. Every frame must come
// out as its line, memory must stay flat apart from the text the view keeps, and the time
// per block must not grow from the first interval of audio to the last.
//
//   vork3_soak --hours 168            a week of audio, run by hand
//   vork3_soak --minutes 30           the short form that CTest runs
//   vork3_soak --text-area 604800     what the text view costs with that many lines
//
// The signal is generated one frame at a time, so memory does not grow with the audio length.
// The decoded lines are read back from standard output, where the window writes every line.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

#include "app/vork3_p.h"
#include "audio/ScriptedAudioSource.h"
#include "platform/MessageBox.h"
#include "platform/host/WaveIn.h"
#include "testsupport/FskGenerator.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
#endif

namespace vork3 {
namespace {

#ifdef __SANITIZE_ADDRESS__
// The sanitizer holds freed memory back in its quarantine, so resident memory says nothing
// about our own growth there; the figures are still printed.
constexpr bool cCheckMemory = false;
#else
constexpr bool cCheckMemory = true;
#endif

constexpr double cSecondsPerBlock = double(cBlockSamples) / cSampleRate;
// Growth allowed from the end of the first interval to the end of the run, besides the text
// the view takes on in that time (which is bounded, so it stops growing once the view is full).
constexpr double cMemorySlackMiB = 8.0;
constexpr double cTextBytesPerLine = 1024.0;  // well above what a kept line costs
// The last interval's mean block time may be at most this multiple of the first's (plus a
// little, for very short intervals on a loaded machine): a loose bound against growth.
constexpr double cBlockTimeRatio = 1.5;
constexpr double cBlockTimeSlackUs = 50.0;

struct TOptions {
  double AudioSeconds = 1800.0;
  double IntervalSeconds = 0.0;  // 0: a sixth of the audio, at most an hour
  double NoiseRms = 3000.0;
  std::uint32_t Seed = 1;
  long TextAreaLines = 0;  // > 0: measure the text view instead
};

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long total = 0;
  long resident = 0;
  statm >> total >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The report goes to the standard output the program was started with; the window's own
// standard output is a pipe read by TLineReader.
FILE* Report = stderr;

// Reads the lines the window writes to standard output, on a thread of its own so that the
// pipe never fills while the window is busy.
class TLineReader {
 public:
  TLineReader() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    std::fflush(stdout);
    const int original = dup(STDOUT_FILENO);
    Report = fdopen(original, "w");
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    ReadEnd_ = fds[0];
    Thread_ = std::thread([this] { Run(); });
  }

  ~TLineReader() {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);  // closes the pipe's last write end: the reader sees its end
    close(null);
    Thread_.join();
    close(ReadEnd_);
  }

  // The complete lines read since the last call.
  std::vector<std::string> Take() {
    std::lock_guard lock(Mutex_);
    std::vector<std::string> lines(Lines_.begin(), Lines_.end());
    Lines_.clear();
    return lines;
  }

 private:
  void Run() {
    std::string partial;
    char buffer[65536];
    for (;;) {
      const ssize_t got = read(ReadEnd_, buffer, sizeof buffer);
      if (got <= 0) return;
      std::lock_guard lock(Mutex_);
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] == '\n') {
          Lines_.push_back(std::move(partial));
          partial.clear();
        } else {
          partial.push_back(buffer[i]);
        }
      }
    }
  }

  int ReadEnd_ = -1;
  std::thread Thread_;
  std::mutex Mutex_;
  std::deque<std::string> Lines_;
};

// The window over a scripted input, shown on the (offscreen) display.
class TWindowRig {
 public:
  TWindowRig() : Script(std::make_shared<TScriptedAudio>()) {
    SetAudioSourceFactory([script = Script] { return TScriptedAudio::MakeSource(script); });
    SetMessageBoxHook([this](const std::string& text) { Reports.push_back(text); });
    // The window gives a buffer back to the device after each block it has handled.
    SetWaveInObserver([this](const char* call, const WAVEHDR*, MMRESULT) {
      if (std::strcmp(call, "waveInAddBuffer") == 0) ++BuffersQueued;
    });
    Application->Initialize();
    Application->CreateForm(Form1);
    Form1->Widget()->show();
    // Keeps the waits below from sleeping for good if the capture ever stalls.
    Tick.start(200);
  }

  ~TWindowRig() {
    SetWaveInObserver({});
    ShutDownWaveIn();
    Application->DestroyForms();
    MainUnit.Reset();
    SetMessageBoxHook({});
    SetAudioSourceFactory({});
  }

  long BlocksHandled() const { return BuffersQueued - cCaptureSlots; }

  // Handles window messages until `blocks` blocks have been handled; false after 30 s
  // without progress.
  bool PumpUntil(long blocks) {
    double lastProgress = WallSeconds();
    long seen = BlocksHandled();
    while (BlocksHandled() < blocks) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      if (BlocksHandled() != seen) {
        seen = BlocksHandled();
        lastProgress = WallSeconds();
      } else if (WallSeconds() - lastProgress > 30.0) {
        return false;
      }
    }
    return true;
  }

  std::shared_ptr<TScriptedAudio> Script;
  std::vector<std::string> Reports;
  long BuffersQueued = 0;
  QTimer Tick;
};

// One frame of 32 to 64 random symbols, after a lead of 0.05 to 2 s of one tone: about one
// frame per second on average.
struct TFrameSource {
  explicit TFrameSource(const TOptions& options) : Options(options), Random(options.Seed) {}

  std::vector<std::int16_t> Next(std::string& line) {
    std::uniform_int_distribution<int> length(32, 64);
    std::uniform_int_distribution<int> bit(0, 1);
    std::uniform_real_distribution<double> lead(30.0, 1200.0);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    std::string bits(static_cast<std::size_t>(length(Random)), '0');
    for (char& symbol : bits)
      symbol = bit(Random) != 0 ? '1' : '0';
    testsupport::TFskOptions signal;
    signal.NoiseRms = Options.NoiseRms;
    signal.NoiseSeed = static_cast<std::uint32_t>(Random());
    signal.StartPhase = phase(Random);
    signal.LeadPeriods = lead(Random);
    line = testsupport::ExpectedLine(bits);
    return testsupport::GenerateFrames({bits}, signal);
  }

  TOptions Options;
  std::mt19937 Random;
};

struct TInterval {
  double AudioHours = 0;
  long Blocks = 0;
  double CpuSeconds = 0;   // of the window's thread, handling the blocks
  double WallSeconds = 0;  // the same handling, in wall time
  double ResidentMiB = 0;  // at the interval's end
  int ViewLines = 0;       // at the interval's end
  long Lines = 0;          // decoded so far
  double MicrosPerBlock() const { return Blocks > 0 ? CpuSeconds * 1e6 / double(Blocks) : 0; }
};

void PrintInterval(const TInterval& interval) {
  std::fprintf(Report,
               "%9.3f h %9ld blocks %8.1f us/block cpu %8.1f us/block wall %8.1f MiB %7d "
               "in view %9ld lines\n",
               interval.AudioHours, interval.Blocks, interval.MicrosPerBlock(),
               interval.Blocks > 0 ? interval.WallSeconds * 1e6 / double(interval.Blocks) : 0.0,
               interval.ResidentMiB, interval.ViewLines, interval.Lines);
  std::fflush(Report);
}

int RunSoak(const TOptions& options) {
  TLineReader reader;
  TWindowRig rig;
  TFrameSource frames(options);
  const double intervalSeconds = options.IntervalSeconds > 0
                                     ? options.IntervalSeconds
                                     : std::min(3600.0, options.AudioSeconds / 6.0);

  std::deque<std::string> expected;
  long framesFed = 0;
  long linesMatched = 0;
  long mismatches = 0;
  std::uint64_t samplesFed = 0;
  std::vector<TInterval> intervals;
  TInterval current;
  double nextBoundary = intervalSeconds;
  const double start = WallSeconds();

  auto checkLines = [&] {
    for (auto& line : reader.Take()) {
      if (expected.empty() || line != expected.front()) {
        if (++mismatches <= 10)
          std::fprintf(Report, "unexpected line %ld: %s (expected %s)\n", linesMatched + 1,
                       line.c_str(), expected.empty() ? "none" : expected.front().c_str());
        // A line that is not the next expected one: skip expected lines it may have replaced.
        if (!expected.empty()) expected.pop_front();
        continue;
      }
      expected.pop_front();
      ++linesMatched;
    }
  };

  std::fprintf(Report, "%.3f h of audio, intervals of %.3f h, noise %.0f RMS, seed %u\n",
               options.AudioSeconds / 3600.0, intervalSeconds / 3600.0, options.NoiseRms,
               options.Seed);
  while (double(samplesFed) / cSampleRate < options.AudioSeconds) {
    std::string line;
    const auto samples = frames.Next(line);
    expected.push_back(std::move(line));
    ++framesFed;
    rig.Script->Feed(samples);
    samplesFed += samples.size();

    const long target = static_cast<long>(samplesFed / cBlockSamples);
    const long before = rig.BlocksHandled();
    const double cpu = ThreadCpuSeconds();
    const double wall = WallSeconds();
    if (!rig.PumpUntil(target)) {
      std::fprintf(Report, "FAIL: the window stopped taking blocks at block %ld of %ld\n",
                   rig.BlocksHandled(), target);
      return 1;
    }
    current.CpuSeconds += ThreadCpuSeconds() - cpu;
    current.WallSeconds += WallSeconds() - wall;
    current.Blocks += rig.BlocksHandled() - before;
    checkLines();

    const double audio = double(samplesFed) / cSampleRate;
    if (audio >= nextBoundary || audio >= options.AudioSeconds) {
      current.AudioHours = audio / 3600.0;
      current.ResidentMiB = ResidentMiB();
      current.ViewLines = Form1->RichEdit1->Lines.Count();
      current.Lines = linesMatched;
      PrintInterval(current);
      intervals.push_back(current);
      current = {};
      nextBoundary += intervalSeconds;
    }
  }
  // The last frame is closed by its closing stretch; a second of silence pushes its block
  // through the window.
  rig.Script->Feed(std::vector<std::int16_t>(cSampleRate, 0));
  samplesFed += cSampleRate;
  if (!rig.PumpUntil(static_cast<long>(samplesFed / cBlockSamples))) return 1;
  for (int wait = 0; wait < 50 && !expected.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    checkLines();
  }

  int failures = 0;
  const double elapsed = WallSeconds() - start;
  std::fprintf(Report, "run time %.1f s (%.0f times real time)\n", elapsed,
               double(samplesFed) / cSampleRate / elapsed);
  std::fprintf(Report, "frames fed %ld, lines as expected %ld, wrong lines %ld, missing %zu\n",
               framesFed, linesMatched, mismatches, expected.size());
  if (linesMatched != framesFed || mismatches != 0) {
    std::fprintf(Report, "FAIL: not every frame came out as its line\n");
    ++failures;
  }
  if (!rig.Reports.empty() || DroppedWaveInSamples() != 0) {
    std::fprintf(Report, "FAIL: %zu reports, %llu samples dropped\n", rig.Reports.size(),
                 static_cast<unsigned long long>(DroppedWaveInSamples()));
    ++failures;
  }
  if (intervals.size() >= 2) {
    const TInterval& first = intervals.front();
    const TInterval& last = intervals.back();
    const double allowed =
        cMemorySlackMiB + double(last.ViewLines - first.ViewLines) * cTextBytesPerLine / 1048576.0;
    const double grown = last.ResidentMiB - first.ResidentMiB;
    std::fprintf(Report,
                 "memory after the first interval %.1f MiB, at the end %.1f MiB "
                 "(allowed growth %.1f MiB%s)\n",
                 first.ResidentMiB, last.ResidentMiB, allowed,
                 cCheckMemory ? "" : ", not checked under the address sanitizer");
    if (cCheckMemory && grown > allowed) {
      std::fprintf(Report, "FAIL: memory grew by %.1f MiB\n", grown);
      ++failures;
    }
    const double limit = first.MicrosPerBlock() * cBlockTimeRatio + cBlockTimeSlackUs;
    std::fprintf(Report, "block time: first interval %.1f us, last %.1f us (limit %.1f us)\n",
                 first.MicrosPerBlock(), last.MicrosPerBlock(), limit);
    if (last.MicrosPerBlock() > limit) {
      std::fprintf(Report, "FAIL: the time per block grew\n");
      ++failures;
    }
  }
  std::fprintf(Report, failures == 0 ? "PASS\n" : "FAIL\n");
  return failures == 0 ? 0 : 1;
}

// Appends `count` lines of a typical length to the window's text view and reports its memory,
// the time to append a line at the start and at the end, and the time to scroll from the end
// to the top and back with the view drawn.
int MeasureTextArea(long count) {
  TWindowRig rig;
  auto& lines = Form1->RichEdit1->Lines;
  auto* view = static_cast<QPlainTextEdit*>(Form1->RichEdit1->Widget());
  std::mt19937 random(1);
  std::uniform_int_distribution<int> bit(0, 1);
  auto makeLine = [&] {
    std::string bits(48, '0');
    for (char& symbol : bits)
      symbol = bit(random) != 0 ? '1' : '0';
    return testsupport::ExpectedLine(bits);
  };
  QCoreApplication::processEvents();
  const double before = ResidentMiB();
  const long sample = std::min(count, 10000L);
  double firstMicros = 0;
  double lastMicros = 0;
  for (long i = 0; i < count; ++i) {
    const std::string line = makeLine();
    const double t = WallSeconds();
    lines.Add(line);
    const double took = (WallSeconds() - t) * 1e6;
    if (i < sample) firstMicros += took;
    if (i >= count - sample) lastMicros += took;
    if (i % 1000 == 0) QCoreApplication::processEvents();
  }
  QCoreApplication::processEvents();
  const double after = ResidentMiB();
  auto scrollTo = [&](int value) {
    const double t = WallSeconds();
    view->verticalScrollBar()->setValue(value);
    view->viewport()->repaint();
    QCoreApplication::processEvents();
    return (WallSeconds() - t) * 1e3;
  };
  const double toTop = scrollTo(0);
  const double toEnd = scrollTo(view->verticalScrollBar()->maximum());
  std::fprintf(Report,
               "%ld lines appended, %d kept in view; resident memory %.1f -> %.1f MiB (%.0f bytes "
               "per appended line)\n"
               "append: %.1f us per line for the first %ld, %.1f us for the last %ld\n"
               "scroll to the top %.1f ms, back to the end %.1f ms\n",
               count, lines.Count(), before, after, (after - before) * 1048576.0 / double(count),
               firstMicros / double(sample), sample, lastMicros / double(sample), sample, toTop,
               toEnd);
  return 0;
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const double value = std::atof(argv[++i]);
    if (name == "--hours") {
      options.AudioSeconds = value * 3600.0;
    } else if (name == "--minutes") {
      options.AudioSeconds = value * 60.0;
    } else if (name == "--interval-minutes") {
      options.IntervalSeconds = value * 60.0;
    } else if (name == "--noise") {
      options.NoiseRms = value;
    } else if (name == "--seed") {
      options.Seed = static_cast<std::uint32_t>(value);
    } else if (name == "--text-area") {
      options.TextAreaLines = static_cast<long>(value);
    } else {
      return false;
    }
  }
  return options.AudioSeconds > 0;
}

}  // namespace
}  // namespace vork3

int main(int argc, char** argv) {
  using namespace vork3;
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--hours H | --minutes M] [--interval-minutes M] [--noise RMS] "
                 "[--seed N] | --text-area LINES\n",
                 argv[0]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  return options.TextAreaLines > 0 ? MeasureTextArea(options.TextAreaLines) : RunSoak(options);
}
