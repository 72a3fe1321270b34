#pragma once

// How headerless samples are laid out, as the user describes them (--rate, --format,
// --channels): for raw files, standard input and network streams alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vork3 {

enum class TSampleFormat : std::uint8_t { S16le, S16be, U8, S8, S32le, F32le };

struct TSampleFormatName {
  TSampleFormat Format;
  std::string_view Name;         // as the user writes it
  std::string_view Description;  // in messages
  std::size_t Bytes;             // per sample
};

inline constexpr std::array<TSampleFormatName, 6> cSampleFormats = {{
    {TSampleFormat::S16le, "s16le", "signed 16-bit little-endian", 2},
    {TSampleFormat::S16be, "s16be", "signed 16-bit big-endian", 2},
    {TSampleFormat::U8, "u8", "unsigned 8-bit", 1},
    {TSampleFormat::S8, "s8", "signed 8-bit", 1},
    {TSampleFormat::S32le, "s32le", "signed 32-bit little-endian", 4},
    {TSampleFormat::F32le, "f32le", "32-bit float little-endian", 4},
}};

inline std::optional<TSampleFormat> SampleFormatNamed(std::string_view name) {
  for (const TSampleFormatName& entry : cSampleFormats) {
    if (entry.Name == name) return entry.Format;
  }
  return std::nullopt;
}

inline const TSampleFormatName& SampleFormatInfo(TSampleFormat format) {
  return cSampleFormats[static_cast<std::size_t>(format)];
}

inline constexpr int cRawDefaultRate = 11025;   // Hz: raw input unless the user says otherwise
inline constexpr int cLowestRawRate = 4000;     // Hz: above twice the 1500 Hz tone
inline constexpr int cHighestRawRate = 768000;  // Hz: the fastest audio interfaces
inline constexpr int cMostRawChannels = 64;
inline constexpr int cEveryChannel = -1;  // a channel choice: each channel on its own

struct TRawFormat {
  int Rate = cRawDefaultRate;  // frames per second
  TSampleFormat Format = TSampleFormat::S16le;
  int Channels = 1;  // samples per frame, interleaved

  std::size_t FrameBytes() const {
    return SampleFormatInfo(Format).Bytes * static_cast<std::size_t>(Channels);
  }
  bool operator==(const TRawFormat&) const = default;
};

// "signed 16-bit little-endian mono at 11025 Hz", "32-bit float little-endian, 2 channels at
// 22050 Hz".
std::string DescribeRawFormat(const TRawFormat& format);

// `count` samples of `format` as floats, scaled as the sound file library scales the same
// samples in a container, so that raw input decodes exactly as a WAV file of it would: integers
// divided by their full scale (128, 32768 or 2^31), floats unchanged.
void SamplesToFloat(TSampleFormat format, const unsigned char* bytes, std::size_t count,
                    float* out);

}  // namespace vork3
