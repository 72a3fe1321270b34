#pragma once

#include <cstdint>
#include <string>

#include "recording/InputStream.h"

namespace vork3 {

// What the sound file library reads: the stream itself, or for a WAV, a WAV of its own
// making with the same format and sound. The library looks for chunks after the sound by
// skipping over it, which on a pipe would mean reading the whole stream (or, with a header
// that does not know its length, waiting for the writer to end) before the first sample. So
// the chunks before the sound are walked here: large ones are read and dropped, the rest are
// kept, and the library gets a header whose sound runs to the end of its input, as long as
// the original header says or, when that length is unknown, for as long as the stream lasts.
class TWaveView {
 public:
  explicit TWaveView(TInputStream& stream) : Stream_(stream) {}

  // Looks at the start of the stream; false with `error` set when it cannot be read.
  bool Prepare(std::string& error);
  bool Wave() const { return Wave_; }
  // A WAV whose header does not know how long its sound is, as headers written before the
  // end of a live recording are.
  bool UnknownLength() const { return Unknown_; }
  // For a WAV: the rate and channel count its format chunk gives (0 if absent).
  int WaveRate() const { return WaveRate_; }
  int WaveChannels() const { return WaveChannels_; }

  std::int64_t Length() const { return Wave_ ? Length_ : Stream_.Length(); }
  std::int64_t Seek(std::int64_t offset, int whence);
  std::size_t Read(void* buffer, std::size_t size);
  std::int64_t Tell() const { return Wave_ ? Position_ : Stream_.Tell(); }

 private:
  TInputStream& Stream_;
  bool Wave_ = false;
  bool Unknown_ = false;
  int WaveRate_ = 0;
  int WaveChannels_ = 0;
  std::string Header_;       // the header the library reads
  std::int64_t Sound_ = 0;   // where the sound starts in the stream
  std::int64_t Length_ = 0;  // of the view: header and sound
  std::int64_t Position_ = 0;
};

}  // namespace vork3
