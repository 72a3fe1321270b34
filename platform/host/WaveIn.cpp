#include "platform/host/WaveIn.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vork3 {

namespace {

// Frames per blocking read: about 23 ms at 11025 samples/s, so a stop waits at most that
// long for the capture thread, and a buffer of 1024 samples fills in four reads.
constexpr std::size_t cReadFrames = 256;
// At most one warning about dropped audio per interval, so a stalled window thread does not
// flood the terminal.
constexpr auto cDropWarningInterval = std::chrono::seconds(5);
constexpr DWORD cCallbackTypeMask = 0x00070000;

}  // namespace

// One open device. The queue links queued headers through lpNext, oldest first, so queueing
// allocates nothing.
struct TWaveInDevice {
  std::unique_ptr<TAudioSource> Source;
  HWND Window = nullptr;
  WORD BlockAlign = 2;

  std::mutex Mutex;  // guards the queue, the flags of queued headers and Failed
  WAVEHDR* QueueHead = nullptr;
  WAVEHDR* QueueTail = nullptr;
  bool Failed = false;

  // Touched by the calling thread only.
  bool Running = false;
  std::thread Capture;
  std::atomic<bool> StopRequested{false};

  // Touched by the capture thread only.
  std::vector<std::int16_t> ReadBuffer;
  std::uint64_t DroppedSinceWarning = 0;
  std::chrono::steady_clock::time_point LastWarning{};
};

