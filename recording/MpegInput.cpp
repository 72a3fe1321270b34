#include "recording/MpegInput.h"

#include "recording/SourceText.h"

namespace vork3 {

namespace {

ssize_t MpegRead(void* user, void* buffer, std::size_t size) {
  return static_cast<ssize_t>(static_cast<TInputStream*>(user)->Read(buffer, size));
}
off_t MpegSeek(void*, off_t, int) {
  return -1;
}

}  // namespace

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

std::size_t ReadMpeg(mpg123_handle* handle, TInputStream& stream, const SF_INFO& info, float* out,
                     std::size_t frames, std::string& error) {
  const std::size_t bytesPerFrame = sizeof(float) * static_cast<std::size_t>(info.channels);
  std::size_t done = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  while (done < frames * bytesPerFrame) {
    std::size_t count = 0;
    const int result = mpg123_read(handle, bytes + done, frames * bytesPerFrame - done, &count);
    done += count;
    if (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0;
      int encoding = 0;
      if (result == MPG123_NEW_FORMAT &&
          (mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK ||
           rate != info.samplerate || channels != info.channels)) {
        error = "its sample rate or channel count changes";
        break;
      }
      continue;
    }
    if (result != MPG123_DONE && !stream.Stopped() && stream.ReadError() == 0) {
      // The reader fails only where the input ends inside a frame.
      error = mpg123_errcode(handle) == MPG123_ERR_READER
                  ? "it ends inside a frame: it is cut short"
                  : PlainMessage(mpg123_strerror(handle));
    }
    break;
  }
  return done / bytesPerFrame;
}

}  // namespace vork3
