/*
 * Collects grey rows in a scratch file and turns them into a PNG or PGM picture at the end. Create
 * checks the name and opens both descriptors, AddRow gathers rows in memory and spills them in
 * batches, and Finish writes out the last batch, has WritePicture read the rows back and encode
 * them, then puts the result in place. Failures while adding rows wait in WriteError_ until Finish
 * reports them. When Finish fails or is never called, the destructor closes and removes what is
 * left.
 */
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
#include "output/FilePlacement.h"

namespace vork3 {
namespace {

using namespace files;

constexpr std::size_t cRowBytes = cSpectrumColumns;
constexpr std::size_t cPendingRows = 64;  // rows gathered per write to the row file

// Changes ASCII letters only, whatever the locale, so the bytes of other characters in a name stay
// as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// libpng's output: buffered writes to a descriptor, the first failure kept.
struct TPngOutput {
  int Descriptor;
  int Error = 0;
  std::vector<unsigned char> Buffer;
  void Flush() {
    // After a failure the data is dropped but the buffer is still emptied, so it can't keep
    // growing.
    if (Error == 0 && !Buffer.empty() && !WriteAll(Descriptor, Buffer.data(), Buffer.size())) {
      Error = errno;
    }
    Buffer.clear();
  }
};

// Gathers libpng's small writes into blocks of at least 64 KiB. A failed write isn't raised to
// libpng here: it stays in Error, which WritePicture tests between rows.
void PngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* output = static_cast<TPngOutput*>(png_get_io_ptr(png));
  output->Buffer.insert(output->Buffer.end(), data, data + size);
  if (output->Buffer.size() >= (1u << 16)) output->Flush();
}
void PngFlush(png_structp png) {
  static_cast<TPngOutput*>(png_get_io_ptr(png))->Flush();
}
// libpng requires that its error handler doesn't return, so this jumps back to the setjmp in
// WritePicture.
[[noreturn]] void PngError(png_structp png, png_const_charp) {
  std::longjmp(png_jmpbuf(png), 1);
}
void PngWarning(png_structp, png_const_charp) {}

}  // namespace

TWaterfallFile::TWaterfallFile(std::string path, std::string target, TFormat format, bool replace)
    : Path_(std::move(path)), Target_(std::move(target)), Format_(format), Replace_(replace) {
  // AddRow empties the batch when it reaches this size, so its appends never need to reallocate.
  Pending_.reserve(cPendingRows * cRowBytes);
}

TWaterfallFile::~TWaterfallFile() {
  if (Rows_ >= 0) ::close(Rows_);
  if (Output_ >= 0) ::close(Output_);
  // An unnamed file vanishes with its last descriptor, but a named temporary has to be removed
  // here. Finish clears the name once the rename has succeeded.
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
  // The length test refuses a bare ".png", which has an extension but no name.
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
      // Device and inode identify the file itself, so another spelling, a link or a redirected
      // standard input is recognised too.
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
    // Only a regular file is replaced; the mode bits kept below are those the new file gets.
    replace = S_ISREG(status.st_mode);
    mode = status.st_mode & 07777;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }

  // From here on the object owns the descriptors, so each early return cleans up through its
  // destructor.
  std::unique_ptr<TWaterfallFile> file(new TWaterfallFile(path, target, format, replace));
  const std::string folder = Folder(target);
  if (replace) {
    file->Output_ = CreateUnnamed(folder, mode, file->Temporary_);
    if (file->Output_ < 0) {
      error = refused + std::strerror(errno);
      return nullptr;
    }
    // CreateUnnamed leaves a name in Temporary_ when it had to use one. This decides whether
    // Finish links the file in or renames it.
    file->Unnamed_ = file->Temporary_.empty();
    // The mode is set after the owner because a change of owner can clear the set-user and
    // set-group bits. fchmod also isn't subject to the umask.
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
  // If the row file did get a name, it goes at once; the open descriptor keeps the data reachable.
  if (!rowsName.empty()) ::unlink(rowsName.c_str());
  if (file->Rows_ < 0) {
    error = refused + std::strerror(errno);
    return nullptr;
  }
  return file;
}

// Rows are counted even after a write has failed, while their data is dropped. Finish then fails
// on the kept error.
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
  // PNG allows a height of at most 2147483647, and the cast to 32 bits in WritePicture relies on
  // this limit.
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
  // The data must reach the disk before the name does, or a crash could leave OUT naming an
  // incomplete picture. A pipe or device written in place is left out, as fsync can fail on those.
  if (Replace_ && ::fsync(Output_) != 0) {
    error = failed + std::strerror(errno);
    return false;
  }
  // This has to come before the close, which would discard a file that still has no name.
  if (Unnamed_ && !LinkInPlace(Output_, Target_)) {
    error = failed + std::strerror(errno);
    return false;
  }
  const int output = Output_;
  // Cleared before closing so that the destructor can't close the same number again, even when
  // close reports an error.
  Output_ = -1;
  if (::close(output) != 0) {
    error = failed + std::strerror(errno);
    return false;
  }
  if (Replace_ && !Unnamed_) {
    // The rename swaps the files in one step: a reader finds either the old picture or the new
    // one.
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
  // Returns the number of rows read, or 0 for a failed or short read. With 150 rows, the calls for
  // 0, 64 and 128 give 64, 64 and 22. The callers ask only for rows below RowCount_, so 0 can't
  // mean the end.
  auto readChunk = [this, &chunk](std::uint64_t first) -> std::size_t {
    const std::size_t bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(cPendingRows, RowCount_ - first)) *
        cRowBytes;
    const bool read = ::pread(Rows_, chunk.data(), bytes, static_cast<off_t>(first * cRowBytes)) ==
                      static_cast<ssize_t>(bytes);
    return read ? bytes / cRowBytes : 0;
  };

  // PGM is a short text header followed by the raw grey bytes, so the chunks are copied unchanged.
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
  // A null info covers both failed allocations, and the destroy call accepts a null png.
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    error = failed + "out of memory";
    return false;
  }
  volatile bool readFailed = false;  // read after a longjmp from libpng
  // A longjmp runs no destructors, so the branch below declares only plain numbers; the chunk and
  // the output buffer live outside it.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &output, PngWrite, PngFlush);
    // libpng's default limit of a million rows would refuse the picture of a long recording.
    png_set_user_limits(png, cSpectrumColumns, PNG_UINT_31_MAX);
    // The fastest settings that still compress: the picture is written once and the
    // decoding should not wait on it.
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, cSpectrumColumns, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // Stops at the first failed read or write, because libpng isn't told of either.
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
    // Reached through PngError. libpng gives no errno, so a general I/O error stands in unless a
    // write had already failed with its own.
    output.Error = EIO;
  }
  png_destroy_write_struct(&png, &info);
  // Up to 64 KiB may still be in the buffer, so Error is final only after this flush.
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
