// vork3 --listen on network streams as SDR programs send them, from senders of the test's own
// on 127.0.0.1: datagrams paced in real time, a pause inside a frame, a stream server that
// ends and serves again, and hostile datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/Process.h"
#include "app/tests/SignalAtRate.h"
#include "testsupport/FskGenerator.h"
#include "testsupport/Loopback.h"

namespace vork3 {
namespace {

using process::TChild;
using process::TProcessResult;
using testsupport::ExpectedLine;
using testsupport::FreePort;
using testsupport::ListenOnLoopback;
using testsupport::LoopbackAddress;
using namespace std::chrono_literals;

const std::string cProgram = VORK3_BINARY;
const std::vector<std::string> cFrames = {"01101001110100101101011000111010",
                                          "1100101011110000101011001010011101",
                                          "0101110011010110010110100011101011"};
constexpr int cRate = 48000;  // what SDR programs send by default

// s16le bytes of a signal scaled to -1..1.
std::string S16le(const std::vector<float>& signal) {
  std::string bytes;
  for (const float value : signal) {
    const auto sample = static_cast<std::int16_t>(std::lrint(value * 32767.0f));
    bytes += static_cast<char>(static_cast<std::uint16_t>(sample) & 0xff);
    bytes += static_cast<char>(static_cast<std::uint16_t>(sample) >> 8);
  }
  return bytes;
}

// Each frame alone with its half second of silence, one after another.
std::string Stream(const std::vector<std::string>& frames) {
  std::string bytes;
  for (const std::string& frame : frames)
    bytes += S16le(SignalAt(cRate, {frame}));
  return bytes;
}

std::string Lines(const std::vector<std::string>& frames) {
  std::string text;
  for (const std::string& frame : frames)
    text += ExpectedLine(frame) + "\n";
  return text;
}

class UdpSender {
 public:
  explicit UdpSender(int port)
      : Socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), To_(LoopbackAddress(port)) {}
  ~UdpSender() { ::close(Socket_); }
  void Send(const std::string& datagram) {
    ::sendto(Socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&To_),
             sizeof To_);
  }
  // In datagrams of 1024 bytes as gqrx sends them, paced at the stream's rate (frames of
  // `frameBytes`).
  void Play(const std::string& bytes, std::size_t frameBytes = 2) {
    constexpr std::size_t cDatagram = 1024;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += cDatagram) {
      Send(bytes.substr(at, cDatagram));
      std::this_thread::sleep_until(
          start + std::chrono::duration<double>(static_cast<double>(at + cDatagram) /
                                                static_cast<double>(frameBytes) / cRate));
    }
  }

 private:
  int Socket_;
  sockaddr_in To_;
};

// Waits until the listener has bound its port: datagrams sent before that are not received.
void WaitForReceiver(int port) {
  for (int k = 0; k < 200; ++k) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in place = LoopbackAddress(port);
    const bool taken = ::bind(probe, reinterpret_cast<const sockaddr*>(&place), sizeof place) != 0;
    ::close(probe);
    if (taken) return;
    std::this_thread::sleep_for(20ms);
  }
}

// Standard error without the lines that say the input is there and alive, for tests about
// other lines.
std::string WithoutSignsOfLife(const std::string& err) {
  std::istringstream lines(err);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("vork3: listening on ") ||
        line.starts_with("vork3: audio arrives from ") ||
        line.starts_with("vork3: connected to ")) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

TProcessResult Stop(TChild& child) {
  child.Signal(SIGINT);
  EXPECT_TRUE(child.WaitForEnd(10s));
  return child.Finish();
}

