#pragma once

// The bytes of one input (a file, a pipe, standard input), readable by the sound file library
// and by the raw reader alike, and endable early by a stop request.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vork3 {

// Ends every input early, as if it had ended there. Request() is safe in a signal handler.
class TStopRequest {
 public:
  TStopRequest();
  ~TStopRequest();
  TStopRequest(const TStopRequest&) = delete;
  TStopRequest& operator=(const TStopRequest&) = delete;

  void Request() noexcept;
  bool Requested() const noexcept { return Requested_.load(std::memory_order_relaxed); }
  // Readable once a stop is requested, so that a blocking read can wait for either.
  int WakeDescriptor() const { return Pipe_[0]; }

 private:
  std::atomic<bool> Requested_{false};
  int Pipe_[2] = {-1, -1};
};

// An open input. A regular file seeks freely. A pipe or terminal cannot seek, so every byte is
// kept until Release(): the sound file library may look back while it recognises the
// container, and the raw reader starts again at the first byte when it does not.
class TInputStream {
 public:
  // Takes over `descriptor` (closed at the end unless it is standard input).
  TInputStream(int descriptor, const TStopRequest* stop);
  ~TInputStream();
  TInputStream(const TInputStream&) = delete;
  TInputStream& operator=(const TInputStream&) = delete;

  // Up to `size` bytes; fewer only at the end of the input, after a stop or a read error.
  std::size_t Read(void* buffer, std::size_t size);
  // Moves to `offset` (SEEK_SET, SEEK_CUR or SEEK_END); -1 when the input cannot go there.
  std::int64_t Seek(std::int64_t offset, int whence);
  std::int64_t Tell() const { return Position_; }
  // The length of a regular file; for a stream, a length no input reaches.
  std::int64_t Length() const;
  // From now on a stream keeps no bytes that were already read.
  void Release() { Keep_ = false; }

  bool Seekable() const { return Seekable_; }
  bool Stopped() const { return Stopped_; }
  // errno of the first failed read, or 0.
  int ReadError() const { return ReadError_; }

 private:
  // Reads more of a stream into Kept_; false at its end.
  bool Fill();

  int Descriptor_;
  const TStopRequest* Stop_;
  bool Seekable_ = false;
  bool Keep_ = true;
  bool AtEnd_ = false;
  bool Stopped_ = false;
  int ReadError_ = 0;
  std::int64_t Position_ = 0;
  std::int64_t KeptStart_ = 0;  // stream offset of Kept_[0]
  std::vector<unsigned char> Kept_;
};

}  // namespace vork3
