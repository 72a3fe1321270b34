#include "output/WaterfallFile.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "display/Spectrum.h"

namespace vork3 {
namespace {

constexpr std::size_t cRowBytes = cSpectrumColumns;
constexpr std::size_t cPendingRows = 64;  // rows gathered per write to the row file

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// Writes all of `size` bytes; false with errno set when it cannot.
bool WriteAll(int descriptor, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t count = ::write(descriptor, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EIO;
      return false;
    }
    bytes += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

// A new file with a unique name from `pattern` (ending in XXXXXX), as the umask allows.
int CreateTemporary(std::string& pattern) {
  const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) return -1;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor, 0666 & ~mask);
  return descriptor;
}

// libpng's output: buffered writes to a descriptor, the first failure kept.
struct TPngOutput {
  int Descriptor;
  int Error = 0;
  std::vector<unsigned char> Buffer;
  void Flush() {
    if (Error == 0 && !Buffer.empty() && !WriteAll(Descriptor, Buffer.data(), Buffer.size())) {
      Error = errno;
    }
    Buffer.clear();
  }
};

void PngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* output = static_cast<TPngOutput*>(png_get_io_ptr(png));
  output->Buffer.insert(output->Buffer.end(), data, data + size);
  if (output->Buffer.size() >= (1u << 16)) output->Flush();
}
void PngFlush(png_structp png) {
  static_cast<TPngOutput*>(png_get_io_ptr(png))->Flush();
}
[[noreturn]] void PngError(png_structp png, png_const_charp) {
  std::longjmp(png_jmpbuf(png), 1);
}
void PngWarning(png_structp, png_const_charp) {}

}  // namespace

TWaterfallFile::TWaterfallFile(std::string path, std::string target, TFormat format, bool replace)
    : Path_(std::move(path)), Target_(std::move(target)), Format_(format), Replace_(replace) {
  Pending_.reserve(cPendingRows * cRowBytes);
}

TWaterfallFile::~TWaterfallFile() {
  if (Rows_ >= 0) ::close(Rows_);
  if (Output_ >= 0) ::close(Output_);
  if (!Temporary_.empty()) ::unlink(Temporary_.c_str());
}

std::unique_ptr<TWaterfallFile> TWaterfallFile::Create(const std::string& path,
                                                       const std::vector<std::string>& inputs,
                                                       std::string& error) {
  const std::string refused = "cannot write the waterfall to " + path + ": ";
  const std::string name = Lower(BaseName(path));
  TFormat format = TFormat::Png;
  if (name.size() > 4 && name.ends_with(".png")) {
    format = TFormat::Png;
  } else if (name.size() > 4 && name.ends_with(".pgm")) {
    format = TFormat::Pgm;
  } else {
    error = refused + "name a picture file ending in .png or .pgm";
    return nullptr;
  }

  // An existing OUT: never one of the inputs; a link is followed to the file it names; a
  // device or pipe is written in place, since renaming over it would replace it.
  std::string target = path;
  bool replace = true;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    for (const std::string& input : inputs) {
      struct stat other {};
      const int found =
          input == "-" ? ::fstat(STDIN_FILENO, &other) : ::stat(input.c_str(), &other);
      if (found == 0 && other.st_dev == status.st_dev && other.st_ino == status.st_ino) {
        error = refused + "it is the input " + (input == "-" ? "standard input" : input) +
                ", which it would overwrite";
        return nullptr;
      }
    }
    if (S_ISDIR(status.st_mode)) {
      error = refused + "it is a folder";
      return nullptr;
    }
    if (::access(path.c_str(), W_OK) != 0) {
      error = refused + std::strerror(errno);
      return nullptr;
    }
    replace = S_ISREG(status.st_mode);
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }

  std::unique_ptr<TWaterfallFile> file(new TWaterfallFile(path, target, format, replace));
  const std::string folder = Folder(target);
  if (replace) {
    std::string pattern = folder + "/." + BaseName(target) + ".XXXXXX";
    file->Output_ = CreateTemporary(pattern);
    if (file->Output_ < 0) {
      error = refused + std::strerror(errno);
      return nullptr;
    }
    file->Temporary_ = pattern;
  } else {
    file->Output_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (file->Output_ < 0) {
      error = refused + std::strerror(errno);
      return nullptr;
    }
  }
  // The rows wait in an unnamed file on the same disk (or the temporary folder for a device)
  // until the picture's height is known: both formats state it before the first row.
  std::string rows = (replace ? folder : TemporaryFolder()) + "/.vork3-rows.XXXXXX";
  file->Rows_ = ::mkostemp(rows.data(), O_CLOEXEC);
  if (file->Rows_ < 0) {
    error = refused + std::strerror(errno);
    return nullptr;
  }
  ::unlink(rows.c_str());
  return file;
}

