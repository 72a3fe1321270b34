/*
 * Writes each line to the stream and turns the first failure into a lasting state that silences
 * later calls.
 */
#include "output/StdoutWriter.h"

#include <cerrno>
#include <cstring>

#include "output/Report.h"

namespace vork3 {

void TStdoutWriter::Line(const std::string& text) {
  if (Failed()) return;
  // The flush counts as part of the write, since buffered text may fail only there.
  if (std::fwrite(text.data(), 1, text.size(), Stream_) != text.size() ||
      std::fputc('\n', Stream_) == EOF || std::fflush(Stream_) != 0) {
    Failed_.store(true, std::memory_order_relaxed);
    Report(std::string("cannot write the decoded text: ") + std::strerror(errno));
  }
}

}  // namespace vork3
