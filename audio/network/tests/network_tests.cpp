// Network sources against real sockets on 127.0.0.1: what arrives, in any pieces, comes out as
// the same samples; hostile datagrams are survived; drops, pauses and ends are reported.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/Devices.h"
#include "audio/network/NetworkSource.h"
#include "testsupport/Loopback.h"

namespace vork3 {
namespace {

TEST(NetworkAddress, ReadsWhatTheUserWrites) {
  struct TCase {
    const char* Text;
    bool Valid;
    TNetworkKind Kind;
    const char* Host;
    const char* Port;
  };
  const TCase cases[] = {
      {"udp://:7355", true, TNetworkKind::Udp, "127.0.0.1", "7355"},
      {"udp://7355", true, TNetworkKind::Udp, "127.0.0.1", "7355"},
      {"udp://0.0.0.0:7355", true, TNetworkKind::Udp, "0.0.0.0", "7355"},
      {"udp://[::1]:7355", true, TNetworkKind::Udp, "::1", "7355"},
      {"tcp://sdr.local:5555", true, TNetworkKind::Tcp, "sdr.local", "5555"},
      {"tcp://:5555", false, TNetworkKind::Tcp, "", ""},
      {"tcp://host", false, TNetworkKind::Tcp, "", ""},
      {"udp://:70000", false, TNetworkKind::Udp, "", ""},
      {"udp://:-1", false, TNetworkKind::Udp, "", ""},
      {"udp://:73x", false, TNetworkKind::Udp, "", ""},
      {"udp://[::1]7355", false, TNetworkKind::Udp, "", ""},
      {"http://x:1", false, TNetworkKind::Udp, "", ""},
  };
  for (const TCase& c : cases) {
    TNetworkAddress address;
    std::string error;
    ASSERT_EQ(ParseNetworkAddress(c.Text, address, error), c.Valid) << c.Text;
    if (!c.Valid) {
      EXPECT_FALSE(error.empty()) << c.Text;
      continue;
    }
    EXPECT_EQ(address.Kind, c.Kind) << c.Text;
    EXPECT_EQ(address.Host, c.Host) << c.Text;
    EXPECT_EQ(address.Port, c.Port) << c.Text;
  }
}

std::string Bytes(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  for (const std::int16_t sample : samples) {
    bytes += static_cast<char>(static_cast<std::uint16_t>(sample) & 0xff);
    bytes += static_cast<char>(static_cast<std::uint16_t>(sample) >> 8);
  }
  return bytes;
}

std::vector<std::int16_t> Ramp(std::size_t count, int start) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t k = 0; k < count; ++k)
    samples[k] = static_cast<std::int16_t>(start + static_cast<int>(k) * 7);
  return samples;
}

// 11025 Hz s16le mono: passed through unconverted, so samples can be compared exactly.
TNetworkFormat Unconverted() {
  TNetworkFormat format;
  format.Raw.Rate = 11025;
  return format;
}

struct TTotals {
  std::vector<std::int16_t> Samples;
  std::uint64_t Lost = 0;
  bool Resumed = false;
  bool Unknown = false;
};

// Reads until `count` samples have come (or a loss was reported, when `untilLoss`), for at
// most 10 s.
TTotals ReadSamples(TAudioSource& source, std::size_t count, bool untilLoss = false) {
  TTotals totals;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; })) source.Abort();
  });
  struct TJoin {
    std::thread& Thread;
    std::mutex& Mutex;
    std::condition_variable& Done;
    bool& Finished;
    ~TJoin() {
      {
        const std::lock_guard lock(Mutex);
        Finished = true;
      }
      Done.notify_all();
      Thread.join();
    }
  } join{watchdog, mutex, done, finished};
  std::vector<std::int16_t> piece(1024);
  while (totals.Samples.size() < count && !(untilLoss && (totals.Lost > 0 || totals.Unknown))) {
    // No more than wanted: a source fills what it is asked for before it returns.
    const TAudioRead read =
        source.Read(piece.data(), std::min(piece.size(), count - totals.Samples.size()));
    EXPECT_FALSE(read.Failed);
    if (read.Failed || read.Frames == 0) break;
    totals.Samples.insert(totals.Samples.end(), piece.begin(),
                          piece.begin() + static_cast<long>(read.Frames));
    totals.Lost += read.LostFrames;
    totals.Resumed = totals.Resumed || read.Resumed;
    totals.Unknown = totals.Unknown || read.Overflowed;
  }
  return totals;
}

