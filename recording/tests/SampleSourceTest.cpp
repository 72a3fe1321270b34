// Conversion of recordings to the decoder's samples, checked against values worked out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "recording/SampleSource.h"

namespace vork3 {
namespace {

TEST(ToSample16, RoundsToNearestEvenAndClips) {
  struct TCase {
    float Value;
    std::int16_t Sample;
  };
  const TCase cases[] = {
      {0.0f, 0},
      {1.0f / 32768, 1},
      {1.5f / 32768, 2},  // ties go to the even value
      {2.5f / 32768, 2},
      {-2.5f / 32768, -2},
      {0.49f / 32768, 0},
      {32766.5f / 32768, 32766},
      {1.0f, 32767},  // full scale of a float file clips to the largest sample
      {7.0f, 32767},
      {-1.0f, -32768},
      {-1.5f, -32768},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ToSample16(c.Value), c.Sample) << c.Value;
}

class SoundFile : public ::testing::Test {
 protected:
  ~SoundFile() override { std::filesystem::remove(Path_); }

  // Writes 16-bit samples, `channels` interleaved, at `rate`.
  void Write(const std::vector<std::int16_t>& interleaved, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(Path_.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_write_short(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size()));
    sf_close(file);
  }
  std::vector<std::int16_t> ReadAll(int channel, std::string* error = nullptr) {
    TInputStream stream(::open(Path_.c_str(), O_RDONLY), nullptr);
    std::string failure;
    const auto source = OpenRecording(stream, {channel, std::nullopt}, failure);
    if (error != nullptr) *error = failure;
    std::vector<std::int16_t> samples;
    if (source == nullptr) return samples;
    std::int16_t piece[100];
    for (std::size_t count; (count = source->Read(piece, 100)) > 0;)
      samples.insert(samples.end(), piece, piece + count);
    EXPECT_EQ(source->Error(), "");
    return samples;
  }

  std::string Path_ = (std::filesystem::temp_directory_path() /
                       ("vork3_source_" + std::to_string(::getpid()) + ".wav"))
                          .string();
};

TEST_F(SoundFile, ChannelsAreAveragedOrTakenAtTheDecoderRate) {
  // Frames of (left, right); averages that fall between two values round to the even one.
  const std::vector<std::int16_t> frames = {0,      0,     1,      2,  3, 4,   -32768,
                                            -32768, 32767, -32768, -3, 0, 100, -101};
  Write(frames, 2, cRecordingRate);
  EXPECT_EQ(ReadAll(0), (std::vector<std::int16_t>{0, 2, 4, -32768, 0, -2, 0}));
  EXPECT_EQ(ReadAll(1), (std::vector<std::int16_t>{0, 1, 3, -32768, 32767, -3, 100}));
  EXPECT_EQ(ReadAll(2), (std::vector<std::int16_t>{0, 2, 4, -32768, -32768, 0, -101}));
  std::string error;
  EXPECT_TRUE(ReadAll(3, &error).empty());
  EXPECT_NE(error.find("no channel 3"), std::string::npos) << error;
}

// A tone at another rate keeps its length and frequency: the converted samples match the same
// tone computed at 11025 Hz, within the resampler's small error.
TEST_F(SoundFile, OtherRatesAreConvertedToTheDecoderRate) {
  constexpr int cRate = 48000;
  constexpr double cTone = 1000.0;  // Hz
  std::vector<std::int16_t> samples(cRate);
  for (int k = 0; k < cRate; ++k)
    samples[k] =
        static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * cTone * k / cRate)));
  Write(samples, 1, cRate);
  const std::vector<std::int16_t> converted = ReadAll(0);
  ASSERT_NEAR(static_cast<double>(converted.size()), cRecordingRate, 2.0);
  // Away from the ends, where the filter sees the cut, each sample is within a few units.
  for (int k = 200; k < cRecordingRate - 200; ++k) {
    const double expected = 16000.0 * std::sin(2 * M_PI * cTone * k / cRecordingRate);
    ASSERT_NEAR(converted[k], expected, 8.0) << k;
  }
}

// A header that claims a rate too low to hold the tones is refused at once, not converted
// for hours (a rate of 2 Hz came from the fuzzer).
TEST_F(SoundFile, ARateTooLowForTheTonesIsRefused) {
  Write(std::vector<std::int16_t>(64, 1000), 1, 2);
  std::string error;
  EXPECT_TRUE(ReadAll(0, &error).empty());
  EXPECT_EQ(error,
            "its sample rate of 2 Hz is too low: below 4000 Hz it cannot hold the 1500 Hz tone");
}

// A stream whose header puts a chunk of 2 GB before the format: the chunk's bytes pass through
// and are dropped, so what the stream holds stays at its look-back, not the chunk's size.
TEST(InputStream, AChunkSkippedOnAPipeIsNeverHeld) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  auto word = [](std::uint32_t value) {
    std::string bytes;
    for (int k = 0; k < 4; ++k)
      bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
    return bytes;
  };
  constexpr std::uint32_t cChunk = 48u << 20;  // bytes sent; the header claims the same
  std::thread writer([&] {
    std::string start = "RIFF" + word(0xFFFFFFFF) + "WAVELIST" + word(cChunk);
    const std::string piece(1 << 16, 'x');
    bool ok = ::write(pipe[1], start.data(), start.size()) == static_cast<ssize_t>(start.size());
    for (std::uint32_t sent = 0; ok && sent < cChunk; sent += piece.size())
      ok = ::write(pipe[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    const std::string rest = "fmt " + word(16) + std::string("\x01\x00\x01\x00", 4) +
                             word(cRecordingRate) + word(2 * cRecordingRate) +
                             std::string("\x02\x00\x10\x00", 4) + "data" + word(0xFFFFFFFF) +
                             std::string(2000, '\x01');
    if (ok) ok = ::write(pipe[1], rest.data(), rest.size()) == static_cast<ssize_t>(rest.size());
    ::close(pipe[1]);
  });
  TInputStream stream(pipe[0], nullptr);
  std::string error;
  const auto source = OpenRecording(stream, TSourceOptions{}, error);
  ASSERT_NE(source, nullptr) << error;
  std::int16_t samples[2000];
  EXPECT_EQ(source->Read(samples, 2000), 1000u);
  EXPECT_EQ(samples[0], 0x0101);
  EXPECT_EQ(source->Error(), "");
  writer.join();
  EXPECT_LT(stream.MostHeld(), 2u << 20);
}

}  // namespace
}  // namespace vork3
