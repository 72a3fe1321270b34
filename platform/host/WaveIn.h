#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "audio/AudioSource.h"
#include "platform/host/HostTypes.h"

// Wave input in the shape the capture code expects of its platform: a device that fills
// queued buffers in order and announces each filled one by posting MM_WIM_DATA to a window.
// Only PCM, mono, 16-bit formats are accepted. Under it sits a TAudioSource read by one
// capture thread per open device.
namespace vork3 {

using MMRESULT = UINT;
using LPSTR = char*;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;
inline constexpr MMRESULT WAVERR_SYNC = 35;
inline constexpr MMRESULT MMIOERR_FILENOTFOUND = 257;
inline constexpr MMRESULT MMIOERR_OUTOFMEMORY = 258;
inline constexpr MMRESULT MMIOERR_CANNOTOPEN = 259;
inline constexpr MMRESULT MMIOERR_CANNOTCLOSE = 260;
inline constexpr MMRESULT MMIOERR_CANNOTREAD = 261;
inline constexpr MMRESULT MMIOERR_CANNOTWRITE = 262;
inline constexpr MMRESULT MMIOERR_CANNOTSEEK = 263;
inline constexpr MMRESULT MMIOERR_CANNOTEXPAND = 264;
inline constexpr MMRESULT MMIOERR_CHUNKNOTFOUND = 265;
inline constexpr MMRESULT MMIOERR_UNBUFFERED = 266;
inline constexpr MMRESULT MMIOERR_PATHNOTFOUND = 267;
inline constexpr MMRESULT MMIOERR_ACCESSDENIED = 268;
inline constexpr MMRESULT MMIOERR_SHARINGVIOLATION = 269;
inline constexpr MMRESULT MMIOERR_NETWORKERROR = 270;
inline constexpr MMRESULT MMIOERR_TOOMANYOPENFILES = 271;
inline constexpr MMRESULT MMIOERR_INVALIDFILE = 272;

inline constexpr UINT WAVE_MAPPER = 0xFFFFFFFF;  // the default input device
inline constexpr DWORD CALLBACK_WINDOW = 0x00010000;
inline constexpr UINT MM_WIM_DATA = 0x03C0;  // LParam: the returned WAVEHDR
inline constexpr WORD WAVE_FORMAT_PCM = 1;

// dwFlags of WAVEHDR.
inline constexpr DWORD WHDR_DONE = 0x01;      // the device has returned the buffer
inline constexpr DWORD WHDR_PREPARED = 0x02;  // waveInPrepareHeader has run
inline constexpr DWORD WHDR_BEGINLOOP = 0x04;
inline constexpr DWORD WHDR_ENDLOOP = 0x08;
inline constexpr DWORD WHDR_INQUEUE = 0x10;  // queued with the device

#pragma pack(push, 1)
// 18 bytes, as the format record is laid out in memory.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// A buffer header. Its size is the header size every call expects (48 bytes here; 32 on a
// 32-bit platform). lpNext and reserved belong to the device while the header is queued.
struct WAVEHDR {
  LPSTR lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};

using HWAVEIN = struct TWaveInDevice*;

// Opens the default input (device WAVE_MAPPER or 0) in the given format. Only
// CALLBACK_WINDOW is supported: dwCallback is the HWND that receives MM_WIM_DATA. On
// failure *phwi is set to nullptr and the result is MMSYSERR_BADDEVICEID (no input device),
// WAVERR_BADFORMAT (format refused), MMSYSERR_ALLOCATED (device busy) or MMSYSERR_ERROR.
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
// Queues a prepared buffer; buffers are filled in the order queued. MMSYSERR_NODRIVER once
// the device has failed.
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInStart(HWAVEIN hwi);
// Stops recording; a partly filled buffer is returned with its byte count.
MMRESULT waveInStop(HWAVEIN hwi);
// Stops recording and returns every queued buffer.
MMRESULT waveInReset(HWAVEIN hwi);
// WAVERR_STILLPLAYING while the buffer is queued.
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
// WAVERR_STILLPLAYING while buffers are queued.
MMRESULT waveInClose(HWAVEIN hwi);

// Where the wave input's audio comes from; the default is MakeDefaultAudioSource. Tests
// install a scripted source. Affects devices opened afterwards.
void SetAudioSourceFactory(TAudioSourceFactory factory);

// Stops and forgets every open device without touching its headers (which may already be
// freed): for the end of the program when capture was not closed.
void ShutDownWaveIn();
// Sees every wave input call on the calling thread after it has run: its name, the header
// it was given (or nullptr) and its result. For tests that check the order of calls.
using TWaveInObserver =
    std::function<void(const char* call, const WAVEHDR* header, MMRESULT result)>;
void SetWaveInObserver(TWaveInObserver observer);
// Samples lost so far over all devices: audio that found no room while the program did not
// take it, audio lost below us, and the part of a buffer before a gap.
std::uint64_t DroppedWaveInSamples();
// Whether audio was lost just before the first sample of this returned buffer, so that a frame
// in progress must not be continued with it.
bool WaveInFollowsGap(const WAVEHDR* header);

}  // namespace vork3
