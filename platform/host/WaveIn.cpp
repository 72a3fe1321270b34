#include "platform/host/WaveIn.h"

#include "audio/Capture.h"
#include "common/Report.h"
#include "platform/EventLoopTimer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace vork3 {

namespace {

constexpr DWORD cCallbackTypeMask = 0x00070000;
// Our own flag of a returned header: audio was lost just before its first sample.
constexpr DWORD cHeaderFollowsGap = 0x10000000;

}  // namespace

// One open device. The queue links queued headers through lpNext, oldest first, so queueing
// allocates nothing. The capture keeps what it reads until a queued buffer takes it.
struct TWaveInDevice {
  std::unique_ptr<TCapture> Capture;
  HWND Window = nullptr;
  WORD BlockAlign = 2;

  std::mutex Mutex;  // guards the queue, the flags of queued headers, Failed, the buffer's reading
  WAVEHDR* QueueHead = nullptr;
  WAVEHDR* QueueTail = nullptr;
  bool Failed = false;
  std::vector<WAVEHDR*> Returned;  // taken off the queue, not yet announced

  // Announcing wakes the window, which soon queues the buffer again: the device's mutex is
  // free by then, so that the window does not wait for the capture thread to let go of it.
  // This mutex keeps the announcements in the order in which the buffers were returned.
  std::mutex AnnounceMutex;
  std::vector<WAVEHDR*> Announcing;  // guarded by AnnounceMutex

  // Touched by the calling thread only.
  bool Running = false;
};

