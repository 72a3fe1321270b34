#include "output/WaterfallFile.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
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

// A file in `folder` with no name (removed by the system however the program ends), or where
// the file system has no unnamed files, one with a short unique name in `named`, which the
// caller removes. Created with `mode` as the umask allows; -1 with errno set on failure.
int CreateUnnamed(const std::string& folder, mode_t mode, std::string& named) {
  named.clear();
  const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return descriptor;
  }
  named = folder + "/.vork3-XXXXXX";
  const int fallback = ::mkostemp(named.data(), O_CLOEXEC);
  if (fallback < 0) {
    named.clear();
    return -1;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fallback, mode & ~mask);
  return fallback;
}

// Gives the unnamed file `descriptor` the name `target` in one step: linked under a fresh
// short name, then renamed over `target`. False with errno set.
bool LinkInPlace(int descriptor, const std::string& target) {
  const std::string source = "/proc/self/fd/" + std::to_string(descriptor);
  const std::string folder = Folder(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + "/.vork3-XXXXXX";
    // A unique name from mkstemp's pattern, made free again for the link.
    const int probe = ::mkostemp(name.data(), O_CLOEXEC);
    if (probe < 0) return false;
    ::close(probe);
    ::unlink(name.c_str());
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(name.c_str(), target.c_str()) != 0) {
      const int saved = errno;
      ::unlink(name.c_str());
      errno = saved;
      return false;
    }
    return true;
  }
  errno = EEXIST;
  return false;
}

// Makes what a rename into `folder` did last through a power cut.
void SyncFolder(const std::string& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

// The file a chain of symbolic links ends at, when it does not exist yet; `path` otherwise.
std::string FollowMissing(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    std::string text(static_cast<std::size_t>(PATH_MAX), '\0');
    const ssize_t size = ::readlink(current.c_str(), text.data(), text.size());
    if (size <= 0) return current;
    text.resize(static_cast<std::size_t>(size));
    current = text.starts_with("/") ? text : Folder(current) + "/" + text;
  }
  return current;
}

// Opens a device or pipe for writing; a pipe with no reader yet is waited for until one
// comes or `stopDescriptor` becomes readable (errno EINTR then).
int OpenInPlace(const std::string& target, int stopDescriptor) {
  for (;;) {
    const int descriptor = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
      // Writes wait for the reader from here on, as for any output.
      ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
      return descriptor;
    }
    if (errno != ENXIO) return -1;
    pollfd wait{stopDescriptor, POLLIN, 0};
    if (stopDescriptor >= 0 && ::poll(&wait, 1, 100) > 0) {
      errno = EINTR;
      return -1;
    }
    if (stopDescriptor < 0) ::poll(nullptr, 0, 100);
  }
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
                                                       std::string& error, bool& badName,
                                                       int stopDescriptor) {
  badName = false;
  const std::string refused = "cannot write the waterfall to " + path + ": ";
  const std::string name = Lower(BaseName(path));
  TFormat format = TFormat::Png;
  if (name.size() > 4 && name.ends_with(".png")) {
    format = TFormat::Png;
  } else if (name.size() > 4 && name.ends_with(".pgm")) {
    format = TFormat::Pgm;
  } else {
    error = refused + "name a picture file ending in .png or .pgm";
    badName = true;
    return nullptr;
  }

  // An existing OUT: never one of the inputs; a link is followed to the file it names; a
  // device or pipe is written in place, since renaming over it would replace it.
  std::string target = FollowMissing(path);
  bool replace = true;
  mode_t mode = 0666;
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (exists) {
    for (const std::string& input : inputs) {
      struct stat other {};
      const int found =
          input == "-" ? ::fstat(STDIN_FILENO, &other) : ::stat(input.c_str(), &other);
      if (found == 0 && other.st_dev == status.st_dev && other.st_ino == status.st_ino) {
        error = refused + "it is the input " + (input == "-" ? "standard input" : input) +
                ", which it would overwrite";
        badName = true;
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
    mode = status.st_mode & 07777;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }

  std::unique_ptr<TWaterfallFile> file(new TWaterfallFile(path, target, format, replace));
  const std::string folder = Folder(target);
  if (replace) {
    file->Output_ = CreateUnnamed(folder, mode, file->Temporary_);
    if (file->Output_ < 0) {
      error = refused + std::strerror(errno);
      return nullptr;
    }
    file->Unnamed_ = file->Temporary_.empty();
    if (exists) {
      // The new picture is the old file's successor: same owner where allowed, same mode.
      [[maybe_unused]] const int owned = ::fchown(file->Output_, status.st_uid, status.st_gid);
      ::fchmod(file->Output_, mode);
    }
  } else {
    file->Output_ = OpenInPlace(target, stopDescriptor);
    if (file->Output_ < 0) {
      error = refused + (errno == EINTR ? std::string("interrupted while waiting for a reader")
                                        : std::strerror(errno));
      return nullptr;
    }
  }
  // The rows wait in an unnamed file on the same disk (or the temporary folder for a device)
  // until the picture's height is known: both formats state it before the first row.
  std::string rowsName;
  file->Rows_ = CreateUnnamed(replace ? folder : TemporaryFolder(), 0600, rowsName);
  if (!rowsName.empty()) ::unlink(rowsName.c_str());
  if (file->Rows_ < 0) {
    error = refused + std::strerror(errno);
    return nullptr;
  }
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
  if (Replace_ && ::fsync(Output_) != 0) {
    error = failed + std::strerror(errno);
    return false;
  }
  if (Unnamed_ && !LinkInPlace(Output_, Target_)) {
    error = failed + std::strerror(errno);
    return false;
  }
  const int output = Output_;
  Output_ = -1;
  if (::close(output) != 0) {
    error = failed + std::strerror(errno);
    return false;
  }
  if (Replace_ && !Unnamed_) {
    if (::rename(Temporary_.c_str(), Target_.c_str()) != 0) {
      error = failed + std::strerror(errno);
      return false;
    }
    Temporary_.clear();
  }
  if (Replace_) SyncFolder(Folder(Target_));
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