namespace {

std::mutex RegistryMutex;
std::vector<TWaveInDevice*> Devices;
TAudioSourceFactory SourceFactory;
TWaveInObserver Observer;
std::atomic<std::uint64_t> DroppedSamples{0};

TWaveInDevice* Find(HWAVEIN handle) {
  std::lock_guard lock(RegistryMutex);
  const auto it = std::find(Devices.begin(), Devices.end(), handle);
  return it == Devices.end() ? nullptr : *it;
}

void Forget(TWaveInDevice* device) {
  std::lock_guard lock(RegistryMutex);
  Devices.erase(std::find(Devices.begin(), Devices.end(), device));
}

// Takes the oldest queued buffer off the queue, marks it done and announces it. Called with
// the device's mutex held.
void ReturnOldest(TWaveInDevice& device) {
  WAVEHDR* header = device.QueueHead;
  device.QueueHead = header->lpNext;
  if (device.QueueHead == nullptr) device.QueueTail = nullptr;
  header->lpNext = nullptr;
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  device.Window->PostMessage(
      {MM_WIM_DATA, reinterpret_cast<WPARAM>(&device), reinterpret_cast<LPARAM>(header), 0});
}

void WarnAboutDrops(TWaveInDevice& device, std::uint64_t samples) {
  DroppedSamples += samples;
  device.DroppedSinceWarning += samples;
  const auto now = std::chrono::steady_clock::now();
  if (device.LastWarning.time_since_epoch().count() != 0 &&
      now - device.LastWarning < cDropWarningInterval) {
    return;
  }
  std::fprintf(stderr,
               "vork3: audio input: no capture buffer was free, %llu samples were dropped\n",
               static_cast<unsigned long long>(device.DroppedSinceWarning));
  device.DroppedSinceWarning = 0;
  device.LastWarning = now;
}

// Copies freshly read samples into the queued buffers, oldest first, returning each one that
// fills up.
void Deliver(TWaveInDevice& device, std::size_t frames) {
  const auto* bytes = reinterpret_cast<const char*>(device.ReadBuffer.data());
  std::size_t remaining = frames * sizeof(std::int16_t);
  std::lock_guard lock(device.Mutex);
  while (remaining > 0) {
    WAVEHDR* header = device.QueueHead;
    if (header == nullptr) {
      WarnAboutDrops(device, remaining / sizeof(std::int16_t));
      return;
    }
    const std::size_t room = header->dwBufferLength - header->dwBytesRecorded;
    const std::size_t count = std::min(room, remaining);
    std::memcpy(header->lpData + header->dwBytesRecorded, bytes, count);
    header->dwBytesRecorded += static_cast<DWORD>(count);
    bytes += count;
    remaining -= count;
    if (header->dwBufferLength - header->dwBytesRecorded < device.BlockAlign) {
      ReturnOldest(device);
    }
  }
}

void CaptureLoop(TWaveInDevice* device) {
  while (!device->StopRequested.load()) {
    const TAudioRead read = device->Source->Read(device->ReadBuffer.data(), cReadFrames);
    if (read.Failed) {
      // Like a driver whose device is gone: every queued buffer comes back, so the program
      // learns of the failure when it queues one again.
      std::lock_guard lock(device->Mutex);
      device->Failed = true;
      while (device->QueueHead != nullptr)
        ReturnOldest(*device);
      return;
    }
    Deliver(*device, read.Frames);
  }
}

void StopCapture(TWaveInDevice& device) {
  if (device.Capture.joinable()) {
    device.StopRequested = true;
    device.Source->Abort();
    device.Capture.join();
  }
  if (device.Running) {
    device.Source->Stop();
    device.Running = false;
  }
}

MMRESULT CheckHeaderCall(TWaveInDevice* device, const WAVEHDR* header, UINT headerSize) {
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || headerSize != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

bool IsSupportedFormat(const WAVEFORMATEX& format) {
  return format.wFormatTag == WAVE_FORMAT_PCM && format.nChannels == 1 &&
         format.wBitsPerSample == 16 && format.nBlockAlign == 2 && format.nSamplesPerSec >= 1000 &&
         format.nSamplesPerSec <= 192000 &&
         format.nAvgBytesPerSec == format.nSamplesPerSec * format.nBlockAlign;
}

MMRESULT ResultOf(TAudioOpenResult result) {
  switch (result) {
    case TAudioOpenResult::Ok:
      return MMSYSERR_NOERROR;
    case TAudioOpenResult::NoDevice:
      return MMSYSERR_BADDEVICEID;
    case TAudioOpenResult::FormatRefused:
      return WAVERR_BADFORMAT;
    case TAudioOpenResult::DeviceBusy:
      return MMSYSERR_ALLOCATED;
    case TAudioOpenResult::OtherError:
      return MMSYSERR_ERROR;
  }
  return MMSYSERR_ERROR;
}

}  // namespace

static MMRESULT OpenDevice(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx,
                           DWORD_PTR dwCallback, DWORD_PTR /*dwInstance*/, DWORD fdwOpen) {
  if (phwi == nullptr) return MMSYSERR_INVALPARAM;
  *phwi = nullptr;
  if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
  if ((fdwOpen & cCallbackTypeMask) != CALLBACK_WINDOW) return MMSYSERR_INVALFLAG;
  if (dwCallback == 0 || pwfx == nullptr) return MMSYSERR_INVALPARAM;
  if (!IsSupportedFormat(*pwfx)) return WAVERR_BADFORMAT;

  auto source = SourceFactory ? SourceFactory() : MakePortAudioSource();
  const MMRESULT result = ResultOf(source->Open(pwfx->nSamplesPerSec));
  if (result != MMSYSERR_NOERROR) return result;

  auto* device = new TWaveInDevice;
  device->Source = std::move(source);
  device->Window = reinterpret_cast<HWND>(dwCallback);
  device->BlockAlign = pwfx->nBlockAlign;
  device->ReadBuffer.resize(cReadFrames);
  {
    std::lock_guard lock(RegistryMutex);
    Devices.push_back(device);
  }
  *phwi = device;
  return MMSYSERR_NOERROR;
}

static MMRESULT PrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  TWaveInDevice* device = Find(hwi);
  if (const MMRESULT check = CheckHeaderCall(device, pwh, cbwh)) return check;
  if (pwh->lpData == nullptr || pwh->dwBufferLength < device->BlockAlign) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard lock(device->Mutex);
  pwh->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

static MMRESULT UnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  TWaveInDevice* device = Find(hwi);
  if (const MMRESULT check = CheckHeaderCall(device, pwh, cbwh)) return check;
  std::lock_guard lock(device->Mutex);
  if ((pwh->dwFlags & WHDR_INQUEUE) != 0) return WAVERR_STILLPLAYING;
  pwh->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

static MMRESULT AddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  TWaveInDevice* device = Find(hwi);
  if (const MMRESULT check = CheckHeaderCall(device, pwh, cbwh)) return check;
  std::lock_guard lock(device->Mutex);
  if ((pwh->dwFlags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  if ((pwh->dwFlags & WHDR_INQUEUE) != 0) return WAVERR_STILLPLAYING;
  if (device->Failed) return MMSYSERR_NODRIVER;
  pwh->dwBytesRecorded = 0;
  pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  pwh->lpNext = nullptr;
  if (device->QueueTail != nullptr) {
    device->QueueTail->lpNext = pwh;
  } else {
    device->QueueHead = pwh;
  }
  device->QueueTail = pwh;
  return MMSYSERR_NOERROR;
}

static MMRESULT StartDevice(HWAVEIN hwi) {
  TWaveInDevice* device = Find(hwi);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard lock(device->Mutex);
    if (device->Failed) return MMSYSERR_NODRIVER;
  }
  if (device->Running) return MMSYSERR_NOERROR;
  if (!device->Source->Start()) return MMSYSERR_ERROR;
  device->Running = true;
  device->StopRequested = false;
  device->Capture = std::thread(CaptureLoop, device);
  return MMSYSERR_NOERROR;
}

static MMRESULT StopDevice(HWAVEIN hwi) {
  TWaveInDevice* device = Find(hwi);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  StopCapture(*device);
  std::lock_guard lock(device->Mutex);
  if (device->QueueHead != nullptr && device->QueueHead->dwBytesRecorded > 0) {
    ReturnOldest(*device);
  }
  return MMSYSERR_NOERROR;
}

static MMRESULT ResetDevice(HWAVEIN hwi) {
  TWaveInDevice* device = Find(hwi);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  StopCapture(*device);
  std::lock_guard lock(device->Mutex);
  while (device->QueueHead != nullptr)
    ReturnOldest(*device);
  return MMSYSERR_NOERROR;
}

static MMRESULT CloseDevice(HWAVEIN hwi) {
  TWaveInDevice* device = Find(hwi);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard lock(device->Mutex);
    if (device->QueueHead != nullptr) return WAVERR_STILLPLAYING;
  }
  StopCapture(*device);
  device->Source->Close();
  Forget(device);
  delete device;
  return MMSYSERR_NOERROR;
}