// Each way of getting a stream's channels or the window wrong says how to put it right, with
// the exit code it always had.
TEST(UdpListen, MistakesAboutChannelsAndTheWindowNameTheFix) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string device = "udp://:" + std::to_string(port);

  const TProcessResult missing = process::RunProgram(cProgram, {"-l", "-d", device, "-c", "2"});
  EXPECT_EQ(missing.ExitCode, 1) << missing.Err;
  EXPECT_NE(missing.Err.find("no channel 2 (say how many channels the stream has with "
                             "--channels N)\n"),
            std::string::npos)
      << missing.Err;

  // Every channel of what is read as one says so; with the channel count given it does not.
  for (const bool counted : {false, true}) {
    std::vector<std::string> arguments = {"-l", "-d", device, "-c", "all"};
    if (counted) arguments.insert(arguments.end(), {"--channels", "2"});
    TChild child(cProgram, arguments);
    WaitForReceiver(port);
    const TProcessResult result = Stop(child);
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(WithoutSignsOfLife(result.Err),
              counted ? ""
                      : "vork3: note: " + device +
                            ": --channel all takes the stream as mono (one channel); "
                            "for a stereo stream add --channels 2\n");
  }

  // Without a display, the window on a stream points to --listen rather than to a recording.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (const char* value = std::getenv(name); value != nullptr) saved.emplace_back(name, value);
    ::unsetenv(name);
  }
  const TProcessResult window = process::RunProgram(cProgram, {"-d", device});
  for (const auto& [name, value] : saved)
    ::setenv(name.c_str(), value.c_str(), 1);
  EXPECT_EQ(window.ExitCode, 2) << window.Err;
  EXPECT_NE(window.Err.find("window cannot open; to decode the input without a window, add "
                            "--listen\n"),
            std::string::npos)
      << window.Err;
}

TEST(UdpListen, DecodesDatagramsAsTheyArriveAndAPauseInsideAFrameDropsThatFrame) {
  const int port = FreePort(SOCK_DGRAM);
  TChild child(cProgram, {"--listen", "--device", "udp://:" + std::to_string(port), "--summary"});
  WaitForReceiver(port);
  UdpSender sender(port);
  const std::string first = Stream({cFrames[0]});
  sender.Play(first);
  // Decoded as it arrives: the line is there before anything more is sent.
  EXPECT_TRUE(child.WaitForOutput(Lines({cFrames[0]}), 5s)) << child.Out();
  // The second frame is cut by a pause of 2 s; the third comes whole after it.
  const std::string second = Stream({cFrames[1]});
  // 20 symbol periods into the frame, after the lead of 8.
  const std::size_t cut = 2 * static_cast<std::size_t>(cRate * (8 + 20) / 600);
  sender.Play(second.substr(0, cut));
  std::this_thread::sleep_for(2s);
  sender.Play(second.substr(cut) + Stream({cFrames[2]}));
  EXPECT_TRUE(child.WaitForOutput(Lines({cFrames[0], cFrames[2]}), 5s)) << child.Out();
  const TProcessResult result = Stop(child);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out, Lines({cFrames[0], cFrames[2]}));
  EXPECT_NE(result.Err.find(" 2 frames printed"), std::string::npos) << result.Err;
}

// Two channels as interleaved s16le frames, the shorter one completed with silence.
std::string Stereo(std::vector<float> left, std::vector<float> right) {
  const std::size_t frames = std::max(left.size(), right.size());
  left.resize(frames, 0.0f);
  right.resize(frames, 0.0f);
  std::vector<float> both;
  for (std::size_t k = 0; k < frames; ++k) {
    both.push_back(left[k]);
    both.push_back(right[k]);
  }
  return S16le(both);
}

// A stereo stream with other frames on each channel, the right channel's frame ending between
// the left's two: the lines of the same samples as a raw stereo file.
struct TStereo {
  std::string Bytes;
  std::string Lines;
};
TStereo StereoStream() {
  std::vector<float> left = SignalAt(cRate, {cFrames[0]});
  const std::vector<float> next = SignalAt(cRate, {cFrames[1]});
  left.insert(left.end(), next.begin(), next.end());
  std::vector<float> right(cRate / 4, 0.0f);
  const std::vector<float> late = SignalAt(cRate, {cFrames[2]});
  right.insert(right.end(), late.begin(), late.end());
  TStereo stereo{Stereo(left, right), ""};
  stereo.Lines = "ch1: " + ExpectedLine(cFrames[0]) + "\nch2: " + ExpectedLine(cFrames[2]) +
                 "\nch1: " + ExpectedLine(cFrames[1]) + "\n";
  return stereo;
}