void TWaterfallFile::AddRow(const std::uint8_t* pixels) {
  Pending_.insert(Pending_.end(), pixels, pixels + cRowBytes);
  ++RowCount_;
  if (Pending_.size() >= cPendingRows * cRowBytes) {
    if (WriteError_ == 0 && !WriteAll(Rows_, Pending_.data(), Pending_.size())) {
      WriteError_ = errno;
    }
    Pending_.clear();
  }
}

bool TWaterfallFile::Finish(std::string& error) {
  const std::string failed = "cannot write the waterfall to " + Path_ + ": ";
  if (RowCount_ == 0) {
    error = "the input holds no samples, so there is no waterfall to write to " + Path_;
    return false;
  }
  if (RowCount_ > static_cast<std::uint64_t>(INT32_MAX)) {
    error = failed + "the recording is too long for one picture";
    return false;
  }
  if (WriteError_ == 0 && !Pending_.empty() && !WriteAll(Rows_, Pending_.data(), Pending_.size())) {
    WriteError_ = errno;
  }
  Pending_.clear();
  if (WriteError_ != 0) {
    error = failed + std::strerror(WriteError_);
    return false;
  }
  if (!WritePicture(error)) return false;
  if (Replace_) {
    if (::fsync(Output_) != 0) {
      error = failed + std::strerror(errno);
      return false;
    }
  }
  const int output = Output_;
  Output_ = -1;
  if (::close(output) != 0) {
    error = failed + std::strerror(errno);
    return false;
  }
  if (Replace_) {
    if (::rename(Temporary_.c_str(), Target_.c_str()) != 0) {
      error = failed + std::strerror(errno);
      return false;
    }
    Temporary_.clear();
  }
  return true;
}

bool TWaterfallFile::WritePicture(std::string& error) {
  const std::string failed = "cannot write the waterfall to " + Path_ + ": ";
  const auto height = static_cast<std::uint32_t>(RowCount_);
  // The rows come back from the row file a chunk at a time, not one read per row.
  std::vector<std::uint8_t> chunk(cPendingRows * cRowBytes);
  auto readChunk = [this, &chunk](std::uint64_t first) -> std::size_t {
    const std::size_t bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(cPendingRows, RowCount_ - first)) *
        cRowBytes;
    const bool read = ::pread(Rows_, chunk.data(), bytes, static_cast<off_t>(first * cRowBytes)) ==
                      static_cast<ssize_t>(bytes);
    return read ? bytes / cRowBytes : 0;
  };

  if (Format_ == TFormat::Pgm) {
    const std::string header =
        "P5\n" + std::to_string(cSpectrumColumns) + " " + std::to_string(height) + "\n255\n";
    if (!WriteAll(Output_, header.data(), header.size())) {
      error = failed + std::strerror(errno);
      return false;
    }
    for (std::uint64_t first = 0; first < RowCount_; first += cPendingRows) {
      const std::size_t rows = readChunk(first);
      if (rows == 0) {
        error = failed + "cannot read back its rows";
        return false;
      }
      if (!WriteAll(Output_, chunk.data(), rows * cRowBytes)) {
        error = failed + std::strerror(errno);
        return false;
      }
    }
    return true;
  }

  TPngOutput output{Output_, 0, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = failed + "out of memory";
    return false;
  }
  volatile bool readFailed = false;  // read after a longjmp from libpng
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &output, PngWrite, PngFlush);
    png_set_user_limits(png, cSpectrumColumns, PNG_UINT_31_MAX);
    // The fastest settings that still compress: the picture is written once and the
    // decoding should not wait on it.
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, cSpectrumColumns, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (std::uint64_t first = 0; first < RowCount_ && output.Error == 0 && !readFailed;
         first += cPendingRows) {
      const std::size_t rows = readChunk(first);
      readFailed = rows == 0;
      for (std::size_t y = 0; y < rows && output.Error == 0; ++y) {
        png_write_row(png, chunk.data() + y * cRowBytes);
      }
    }
    if (!readFailed && output.Error == 0) png_write_end(png, nullptr);
  } else if (output.Error == 0) {
    output.Error = EIO;
  }
  png_destroy_write_struct(&png, &info);
  output.Flush();
  if (readFailed) {
    error = failed + "cannot read back its rows";
    return false;
  }
  if (output.Error != 0) {
    error = failed + std::strerror(output.Error);
    return false;
  }
  return true;
}

}  // namespace vork3
