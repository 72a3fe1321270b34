/*
 * Converts raw bytes that arrive in pieces into 16-bit samples at the decoder's rate. Convert
 * first completes a frame left over from the piece before, then passes whole frames in chunks to
 * ConvertFrames, which makes floats, picks or averages channels, resamples if the rates differ and
 * appends rounded values to Output_. The buffers are sized once, in the constructor, and reused.
 * Split frames and the resampler's history carry over between calls, so pieces must come in order,
 * with Restart at a break.
 */
#include "recording/StreamConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recording/Resampler.h"
#include "recording/SampleSource.h"

namespace vork3 {
namespace {

constexpr std::size_t cChunkFrames = 1024;  // frames converted at a time
// Output room beyond the exact ratio: the converter may hand out samples of an earlier piece.
constexpr std::size_t cOutputSlack = 8192;  // samples per channel

}  // namespace

// Samples go in and come out as interleaved floats. `failure` is cleared first, so callers can
// test it alone.
soxr_t CreateResampler(double inputRate, unsigned channels, soxr_error_t& failure) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  failure = nullptr;
  return soxr_create(inputRate, cRecordingRate, channels, &failure, &io, &quality, &runtime);
}

std::unique_ptr<TStreamConverter> TStreamConverter::Create(const TRawFormat& format, int channel,
                                                           std::size_t largestPiece,
                                                           std::string& error) {
  // Must come before the constructor, which divides by the frame size and the rate: 0 channels
  // would make a frame of 0 bytes.
  if (format.Channels < 1 || format.Rate < cLowestRawRate) {
    error = "the stream's format cannot be decoded: " + DescribeRawFormat(format);
    return nullptr;
  }
  if (channel > format.Channels) {
    error = "it has " + std::to_string(format.Channels) + " channel" +
            (format.Channels == 1 ? "" : "s") + ", so there is no channel " +
            std::to_string(channel) + " (say how many channels the stream has with --channels N)";
    return nullptr;
  }
  std::unique_ptr<TStreamConverter> converter(new TStreamConverter(format, channel, largestPiece));
  if (format.Rate != cRecordingRate) {
    soxr_error_t failure = nullptr;
    converter->Resampler_ =
        CreateResampler(format.Rate, static_cast<unsigned>(converter->OutputChannels_), failure);
    if (failure != nullptr) {
      error = std::string("cannot convert its sample rate: ") + failure;
      return nullptr;
    }
  }
  return converter;
}

// The initialisers of the vectors use OutputChannels_, FrameBytes_ and Ratio_, so those must stay
// declared before them. The one extra frame in Output_ is the frame that bytes left from the last
// piece can complete. For 16-bit mono at 22050 Hz and pieces of 1000 bytes, Ratio_ is 0.5,
// Resampled_ holds 512 + 64 = 576 values and Output_ holds 251 + 8192 = 8443.
TStreamConverter::TStreamConverter(const TRawFormat& format, int channel, std::size_t largestPiece)
    : Format_(format),
      Channel_(channel),
      OutputChannels_(channel == cEveryChannel ? static_cast<std::size_t>(format.Channels) : 1),
      FrameBytes_(format.FrameBytes()),
      Ratio_(static_cast<double>(cRecordingRate) / format.Rate),
      Partial_(FrameBytes_),
      Samples_(cChunkFrames * static_cast<std::size_t>(format.Channels)),
      Chosen_(cChunkFrames * OutputChannels_),
      Resampled_(static_cast<std::size_t>(std::ceil(cChunkFrames * Ratio_) + 64) * OutputChannels_),
      Output_((static_cast<std::size_t>(std::ceil((largestPiece / FrameBytes_ + 1) * Ratio_)) +
               cOutputSlack) *
              OutputChannels_) {}

TStreamConverter::~TStreamConverter() {
  if (Resampler_ != nullptr) soxr_delete(Resampler_);
}

void TStreamConverter::Restart() {
  PartialSize_ = 0;
  if (Resampler_ != nullptr) soxr_clear(Resampler_);
}

// With 4-byte frames, 3 bytes waiting and a piece of 10, one byte completes the waiting frame,
// eight make two more and the last is kept for the next call.
void TStreamConverter::Convert(const unsigned char* bytes, std::size_t size) {
  OutputCount_ = 0;
  if (PartialSize_ > 0) {
    const std::size_t take = std::min(size, FrameBytes_ - PartialSize_);
    std::memcpy(Partial_.data() + PartialSize_, bytes, take);
    PartialSize_ += take;
    bytes += take;
    size -= take;
    // The piece was too small to complete the frame, so this call leaves the output empty.
    if (PartialSize_ < FrameBytes_) return;
    ConvertFrames(Partial_.data(), 1);
    PartialSize_ = 0;
  }
  const std::size_t frames = size / FrameBytes_;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t chunk = std::min(cChunkFrames, frames - done);
    ConvertFrames(bytes + done * FrameBytes_, chunk);
    done += chunk;
  }
  PartialSize_ = size - frames * FrameBytes_;
  std::memcpy(Partial_.data(), bytes + frames * FrameBytes_, PartialSize_);
}

// `frames` may be at most cChunkFrames, the size that Samples_ and Chosen_ are made for.
void TStreamConverter::ConvertFrames(const unsigned char* bytes, std::size_t frames) {
  const auto channels = static_cast<std::size_t>(Format_.Channels);
  SamplesToFloat(Format_.Format, bytes, frames * channels, Samples_.data());
  // The same choice as for a recording: one channel, all of them, or their average in double.
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = Samples_.data() + f * channels;
    if (Channel_ == cEveryChannel) {
      std::copy_n(frame, channels, Chosen_.data() + f * channels);
    } else if (Channel_ > 0) {
      Chosen_[f] = frame[Channel_ - 1];
    } else {
      double sum = 0.0;
      for (std::size_t c = 0; c < channels; ++c)
        sum += frame[c];
      Chosen_[f] = static_cast<float>(sum / static_cast<double>(channels));
    }
  }
  // Stops at the end of Output_ rather than growing it; what does not fit is added to Overflowed_,
  // in frames.
  auto append = [this](const float* values, std::size_t count) {
    const std::size_t room = Output_.size() - OutputCount_;
    const std::size_t kept = std::min(room, count);
    for (std::size_t k = 0; k < kept; ++k)
      Output_[OutputCount_ + k] = ToSample16(values[k]);
    OutputCount_ += kept;
    Overflowed_ += (count - kept) / OutputChannels_;
  };
  if (Resampler_ == nullptr) {
    append(Chosen_.data(), frames * OutputChannels_);
    return;
  }
  const std::size_t resampledFrames = Resampled_.size() / OutputChannels_;
  std::size_t used = 0;
  // A full Resampled_ may mean that more output is waiting, so the loop goes on even when the
  // input is used up. It ends once all is taken and a call leaves room.
  for (;;) {
    std::size_t taken = 0;
    std::size_t made = 0;
    // Never a null input: that would tell the converter that the stream has ended.
    if (soxr_process(Resampler_, Chosen_.data() + used * OutputChannels_, frames - used, &taken,
                     Resampled_.data(), resampledFrames, &made) != nullptr) {
      return;
    }
    used += taken;
    append(Resampled_.data(), made * OutputChannels_);
    if (used == frames && made < resampledFrames) return;
  }
}

}  // namespace vork3
