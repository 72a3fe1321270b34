#include "app/Headless.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <algorithm>
#include <vector>

#include <QByteArray>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include "decoder/Decoder.h"
#include "display/Spectrum.h"

namespace vork3 {
namespace {

void Report(const std::string& message) {
  std::fprintf(stderr, "vork3: %s\n", message.c_str());
}

std::string Describe(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

// Writes each decoded line at once, so that a pipe downstream sees it live. A failed write
// is remembered and reported once; the exit code must not claim success after it.
class TLineWriter {
 public:
  void Write(const std::string& line) {
    if (Failed_) return;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
      Failed_ = true;
      Report(std::string("cannot write the decoded text: ") + std::strerror(errno));
    }
  }
  bool Failed() const { return Failed_; }

 private:
  bool Failed_ = false;
};

// Rows of the waterfall picture, one per block, kept until the input ends.
class TWaterfallRows {
 public:
  void Reserve(std::size_t blocks) { Pixels_.reserve(blocks * cSpectrumColumns); }
  void Add(const std::int16_t* history) {
    Spectrum_.ComputeLevels(history, Levels_.data());
    for (int x = 0; x < cSpectrumColumns; ++x) {
      Pixels_.push_back(static_cast<unsigned char>(std::min<std::uint16_t>(Levels_[x], 255)));
    }
  }
  // Writes the picture; on failure returns false with `error` set.
  bool Save(const std::string& path, std::string& error) const {
    const int rows = static_cast<int>(Pixels_.size() / cSpectrumColumns);
    if (rows == 0) {
      error = "the input holds no samples, so there is no waterfall to write to " + path;
      return false;
    }
    const QImage picture(Pixels_.data(), cSpectrumColumns, rows, cSpectrumColumns,
                         QImage::Format_Grayscale8);
    QImageWriter writer(QString::fromStdString(path));
    if (!writer.write(picture)) {
      error = "cannot write the waterfall to " + path + ": " + writer.errorString().toStdString();
      return false;
    }
    return true;
  }

 private:
  TSpectrum Spectrum_;
  std::array<std::uint16_t, cSpectrumLength> Levels_{};
  std::vector<unsigned char> Pixels_;
};

// Reads until `buffer` is full or the input ends: pipes and terminals deliver short reads.
// Returns the number of bytes read, or -1 with errno set.
long ReadFully(int descriptor, unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count = ::read(descriptor, buffer + filled, size - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return static_cast<long>(filled);
}

int DecodeDescriptor(int descriptor, const std::string& path, TWaterfallRows* waterfall) {
  TLineWriter writer;
  TDecoder decoder([&writer](const std::string& line) { writer.Write(line); });
  decoder.StartUp();
  std::array<std::int16_t, cHistorySamples> history{};
  std::array<std::int16_t, cBlockSamples> block{};
  std::array<unsigned char, cBlockBytes> bytes{};

  for (;;) {
    const long count = ReadFully(descriptor, bytes.data(), bytes.size());
    if (count < 0) {
      Report("cannot read " + Describe(path) + ": " + std::strerror(errno));
      return cExitFailure;
    }
    auto size = static_cast<std::size_t>(count);
    if (size == 0) break;
    if (size % 2 != 0) {  // only at the end of the input: ReadFully fills all it can
      Report("warning: ignoring the odd last byte of " + Describe(path));
      --size;
    }
    // The last block may be short: the rest of it is silence, so no sample is skipped.
    block.fill(0);
    for (std::size_t k = 0; k < size / 2; ++k) {
      block[k] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * k]) |
                                           static_cast<std::uint16_t>(bytes[2 * k + 1] << 8));
    }
    if (size > 0) {
      RunBlockPipeline(history.data(), block.data(), decoder);
      if (waterfall != nullptr) waterfall->Add(history.data());
    }
    if (writer.Failed()) return cExitFailure;
    if (static_cast<std::size_t>(count) < bytes.size()) break;
  }
  // As at the end of a live run: an unfinished frame is discarded.
  decoder.Finalize();
  return writer.Failed() ? cExitFailure : cExitSuccess;
}

}  // namespace

bool CheckWaterfallPath(const std::string& path, std::string& error) {
  const QByteArray extension = QFileInfo(QString::fromStdString(path)).suffix().toLower().toUtf8();
  if (!QImageWriter::supportedImageFormats().contains(extension)) {
    error =
        "cannot write the waterfall to " + path + ": name a picture file ending in .png or .pgm";
    return false;
  }
  return true;
}

int RunHeadless(const THeadlessOptions& options) {
  const std::string& path = options.InputPath;
  std::optional<TWaterfallRows> waterfall;
  if (!options.WaterfallPath.empty()) {
    std::string error;
    if (!CheckWaterfallPath(options.WaterfallPath, error)) {
      Report(error);
      return cExitUsage;
    }
    waterfall.emplace();
  }
  TWaterfallRows* rows = waterfall ? &*waterfall : nullptr;

  int result = cExitSuccess;
  if (path == "-") {
    result = DecodeDescriptor(STDIN_FILENO, path, rows);
  } else {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      Report("cannot open " + path + ": " + std::strerror(errno));
      return cExitFailure;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
      ::close(descriptor);
      Report("cannot read " + path + ": it is a directory");
      return cExitFailure;
    }
    if (rows != nullptr && S_ISREG(status.st_mode)) {
      rows->Reserve(static_cast<std::size_t>(status.st_size) / cBlockBytes + 1);
    }
    result = DecodeDescriptor(descriptor, path, rows);
    ::close(descriptor);
  }
  if (result == cExitSuccess && rows != nullptr) {
    std::string error;
    if (!rows->Save(options.WaterfallPath, error)) {
      Report(error);
      return cExitFailure;
    }
  }
  return result;
}

}  // namespace vork3