// --channel all on a stream: each channel with its own decoder, its lines exactly those of the
// same samples decoded as a raw stereo file, over UDP and over TCP, with the picture (of
// channel 1), the summary and JSON as on a stream of one channel.
TEST(NetworkListen, EveryChannelOnItsOwnGivesTheLinesOfTheSameSamplesAsARawFile) {
  const TStereo stereo = StereoStream();
  const TProcessResult raw = process::RunProgram(
      cProgram, {"-c", "all", "--rate", "48000", "--channels", "2", "-"}, stereo.Bytes);
  ASSERT_EQ(raw.Out, stereo.Lines) << raw.Err;

  const int port = FreePort(SOCK_DGRAM);
  const std::string picture = (std::filesystem::temp_directory_path() /
                               ("vork3_stereo_" + std::to_string(::getpid()) + ".pgm"))
                                  .string();
  TChild udp(cProgram, {"--listen", "--device", "udp://:" + std::to_string(port), "--channels", "2",
                        "--channel", "all", "--summary", "--waterfall", picture});
  WaitForReceiver(port);
  UdpSender sender(port);
  sender.Play(stereo.Bytes, 4);
  EXPECT_TRUE(udp.WaitForOutput(stereo.Lines, 5s)) << udp.Out();
  const TProcessResult heard = Stop(udp);
  EXPECT_EQ(heard.ExitCode, 0) << heard.Err;
  EXPECT_EQ(heard.Out, stereo.Lines);
  EXPECT_NE(heard.Err.find(" 3 frames printed"), std::string::npos) << heard.Err;
  std::ifstream written(picture, std::ios::binary);
  std::string magic;
  int width = 0;
  int rows = 0;
  written >> magic >> width >> rows;
  EXPECT_EQ(magic, "P5");
  EXPECT_EQ(width, 1024);
  // A row per block of channel 1: the stream's length at 11025 samples/s, give or take the
  // blocks that silence after the stream completes.
  EXPECT_GE(rows, static_cast<int>(stereo.Bytes.size() / 4 * 11025 / cRate / 1024) - 1);
  written.close();
  std::filesystem::remove(picture);

  // TCP, one stream served whole, in pieces that cut frames and samples.
  int serverPort = 0;
  const int server = ListenOnLoopback(1, serverPort);
  ASSERT_GE(server, 0);
  TChild tcp(cProgram, {"--listen", "--device", "tcp://127.0.0.1:" + std::to_string(serverPort),
                        "--channels", "2", "-c", "all", "--json"});
  int client = -1;
  std::thread serve([server, &client, &stereo] {
    client = ::accept(server, nullptr, nullptr);
    for (std::size_t at = 0; client >= 0 && at < stereo.Bytes.size(); at += 4001) {
      const std::string piece = stereo.Bytes.substr(at, 4001);
      if (::write(client, piece.data(), piece.size()) < 0) break;
    }
  });
  const std::string lastBits = cFrames[1];
  EXPECT_TRUE(tcp.WaitForOutput(lastBits, 10s)) << tcp.Out();
  const TProcessResult json = Stop(tcp);
  serve.join();
  if (client >= 0) ::close(client);
  ::close(server);
  EXPECT_EQ(json.ExitCode, 0) << json.Err;
  std::istringstream lines(json.Out);
  std::string line;
  const std::vector<std::pair<int, std::string>> expected = {
      {1, cFrames[0]}, {2, cFrames[2]}, {1, cFrames[1]}};
  for (const auto& [channel, bits] : expected) {
    ASSERT_TRUE(std::getline(lines, line)) << json.Out;
    EXPECT_NE(line.find("\"channel\":" + std::to_string(channel)), std::string::npos) << line;
    EXPECT_NE(line.find(bits), std::string::npos) << line;
    EXPECT_NE(line.find("\"time\":"), std::string::npos) << line;
  }
  EXPECT_FALSE(std::getline(lines, line)) << json.Out;
}

