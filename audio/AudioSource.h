#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vork3 {

// Why opening an input failed, in terms a wave input result can carry.
// NoAnswer: a sound server is there but did not answer in time (it is stopped or hung), so no
// other way to the same server is worth trying. Interrupted: the stop flag was raised.
enum class TAudioOpenResult {
  Ok,
  NoDevice,
  FormatRefused,
  DeviceBusy,
  OtherError,
  NoAnswer,
  Interrupted
};

// Why a source failed while it was read.
enum class TAudioFailure : std::uint8_t {
  None,
  Gone,      // the device, or the sound server, is gone
  Removed,   // the chosen input was removed while the server stayed
  NoAnswer,  // the sound server stopped sending and did not answer in time
};

// How long any wait on the sound server may take before it counts as not answering.
inline constexpr std::chrono::seconds cSoundServerTimeout{10};

// Result of one blocking read: the frames delivered, or a failure of the device.
struct TAudioRead {
  std::size_t Frames = 0;
  bool Failed = false;
  TAudioFailure Failure = TAudioFailure::None;  // why, when Failed
  // Audio lost below us before these frames: a hole of known length, or an overflow that the
  // audio library only flags.
  std::size_t LostFrames = 0;
  bool Overflowed = false;
  // The stream paused and resumed: these frames do not continue the ones before, though no
  // audio is known to be lost.
  bool Resumed = false;
  // Frames the source had already received after these when the read returned: the last
  // frame delivered was captured about that long before the return.
  std::size_t QueuedFrames = 0;
  // When the last frame delivered was captured, where the source knows it better than
  // QueuedFrames tells (a backlog that waited in the sound server); the epoch when not.
  std::chrono::steady_clock::time_point Captured{};
  // The input recorded from changed under the stream (the default input moved elsewhere):
  // these frames do not continue the ones before.
  bool Moved = false;
};

// The flag a signal handler raises to end the program: waits on the sound server look at it at
// least ten times a second and give up when it is set. Null (the default) for none.
void SetAudioStopFlag(const volatile std::sig_atomic_t* flag);
bool AudioStopRequested();

// How much audio the sound server may hold for a stream while it is not read (a stopped or
// busy process) before it drops some: 100 ms to 600 s; 30 s unless set. Set before opening.
inline constexpr std::chrono::milliseconds cSoundServerBufferDefault{30000};
void SetSoundServerBuffer(std::chrono::milliseconds buffer);
std::chrono::milliseconds SoundServerBuffer();

// How long `frames` last at `sampleRate`, in the units of a clock's `Duration`.
template <typename Duration>
Duration DurationOfFrames(std::size_t frames, std::uint32_t sampleRate) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / sampleRate));
}

// One audio input as the capture uses it: mono signed 16-bit samples at a fixed rate, read in
// blocking calls on a capture thread, or without blocking on the caller's event loop where
// CanReadNow says so (the sound server's source in the window). A source that keeps several
// channels apart delivers interleaved frames of Channels() samples; counts are in frames.
class TAudioSource {
 public:
  virtual ~TAudioSource() = default;
  virtual TAudioOpenResult Open(std::uint32_t sampleRate) = 0;
  // Samples per frame; known after a successful Open.
  virtual std::size_t Channels() const { return 1; }
  // Starts delivering; false when the device refuses.
  virtual bool Start() = 0;
  // Blocks until at least one frame is there (at most `frames` are delivered), until Abort
  // is called (0 frames), or until the device fails.
  virtual TAudioRead Read(std::int16_t* samples, std::size_t frames) = 0;
  // Thread-safe: makes a Read that blocks now, or the next one, return soon.
  virtual void Abort() = 0;
  // Whether ReadNow works: the source can also be read on the caller's own event loop,
  // which then needs no thread of its own to wait for the audio.
  virtual bool CanReadNow() const { return false; }
  // Never blocks: delivers what has come, at most `frames` (what the caller's block still
  // lacks), and sets `callAgain` to when the rest should be there. Read and ReadNow are not
  // mixed between a Start and a Stop.
  virtual TAudioRead ReadNow(std::int16_t* /*samples*/, std::size_t /*frames*/,
                             std::chrono::steady_clock::time_point& /*callAgain*/) {
    TAudioRead failed;
    failed.Failed = true;
    return failed;
  }
  // Stops delivering; called when no Read is running.
  virtual void Stop() = 0;
  virtual void Close() = 0;
  // What the user is told (without the program's prefix) when Open returned `result`, the
  // input named `name`.
  virtual std::string OpenFailureText(TAudioOpenResult result, const std::string& name) const;
  // What the user is told when reading failed with `failure`; an empty `name` leaves the input
  // unnamed.
  virtual std::string ReadFailureText(TAudioFailure failure, const std::string& name) const;
};

// "the sound server did not answer within 10 s": how a failure of that kind is told.
const std::string& NoAnswerText();

using TAudioSourceFactory = std::function<std::unique_ptr<TAudioSource>()>;

// The real input: PortAudio's default input device.
std::unique_ptr<TAudioSource> MakePortAudioSource();
// PortAudio's ALSA input device of that name.
std::unique_ptr<TAudioSource> MakePortAudioSource(const std::string& deviceName);
// A source of the PulseAudio (or PipeWire) server by name; the server's default when empty.
std::unique_ptr<TAudioSource> MakePulseAudioSource(const std::string& sourceName);
// The default input (audio/Devices.cpp): the sound server's default source when a server
// answers, else PortAudio's default input (whose open result is the one reported when neither
// opens). The window and the live input without a window both record from it.
std::unique_ptr<TAudioSource> MakeDefaultAudioSource();

}  // namespace vork3
