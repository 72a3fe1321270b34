/*
 * Puts failures and positions into words for messages: PlainMessage tidies a library's text,
 * TimeOf formats a frame count and ReadFailure explains the stream's error number.
 */
#include "recording/SourceText.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace vork3 {

std::string PlainMessage(const char* message) {
  std::string_view text = message != nullptr ? message : "unknown error";
  if (text.starts_with("Error : ")) text.remove_prefix(8);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.'))
    text.remove_suffix(1);
  struct TPlain {
    std::string_view Library;
    std::string_view Plain;
  };
  static constexpr TPlain cPlain[] = {
      {"SF_INFO struct incomplete", "its header gives no sample rate or no channels"},
      {"Bad format field in SF_INFO", "its header names a format that cannot be read"},
      {"Internal error", "the sound file library could not read it"},
      {"psf_", "the sound file library could not read it"},
  };
  // The first entry found anywhere in the text replaces all of it, so the order of the table
  // matters when two could match.
  for (const TPlain& plain : cPlain) {
    if (text.find(plain.Library) != std::string_view::npos) return std::string(plain.Plain);
  }
  return std::string(text);
}

std::string TimeOf(std::int64_t frames, int rate) {
  const double seconds = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
  // Whole tenths, cut rather than rounded: 607680 frames at 8000 Hz are 75.96 s, so 759 tenths,
  // shown as 1:15.9.
  const auto tenths = static_cast<long long>(seconds * 10.0);
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
}

std::string ReadFailure(const TInputStream& stream) {
  return std::string("cannot read it: ") + std::strerror(stream.ReadError());
}

}  // namespace vork3
