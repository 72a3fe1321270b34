#include "recording/SampleSource.h"

#include <sndfile.h>
#include <soxr.h>

#include "recording/Resampler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace vork3 {
namespace {

constexpr std::size_t cChunkFrames = 4096;  // frames read from the container at a time
// The lowest rate accepted: above twice the upper tone (1500 Hz), with room for the filters.
constexpr int cLowestRate = 4000;

// The library's sentence without its "Error : " in front, which our own line already says.
std::string LibraryMessage(const char* message) {
  std::string_view text = message != nullptr ? message : "unknown error";
  if (text.starts_with("Error : ")) text.remove_prefix(8);
  return std::string(text);
}

std::string ReadFailure(const TInputStream& stream) {
  return std::string("cannot read it: ") + std::strerror(stream.ReadError());
}

// Raw signed 16-bit little-endian mono samples at the decoder's rate.
class TRawSource final : public TSampleSource {
 public:
  explicit TRawSource(TInputStream& stream) : Stream_(stream) {}

  std::size_t Read(std::int16_t* samples, std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      const std::size_t want = std::min(count - done, Bytes_.size() / 2);
      std::size_t size = Stream_.Read(Bytes_.data(), 2 * want);
      if (size % 2 != 0) {  // only at the end of the input: Read fills all it can
        OddByte_ = true;
        --size;
      }
      for (std::size_t k = 0; k < size / 2; ++k) {
        samples[done + k] = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(Bytes_[2 * k]) |
            static_cast<std::uint16_t>(static_cast<std::uint16_t>(Bytes_[2 * k + 1]) << 8));
      }
      done += size / 2;
      if (size < 2 * want) break;
    }
    return done;
  }
  std::string Error() const override {
    return Stream_.ReadError() != 0 ? ReadFailure(Stream_) : std::string();
  }
  std::string Warning() const override {
    return OddByte_ ? "ignoring the odd last byte" : std::string();
  }
  int InputRate() const override { return cRecordingRate; }
  bool IsRaw() const override { return true; }

 private:
  TInputStream& Stream_;
  std::array<unsigned char, 8192> Bytes_{};
  bool OddByte_ = false;
};

// The sound file library reads through the stream, so that pipes and stop requests work.
sf_count_t VirtualLength(void* user) {
  return static_cast<TInputStream*>(user)->Length();
}
sf_count_t VirtualSeek(sf_count_t offset, int whence, void* user) {
  return static_cast<TInputStream*>(user)->Seek(offset, whence);
}
sf_count_t VirtualRead(void* buffer, sf_count_t count, void* user) {
  return static_cast<sf_count_t>(
      static_cast<TInputStream*>(user)->Read(buffer, static_cast<std::size_t>(count)));
}
sf_count_t VirtualTell(void* user) {
  return static_cast<TInputStream*>(user)->Tell();
}

SF_VIRTUAL_IO VirtualIo{VirtualLength, VirtualSeek, VirtualRead, nullptr, VirtualTell};

// A container read as floats in -1..1, mixed or picked to mono, resampled when its rate
// differs, then rounded to 16 bits. Buffers are sized once at the start.
class TSoundFileSource final : public TSampleSource {
 public:
  // `rawFrameBytes`: 0 for a container, the bytes of a frame for raw samples.
  TSoundFileSource(TInputStream& stream, SNDFILE* file, const SF_INFO& info, int channel,
                   soxr_t resampler, std::size_t rawFrameBytes = 0)
      : Stream_(stream),
        File_(file),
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
            Out_) {}
  ~TSoundFileSource() override {
    sf_close(File_);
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
    const std::int64_t size = Stream_.Seekable() ? Stream_.Length() : Stream_.Tell();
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
        MonoCount_ = static_cast<std::size_t>(
            sf_readf_float(File_, Frames_.data(), static_cast<sf_count_t>(cChunkFrames)));
        MonoUsed_ = 0;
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

  void CheckEnd() {
    if (Stream_.Stopped()) return;  // a stop ends the input wherever it is
    if (Stream_.ReadError() != 0) {
      Error_ = ReadFailure(Stream_);
    } else if (sf_error(File_) != SF_ERR_NO_ERROR) {
      Error_ = "it is damaged: " + LibraryMessage(sf_strerror(File_));
    }
  }

  TInputStream& Stream_;
  SNDFILE* File_;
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
  std::string Error_;
};

// Whether the whole input is shorter than the smallest container header.
bool ShorterThanAHeader(TInputStream& stream) {
  constexpr std::size_t cSmallestHeader = 12;  // bytes
  std::array<unsigned char, cSmallestHeader> bytes{};
  return stream.Seek(0, SEEK_SET) == 0 && stream.Read(bytes.data(), bytes.size()) < bytes.size();
}

// The library keeps the error of a failed open in one place for all threads, so opens take
// turns.
std::mutex& OpeningMutex() {
  static std::mutex opening;
  return opening;
}

