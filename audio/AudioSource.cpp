/*
 * Turns the codes of a failed open or read into the sentence the user is told, and keeps two
 * process-wide settings: the stop flag and the sound server's buffer length. Sources inherit the
 * two text methods and may override them. The settings are plain variables without a lock, so they
 * are to be set before threads that read them start.
 */
#include "audio/AudioSource.h"

namespace vork3 {

namespace {

// Points at a flag that belongs to the caller and must outlive its use here; volatile makes each
// look read it afresh.
const volatile std::sig_atomic_t* StopFlag = nullptr;
std::chrono::milliseconds ServerBuffer = cSoundServerBufferDefault;

const char* Reason(TAudioOpenResult result) {
  switch (result) {
    case TAudioOpenResult::Ok:
      return "no error";
    case TAudioOpenResult::NoDevice:
      return "there is no such input, or no sound server or device answers";
    case TAudioOpenResult::FormatRefused:
      return "it does not record mono 16-bit audio at 11025 samples/s";
    case TAudioOpenResult::DeviceBusy:
      return "it is busy";
    case TAudioOpenResult::OtherError:
      return "the audio library failed";
    case TAudioOpenResult::NoAnswer:
      // The pointer stays valid after the return because NoAnswerText hands out a reference to a
      // static string, not a temporary.
      return NoAnswerText().c_str();
    case TAudioOpenResult::Interrupted:
      return "interrupted";
  }
  // Reached only by a value outside the enumerators.
  return "the audio library failed";
}

}  // namespace

void SetAudioStopFlag(const volatile std::sig_atomic_t* flag) {
  StopFlag = flag;
}

bool AudioStopRequested() {
  return StopFlag != nullptr && *StopFlag != 0;
}

void SetSoundServerBuffer(std::chrono::milliseconds buffer) {
  ServerBuffer = buffer;
}

std::chrono::milliseconds SoundServerBuffer() {
  return ServerBuffer;
}

const std::string& NoAnswerText() {
  static const std::string text = "the sound server did not answer within " +
                                  std::to_string(cSoundServerTimeout.count()) + " s";
  return text;
}

std::string TAudioSource::OpenFailureText(TAudioOpenResult result, const std::string& name) const {
  // A server that does not answer is the same news whichever of its inputs was asked for.
  if (result == TAudioOpenResult::NoAnswer) return NoAnswerText();
  return "cannot record from " + name + ": " + Reason(result) +
         "; see the inputs with vork3 --list-devices, or decode a recording with --input FILE";
}

std::string TAudioSource::ReadFailureText(TAudioFailure failure, const std::string& name) const {
  if (failure == TAudioFailure::NoAnswer) return NoAnswerText();
  // An empty name gives "recording failed: ..." instead of "recording from NAME failed: ...".
  const std::string what = name.empty() ? "recording" : "recording from " + name;
  if (failure == TAudioFailure::Removed) return what + " failed: the input was removed";
  return what + " failed: the device or the sound server is gone";
}

}  // namespace vork3
