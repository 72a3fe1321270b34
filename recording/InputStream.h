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

// An open input, read front to back the same way whether it is a file or a pipe, so that the
// same bytes get the same result from either. Until Release(), the last cLookBack bytes before
// the position stay readable again (the sound file library looks back while it recognises a
// container; the raw reader starts again at the first byte). A forward seek reads the bytes in
// between and drops them: memory stays bounded whatever a header claims.
class TInputStream {
 public:
  static constexpr std::int64_t cLookBack = 1 << 20;  // bytes

  // Takes over `descriptor` (closed at the end unless it is standard input).
  TInputStream(int descriptor, const TStopRequest* stop);
  ~TInputStream();
  TInputStream(const TInputStream&) = delete;
  TInputStream& operator=(const TInputStream&) = delete;

  // Up to `size` bytes; fewer only at the end of the input, after a stop or a read error.
  std::size_t Read(void* buffer, std::size_t size);
  // Moves to `offset` (SEEK_SET or SEEK_CUR; SEEK_END only with random access); -1 when the
  // input cannot go there. A forward move takes effect at the next read.
  std::int64_t Seek(std::int64_t offset, int whence);
  std::int64_t Tell() const { return Position_; }
  // With random access, the file's length; otherwise a length no input reaches.
  std::int64_t Length() const;
  // From now on no bytes that were already read are kept.
  void Release() { Keep_ = false; }
  // For a regular file: seeks anywhere from now on, for containers that cannot be read front
  // to back. Starts again at the first byte; false when the input is not a regular file.
  bool UseRandomAccess();

  bool RegularFile() const { return RegularFile_; }
  bool Stopped() const { return Stopped_; }
  // errno of the first failed read, or 0.
  int ReadError() const { return ReadError_; }
  // The most bytes held at once so far (for the tests of the memory bound).
  std::size_t MostHeld() const { return MostHeld_; }

 private:
  // Reads more into Kept_; false at the end.
  bool Fill();
  // Drops what can no longer be read again.
  void Trim();

  int Descriptor_;
  const TStopRequest* Stop_;
  bool RegularFile_ = false;
  bool RandomAccess_ = false;
  bool Keep_ = true;
  bool AtEnd_ = false;
  bool Stopped_ = false;
  int ReadError_ = 0;
  std::int64_t Start_ = 0;      // where the descriptor was at the start
  std::int64_t Position_ = 0;   // relative to Start_
  std::int64_t KeptStart_ = 0;  // offset of Kept_[0]
  std::vector<unsigned char> Kept_;
  std::size_t MostHeld_ = 0;
};

}  // namespace vork3
