#include "recording/SampleSource.h"

#include <sndfile.h>
#include <soxr.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "recording/ConvertingSource.h"
#include "recording/MpegInput.h"
#include "recording/RawSource.h"
#include "recording/Resampler.h"
#include "recording/SoundFile.h"
#include "recording/SourceText.h"
#include "recording/WaveView.h"

namespace vork3 {
namespace {

// The lowest rate accepted: above twice the upper tone (1500 Hz), with room for the filters.
constexpr int cLowestRate = 4000;

// Whether the whole input is shorter than the smallest container header.
bool ShorterThanAHeader(TInputStream& stream) {
  constexpr std::size_t cSmallestHeader = 12;  // bytes
  std::array<unsigned char, cSmallestHeader> bytes{};
  return stream.Seek(0, SEEK_SET) == 0 && stream.Read(bytes.data(), bytes.size()) < bytes.size();
}

std::unique_ptr<TSampleSource> FromSoundFile(TInputStream& stream, std::unique_ptr<TWaveView> view,
                                             SNDFILE* file, TMpegHandle mpeg, const SF_INFO& info,
                                             int channel, std::size_t rawFrameBytes,
                                             std::string& error);
std::unique_ptr<TSampleSource> OpenRaw(TInputStream& stream, const TRawFormat& format, int channel,
                                       std::string& error);

}  // namespace

std::int16_t ToSample16(float value) {
  const float scaled = value * 32768.0f;
  if (!(scaled > -32768.0f)) return scaled < 0.0f ? -32768 : 0;  // also NaN to 0
  if (scaled >= 32767.0f) return 32767;
  return static_cast<std::int16_t>(std::lrintf(scaled));
}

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
      return MakePlainRawSource(stream);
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
std::unique_ptr<TSampleSource> FromSoundFile(TInputStream& stream, std::unique_ptr<TWaveView> view,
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
  return MakeConvertingSource(stream, std::move(view), file, std::move(mpeg), info, channel,
                              resampler, rawFrameBytes);
}

// Headerless samples as the user described them, read by the sound file library as it reads
// the same samples in a container, so that both decode alike.
std::unique_ptr<TSampleSource> OpenRaw(TInputStream& stream, const TRawFormat& format, int channel,
                                       std::string& error) {
  // A view that passes the stream through: the samples start at byte 0.
  auto view = std::make_unique<TWaveView>(stream);
  SF_INFO info{};
  std::string message;
  SNDFILE* file = OpenRawFile(*view, format, info, message);
  if (file == nullptr) {
    error = "cannot read it as " + DescribeRawFormat(format) + ": " + message;
    return nullptr;
  }
  stream.Release();
  return FromSoundFile(stream, std::move(view), file, TMpegHandle(), info, channel,
                       format.FrameBytes(), error);
}

}  // namespace

}  // namespace vork3
