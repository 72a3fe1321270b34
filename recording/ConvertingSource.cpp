#include "recording/ConvertingSource.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "recording/SourceText.h"

namespace vork3 {

namespace {

constexpr std::size_t cChunkFrames = 4096;         // frames read from the container at a time
constexpr sf_count_t cUnknownFrames = 0x3FFF0000;  // counts from here on mean "unknown"

// A container read as floats in -1..1, mixed or picked to mono, resampled when its rate
// differs, then rounded to 16 bits. Buffers are sized once at the start.
class TSoundFileSource final : public TSampleSource {
 public:
  // `rawFrameBytes`: 0 for a container, the bytes of a frame for raw samples.
  TSoundFileSource(TInputStream& stream, std::unique_ptr<TWaveView> view, SNDFILE* file,
                   TMpegHandle mpeg, const SF_INFO& info, int channel, soxr_t resampler,
                   std::size_t rawFrameBytes = 0)
      : Stream_(stream),
        View_(std::move(view)),
        File_(file),
        Mpeg_(std::move(mpeg)),
        Info_(info),
        Channel_(channel),
        Resampler_(resampler),
        RawFrameBytes_(rawFrameBytes),
        Out_(channel == cEveryChannel ? static_cast<std::size_t>(info.channels) : 1),
        Frames_(cChunkFrames * static_cast<std::size_t>(info.channels)),
        Mono_(cChunkFrames * Out_),
        Converted_(
            static_cast<std::size_t>(
                std::ceil(cChunkFrames * (static_cast<double>(cRecordingRate) / info.samplerate)) +
                64) *
            Out_) {
    // The frame count of a header is checked at the end where the header states it: not
    // for a WAV that does not know its length, and not for MP3 and Ogg, whose counts the
    // library estimates.
    const int major = info.format & SF_FORMAT_TYPEMASK;
    Expected_ = info.frames;
    if (RawFrameBytes_ > 0 || Mpeg_ != nullptr || (View_->Wave() && View_->UnknownLength()) ||
        major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG || info.frames <= 0 ||
        info.frames >= cUnknownFrames / std::max(1, info.channels)) {
      Expected_ = -1;
    }
  }
  ~TSoundFileSource() override {
    if (File_ != nullptr) sf_close(File_);
    if (Resampler_ != nullptr) soxr_delete(Resampler_);
  }

  std::size_t Read(std::int16_t* samples, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      if (Next_ == Ready_ && !Refill()) break;
      const std::size_t take = std::min(count - done, Ready_ - Next_);
      for (std::size_t k = 0; k < take * Out_; ++k) {
        samples[done * Out_ + k] = ToSample16(Converted_[Next_ * Out_ + k]);
      }
      Next_ += take;
      done += take;
    }
    return done;
  }
  std::size_t Channels() const override { return Out_; }
  bool IsRaw() const override { return RawFrameBytes_ > 0; }
  std::string Error() const override { return Error_; }
  std::string Warning() const override {
    if (RawFrameBytes_ == 0 || !Ended_ || Stream_.Stopped()) return {};
    const std::int64_t size = Stream_.Tell();  // read front to back: at the end, all of it
    const auto extra = static_cast<std::size_t>(size) % RawFrameBytes_;
    if (extra == 0) return {};
    return "ignoring the last " + std::to_string(extra) + " byte" + (extra == 1 ? "" : "s") +
           ": less than a whole frame of " + std::to_string(RawFrameBytes_) + " bytes";
  }
  int InputRate() const override { return Info_.samplerate; }