namespace {
MMRESULT Observed(const char* call, const WAVEHDR* header, MMRESULT result) {
  if (Observer) Observer(call, header, result);
  return result;
}
}  // namespace

MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen) {
  return Observed("waveInOpen", nullptr,
                  OpenDevice(phwi, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen));
}
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return Observed("waveInPrepareHeader", pwh, PrepareHeader(hwi, pwh, cbwh));
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return Observed("waveInUnprepareHeader", pwh, UnprepareHeader(hwi, pwh, cbwh));
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return Observed("waveInAddBuffer", pwh, AddBuffer(hwi, pwh, cbwh));
}
MMRESULT waveInStart(HWAVEIN hwi) {
  return Observed("waveInStart", nullptr, StartDevice(hwi));
}
MMRESULT waveInStop(HWAVEIN hwi) {
  return Observed("waveInStop", nullptr, StopDevice(hwi));
}
MMRESULT waveInReset(HWAVEIN hwi) {
  return Observed("waveInReset", nullptr, ResetDevice(hwi));
}
MMRESULT waveInClose(HWAVEIN hwi) {
  return Observed("waveInClose", nullptr, CloseDevice(hwi));
}

void SetWaveInObserver(TWaveInObserver observer) {
  Observer = std::move(observer);
}

void SetAudioSourceFactory(TAudioSourceFactory factory) {
  SourceFactory = std::move(factory);
}

void ShutDownWaveIn() {
  std::vector<TWaveInDevice*> devices;
  {
    std::lock_guard lock(RegistryMutex);
    devices.swap(Devices);
  }
  for (TWaveInDevice* device : devices) {
    StopCapture(*device);
    device->Source->Close();
    delete device;
  }
}

std::uint64_t DroppedWaveInSamples() {
  return DroppedSamples.load();
}

}  // namespace vork3
