// How long a backlog takes to reach the broker once it is back: frames queued while a private
// broker is stopped, then the time from its restart until the last one is acknowledged. Run by
// hand (figures in docs/mqtt.md), it also says the resident memory the queued frames took:
//
//   mqtt_backlog_bench [FRAMES] [RUNS]     (default 100000 frames, 3 runs)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "output/mqtt/MqttPublisher.h"
#include "output/mqtt/tests/TestBroker.h"

namespace {

// Resident memory of this process in MB.
double ResidentMb() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  unsigned long long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  using namespace vork3::mqtt;
  const int frames = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // A frame as --json writes it for a live input, about the size of a real one.
  const std::string frame =
      R"({"line":"01101001110100101101011000111010 : 7134-6B","bits":"01101001110100101101011000111010",)"
      R"("code":"7134-6B","symbols":32,"quality":0.982,"time":"2026-12-17T04:21:07.413Z"})";
  for (int run = 0; run < runs; ++run) {
    testing::TTestBroker broker;
    broker.Stop();
    TPublisherOptions options;
    std::string error;
    options.Address = *ParseBrokerUrl(broker.Url(), error);
    options.Station = "bench";
    options.QueueLimit = static_cast<std::size_t>(frames);
    options.Report = [](const std::string&) {};
    TMqttPublisher publisher(options);
    if (!publisher.Start(error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const double before = ResidentMb();
    for (int k = 0; k < frames; ++k)
      publisher.Frame(frame);
    std::printf("run %d: %d frames queued take %.1f MB of resident memory\n", run + 1, frames,
                ResidentMb() - before);
    const auto start = steady_clock::now();
    broker.Start();
    const TPublishResult result = publisher.Finish(seconds(120));
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    std::printf(
        "run %d: %llu of %d frames acknowledged %.2f s after the broker started "
        "(%.0f frames/s; the first reconnect attempt waits up to 1 s of back-off)\n",
        run + 1, static_cast<unsigned long long>(result.Delivered), frames, elapsed,
        static_cast<double>(result.Delivered) / elapsed);
  }
  return 0;
}