// Lines the reporter wrote on standard error while `work` ran.
template <typename TWork>
std::vector<std::string> ReportedLines(TWork work) {
  ::testing::internal::CaptureStderr();
  work();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Reads from `source` until `limit`, then aborts the read; the frames read.
std::size_t ReadFor(TAudioSource& source, std::chrono::milliseconds limit) {
  std::thread stopper([&source, limit] {
    std::this_thread::sleep_for(limit);
    source.Abort();
  });
  std::size_t frames = 0;
  std::int16_t samples[256];
  for (;;) {
    const TAudioRead read = source.Read(samples, 256);
    EXPECT_FALSE(read.Failed);
    if (read.Frames == 0) break;
    frames += read.Frames;
  }
  stopper.join();
  return frames;
}

// A sender's "localhost" may be 127.0.0.1 or ::1: the address left out, or localhost, hears
// both (and the network neither).
TEST(UdpLoopback, WithoutAnAddressOrOnLocalhostHearsBoth) {
  const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  const bool hasSix =
      probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr*>(&six), sizeof six) == 0;
  if (probe >= 0) ::close(probe);
  for (const char* text : {"udp://:0", "udp://localhost:0"}) {
    for (const int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && !hasSix) continue;
      SCOPED_TRACE(std::string(text) + (family == AF_INET6 ? " from ::1" : " from 127.0.0.1"));
      TNetworkAddress address;
      std::string error;
      ASSERT_TRUE(ParseNetworkAddress(text, address, error)) << error;
      const std::unique_ptr<TNetworkSource> source = MakeNetworkSource(address, Unconverted());
      ASSERT_EQ(source->Open(11025), TAudioOpenResult::Ok) << source->Failure();
      ASSERT_TRUE(source->Start());
      const int sender = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(sender, 0);
      sockaddr_in four = testsupport::LoopbackAddress(source->LocalPort());
      six.sin6_port = htons(source->LocalPort());
      const std::string datagram = Bytes(Ramp(64, 1));
      const auto* to = family == AF_INET6 ? reinterpret_cast<const sockaddr*>(&six)
                                          : reinterpret_cast<const sockaddr*>(&four);
      const socklen_t length = family == AF_INET6 ? sizeof six : sizeof four;
      EXPECT_EQ(::sendto(sender, datagram.data(), datagram.size(), 0, to, length),
                static_cast<ssize_t>(datagram.size()));
      ::close(sender);
      EXPECT_EQ(ReadSamples(*source, 64).Samples, Ramp(64, 1));
    }
  }
  if (!hasSix) GTEST_SKIP() << "no IPv6 loopback: only 127.0.0.1 was tried";
}

class UdpSource : public ::testing::Test {
 protected:
  void Open(const TNetworkFormat& format) {
    TNetworkAddress address;
    std::string error;
    ASSERT_TRUE(ParseNetworkAddress("udp://127.0.0.1:0", address, error)) << error;
    Source_ = MakeNetworkSource(address, format);
    ASSERT_EQ(Source_->Open(11025), TAudioOpenResult::Ok) << Source_->Failure();
    ASSERT_TRUE(Source_->Start());
    Sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Sender_, 0);
    To_ = testsupport::LoopbackAddress(Source_->LocalPort());
  }
  ~UdpSource() override {
    if (Sender_ >= 0) ::close(Sender_);
  }
  void Send(const std::string& datagram) {
    ASSERT_EQ(::sendto(Sender_, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&To_), sizeof To_),
              static_cast<ssize_t>(datagram.size()));
  }

  std::unique_ptr<TNetworkSource> Source_;
  int Sender_ = -1;
  sockaddr_in To_{};
};

// Each datagram stands alone: an incomplete sample at its end is dropped, never joined to the
// next datagram's bytes (which would shift every later sample by a byte).
TEST_F(UdpSource, DeliversWholeSamplesOfEveryDatagramWhateverItsSize) {
  Open(Unconverted());
  const std::vector<std::int16_t> first = Ramp(512, -3000);
  const std::vector<std::int16_t> second = Ramp(3, 100);
  Send("");
  Send("\x01");
  Send(Bytes(first) + "\x7f");  // half a sample at the end
  Send(Bytes(second));
  std::vector<std::int16_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  const TTotals totals = ReadSamples(*Source_, expected.size());
  EXPECT_EQ(totals.Samples, expected);
  EXPECT_EQ(totals.Lost, 0u);
  EXPECT_FALSE(totals.Resumed);
}

// Random bytes in the largest datagrams, as floats (NaN, infinities) and at a converted rate:
// no crash, and the samples that come out are as many as the input holds.
TEST_F(UdpSource, SurvivesHostileDatagrams) {
  TNetworkFormat format;
  format.Raw.Format = TSampleFormat::F32le;
  format.Raw.Channels = 3;
  format.Channel = 2;
  Open(format);
  std::mt19937 random(7);
  std::size_t frames = 0;
  for (const std::size_t size : {65507u, 1u, 13u, 65507u, 4096u}) {
    std::string datagram(size, '\0');
    for (char& byte : datagram)
      byte = static_cast<char>(random());
    Send(datagram);
    frames += size / 12;
  }
  const std::size_t expected = frames * 11025 / 48000;
  // All but what the rate converter still holds.
  const TTotals totals = ReadSamples(*Source_, expected * 3 / 4);
  EXPECT_GE(totals.Samples.size(), expected * 3 / 4) << expected;
}

