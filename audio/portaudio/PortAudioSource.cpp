#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/Devices.h"

namespace vork3 {

namespace {

// Frames PortAudio moves per host buffer; a blocking read takes whatever is there.
constexpr unsigned long cFramesPerBuffer = 256;

// ALSA's library reports every device it probes and cannot open (rear, surround, hdmi, ...)
// on standard error. Those messages say nothing about the default input we actually use,
// whose failures come back as PortAudio errors, so they are dropped.
void IgnoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
void IgnoreJackMessage(const char*) {}

// PortAudio probes JACK too; when no JACK server runs, libjack says so on standard error.
// The JACK library is only present when PortAudio was built with it, so its message hooks
// are looked up rather than linked.
void QuietJack() {
  using TSetHandler = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<TSetHandler>(dlsym(RTLD_DEFAULT, name))) {
      set(IgnoreJackMessage);
    }
  }
}

TAudioOpenResult OpenResultOf(PaError error) {
  switch (error) {
    case paNoError:
      return TAudioOpenResult::Ok;
    case paInvalidDevice:
      return TAudioOpenResult::NoDevice;
    case paDeviceUnavailable:
      return TAudioOpenResult::DeviceBusy;
    case paInvalidChannelCount:
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paIncompatibleStreamHostApi:
      return TAudioOpenResult::FormatRefused;
    default:
      return TAudioOpenResult::OtherError;
  }
}

bool InitializeQuietly() {
  snd_lib_error_set_handler(IgnoreAlsaMessage);
  QuietJack();
  return Pa_Initialize() == paNoError;
}

bool IsAlsaInput(const PaDeviceInfo* info) {
  const PaHostApiInfo* api = info != nullptr ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
  return api != nullptr && api->type == paALSA && info->maxInputChannels > 0;
}

// The ALSA input of that name, or the default input when the name is empty.
PaDeviceIndex FindInput(const std::string& name) {
  if (name.empty()) return Pa_GetDefaultInputDevice();
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (IsAlsaInput(info) && name == info->name) return i;
  }
  return paNoDevice;
}

class TPortAudioSource : public TAudioSource {
 public:
  explicit TPortAudioSource(std::string deviceName) : DeviceName_(std::move(deviceName)) {}
  ~TPortAudioSource() override { Close(); }

  TAudioOpenResult Open(std::uint32_t sampleRate) override {
    if (!InitializeQuietly()) return TAudioOpenResult::OtherError;
    Initialized_ = true;

    const PaDeviceIndex device = FindInput(DeviceName_);
    if (device == paNoDevice) {
      Close();
      return TAudioOpenResult::NoDevice;
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = 1;
    input.sampleFormat = paInt16;
    input.suggestedLatency = info != nullptr ? info->defaultHighInputLatency : 0.1;
    const PaError error = Pa_OpenStream(&Stream_, &input, nullptr, sampleRate, cFramesPerBuffer,
                                        paClipOff, nullptr, nullptr);
    if (error != paNoError) {
      Stream_ = nullptr;
      Close();
      return OpenResultOf(error);
    }
    return TAudioOpenResult::Ok;
  }

  bool Start() override {
    Aborted_ = false;
    return Stream_ != nullptr && Pa_StartStream(Stream_) == paNoError;
  }

  TAudioRead Read(std::int16_t* samples, std::size_t frames) override {
    if (Aborted_.load()) return {};
    // Waits for the frames; an overflow means the host dropped input while we were slow,
    // which is not a failure of the device, but a gap of unknown length.
    const PaError error = Pa_ReadStream(Stream_, samples, static_cast<unsigned long>(frames));
    if (error != paNoError && error != paInputOverflowed) return {0, true};
    TAudioRead result;
    result.Frames = frames;
    result.Overflowed = error == paInputOverflowed;
    return result;
  }

  // A read waits at most one host buffer, so aborting only needs to stop the next one.
  void Abort() override { Aborted_ = true; }

  void Stop() override {
    if (Stream_ != nullptr) Pa_StopStream(Stream_);
  }

  void Close() override {
    if (Stream_ != nullptr) {
      Pa_CloseStream(Stream_);
      Stream_ = nullptr;
    }
    if (Initialized_) {
      Pa_Terminate();
      Initialized_ = false;
    }
  }

 private:
  std::string DeviceName_;
  PaStream* Stream_ = nullptr;
  bool Initialized_ = false;
  std::atomic<bool> Aborted_{false};
};

}  // namespace

std::unique_ptr<TAudioSource> MakePortAudioSource() {
  return std::make_unique<TPortAudioSource>(std::string());
}

std::unique_ptr<TAudioSource> MakePortAudioSource(const std::string& deviceName) {
  return std::make_unique<TPortAudioSource>(deviceName);
}

std::vector<TInputDevice> ListAlsaInputs() {
  std::vector<TInputDevice> inputs;
  if (!InitializeQuietly()) return inputs;
  const PaDeviceIndex standard = Pa_GetDefaultInputDevice();
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (IsAlsaInput(info)) {
      inputs.push_back({TInputKind::Alsa, info->name, info->name, i == standard});
    }
  }
  Pa_Terminate();
  return inputs;
}

}  // namespace vork3
