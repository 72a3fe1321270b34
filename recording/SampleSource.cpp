#include "recording/SampleSource.h"

#include <mpg123.h>
#include <sndfile.h>
#include <soxr.h>

#include "recording/Resampler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

namespace vork3 {
namespace {

constexpr std::size_t cChunkFrames = 4096;  // frames read from the container at a time
// The lowest rate accepted: above twice the upper tone (1500 Hz), with room for the filters.
constexpr int cLowestRate = 4000;

constexpr sf_count_t cUnknownFrames = 0x3FFF0000;  // counts from here on mean "unknown"

// The library's sentence in plain words: without its "Error : " in front, which our own line
// already says, and without the names of its internals.
std::string PlainMessage(const char* message) {
  std::string_view text = message != nullptr ? message : "unknown error";
  if (text.starts_with("Error : ")) text.remove_prefix(8);
  while (!text.empty() && (text.back() == '\n' || text.back() == '.'))
    text.remove_suffix(1);
  struct TPlain {
    std::string_view Library;
    std::string_view Plain;
  };
  static constexpr TPlain cPlain[] = {
      {"SF_INFO struct incomplete", "its header gives no sample rate or no channels"},
      {"Bad format field in SF_INFO", "its header names a format that cannot be read"},
      {"Internal error", "the sound file library could not read it"},
      {"psf_", "the sound file library could not read it"},
  };
  for (const TPlain& plain : cPlain) {
    if (text.find(plain.Library) != std::string_view::npos) return std::string(plain.Plain);
  }
  return std::string(text);
}

// A position in the input as m:ss.s.
std::string TimeOf(std::int64_t frames, int rate) {
  const double seconds = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
  const auto tenths = static_cast<long long>(seconds * 10.0);
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths / 10 % 60, tenths % 10);
  return text;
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

// What the sound file library reads: the stream itself, or for a WAV, a WAV of its own
// making with the same format and sound. The library looks for chunks after the sound by
// skipping over it, which on a pipe would mean reading the whole stream (or, with a header
// that does not know its length, waiting for the writer to end) before the first sample. So
// the chunks before the sound are walked here: large ones are read and dropped, the rest are
// kept, and the library gets a header whose sound runs to the end of its input, as long as
// the original header says or, when that length is unknown, for as long as the stream lasts.
class TView {
 public:
  explicit TView(TInputStream& stream) : Stream_(stream) {}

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

std::uint32_t Word32(const unsigned char* bytes, bool bigEndian) {
  return bigEndian ? (std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                      std::uint32_t{bytes[2]} << 8 | bytes[3])
                   : (std::uint32_t{bytes[3]} << 24 | std::uint32_t{bytes[2]} << 16 |
                      std::uint32_t{bytes[1]} << 8 | bytes[0]);
}

void AppendWord32(std::string& text, std::uint32_t value, bool bigEndian) {
  for (int k = 0; k < 4; ++k) {
    const int shift = bigEndian ? 24 - 8 * k : 8 * k;
    text += static_cast<char>((value >> shift) & 0xFF);
  }
}

bool Printable(const unsigned char* id) {
  return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

bool TView::Prepare(std::string& error) {
  unsigned char start[12];
  const bool riff = Stream_.Seek(0, SEEK_SET) == 0 &&
                    Stream_.Read(start, sizeof start) == sizeof start &&
                    (std::memcmp(start, "RIFF", 4) == 0 || std::memcmp(start, "RIFX", 4) == 0) &&
                    std::memcmp(start + 8, "WAVE", 4) == 0;
  // Chunks up to this size are kept for the library (the format chunk among them); larger
  // ones hold nothing the sound needs and are read past.
  constexpr std::uint32_t cKeptChunk = 65536;
  constexpr std::size_t cKeptChunks = 1 << 20;  // bytes of chunks kept in all
  // Sizes that headers written before the end of a recording put in: none, or about the most
  // the field holds.
  constexpr std::uint32_t cUnknownSize = 0x7FFF0000;
  if (riff) {
    const bool big = start[3] == 'X';
    const std::uint32_t riffSize = Word32(start + 4, big);
    std::string kept;
    for (;;) {
      unsigned char head[8];
      if (Stream_.Read(head, sizeof head) != sizeof head || !Printable(head)) break;
      const std::uint32_t size = Word32(head + 4, big);
      if (std::memcmp(head, "data", 4) == 0) {
        Wave_ = true;
        Sound_ = Stream_.Tell();
        Unknown_ = size == 0 || size >= cUnknownSize || riffSize == 0 || riffSize == 0xFFFFFFFF;
        const std::int64_t padded = size + (size & 1);
        Header_.assign(reinterpret_cast<const char*>(start), 4);
        AppendWord32(Header_,
                     Unknown_ ? 8 : static_cast<std::uint32_t>(4 + kept.size() + 8 + padded), big);
        Header_ += "WAVE" + kept + "data";
        AppendWord32(Header_, Unknown_ ? 0 : size, big);
        Length_ = Unknown_ ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(Header_.size()) + padded;
        return true;
      }
      const std::uint32_t padded = size + (size & 1);
      if (size <= cKeptChunk && kept.size() + 8 + padded <= cKeptChunks) {
        std::string chunk(8 + padded, '\0');
        std::memcpy(chunk.data(), head, 8);
        if (Stream_.Read(chunk.data() + 8, padded) != padded) break;
        if (std::memcmp(head, "fmt ", 4) == 0 && size >= 8) {
          const auto* format = reinterpret_cast<const unsigned char*>(chunk.data() + 8);
          WaveChannels_ = big ? format[2] << 8 | format[3] : format[3] << 8 | format[2];
          WaveRate_ = static_cast<int>(std::min<std::uint32_t>(Word32(format + 4, big), 1u << 30));
        }
        kept += chunk;
      } else if (Stream_.Seek(padded, SEEK_CUR) < 0) {
        break;
      }
    }
    // No sound found: the library gives its own verdict on the header, when it can still be
    // read from the start.
    WaveRate_ = WaveChannels_ = 0;
  }
  if (Stream_.Seek(0, SEEK_SET) != 0) {
    error = Stream_.ReadError() != 0
                ? std::string("cannot read it: ") + std::strerror(Stream_.ReadError())
                : "it ends before its sound begins";
    return false;
  }
  return true;
}

std::int64_t TView::Seek(std::int64_t offset, int whence) {
  if (!Wave_) return Stream_.Seek(offset, whence);
  std::int64_t target = -1;
  if (whence == SEEK_SET) target = offset;
  if (whence == SEEK_CUR && offset <= std::numeric_limits<std::int64_t>::max() - Position_) {
    target = Position_ + offset;
  }
  if (whence == SEEK_END && !Unknown_ && offset <= 0) target = Length_ + offset;
  if (target < 0) return -1;
  Position_ = target;  // the stream moves when the sound is read
  return target;
}

std::size_t TView::Read(void* buffer, std::size_t size) {
  if (!Wave_) return Stream_.Read(buffer, size);
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  const auto header = static_cast<std::int64_t>(Header_.size());
  if (Position_ < header) {
    done = std::min<std::size_t>(size, static_cast<std::size_t>(header - Position_));
    std::memcpy(out, Header_.data() + Position_, done);
    Position_ += static_cast<std::int64_t>(done);
  }
  if (done == size || Position_ >= Length_) return done;
  const std::size_t want =
      std::min<std::size_t>(size - done, static_cast<std::size_t>(Length_ - Position_));
  const std::int64_t at = Sound_ + (Position_ - header);
  if (Stream_.Tell() != at && Stream_.Seek(at, SEEK_SET) != at) return done;
  const std::size_t count = Stream_.Read(out + done, want);
  Position_ += static_cast<std::int64_t>(count);
  return done + count;
}

sf_count_t VirtualLength(void* user) {
  return static_cast<TView*>(user)->Length();
}
sf_count_t VirtualSeek(sf_count_t offset, int whence, void* user) {
  return static_cast<TView*>(user)->Seek(offset, whence);
}
sf_count_t VirtualRead(void* buffer, sf_count_t count, void* user) {
  return static_cast<sf_count_t>(
      static_cast<TView*>(user)->Read(buffer, static_cast<std::size_t>(count)));
}
sf_count_t VirtualTell(void* user) {
  return static_cast<TView*>(user)->Tell();
}

SF_VIRTUAL_IO VirtualIo{VirtualLength, VirtualSeek, VirtualRead, nullptr, VirtualTell};

// MP3 is decoded here rather than through the sound file library, whose decoder prints its
// complaints about damaged frames straight to standard error; this handle is told to be
// quiet, and reads the stream as a stream.
ssize_t MpegRead(void* user, void* buffer, std::size_t size) {
  return static_cast<ssize_t>(static_cast<TInputStream*>(user)->Read(buffer, size));
}
off_t MpegSeek(void*, off_t, int) {
  return -1;
}

struct TMpegDeleter {
  void operator()(mpg123_handle* handle) const {
    mpg123_close(handle);
    mpg123_delete(handle);
  }
};
using TMpegHandle = std::unique_ptr<mpg123_handle, TMpegDeleter>;

// Opens `stream` (at its start) as MP3 and reads its format; null with `error` set on failure.
TMpegHandle OpenMpeg(TInputStream& stream, SF_INFO& info, std::string& error) {
  int failure = MPG123_OK;
  TMpegHandle handle(mpg123_new(nullptr, &failure));
  if (handle == nullptr) {
    error = mpg123_plain_strerror(failure);
    return nullptr;
  }
  mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
  mpg123_param(handle.get(), MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
  // As the sound file library set up its own handle, so that samples come out the same.
  mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_NO_FRANKENSTEIN, 0.0);
  // A frame that cannot be read is damage to report, not something to skip past quietly:
  // looking for the next frame after it would print the rest as if nothing had happened.
  mpg123_param(handle.get(), MPG123_ADD_FLAGS, MPG123_NO_RESYNC, 0.0);
  long rate = 0;
  int channels = 0;
  int encoding = 0;
  if (mpg123_replace_reader_handle(handle.get(), MpegRead, MpegSeek, nullptr) != MPG123_OK ||
      mpg123_open_handle(handle.get(), &stream) != MPG123_OK ||
      mpg123_getformat(handle.get(), &rate, &channels, &encoding) != MPG123_OK) {
    error = mpg123_strerror(handle.get());
    return nullptr;
  }
  mpg123_format_none(handle.get());
  mpg123_format(handle.get(), rate, channels, MPG123_ENC_FLOAT_32);
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.frames = 0;
  return handle;
}

// A container read as floats in -1..1, mixed or picked to mono, resampled when its rate
// differs, then rounded to 16 bits. Buffers are sized once at the start.
class TSoundFileSource final : public TSampleSource {
 public:
  // `rawFrameBytes`: 0 for a container, the bytes of a frame for raw samples.
  TSoundFileSource(TInputStream& stream, std::unique_ptr<TView> view, SNDFILE* file,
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
                         : ReadMpeg();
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
  std::size_t ReadMpeg() {
    const std::size_t bytesPerFrame = sizeof(float) * static_cast<std::size_t>(Info_.channels);
    std::size_t done = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(Frames_.data());
    while (done < cChunkFrames * bytesPerFrame) {
      std::size_t count = 0;
      const int result =
          mpg123_read(Mpeg_.get(), bytes + done, cChunkFrames * bytesPerFrame - done, &count);
      done += count;
      if (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (result == MPG123_NEW_FORMAT &&
            (mpg123_getformat(Mpeg_.get(), &rate, &channels, &encoding) != MPG123_OK ||
             rate != Info_.samplerate || channels != Info_.channels)) {
          MpegError_ = "its sample rate or channel count changes";
          break;
        }
        continue;
      }
      if (result != MPG123_DONE && !Stream_.Stopped() && Stream_.ReadError() == 0) {
        // The reader fails only where the input ends inside a frame.
        MpegError_ = mpg123_errcode(Mpeg_.get()) == MPG123_ERR_READER
                         ? "it ends inside a frame: it is cut short"
                         : PlainMessage(mpg123_strerror(Mpeg_.get()));
      }
      break;
    }
    return done / bytesPerFrame;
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
  std::unique_ptr<TView> View_;  // read by the library through File_
  SNDFILE* File_;                // the container, or null for MP3
  TMpegHandle Mpeg_;             // MP3, or null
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

// Whether the whole input is shorter than the smallest container header.
bool ShorterThanAHeader(TInputStream& stream) {
  constexpr std::size_t cSmallestHeader = 12;  // bytes
  std::array<unsigned char, cSmallestHeader> bytes{};
  return stream.Seek(0, SEEK_SET) == 0 && stream.Read(bytes.data(), bytes.size()) < bytes.size();
}

}  // namespace

std::int16_t ToSample16(float value) {
  const float scaled = value * 32768.0f;
  if (!(scaled > -32768.0f)) return scaled < 0.0f ? -32768 : 0;  // also NaN to 0
  if (scaled >= 32767.0f) return 32767;
  return static_cast<std::int16_t>(std::lrintf(scaled));
}

namespace {

// The library keeps the error of a failed open in one place for all threads, so opens take
// turns.
std::mutex& OpeningMutex() {
  static std::mutex opening;
  return opening;
}

// One attempt at recognising a container through a fresh view of `stream`.
struct TOpened {
  std::unique_ptr<TView> View;
  SNDFILE* File = nullptr;
  SF_INFO Info{};
  int Failure = SF_ERR_NO_ERROR;
  std::string Message;
};

TOpened OpenContainer(TInputStream& stream) {
  TOpened opened;
  opened.View = std::make_unique<TView>(stream);
  if (!opened.View->Prepare(opened.Message)) {
    opened.Failure = SF_ERR_UNSUPPORTED_ENCODING;
    return opened;
  }
  const std::lock_guard lock(OpeningMutex());
  opened.File = sf_open_virtual(&VirtualIo, SFM_READ, &opened.Info, opened.View.get());
  opened.Failure = sf_error(nullptr);
  if (opened.File == nullptr) {
    opened.Message = PlainMessage(sf_strerror(nullptr));
    if (opened.View->Wave() && opened.View->WaveRate() == 0) {
      opened.Message = "its header gives a sample rate of 0";
    } else if (opened.View->Wave() && opened.View->WaveChannels() == 0) {
      opened.Message = "its header gives 0 channels";
    }
  }
  return opened;
}

std::unique_ptr<TSampleSource> FromSoundFile(TInputStream& stream, std::unique_ptr<TView> view,
                                             SNDFILE* file, TMpegHandle mpeg, const SF_INFO& info,
                                             int channel, std::size_t rawFrameBytes,
                                             std::string& error);
std::unique_ptr<TSampleSource> OpenRaw(TInputStream& stream, const TRawFormat& format, int channel,
                                       std::string& error);
std::string ContainerName(const SF_INFO& info);

}  // namespace

std::unique_ptr<TSampleSource> OpenRecording(TInputStream& stream, const TSourceOptions& options,
                                             std::string& error) {
  TOpened opened = OpenContainer(stream);
  // A few containers cannot be read front to back; a file of them is read with seeking.
  if (opened.File == nullptr && opened.Failure != SF_ERR_UNRECOGNISED_FORMAT &&
      stream.ReadError() == 0 && !stream.Stopped() && stream.UseRandomAccess()) {
    TOpened again = OpenContainer(stream);
    if (again.File != nullptr) opened = std::move(again);
  }
  SNDFILE* file = opened.File;
  SF_INFO info = opened.Info;
  TMpegHandle mpeg;
  if (file != nullptr && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG &&
      stream.Seek(0, SEEK_SET) == 0) {
    sf_close(file);
    file = nullptr;
    std::string failure;
    mpeg = OpenMpeg(stream, info, failure);
    if (mpeg == nullptr) {
      error = stream.ReadError() != 0 ? ReadFailure(stream) : "cannot decode it: " + failure;
      return nullptr;
    }
  }
  if (file == nullptr && mpeg == nullptr) {
    if (stream.ReadError() != 0) {
      error = ReadFailure(stream);
      return nullptr;
    }
    // Not a container (no header it knows, or too short for one): raw samples from byte 0.
    if (opened.Failure == SF_ERR_UNRECOGNISED_FORMAT || stream.Stopped() ||
        ShorterThanAHeader(stream)) {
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
    error = "cannot decode it: " + opened.Message;
    return nullptr;
  }
  stream.Release();
  // Closes what was opened when a check below refuses it.
  auto closeFile = [&file] {
    if (file != nullptr) sf_close(file);
  };
  if (options.Raw) {
    // The header says what the samples are; a description that might disagree is refused
    // rather than silently overruled.
    error = "it has a " + (mpeg != nullptr ? std::string("MP3") : ContainerName(info)) +
            " header that gives its rate and format: leave out --rate, --format and --channels";
    closeFile();
    return nullptr;
  }
  return FromSoundFile(stream, std::move(opened.View), file, std::move(mpeg), info, options.Channel,
                       0, error);
}

namespace {

// The checks after opening a container or raw samples, and the rate converter.
std::unique_ptr<TSampleSource> FromSoundFile(TInputStream& stream, std::unique_ptr<TView> view,
                                             SNDFILE* file, TMpegHandle mpeg, const SF_INFO& info,
                                             int channel, std::size_t rawFrameBytes,
                                             std::string& error) {
  auto closeFile = [&file] {
    if (file != nullptr) sf_close(file);
  };
  const TSourceOptions options{channel, std::nullopt};
  if (options.Channel > info.channels) {
    closeFile();
    error = "it has " + std::to_string(info.channels) + " channel" +
            (info.channels == 1 ? "" : "s") + ", so there is no channel " +
            std::to_string(options.Channel);
    return nullptr;
  }
  if (info.samplerate <= 0 || info.channels <= 0) {
    closeFile();
    error = "it names no sample rate or channel count";
    return nullptr;
  }
  // A header can claim any rate; one too low to hold the upper tone has nothing to decode,
  // and converting, say, 2 Hz up to the decoder's rate would take hours and gigabytes.
  if (info.samplerate < cLowestRate) {
    closeFile();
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
      closeFile();
      error = std::string("cannot convert its sample rate: ") + failure;
      return nullptr;
    }
  }
  return std::make_unique<TSoundFileSource>(stream, std::move(view), file, std::move(mpeg), info,
                                            channel, resampler, rawFrameBytes);
}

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
  // A view that passes the stream through: the samples start at byte 0.
  auto view = std::make_unique<TView>(stream);
  std::unique_lock lock(OpeningMutex());
  SF_INFO info{};
  info.format = SF_FORMAT_RAW | encoding;
  info.samplerate = format.Rate;
  info.channels = format.Channels;
  SNDFILE* file = sf_open_virtual(&VirtualIo, SFM_READ, &info, view.get());
  const std::string message = PlainMessage(sf_strerror(nullptr));
  lock.unlock();
  if (file == nullptr) {
    error = "cannot read it as " + DescribeRawFormat(format) + ": " + message;
    return nullptr;
  }
  stream.Release();
  return FromSoundFile(stream, std::move(view), file, TMpegHandle(), info, channel,
                       format.FrameBytes(), error);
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

}  // namespace vork3