 private:
  // Converts the next piece of the input into Converted_; false at the end.
  bool Refill() {
    Next_ = Ready_ = 0;
    while (Ready_ == 0) {
      if (Flushed_) return false;
      if (MonoUsed_ == MonoCount_ && !Ended_) {
        MonoCount_ = File_ != nullptr
                         ? static_cast<std::size_t>(sf_readf_float(
                               File_, Frames_.data(), static_cast<sf_count_t>(cChunkFrames)))
                         : ReadMpegFrames();
        MonoUsed_ = 0;
        FramesRead_ += static_cast<std::int64_t>(MonoCount_);
        if (MonoCount_ == 0) {
          Ended_ = true;
          CheckEnd();
        }
        ToMono();
      }
      if (Resampler_ == nullptr) {
        if (Ended_) return false;
        std::copy(Mono_.begin(), Mono_.begin() + static_cast<long>(MonoCount_ * Out_),
                  Converted_.begin());
        Ready_ = MonoUsed_ = MonoCount_;
        continue;
      }
      // After the end, an absent input drains what the filter still holds.
      std::size_t used = 0;
      const soxr_error_t failure = soxr_process(
          Resampler_, Ended_ ? nullptr : Mono_.data() + MonoUsed_ * Out_, MonoCount_ - MonoUsed_,
          &used, Converted_.data(), Converted_.size() / Out_, &Ready_);
      if (failure != nullptr) {
        Error_ = std::string("cannot convert its sample rate: ") + failure;
        Flushed_ = true;
        return false;
      }
      MonoUsed_ += used;
      if (Ended_ && Ready_ == 0) Flushed_ = true;
    }
    return true;
  }

  void ToMono() {
    const auto channels = static_cast<std::size_t>(Info_.channels);
    for (std::size_t f = 0; f < MonoCount_; ++f) {
      const float* frame = Frames_.data() + f * channels;
      if (Channel_ == cEveryChannel) {
        std::copy_n(frame, channels, Mono_.data() + f * channels);
      } else if (Channel_ > 0) {
        Mono_[f] = frame[Channel_ - 1];
      } else {
        double sum = 0.0;
        for (std::size_t c = 0; c < channels; ++c)
          sum += frame[c];
        Mono_[f] = static_cast<float>(sum / static_cast<double>(channels));
      }
    }
  }

  // Frames of MP3 into Frames_; 0 at the end.
  std::size_t ReadMpegFrames() {
    return ReadMpeg(Mpeg_.get(), Stream_, Info_, Frames_.data(), cChunkFrames, MpegError_);
  }

  void CheckEnd() {
    if (Stream_.Stopped()) return;  // a stop ends the input wherever it is
    const std::string where = "at " + TimeOf(FramesRead_, Info_.samplerate);
    if (Stream_.ReadError() != 0) {
      Error_ = ReadFailure(Stream_) + " (" + where + ")";
    } else if (!MpegError_.empty()) {
      Error_ = "it is damaged " + where + ": " + MpegError_;
    } else if (File_ != nullptr && sf_error(File_) != SF_ERR_NO_ERROR) {
      Error_ = "it is damaged " + where + ": " + PlainMessage(sf_strerror(File_));
    } else if (Expected_ > FramesRead_) {
      Error_ = "it ends " + where + ", before the " + TimeOf(Expected_, Info_.samplerate) +
               " its header gives: it is cut short";
    }
  }

  TInputStream& Stream_;
  std::unique_ptr<TWaveView> View_;  // read by the library through File_
  SNDFILE* File_;                    // the container, or null for MP3
  TMpegHandle Mpeg_;                 // MP3, or null
  std::string MpegError_;
  SF_INFO Info_;
  int Channel_;
  soxr_t Resampler_;
  std::size_t RawFrameBytes_;
  std::size_t Out_;               // channels handed out: 1, or all of them
  std::vector<float> Frames_;     // interleaved frames as read
  std::vector<float> Mono_;       // the chosen channel values of each frame
  std::vector<float> Converted_;  // at the decoder's rate; frames [Next_, Ready_) not handed out
  std::size_t MonoCount_ = 0;     // frames in Mono_
  std::size_t MonoUsed_ = 0;      // of them, taken by the resampler
  std::size_t Next_ = 0;
  std::size_t Ready_ = 0;
  bool Ended_ = false;
  bool Flushed_ = false;
  std::int64_t FramesRead_ = 0;
  std::int64_t Expected_ = -1;  // frames the header gives, or -1 when it gives no count
  std::string Error_;
};

}  // namespace

std::unique_ptr<TSampleSource> MakeConvertingSource(TInputStream& stream,
                                                    std::unique_ptr<TWaveView> view, SNDFILE* file,
                                                    TMpegHandle mpeg, const SF_INFO& info,
                                                    int channel, soxr_t resampler,
                                                    std::size_t rawFrameBytes) {
  return std::make_unique<TSoundFileSource>(stream, std::move(view), file, std::move(mpeg), info,
                                            channel, resampler, rawFrameBytes);
}

}  // namespace vork3
