#pragma once

// Raw samples that arrive in pieces of any size (datagrams, reads of a stream socket) turned
// into what the decoder takes: 16-bit samples at its rate, one channel or every channel.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recording/RawFormat.h"

struct soxr;  // the rate converter's handle (soxr.h), kept out of this header

namespace vork3 {

class TStreamConverter {
 public:
  // `channel`: 0 averages the channels, 1..N takes one, cEveryChannel keeps them all
  // (interleaved). A piece holds at most `largestPiece` bytes. Null with `error` set when the
  // choice does not fit the format or the rate converter cannot be made.
  static std::unique_ptr<TStreamConverter> Create(const TRawFormat& format, int channel,
                                                  std::size_t largestPiece, std::string& error);
  ~TStreamConverter();
  TStreamConverter(const TStreamConverter&) = delete;
  TStreamConverter& operator=(const TStreamConverter&) = delete;

  // Converts one piece; an incomplete last frame waits for the next piece. The result, in
  // Output(), replaces the previous one. Allocates nothing.
  void Convert(const unsigned char* bytes, std::size_t size);
  const std::int16_t* Output() const { return Output_.data(); }
  // Samples in Output() (frames times OutputChannels()).
  std::size_t OutputCount() const { return OutputCount_; }
  std::size_t OutputChannels() const { return OutputChannels_; }
  // Input frames the output lacks because it had no room (0 unless the sizes are wrong).
  std::uint64_t Overflowed() const { return Overflowed_; }

  // Drops the incomplete frame of the last piece, as at the end of a datagram, which no later
  // piece continues. Returns its bytes.
  std::size_t DropPartialFrame() {
    const std::size_t dropped = PartialSize_;
    PartialSize_ = 0;
    return dropped;
  }
  std::size_t FrameBytes() const { return FrameBytes_; }

  // After a break in the stream: forgets the incomplete frame and the converter's history,
  // so that nothing of before the break joins what comes after it.
  void Restart();

  // Output frames per input frame.
  double Ratio() const { return Ratio_; }

 private:
  TStreamConverter(const TRawFormat& format, int channel, std::size_t largestPiece);
  // Converts whole frames from `bytes`, appending to Output_.
  void ConvertFrames(const unsigned char* bytes, std::size_t frames);

  TRawFormat Format_;
  int Channel_;
  std::size_t OutputChannels_;
  std::size_t FrameBytes_;
  double Ratio_;
  ::soxr* Resampler_ = nullptr;         // none at the decoder's rate
  std::vector<unsigned char> Partial_;  // the incomplete frame of the last piece
  std::size_t PartialSize_ = 0;
  std::vector<float> Samples_;    // one chunk's samples as floats, interleaved
  std::vector<float> Chosen_;     // the chosen channels of the chunk
  std::vector<float> Resampled_;  // at the decoder's rate, before rounding
  std::vector<std::int16_t> Output_;
  std::size_t OutputCount_ = 0;
  std::uint64_t Overflowed_ = 0;
};

}  // namespace vork3
