#include "recording/InputStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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
  Seekable_ = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
              ::lseek(descriptor, 0, SEEK_CUR) >= 0;
  if (Seekable_) Position_ = ::lseek(descriptor, 0, SEEK_CUR);
}

TInputStream::~TInputStream() {
  if (Descriptor_ != STDIN_FILENO) ::close(Descriptor_);
}

std::int64_t TInputStream::Length() const {
  struct stat status {};
  if (Seekable_ && ::fstat(Descriptor_, &status) == 0) return status.st_size;
  return std::numeric_limits<std::int64_t>::max();
}

bool TInputStream::Fill() {
  if (AtEnd_) return false;
  constexpr std::size_t cChunk = 65536;  // bytes per read from a stream
  if (!Keep_ && Position_ >= KeptStart_ + static_cast<std::int64_t>(Kept_.size())) {
    KeptStart_ += static_cast<std::int64_t>(Kept_.size());
    Kept_.clear();
  }
  for (;;) {
    if (Stop_ != nullptr && Stop_->Requested()) {
      Stopped_ = AtEnd_ = true;
      return false;
    }
    if (Stop_ != nullptr && Stop_->WakeDescriptor() >= 0) {
      pollfd waits[2] = {{Descriptor_, POLLIN, 0}, {Stop_->WakeDescriptor(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
        ReadError_ = errno;
        AtEnd_ = true;
        return false;
      }
      if (Stop_->Requested()) continue;
    }
    const std::size_t old = Kept_.size();
    Kept_.resize(old + cChunk);
    const ssize_t count = ::read(Descriptor_, Kept_.data() + old, cChunk);
    Kept_.resize(old + static_cast<std::size_t>(count > 0 ? count : 0));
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
  if (Seekable_) {
    while (done < size) {
      if (Stop_ != nullptr && Stop_->Requested()) {
        Stopped_ = true;
        break;
      }
      const ssize_t count = ::read(Descriptor_, out + done, size - done);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) ReadError_ = errno;
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    Position_ += static_cast<std::int64_t>(done);
    return done;
  }
  while (done < size) {
    const std::int64_t end = KeptStart_ + static_cast<std::int64_t>(Kept_.size());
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
  if (Seekable_) {
    const off_t result = ::lseek(Descriptor_, offset, whence);
    if (result >= 0) Position_ = result;
    return result;
  }
  std::int64_t target = -1;
  if (whence == SEEK_SET) target = offset;
  if (whence == SEEK_CUR) target = Position_ + offset;
  if (target < KeptStart_) return -1;
  while (target > KeptStart_ + static_cast<std::int64_t>(Kept_.size())) {
    if (!Fill()) return -1;
  }
  Position_ = target;
  return target;
}

}  // namespace vork3
