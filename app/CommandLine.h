#pragma once

// The program's command line, read without side effects: it prints nothing and never exits,
// so that any argument vector can be given to it.

#include <optional>
#include <string>
#include <vector>

#include "common/ExitCodes.h"
#include "decoder/Demodulator.h"
#include "recording/RawFormat.h"

namespace vork3 {

enum class TRunMode {
  Window,       // no arguments (or only --device and the text options): the window
  Decode,       // decode the recordings in Inputs
  Listen,       // decode the live input without a window
  ListDevices,  // list the audio inputs
  Message,      // print Text and end with ExitCode (help, version, or an error)
};

struct TCommandLine {
  TRunMode Mode = TRunMode::Window;
  std::vector<std::string> Inputs;  // in the order given; "-" is standard input
  std::string WaterfallPath;        // empty, or where to write the waterfall picture
  // 1-based channel to decode, 0 to average all, cEveryChannel to decode each on its own.
  int Channel = 0;
  int Jobs = 0;            // files decoded at once; 0 for one per processor
  std::string Device;      // the live input chosen with --device, or empty
  int ServerBufferMs = 0;  // --server-buffer, 0 for the default
  // How frames are written: see output/FrameLog.h.
  bool Timestamps = false;  // --timestamps
  bool Json = false;        // --json (not in the window)
  float MinQuality = 0.0f;  // --min-quality, 0 keeps every frame
  bool Summary = false;     // --summary (not in the window)
  // Publishing to an MQTT broker (output/mqtt/): an empty MqttUrl publishes nothing. The URL
  // is checked here; the password and the CA file are read when publishing starts.
  std::string MqttUrl;           // --mqtt
  std::string MqttCaFile;        // --mqtt-ca
  std::string MqttPasswordFile;  // --mqtt-password-file
  int MqttQos = 1;               // --mqtt-qos
  std::string MqttClientId;      // --mqtt-client-id, empty for a unique one
  std::string Station;           // --station, empty for the host name
  bool HaDiscovery = false;      // --ha-discovery

  // --demod, for the window, --listen and recordings alike (see docs/demodulators.md).
  TDemodulatorKind Demodulator = TDemodulatorKind::Standard;
  // Headerless input and network streams as --rate, --format and --channels describe them;
  // set when any of the three is given (the others keep their defaults).
  std::optional<TRawFormat> Raw;
  bool RateGiven = false;  // --rate among them (network streams default to another rate)
  // With Mode Message: the text to print, ending in a newline, on standard output when
  // ExitCode is 0 and as one line on standard error otherwise.
  std::string Text;
  int ExitCode = cExitSuccess;
};

TCommandLine ParseCommandLine(int argc, const char* const* argv);

// Whether a --device value names a network stream (udp://..., tcp://...) rather than a sound
// card or a sound server's source.
bool IsNetworkDevice(const std::string& device);

// The --help text, lines at most 80 columns wide.
std::string HelpText();

}  // namespace vork3