namespace {

std::mutex RegistryMutex;
std::vector<TWaveInDevice*> Devices;
TAudioSourceFactory SourceFactory;
TWaveInObserver Observer;
std::uint64_t ClosedDevicesLost = 0;  // guarded by RegistryMutex

TWaveInDevice* Find(HWAVEIN handle) {
  std::lock_guard lock(RegistryMutex);
  const auto it = std::find(Devices.begin(), Devices.end(), handle);
  return it == Devices.end() ? nullptr : *it;
}

void Forget(TWaveInDevice* device) {
  std::lock_guard lock(RegistryMutex);
  ClosedDevicesLost += device->Capture->Buffer().LostSamples();
  Devices.erase(std::find(Devices.begin(), Devices.end(), device));
}

// Takes the oldest queued buffer off the queue and marks it done; Announce tells the window.
// Called with the device's mutex held.
void ReturnOldest(TWaveInDevice& device) {
  WAVEHDR* header = device.QueueHead;
  device.QueueHead = header->lpNext;
  if (device.QueueHead == nullptr) device.QueueTail = nullptr;
  header->lpNext = nullptr;
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  device.Returned.push_back(header);
}

// Posts the returned buffers to the window in the order returned, releasing the device's
// mutex (held through `lock`) before the first post; posting an event does not block.
void Announce(TWaveInDevice& device, std::unique_lock<std::mutex>& lock) {
  if (device.Returned.empty()) return;
  const std::lock_guard announcing(device.AnnounceMutex);
  device.Announcing.swap(device.Returned);  // both keep their capacity
  lock.unlock();
  for (WAVEHDR* header : device.Announcing) {
    device.Window->PostMessage(
        {MM_WIM_DATA, reinterpret_cast<WPARAM>(&device), reinterpret_cast<LPARAM>(header), 0});
  }
  device.Announcing.clear();
}

// Moves captured audio into the queued buffers, oldest first, returning each one that fills
// up. Called with the device's mutex held, so the capture buffer has one reader. A gap starts
// a fresh buffer: the part of a buffer before it is thrown away (and counted), so that no
// buffer holds audio from both sides of a gap.
void Deliver(TWaveInDevice& device) {
  TCaptureBuffer& buffer = device.Capture->Buffer();
  while (WAVEHDR* header = device.QueueHead) {
    const std::size_t room =
        (header->dwBufferLength - header->dwBytesRecorded) / sizeof(std::int16_t);
    bool gapBefore = false;
    const std::size_t count = buffer.Read(
        reinterpret_cast<std::int16_t*>(header->lpData + header->dwBytesRecorded), room, gapBefore);
    if (gapBefore) {
      buffer.CountDiscarded(header->dwBytesRecorded / sizeof(std::int16_t));
      std::memmove(header->lpData, header->lpData + header->dwBytesRecorded,
                   count * sizeof(std::int16_t));
      header->dwBytesRecorded = 0;
      header->dwFlags |= cHeaderFollowsGap;
    }
    if (count == 0) return;
    header->dwBytesRecorded += static_cast<DWORD>(count * sizeof(std::int16_t));
    if (header->dwBufferLength - header->dwBytesRecorded < device.BlockAlign) {
      ReturnOldest(device);
    }
  }
}

// Runs where the capture reads (its thread, or the window's loop) after each read.
void OnCaptured(TWaveInDevice* device) {
  std::unique_lock lock(device->Mutex);
  Deliver(*device);
  if (device->Capture->Failed()) {
    // Like a driver whose device is gone: every queued buffer comes back, so the program
    // learns of the failure when it queues one again (and reports its code); the reason,
    // which the code cannot carry, goes to standard error once.
    if (!device->Failed) Report(device->Capture->FailureText(""));
    device->Failed = true;
    while (device->QueueHead != nullptr)
      ReturnOldest(*device);
  }
  Announce(*device, lock);
}

void StopCapture(TWaveInDevice& device) {
  device.Capture->Stop();
  device.Running = false;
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
    case TAudioOpenResult::Interrupted:
      return MMSYSERR_ERROR;
    case TAudioOpenResult::NoAnswer:
      Report(NoAnswerText());
      return MMSYSERR_NOTENABLED;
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

  auto source = SourceFactory ? SourceFactory() : MakeDefaultAudioSource();
  const MMRESULT result = ResultOf(source->Open(pwfx->nSamplesPerSec));
  if (result != MMSYSERR_NOERROR) return result;

  auto* device = new TWaveInDevice;
  device->Capture = std::make_unique<TCapture>(std::move(source), pwfx->nSamplesPerSec,
                                               [device] { OnCaptured(device); });
  device->Window = reinterpret_cast<HWND>(dwCallback);
  device->BlockAlign = pwfx->nBlockAlign;
  // Room for more buffers than a program queues, so that returning them allocates nothing.
  device->Returned.reserve(64);
  device->Announcing.reserve(64);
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
  std::unique_lock lock(device->Mutex);
  if ((pwh->dwFlags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  if ((pwh->dwFlags & WHDR_INQUEUE) != 0) return WAVERR_STILLPLAYING;
  if (device->Failed) return MMSYSERR_NODRIVER;
  pwh->dwBytesRecorded = 0;
  pwh->dwFlags = (pwh->dwFlags & ~(WHDR_DONE | cHeaderFollowsGap)) | WHDR_INQUEUE;
  pwh->lpNext = nullptr;
  if (device->QueueTail != nullptr) {
    device->QueueTail->lpNext = pwh;
  } else {
    device->QueueHead = pwh;
  }
  device->QueueTail = pwh;
  // Audio that waited while the program was busy goes out at once.
  if (device->Running) Deliver(*device);
  Announce(*device, lock);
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
  // The window's thread runs an event loop: a source that can be read without blocking is
  // read there, with no capture thread to wake.
  if (!device->Capture->Start(TCaptureDrive::CallersLoop, MakeEventLoopTimer)) {
    return MMSYSERR_ERROR;
  }
  device->Running = true;
  return MMSYSERR_NOERROR;
}

static MMRESULT StopDevice(HWAVEIN hwi) {
  TWaveInDevice* device = Find(hwi);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  StopCapture(*device);
  std::unique_lock lock(device->Mutex);
  if (device->QueueHead != nullptr && device->QueueHead->dwBytesRecorded > 0) {
    ReturnOldest(*device);
  }
  Announce(*device, lock);
  return MMSYSERR_NOERROR;
}

static MMRESULT ResetDevice(HWAVEIN hwi) {
  TWaveInDevice* device = Find(hwi);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  StopCapture(*device);
  std::unique_lock lock(device->Mutex);
  while (device->QueueHead != nullptr)
    ReturnOldest(*device);
  Announce(*device, lock);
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
  device->Capture->Source().Close();
  device->Capture->ReportTotal();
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
    device->Capture->Source().Close();
    device->Capture->ReportTotal();
    delete device;
  }
}

std::uint64_t DroppedWaveInSamples() {
  std::lock_guard lock(RegistryMutex);
  std::uint64_t lost = ClosedDevicesLost;
  for (TWaveInDevice* device : Devices)
    lost += device->Capture->Buffer().LostSamples();
  return lost;
}

bool WaveInFollowsGap(const WAVEHDR* header) {
  return header != nullptr && (header->dwFlags & cHeaderFollowsGap) != 0;
}

}  // namespace vork3