// Two senders' samples interleaved decode as garbage: the first one heard is followed, the
// other is said once and never decoded, until the first has been silent for 2 s.
TEST_F(UdpSource, FollowsTheFirstSenderUntilItFallsSilent) {
  Open(Unconverted());
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  const auto sendOther = [&](const std::string& datagram) {
    EXPECT_EQ(::sendto(other, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&To_), sizeof To_),
              static_cast<ssize_t>(datagram.size()));
  };
  std::vector<std::string> lines = ReportedLines([&] {
    Send(Bytes(Ramp(100, 0)));
    sendOther(Bytes(Ramp(100, 5000)));
    Send(Bytes(Ramp(100, 700)));
    sendOther(Bytes(Ramp(100, 9000)));
    Send(Bytes(Ramp(100, 1400)));
    EXPECT_EQ(ReadSamples(*Source_, 300).Samples, Ramp(300, 0));
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("vork3: ignoring datagrams from 127.0.0.1:")) << lines[0];

  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  lines = ReportedLines([&] {
    sendOther(Bytes(Ramp(100, 5000)));
    Send(Bytes(Ramp(100, 0)));
    sendOther(Bytes(Ramp(100, 5700)));
    const TTotals totals = ReadSamples(*Source_, 200);
    EXPECT_EQ(totals.Samples, Ramp(200, 5000));
    EXPECT_TRUE(totals.Resumed);
  });
  ::close(other);
  EXPECT_TRUE(lines.empty()) << "said once only";
}

TEST_F(UdpSource, APauseOfMoreThanASecondIsABreakAndKernelDropsAreLosses) {
  Open(Unconverted());
  Send(Bytes(Ramp(100, 0)));
  EXPECT_FALSE(ReadSamples(*Source_, 100).Resumed);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  Send(Bytes(Ramp(100, 0)));
  EXPECT_TRUE(ReadSamples(*Source_, 100).Resumed);

  // A flood far beyond the receive buffer while nobody reads: the kernel drops datagrams, and
  // counts them on the next datagram it queues after making room.
  const std::string datagram = Bytes(Ramp(30000, 0));
  constexpr int cFlood = 200;
  for (int k = 0; k < cFlood; ++k)
    Send(datagram);
  TTotals totals = ReadSamples(*Source_, 30000);
  Send(Bytes(Ramp(1024, 0)));  // small enough for the room that one datagram read has made
  const TTotals rest = ReadSamples(*Source_, SIZE_MAX, true);
  totals.Samples.insert(totals.Samples.end(), rest.Samples.begin(), rest.Samples.end());
  totals.Lost += rest.Lost;
  ASSERT_GT(totals.Lost, 0u);
  // What came and what was counted lost add up to what was sent, up to the datagrams still
  // queued after the one that carried the count.
  EXPECT_LE(totals.Samples.size() + totals.Lost, 30000u * cFlood + 1024);
  EXPECT_EQ(totals.Lost % 30000, 0u);
}

