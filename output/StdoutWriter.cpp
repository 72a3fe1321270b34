#include "output/StdoutWriter.h"

#include <cerrno>
#include <cstring>

#include "output/Report.h"

namespace vork3 {

void TStdoutWriter::Line(const std::string& text) {
  if (Failed()) return;
  if (std::fwrite(text.data(), 1, text.size(), Stream_) != text.size() ||
      std::fputc('\n', Stream_) == EOF || std::fflush(Stream_) != 0) {
    Failed_.store(true, std::memory_order_relaxed);
    Report(std::string("cannot write the decoded text: ") + std::strerror(errno));
  }
}

TLogSink::TLogSink(TLogOptions options, TLineTarget& target)
    : Json_(options.Json), Log_(std::move(options)), Target_(target) {}

void TLogSink::Frame(const TDecodedFrame& frame) {
  if (Target_.Failed()) return;
  const std::optional<std::string> text = Log_.Frame(frame.Line, frame.Facts, frame.Time);
  if (!text) return;
  Target_.Line(Json_ || frame.Prefix.empty() ? *text : frame.Prefix + *text);
}

void TLogSink::Decoded(std::size_t samples, const std::int16_t* /*history*/) {
  Log_.Decoded(samples);
}

}  // namespace vork3