TEST(UdpListen, HostileDatagramsNeitherCrashNorGrowMemory) {
  const int port = FreePort(SOCK_DGRAM);
  TChild child(cProgram, {"--listen", "--device", "udp://127.0.0.1:" + std::to_string(port),
                          "--format", "f32le", "--channels", "2", "--json"});
  WaitForReceiver(port);
  UdpSender sender(port);
  std::mt19937 random(3);
  std::string noise(65507, '\0');
  for (int round = 0; round < 400; ++round) {
    for (char& byte : noise)
      byte = static_cast<char>(random());
    for (const std::size_t size : {0u, 1u, 3u, 7u, 65507u})
      sender.Send(noise.substr(0, size));
  }
  std::this_thread::sleep_for(500ms);
  std::ifstream status("/proc/" + std::to_string(child.Pid()) + "/status");
  std::string line;
  long residentKb = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) residentKb = std::stol(line.substr(6));
  }
  // 26 MB of datagrams went in; what is kept is the capture buffer and the kernel's queue.
  EXPECT_GT(residentKb, 0);
  EXPECT_LT(residentKb, 80 * 1024);
  const TProcessResult result = Stop(child);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
}

TEST(TcpListen, ConnectsAgainWhenTheServerEndsAStreamAndSaysSoOnce) {
  int port = 0;
  const int server = ListenOnLoopback(2, port);
  ASSERT_GE(server, 0);
  const std::string device = "tcp://127.0.0.1:" + std::to_string(port);

  TChild child(cProgram, {"--listen", "--device", device});
  int second = -1;
  std::thread serve([server, &second] {
    const std::vector<std::string> streams = {Stream({cFrames[0]}), Stream({cFrames[1]})};
    for (std::size_t k = 0; k < streams.size(); ++k) {
      const int client = ::accept(server, nullptr, nullptr);
      if (client < 0) return;
      // An odd number of bytes at a time: samples cut between reads.
      for (std::size_t at = 0; at < streams[k].size(); at += 4001) {
        const std::string piece = streams[k].substr(at, 4001);
        if (::write(client, piece.data(), piece.size()) < 0) break;
      }
      if (k == 0) {
        ::close(client);
      } else {
        second = client;  // open until the listener stops
      }
    }
  });
  EXPECT_TRUE(child.WaitForOutput(Lines({cFrames[0], cFrames[1]}), 10s)) << child.Out();
  const TProcessResult result = Stop(child);
  serve.join();
  if (second >= 0) ::close(second);
  ::close(server);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out, Lines({cFrames[0], cFrames[1]}));
  EXPECT_EQ(WithoutSignsOfLife(result.Err), "vork3: the stream from " + device +
                                                " ended (the server closed it); connecting "
                                                "again\n");
}