TEST(TcpSource, JoinsSamplesSplitAcrossReadsAndConnectsAgainWhenTheStreamEnds) {
  int port = 0;
  const int server = testsupport::ListenOnLoopback(2, port);
  ASSERT_GE(server, 0);

  const std::vector<std::int16_t> first = Ramp(2000, 5);
  const std::vector<std::int16_t> second = Ramp(1500, -900);
  std::thread serve([server, &first, &second] {
    for (const auto* stream : {&first, &second}) {
      const int client = ::accept(server, nullptr, nullptr);
      if (client < 0) return;
      const std::string bytes = Bytes(*stream);
      // Pieces that cut samples in half.
      for (std::size_t at = 0; at < bytes.size(); at += 333) {
        const std::string piece = bytes.substr(at, 333);
        if (::write(client, piece.data(), piece.size()) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // Half a sample that the next stream must not continue.
      if (stream == &first && ::write(client, "\x55", 1) < 0) break;
      ::close(client);
    }
  });
  TNetworkAddress address;
  std::string error;
  ASSERT_TRUE(ParseNetworkAddress("tcp://127.0.0.1:" + std::to_string(port), address, error));
  const std::unique_ptr<TNetworkSource> source = MakeNetworkSource(address, Unconverted());
  ASSERT_EQ(source->Open(11025), TAudioOpenResult::Ok);
  ASSERT_TRUE(source->Start());
  std::vector<std::int16_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  const TTotals totals = ReadSamples(*source, expected.size());
  serve.join();
  ::close(server);
  EXPECT_EQ(totals.Samples, expected);
  EXPECT_FALSE(totals.Resumed) << "connected again at once: no break";
}

// A server that accepts and closes at once is no stream: connecting again backs off as after
// a refusal (at once, 250 ms, 500 ms, 1 s, then every 2 s), and the outage is one line.
TEST(TcpSource, BacksOffFromAServerThatClosesAtOnceAndSaysSoOnce) {
  int port = 0;
  const int server = testsupport::ListenOnLoopback(16, port);
  ASSERT_GE(server, 0);
  std::atomic<int> connections = 0;
  std::atomic<bool> stop = false;
  std::thread serve([server, &connections, &stop] {
    while (!stop) {
      pollfd wait{server, POLLIN, 0};
      if (::poll(&wait, 1, 50) != 1) continue;
      const int client = ::accept(server, nullptr, nullptr);
      if (client < 0) continue;
      ++connections;
      ::close(client);
    }
  });
  TNetworkAddress address;
  std::string error;
  ASSERT_TRUE(ParseNetworkAddress("tcp://127.0.0.1:" + std::to_string(port), address, error));
  const std::unique_ptr<TNetworkSource> source = MakeNetworkSource(address, Unconverted());
  ASSERT_EQ(source->Open(11025), TAudioOpenResult::Ok);
  ASSERT_TRUE(source->Start());
  std::vector<std::string> lines =
      ReportedLines([&source] { EXPECT_EQ(ReadFor(*source, std::chrono::seconds(3)), 0u); });
  // The first connection is said once, not once per attempt; the outage is the line checked.
  const std::string connected = "vork3: connected to " + address.Text;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), connected), 1);
  std::erase(lines, connected);
  stop = true;
  serve.join();
  ::close(server);
  // 0, 0.25, 0.75 and 1.75 s; one more for a slow machine.
  EXPECT_GE(connections, 3);
  EXPECT_LE(connections, 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "vork3: the stream from " + address.Text +
                          " ended (the server closed it); connecting again");
}

// A name that cannot be found yet is an outage like a refused connection, not the end.
TEST(TcpSource, RetriesANameThatCannotBeFound) {
  TNetworkAddress address;
  std::string error;
  ASSERT_TRUE(ParseNetworkAddress("tcp://nothing.invalid:5555", address, error));
  const std::unique_ptr<TNetworkSource> source = MakeNetworkSource(address, {});
  ASSERT_EQ(source->Open(11025), TAudioOpenResult::Ok) << source->Failure();
  ASSERT_TRUE(source->Start());
  const std::vector<std::string> lines =
      ReportedLines([&source] { EXPECT_EQ(ReadFor(*source, std::chrono::milliseconds(800)), 0u); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("vork3: cannot find the address of tcp://nothing.invalid:5555 ("))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); trying again")) << lines[0];
}

// Abort ends a Read that waits for a stream that never comes, as the capture's Stop needs.
TEST(TcpSource, AbortEndsAReadThatWaitsForAServer) {
  TNetworkAddress address;
  std::string error;
  ASSERT_TRUE(ParseNetworkAddress("tcp://127.0.0.1:1", address, error));
  const std::unique_ptr<TNetworkSource> source = MakeNetworkSource(address, {});
  ASSERT_EQ(source->Open(11025), TAudioOpenResult::Ok);
  ASSERT_TRUE(source->Start());
  std::thread stopper([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source->Abort();
  });
  std::int16_t samples[16];
  const TAudioRead read = source->Read(samples, 16);
  stopper.join();
  EXPECT_EQ(read.Frames, 0u);
  EXPECT_FALSE(read.Failed);
}

}  // namespace
}  // namespace vork3

namespace vork3 {
namespace {

// The window and --listen choose their input through ChooseInput: a network stream is one
// more kind of input there, and a malformed one is refused before anything opens.
TEST(NetworkInput, IsChosenByTheOneInputPolicy) {
  TAudioSourceFactory factory;
  std::string error;
  ASSERT_TRUE(ChooseInput("udp://127.0.0.1:0", factory, error, Unconverted())) << error;
  const std::unique_ptr<TAudioSource> source = factory();
  ASSERT_NE(dynamic_cast<TNetworkSource*>(source.get()), nullptr);
  EXPECT_EQ(source->Open(11025), TAudioOpenResult::Ok);
  EXPECT_FALSE(ChooseInput("udp://:99999", factory, error));
  EXPECT_NE(error.find("port number"), std::string::npos) << error;
}

}  // namespace
}  // namespace vork3
