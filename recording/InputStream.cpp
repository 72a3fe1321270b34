/*
 * Reads one descriptor in either of two ways. As a stream, Read() copies from a buffer that Fill()
 * extends at the back and Trim() shortens at the front, and Seek() only moves the position. After
 * UseRandomAccess() the buffer is bypassed and Read() takes bytes straight from the file at the
 * position. Both ways poll the shared stop flag between system calls, and positions count from
 * where the descriptor stood at construction.
 */
#include "recording/InputStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vork3 {

TStopRequest::TStopRequest() {
  if (::pipe2(Pipe_, O_CLOEXEC | O_NONBLOCK) != 0) Pipe_[0] = Pipe_[1] = -1;
}

TStopRequest::~TStopRequest() {
  for (int descriptor : Pipe_) {
    if (descriptor >= 0) ::close(descriptor);
  }
}

// The flag alone carries the request, so a failed write to the pipe can be ignored. Fill() polls
// the byte without reading it, which keeps the pipe readable for later waits. errno is restored
// because a signal handler may interrupt code that is about to check it.
void TStopRequest::Request() noexcept {
  Requested_.store(true, std::memory_order_relaxed);
  if (Pipe_[1] >= 0) {
    const char byte = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(Pipe_[1], &byte, 1);
    errno = saved;
  }
}

TInputStream::TInputStream(int descriptor, const TStopRequest* stop)
    : Descriptor_(descriptor), Stop_(stop) {
  struct stat status {};
  RegularFile_ = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                 ::lseek(descriptor, 0, SEEK_CUR) >= 0;
  // The descriptor may arrive already advanced: with 200 of 1000 bytes consumed, position 0 is
  // file offset 200 and the random access length is 800.
  if (RegularFile_) Start_ = ::lseek(descriptor, 0, SEEK_CUR);
}

TInputStream::~TInputStream() {
  if (Descriptor_ != STDIN_FILENO) ::close(Descriptor_);
}

std::int64_t TInputStream::Length() const {
  struct stat status {};
  if (RandomAccess_ && ::fstat(Descriptor_, &status) == 0) return status.st_size - Start_;
  return std::numeric_limits<std::int64_t>::max();
}

bool TInputStream::UseRandomAccess() {
  if (!RegularFile_ || ::lseek(Descriptor_, Start_, SEEK_SET) != Start_) return false;
  RandomAccess_ = true;
  Position_ = 0;
  // Bytes buffered while streaming are dropped, since later reads go to the file itself.
  Kept_ = {};
  KeptStart_ = 0;
  AtEnd_ = false;
  return true;
}

void TInputStream::Trim() {
  // Bytes before `keepFrom` are never read again. They are dropped in large pieces, so that
  // moving the rest to the front costs little per byte read.
  const std::int64_t keepFrom = Keep_ ? Position_ - cLookBack : Position_;
  const std::int64_t dead =
      std::min<std::int64_t>(keepFrom - KeptStart_, static_cast<std::int64_t>(Kept_.size()));
  constexpr std::int64_t cPiece = 256 * 1024;
  // Small dead pieces wait unless the whole buffer is dead, when nothing has to move. With full
  // reads and look-back on, position 1245184 leaves 196608 dead bytes in place; at 1310720 there
  // are 262144 and they go.
  if (dead <= 0 || (dead < cPiece && dead < static_cast<std::int64_t>(Kept_.size()))) return;
  Kept_.erase(Kept_.begin(), Kept_.begin() + dead);
  KeptStart_ += dead;
}

bool TInputStream::Fill() {
  if (AtEnd_) return false;
  constexpr std::size_t cChunk = 65536;  // bytes per read
  Trim();
  for (;;) {
    if (Stop_ != nullptr && Stop_->Requested()) {
      Stopped_ = AtEnd_ = true;
      return false;
    }
    // A pipe can block for long, so wait for data or the stop byte, whichever comes first.
    if (Stop_ != nullptr && Stop_->WakeDescriptor() >= 0 && !RegularFile_) {
      pollfd waits[2] = {{Descriptor_, POLLIN, 0}, {Stop_->WakeDescriptor(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
        ReadError_ = errno;
        AtEnd_ = true;
        return false;
      }
      // Back to the top, where the stop is recorded as the end of the input.
      if (Stop_->Requested()) continue;
    }
    const std::size_t old = Kept_.size();
    Kept_.resize(old + cChunk);
    const ssize_t count = ::read(Descriptor_, Kept_.data() + old, cChunk);
    // Shrinks to what arrived; an end or an error adds nothing.
    Kept_.resize(old + static_cast<std::size_t>(count > 0 ? count : 0));
    MostHeld_ = std::max(MostHeld_, Kept_.size());
    if (count > 0) return true;
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count < 0) ReadError_ = errno;
    AtEnd_ = true;
    return false;
  }
}

std::size_t TInputStream::Read(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  if (RandomAccess_) {
    while (done < size) {
      if (Stop_ != nullptr && Stop_->Requested()) {
        Stopped_ = true;
        break;
      }
      // pread takes an explicit offset, so the descriptor's own position plays no part.
      const ssize_t count = ::pread(Descriptor_, out + done, size - done, Start_ + Position_);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) ReadError_ = errno;
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
      Position_ += count;
    }
    return done;
  }
  // Near the length a stream claims (no input reaches it) is its end: a reader that looks
  // for the last bytes finds none there, instead of reading the whole stream to get there.
  if (Position_ >= Length() / 2) return 0;
  while (done < size) {
    const std::int64_t end = KeptStart_ + static_cast<std::int64_t>(Kept_.size());
    // After a forward seek this may fill several times: from an end at 65536, position 200000
    // takes three full chunks.
    if (Position_ >= end) {
      if (!Fill()) break;
      continue;
    }
    const std::size_t take =
        std::min<std::size_t>(size - done, static_cast<std::size_t>(end - Position_));
    std::memcpy(out + done, Kept_.data() + (Position_ - KeptStart_), take);
    done += take;
    Position_ += static_cast<std::int64_t>(take);
  }
  return done;
}

std::int64_t TInputStream::Seek(std::int64_t offset, int whence) {
  std::int64_t target = -1;
  if (whence == SEEK_SET) target = offset;
  // Compares before adding, so a huge offset cannot overflow the sum.
  if (whence == SEEK_CUR && offset <= std::numeric_limits<std::int64_t>::max() - Position_) {
    target = Position_ + offset;
  }
  if (whence == SEEK_END && RandomAccess_ && offset <= 0) target = Length() + offset;
  if (target < 0) return -1;
  // Backwards only as far as bytes are kept; forwards at once, read when reading.
  if (!RandomAccess_ && target < KeptStart_) return -1;
  Position_ = target;
  return target;
}

}  // namespace vork3