// A station started before its name service: the name is looked up again until it resolves,
// with one line, and Ctrl+C still ends the wait at once.
TEST(TcpListen, WaitsForAServerWhoseNameCannotBeFoundYet) {
  const std::string device = "tcp://nothing.invalid:5555";
  TChild child(cProgram, {"--listen", "--device", device});
  EXPECT_FALSE(child.WaitForEnd(1500ms)) << "gave up on the name";
  const TProcessResult result = Stop(child);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  const std::string err = WithoutSignsOfLife(result.Err);
  EXPECT_TRUE(err.starts_with("vork3: cannot find the address of " + device + " (")) << err;
  EXPECT_TRUE(err.ends_with("); trying again\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The lines that tell a wrong port, a silent sender and a dead server apart while listening:
// each said once, whatever the sender or server does after.
TEST(NetworkListen, SaysOnceThatItListensThatAudioArrivesAndThatAStreamConnectsAndEnds) {
  // A sender started after the listener, silent a while in the middle, half a second of
  // audio at a time.
  const int port = FreePort(SOCK_DGRAM);
  const std::string udp = "udp://127.0.0.1:" + std::to_string(port);
  TChild heard(cProgram, {"--listen", "--device", udp, "--format", "s16be", "--channels", "2",
                          "--channel", "1"});
  WaitForReceiver(port);
  std::this_thread::sleep_for(300ms);
  UdpSender sender(port);
  sender.Play(std::string(4 * cRate / 2, '\0'), 4);
  std::this_thread::sleep_for(1500ms);
  sender.Play(std::string(4 * cRate / 2, '\0'), 4);
  std::this_thread::sleep_for(300ms);
  const TProcessResult udpResult = Stop(heard);
  EXPECT_EQ(udpResult.ExitCode, 0) << udpResult.Err;
  // A loaded machine may drop datagrams, which has lines of its own after these.
  const std::string arrives = "vork3: audio arrives from " + udp + "\n";
  EXPECT_TRUE(udpResult.Err.starts_with("vork3: listening on " + udp + ", 48000 Hz s16be stereo\n" +
                                        arrives))
      << udpResult.Err;
  EXPECT_EQ(udpResult.Err.find(arrives, udpResult.Err.find(arrives) + 1), std::string::npos)
      << udpResult.Err;

  // A server that serves a frame and closes, then accepts and closes at once, again and again.
  int serverPort = 0;
  const int server = ListenOnLoopback(4, serverPort);
  ASSERT_GE(server, 0);
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(serverPort);
  TChild child(cProgram, {"--listen", "--device", tcp});
  const int first = ::accept(server, nullptr, nullptr);
  ASSERT_GE(first, 0);
  const std::string stream = Stream({cFrames[0]});
  EXPECT_EQ(::write(first, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  EXPECT_TRUE(child.WaitForOutput(Lines({cFrames[0]}), 10s)) << child.Out();
  ::close(first);
  for (int k = 0; k < 3; ++k) {
    const int again = ::accept(server, nullptr, nullptr);
    ASSERT_GE(again, 0);
    ::close(again);
  }
  std::this_thread::sleep_for(300ms);
  const TProcessResult tcpResult = Stop(child);
  ::close(server);
  EXPECT_EQ(tcpResult.ExitCode, 0) << tcpResult.Err;
  EXPECT_EQ(tcpResult.Err, "vork3: listening on " + tcp + ", 48000 Hz s16le mono\n" +
                               "vork3: connected to " + tcp + "\n" + "vork3: audio arrives from " +
                               tcp + "\n" + "vork3: the stream from " + tcp +
                               " ended (the server closed it); connecting again\n");
}

TEST(NetworkListen, RefusesWhatCannotWork) {
  const int port = FreePort(SOCK_DGRAM);
  const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in place = LoopbackAddress(port);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&place), sizeof place), 0);
  const TProcessResult busy =
      process::RunProgram(cProgram, {"--listen", "-d", "udp://:" + std::to_string(port)});
  ::close(taken);
  EXPECT_EQ(busy.ExitCode, 1);
  EXPECT_NE(busy.Err.find("Address already in use"), std::string::npos) << busy.Err;
  const TProcessResult malformed = process::RunProgram(cProgram, {"--listen", "-d", "udp://:x"});
  EXPECT_EQ(malformed.ExitCode, 2);
  EXPECT_EQ(std::count(malformed.Err.begin(), malformed.Err.end(), '\n'), 1) << malformed.Err;
}

}  // namespace
}  // namespace vork3
