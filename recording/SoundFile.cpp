/*
 * Opens recordings with the sound file library, which reads through callbacks on a TWaveView
 * instead of from a file name. OpenContainer has the view prepare its header and lets the library
 * recognise the content; OpenRawFile skips recognition and dictates the format. Both use one
 * callback table and one mutex, held until the library's shared error has been read. The view is
 * the callbacks' user pointer, so it must outlive the SNDFILE made with it.
 */
#include "recording/SoundFile.h"

#include <mutex>

#include "recording/SourceText.h"

namespace vork3 {

namespace {

sf_count_t VirtualLength(void* user) {
  return static_cast<TWaveView*>(user)->Length();
}
sf_count_t VirtualSeek(sf_count_t offset, int whence, void* user) {
  return static_cast<TWaveView*>(user)->Seek(offset, whence);
}
sf_count_t VirtualRead(void* buffer, sf_count_t count, void* user) {
  return static_cast<sf_count_t>(
      static_cast<TWaveView*>(user)->Read(buffer, static_cast<std::size_t>(count)));
}
sf_count_t VirtualTell(void* user) {
  return static_cast<TWaveView*>(user)->Tell();
}

// The null slot is the write callback, not needed because files are opened with SFM_READ alone.
SF_VIRTUAL_IO VirtualIo{VirtualLength, VirtualSeek, VirtualRead, nullptr, VirtualTell};

// The library keeps the error of a failed open in one place for all threads, so opens take
// turns.
std::mutex& OpeningMutex() {
  static std::mutex opening;
  return opening;
}

}  // namespace

TOpened OpenContainer(TInputStream& stream) {
  TOpened opened;
  opened.View = std::make_unique<TWaveView>(stream);
  if (!opened.View->Prepare(opened.Message)) {
    // A code other than SF_ERR_UNRECOGNISED_FORMAT, which OpenRecording would take as a sign of
    // raw samples.
    opened.Failure = SF_ERR_UNSUPPORTED_ENCODING;
    return opened;
  }
  const std::lock_guard lock(OpeningMutex());
  opened.File = sf_open_virtual(&VirtualIo, SFM_READ, &opened.Info, opened.View.get());
  opened.Failure = sf_error(nullptr);
  if (opened.File == nullptr) {
    opened.Message = PlainMessage(sf_strerror(nullptr));
    // Wave() is asked first because Prepare also sets rate and channels to 0 when it finds no
    // sound chunk.
    if (opened.View->Wave() && opened.View->WaveRate() == 0) {
      opened.Message = "its header gives a sample rate of 0";
    } else if (opened.View->Wave() && opened.View->WaveChannels() == 0) {
      opened.Message = "its header gives 0 channels";
    }
  }
  return opened;
}

SNDFILE* OpenRawFile(TWaveView& view, const TRawFormat& format, SF_INFO& info, std::string& error) {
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
  // For SF_FORMAT_RAW the library takes encoding, rate and channels from the caller, so all three
  // are set before the open.
  info = SF_INFO{};
  info.format = SF_FORMAT_RAW | encoding;
  info.samplerate = format.Rate;
  info.channels = format.Channels;
  SNDFILE* file = sf_open_virtual(&VirtualIo, SFM_READ, &info, &view);
  if (file == nullptr) error = PlainMessage(sf_strerror(nullptr));
  return file;
}

std::string ContainerName(const SF_INFO& info) {
  SF_FORMAT_INFO format{};
  format.format = info.format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &format, sizeof format) != 0 ||
      format.name == nullptr) {
    return "container";
  }
  // Keeps the first word: "WAV (Microsoft)" becomes "WAV".
  std::string name = format.name;
  if (const std::size_t space = name.find(' '); space != std::string::npos) name.resize(space);
  return name;
}

}  // namespace vork3
