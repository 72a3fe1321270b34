#pragma once

#include <string>
#include <vector>

#include "audio/AudioSource.h"
#include "audio/network/NetworkSource.h"

namespace vork3 {

enum class TInputKind { SoundServer, Alsa };

// A capture input the user can choose.
struct TInputDevice {
  TInputKind Kind = TInputKind::SoundServer;
  std::string Name;         // what identifies it to its backend
  std::string Description;  // what the desktop's sound settings show
  bool IsDefault = false;
};

// The sound server's sources (none when no server runs), in the server's order. `noAnswer`, when
// given, tells whether a server was there but did not answer in time.
std::vector<TInputDevice> ListSoundServerSources(bool* noAnswer = nullptr);
// ALSA's capture devices as PortAudio sees them.
std::vector<TInputDevice> ListAlsaInputs();
// Both, sound server first: the numbering of --list-devices and --device. With a server that
// does not answer (`noAnswer` set), only what it gave in time, without ALSA's devices (whose
// defaults lead to that server and would hang on it).
std::vector<TInputDevice> ListInputDevices(bool* noAnswer = nullptr);

// One line per device, numbered from 1, the default marked with '*'; or a sentence that there
// is none.
std::string FormatDeviceList(const std::vector<TInputDevice>& devices);

// Chooses a device by its number in the list, its exact name, or a part of its description
// (any case) that only one device has. On failure returns -1 and sets `error` to what went
// wrong and the candidates.
int ChooseDevice(const std::vector<TInputDevice>& devices, const std::string& query,
                 std::string& error);

// A source that records from the device.
TAudioSourceFactory SourceFactoryFor(const TInputDevice& device);

// The input the user asked for with --device (see ChooseDevice; udp://... and tcp://... are
// network streams carrying `network`), or the default input (MakeDefaultAudioSource) when
// `device` is empty. On failure returns false with `error` set; `noAnswer`, when given, tells
// whether that is because a sound server was there but did not answer in time. A stop flag
// raised while the server is asked (see SetAudioStopFlag) returns false with no error.
bool ChooseInput(const std::string& device, TAudioSourceFactory& factory, std::string& error,
                 const TNetworkFormat& network = {}, bool* noAnswer = nullptr);

}  // namespace vork3
