/*
 * Describes a raw sample format in words and converts raw sample bytes to floats, with integer
 * formats scaled to the range -1 to 1. The two functions are independent and keep no state.
 */
#include "recording/RawFormat.h"

#include <cstring>

namespace vork3 {

// Gives the format's description followed by, for example, " mono at 16000 Hz" or ", 2 channels at
// 48000 Hz".
std::string DescribeRawFormat(const TRawFormat& format) {
  std::string text(SampleFormatInfo(format.Format).Description);
  text += format.Channels == 1 ? " mono" : ", " + std::to_string(format.Channels) + " channels";
  return text + " at " + std::to_string(format.Rate) + " Hz";
}

// `count` is in single samples, not frames, so `bytes` must hold `count` times the sample width.
// Values are assembled byte by byte, which makes the result independent of the machine's byte
// order and of alignment.
void SamplesToFloat(TSampleFormat format, const unsigned char* bytes, std::size_t count,
                    float* out) {
  // The scales are powers of two, so each product is exact, as the library's is.
  switch (format) {
    case TSampleFormat::S16le:
      for (std::size_t k = 0; k < count; ++k) {
        // The cast to a signed type restores the sign: bytes 00 C0 give 0xC000, which becomes
        // -16384 and then -0.5.
        const auto value = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
        out[k] = static_cast<float>(value) * (1.0f / 32768.0f);
      }
      return;
    case TSampleFormat::S16be:
      for (std::size_t k = 0; k < count; ++k) {
        const auto value = static_cast<std::int16_t>(
            static_cast<std::uint16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]));
        out[k] = static_cast<float>(value) * (1.0f / 32768.0f);
      }
      return;
    case TSampleFormat::U8:
      // Unsigned bytes are centred on 128: 0 gives -1, 128 gives 0 and 255 gives 0.9921875.
      for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<float>(static_cast<int>(bytes[k]) - 128) * (1.0f / 128.0f);
      return;
    case TSampleFormat::S8:
      for (std::size_t k = 0; k < count; ++k)
        out[k] = static_cast<float>(static_cast<std::int8_t>(bytes[k])) * (1.0f / 128.0f);
      return;
    case TSampleFormat::S32le:
      for (std::size_t k = 0; k < count; ++k) {
        // Widened to unsigned before shifting, so that a high top byte does not overflow a signed
        // int.
        const std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * k]) |
                                   static_cast<std::uint32_t>(bytes[4 * k + 1]) << 8 |
                                   static_cast<std::uint32_t>(bytes[4 * k + 2]) << 16 |
                                   static_cast<std::uint32_t>(bytes[4 * k + 3]) << 24;
        // A float holds 24 significant bits, so large values round before scaling: 2147483647
        // comes out as 1.0.
        out[k] = static_cast<float>(static_cast<std::int32_t>(bits)) * (1.0f / 2147483648.0f);
      }
      return;
    case TSampleFormat::F32le:
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * k]) |
                                   static_cast<std::uint32_t>(bytes[4 * k + 1]) << 8 |
                                   static_cast<std::uint32_t>(bytes[4 * k + 2]) << 16 |
                                   static_cast<std::uint32_t>(bytes[4 * k + 3]) << 24;
        // The bits are already a float and are copied unscaled, so values beyond -1 to 1 and NaN
        // pass through.
        std::memcpy(&out[k], &bits, sizeof bits);
      }
      return;
  }
}

}  // namespace vork3