// The rest of opening a sound file, container or raw: checks and the rate converter.
std::unique_ptr<TSampleSource> FromSoundFile(TInputStream& stream, SNDFILE* file,
                                             const SF_INFO& info, int channel,
                                             std::size_t rawFrameBytes, std::string& error) {
  if (channel > info.channels) {
    sf_close(file);
    error = "it has " + std::to_string(info.channels) + " channel" +
            (info.channels == 1 ? "" : "s") + ", so there is no channel " + std::to_string(channel);
    return nullptr;
  }
  if (info.samplerate <= 0 || info.channels <= 0) {
    sf_close(file);
    error = "it names no sample rate or channel count";
    return nullptr;
  }
  // A header can claim any rate; one too low to hold the upper tone has nothing to decode,
  // and converting, say, 2 Hz up to the decoder's rate would take hours and gigabytes.
  if (info.samplerate < cLowestRate) {
    sf_close(file);
    error = "its sample rate of " + std::to_string(info.samplerate) + " Hz is too low: below " +
            std::to_string(cLowestRate) + " Hz it cannot hold the 1500 Hz tone";
    return nullptr;
  }
  soxr_t resampler = nullptr;
  if (info.samplerate != cRecordingRate) {
    const unsigned channels = channel == cEveryChannel ? static_cast<unsigned>(info.channels) : 1;
    soxr_error_t failure = nullptr;
    resampler = CreateResampler(info.samplerate, channels, failure);
    if (failure != nullptr) {
      sf_close(file);
      error = std::string("cannot convert its sample rate: ") + failure;
      return nullptr;
    }
  }
  return std::make_unique<TSoundFileSource>(stream, file, info, channel, resampler, rawFrameBytes);
}

std::string ContainerName(const SF_INFO& info);

// Headerless samples as the user described them, read by the sound file library as it reads
// the same samples in a container, so that both decode alike.
std::unique_ptr<TSampleSource> OpenRaw(TInputStream& stream, const TRawFormat& format, int channel,
                                       std::string& error) {
  int encoding = SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
  switch (format.Format) {
    case TSampleFormat::S16le:
      break;
    case TSampleFormat::S16be:
      encoding = SF_FORMAT_PCM_16 | SF_ENDIAN_BIG;
      break;
    case TSampleFormat::U8:
      encoding = SF_FORMAT_PCM_U8;
      break;
    case TSampleFormat::S8:
      encoding = SF_FORMAT_PCM_S8;
      break;
    case TSampleFormat::S32le:
      encoding = SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE;
      break;
    case TSampleFormat::F32le:
      encoding = SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
      break;
  }
  std::unique_lock lock(OpeningMutex());
  SF_INFO info{};
  info.format = SF_FORMAT_RAW | encoding;
  info.samplerate = format.Rate;
  info.channels = format.Channels;
  SNDFILE* file = sf_open_virtual(&VirtualIo, SFM_READ, &info, &stream);
  const std::string message = LibraryMessage(sf_strerror(nullptr));
  lock.unlock();
  if (file == nullptr) {
    error = "cannot read it as " + DescribeRawFormat(format) + ": " + message;
    return nullptr;
  }
  stream.Release();
  return FromSoundFile(stream, file, info, channel, format.FrameBytes(), error);
}

// "WAV", "FLAC", ... as the library names the container.
std::string ContainerName(const SF_INFO& info) {
  SF_FORMAT_INFO format{};
  format.format = info.format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof format) != 0 ||
      format.name == nullptr) {
    return "container";
  }
  std::string name = format.name;
  if (const std::size_t space = name.find(' '); space != std::string::npos) name.resize(space);
  return name;
}

}  // namespace

std::int16_t ToSample16(float value) {
  const float scaled = value * 32768.0f;
  if (!(scaled > -32768.0f)) return scaled < 0.0f ? -32768 : 0;  // also NaN to 0
  if (scaled >= 32767.0f) return 32767;
  return static_cast<std::int16_t>(std::lrintf(scaled));
}

std::unique_ptr<TSampleSource> OpenRecording(TInputStream& stream, const TSourceOptions& options,
                                             std::string& error) {
  std::unique_lock lock(OpeningMutex());
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&VirtualIo, SFM_READ, &info, &stream);
  const int failure = sf_error(nullptr);
  const std::string message = LibraryMessage(sf_strerror(nullptr));
  lock.unlock();
  if (file == nullptr) {
    if (stream.ReadError() != 0) {
      error = ReadFailure(stream);
      return nullptr;
    }
    // Not a container (no header it knows, or too short for one): raw samples from byte 0.
    if (failure == SF_ERR_UNRECOGNISED_FORMAT || stream.Stopped() || ShorterThanAHeader(stream)) {
      if (stream.Seek(0, SEEK_SET) != 0) {
        error = "cannot read it again from its start";
        return nullptr;
      }
      if (options.Raw) return OpenRaw(stream, *options.Raw, options.Channel, error);
      stream.Release();
      if (options.Channel > 1) {
        error = "raw samples have one channel, so there is no channel " +
                std::to_string(options.Channel);
        return nullptr;
      }
      return std::make_unique<TRawSource>(stream);
    }
    error = std::string("cannot decode it: ") + message;
    return nullptr;
  }
  stream.Release();
  if (options.Raw) {
    // The header says what the samples are; a description that might disagree is refused
    // rather than silently overruled.
    error = "it has a " + ContainerName(info) +
            " header that gives its rate and format: leave out --rate, --format and --channels";
    sf_close(file);
    return nullptr;
  }
  return FromSoundFile(stream, file, info, options.Channel, 0, error);
}

}  // namespace vork3
