#include "app/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/Escape.h"
#include "common/Report.h"
#include "output/mqtt/MqttConfig.h"

namespace vork3 {
namespace {

constexpr std::size_t cHelpWidth = 80;     // columns
constexpr std::size_t cOptionColumn = 24;  // where an option's description starts

enum class TOptionId {
  Input,
  Waterfall,
  Channel,
  Jobs,
  Listen,
  Device,
  ServerBuffer,
  ListDevices,
  Timestamps,
  Json,
  MinQuality,
  Demod,
  Summary,
  Mqtt,
  MqttCa,
  MqttPasswordFile,
  MqttQos,
  MqttClientId,
  Station,
  HaDiscovery,
  // Raw input and network streams
  Rate,
  Format,
  Channels,
  Help,
  Version
};

struct TOption {
  TOptionId Id;
  std::string_view Short;  // empty when there is none
  std::string_view Long;
  std::string_view Value;  // name of the value in the help, empty for a flag
  std::string_view Help;
};

// Every option, in the order --help lists them.
constexpr TOption cOptions[] = {
    {TOptionId::Input, "-i", "--input", "PATH",
     "decode the recording PATH (\"-\" for standard input); the same as giving PATH alone, "
     "and may be given more than once"},
    {TOptionId::Waterfall, "-w", "--waterfall", "OUT",
     "with one recording or --listen, also write its waterfall picture to OUT: one row per "
     "block of 1024 samples (the first on top), 1024 columns for 0 to 5507 Hz, grey levels; "
     ".png or .pgm"},
    {TOptionId::Channel, "-c", "--channel", "N|all",
     "decode channel N (1 for the first) instead of the average of all channels; all "
     "decodes each channel with its own decoder (recordings, and network streams with "
     "--listen) and starts each line with chN:"},
    {TOptionId::Jobs, "-j", "--jobs", "N",
     "decode up to N files at once (default: one per processor); the output keeps the "
     "order of the files"},
    {TOptionId::Listen, "-l", "--listen", "",
     "decode the live input without a window, each line on standard output as it is "
     "decoded, until Ctrl+C"},
    {TOptionId::Device, "-d", "--device", "NAME|NUMBER",
     "record from this input, in the window or with --listen: its number or exact name "
     "from --list-devices, or a part of its description that no other input has; or a "
     "network stream: udp://[ADDRESS]:PORT receives datagrams (on 127.0.0.1 unless an "
     "address is given), tcp://HOST:PORT connects to a stream server; both 48000 Hz s16le "
     "mono unless --rate, --format, --channels say otherwise"},
    {TOptionId::ServerBuffer, "", "--server-buffer", "MS",
     "how much audio the sound server holds for the live input while vork3 does not read "
     "it (stopped, or too busy) before it drops some: 100 to 600000 ms, default 30000"},
    {TOptionId::ListDevices, "", "--list-devices", "",
     "list the audio inputs, numbered, the defaults marked with *, and exit"},
    {TOptionId::Timestamps, "", "--timestamps", "",
     "start each line with the time the frame ended: the UTC time it was captured "
     "(live) or its position in the recording"},
    {TOptionId::Json, "", "--json", "",
     "write one JSON object per frame (JSON Lines) instead of the text lines, with "
     "the signal's level_dbfs, snr_db (in 3 kHz) and offset_hz (from 1500/900 Hz)"},
    {TOptionId::MinQuality, "", "--min-quality", "Q",
     "leave out the frames whose quality (0 to 1) is below Q; 0.7 keeps the frames of "
     "readable signals and drops those made by noise. The standard demodulator's frames "
     "then also take the robust one's opinion, to drop garbled frames of signals deep in "
     "noise, and come out up to 0.5 s later"},
    {TOptionId::Demod, "", "--demod", "NAME",
     "how the signal is demodulated, in the window, with --listen and for recordings: "
     "standard (the default) or robust, which decodes signals up to 300 Hz off tune, about "
     "3 dB deeper in noise, with a carrier in the passband, an echo or clipping, and prints "
     "each line about 0.4 s later"},
    {TOptionId::Summary, "", "--summary", "",
     "at the end, or at Ctrl+C, write one line on standard error: audio decoded, frames "
     "printed and filtered out, samples lost, and the printed frames' median level, SNR "
     "and offset"},
    {TOptionId::Mqtt, "", "--mqtt", "URL",
     "also publish every frame, as the JSON object of --json with \"station\" added, to the "
     "MQTT broker at URL: mqtt://[USER@]HOST[:PORT][/PREFIX], or mqtts:// for TLS (ports "
     "1883 and 8883, prefix vork3). Topics: PREFIX/STATION/frames, PREFIX/STATION/status "
     "(online or offline, retained) and PREFIX/STATION/stats (every minute and at the end). "
     "Frames wait in order while the broker is away; a recording ends when the broker has "
     "them all, or 30 s after it could not. The password comes from the environment "
     "variable VORK3_MQTT_PASSWORD or --mqtt-password-file, never from the command line. "
     "See docs/mqtt.md"},
    {TOptionId::MqttCa, "", "--mqtt-ca", "FILE",
     "with mqtts://, trust the certificate authorities in FILE (PEM) instead of the "
     "system's"},
    {TOptionId::MqttPasswordFile, "", "--mqtt-password-file", "FILE",
     "read the MQTT password from the first line of FILE"},
    {TOptionId::MqttQos, "", "--mqtt-qos", "0|1|2",
     "the MQTT quality of service of the frames: 1 (the default) delivers each at least "
     "once, 2 exactly once, 0 at most once"},
    {TOptionId::MqttClientId, "", "--mqtt-client-id", "ID",
     "the MQTT client id (default: STATION-PID-RANDOM, different for every process)"},
    {TOptionId::Station, "", "--station", "NAME",
     "the station's name in the MQTT topics and in every frame (default: the host name): "
     "letters, digits, -, _ and ."},
    {TOptionId::HaDiscovery, "", "--ha-discovery", "",
     "publish a retained Home Assistant discovery config of an MQTT event entity on "
     "homeassistant/event/vork3_STATION/config; frames then carry \"event_type\": \"frame\""},
    {TOptionId::Rate, "", "--rate", "HZ",
     "samples per second of raw input (a file without a header, standard input) or of a "
     "network stream; default 11025 for raw input"},
    {TOptionId::Format, "", "--format", "FORMAT",
     "sample format of raw input or a network stream: s16le (the default), s16be, u8, s8, "
     "s32le or f32le"},
    {TOptionId::Channels, "", "--channels", "N",
     "interleaved channels of raw input or a network stream (default 1); they are averaged "
     "unless --channel says otherwise"},
    {TOptionId::Help, "-h", "--help", "", "print this help and exit"},
    {TOptionId::Version, "", "--version", "", "print the version and exit"},
};

std::string Usage(const TOption& option) {
  std::string text(option.Long);
  if (!option.Value.empty()) {
    text += ' ';
    text += option.Value;
  }
  return text;
}

// Appends `text` wrapped at cHelpWidth, every line indented by `indent` columns except the
// first, which continues at column `column`.
void AppendWrapped(std::string& out, std::string_view text, std::size_t indent,
                   std::size_t column) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (column > indent && column + 1 + word.size() > cHelpWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (column > indent) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    start = end + 1;
  }
  out += '\n';
}

TCommandLine Message(std::string text, int exitCode) {
  TCommandLine result;
  result.Mode = TRunMode::Message;
  result.Text = std::move(text);
  result.ExitCode = exitCode;
  return result;
}

// An error is one line whatever the user typed: control characters in quoted arguments are
// shown as \xHH.
TCommandLine UsageError(const std::string& sentence) {
  return Message(ReportText(sentence + " (see vork3 --help)") + "\n", cExitUsage);
}

const TOption* FindOption(std::string_view name) {
  for (const TOption& option : cOptions) {
    if (name == option.Long || (!option.Short.empty() && name == option.Short)) return &option;
  }
  return nullptr;
}

// A whole number from 1 to `most`, or 0 when `text` is not one.
int PositiveNumber(std::string_view text, int most) {
  int value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return 0;
  }
  return value;
}

// A quality threshold from 0 to 1, or nothing when `text` is not one.
std::optional<float> Quality(const std::string& text) {
  float value = 0.0f;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || !(value >= 0.0f) ||
      value > 1.0f) {
    return std::nullopt;
  }
  return value;
}

// Sets the part of `raw` that --rate, --format or --channels gives; the end of an error
// sentence, or empty.
std::string ReadRawOption(TOptionId id, const std::string& text, TRawFormat& raw) {
  switch (id) {
    case TOptionId::Rate:
      raw.Rate = PositiveNumber(text, cHighestRawRate);
      if (raw.Rate < cLowestRawRate) {
        return " needs samples per second from " + std::to_string(cLowestRawRate) + " to " +
               std::to_string(cHighestRawRate) + ", not \"" + text + "\"";
      }
      return {};
    case TOptionId::Format:
      if (const std::optional<TSampleFormat> format = SampleFormatNamed(text)) {
        raw.Format = *format;
        return {};
      }
      return " needs one of s16le, s16be, u8, s8, s32le, f32le, not \"" + text + "\"";
    case TOptionId::Channels:
      raw.Channels = PositiveNumber(text, cMostRawChannels);
      if (raw.Channels == 0) {
        return " needs a number of channels from 1 to " + std::to_string(cMostRawChannels) +
               ", not \"" + text + "\"";
      }
      return {};
    default:
      return {};
  }
}

// The checks that need the whole command line: which mode, and options that do not go together.
TCommandLine Finish(TCommandLine result, bool listen, bool listDevices, bool textOptions,
                    const std::string& mqttOption) {
  const bool recordings = !result.Inputs.empty();
  if (result.MqttUrl.empty() && !mqttOption.empty()) {
    return UsageError(mqttOption + " is for publishing to a broker: add --mqtt URL");
  }
  if (!result.MqttCaFile.empty() && !result.MqttUrl.starts_with("mqtts://") &&
      !result.MqttUrl.starts_with("MQTTS://")) {
    return UsageError("--mqtt-ca FILE is for a broker reached with TLS: write mqtts:// in the URL");
  }
  if (recordings && result.ServerBufferMs != 0) {
    return UsageError("--server-buffer MS is for the live input, not for recordings");
  }
  if (listDevices) {
    if (recordings || listen || !result.Device.empty() || !result.WaterfallPath.empty() ||
        textOptions || result.Raw || result.Channel != 0 || result.ServerBufferMs != 0) {
      return UsageError("--list-devices goes alone: it lists the inputs and ends");
    }
    result.Mode = TRunMode::ListDevices;
    return result;
  }
  if (listen || !result.Device.empty()) {
    const std::string live = listen ? "--listen" : "--device NAME|NUMBER";
    if (recordings) {
      return UsageError(live + " is for the live input, not for recordings: leave out " +
                        (listen ? std::string("--listen") : std::string("--device")) +
                        " to decode the files");
    }
    const bool network = IsNetworkDevice(result.Device);
    if ((result.Channel != 0 && !network) || result.Jobs != 0) {
      return UsageError(std::string(result.Jobs == 0 ? "--channel N" : "--jobs N") +
                        " is for recordings, not for the live input");
    }
    if (result.Channel == cEveryChannel && !listen) {
      return UsageError(
          "--channel all decodes each channel of a network stream with --listen, not in the "
          "window: add --listen");
    }
    if (result.Raw && !network) {
      return UsageError(
          "--rate, --format and --channels describe raw input and network streams, not a sound "
          "card: give a file, or --device udp://:PORT or tcp://HOST:PORT");
    }
    if (!listen && !result.WaterfallPath.empty()) {
      return UsageError("--waterfall OUT draws a recording or what --listen hears: add --listen");
    }
    if (!listen && (result.Json || result.Summary)) {
      return UsageError(std::string(result.Json ? "--json" : "--summary") +
                        " is for --listen or recordings, not for the window: add --listen");
    }
    result.Mode = listen ? TRunMode::Listen : TRunMode::Window;
    return result;
  }
  if (!recordings && result.WaterfallPath.empty() && (textOptions || result.ServerBufferMs != 0)) {
    // Only the options of the lines or of the live input: they apply to the window.
    if (result.Json || result.Summary) {
      return UsageError(std::string(result.Json ? "--json" : "--summary") +
                        " is for --listen or recordings, not for the window");
    }
    result.Mode = TRunMode::Window;
    return result;
  }
  if (!recordings) {
    return UsageError(result.WaterfallPath.empty()
                          ? "nothing to decode: name a recording, as in vork3 FILE"
                          : "--waterfall OUT draws a recording: name one, as in vork3 FILE "
                            "--waterfall OUT");
  }
  if (std::count(result.Inputs.begin(), result.Inputs.end(), "-") > 1) {
    return UsageError("standard input (-) is named more than once, but it can be read only once");
  }
  if (!result.WaterfallPath.empty() && result.Inputs.size() > 1) {
    return UsageError("--waterfall OUT draws one recording, but " +
                      std::to_string(result.Inputs.size()) +
                      " are named: run vork3 once for each picture");
  }
  return result;
}

}  // namespace

bool IsNetworkDevice(const std::string& device) {
  return device.starts_with("udp://") || device.starts_with("tcp://");
}

std::string HelpText() {
  std::string text = "Usage: vork3 [OPTIONS] [FILE...]\n\n";
  AppendWrapped(text,
                "Decodes a two-tone FSK data signal (1500/900 Hz, 600 symbols/s) into one text "
                "line per frame. Without arguments it listens on the default audio input in a "
                "window; with --listen it listens without one and writes the lines to standard "
                "output. Given recordings, it decodes them one after another and writes their "
                "lines to standard output, each line preceded by the file's name when there are "
                "two or more.",
                0, 0);
  text += '\n';
  AppendWrapped(text,
                "A recording may be WAV, FLAC, MP3, Ogg Vorbis or Opus, AIFF or any other "
                "container libsndfile reads, recognised by its content; a file without such a "
                "header is raw signed 16-bit little-endian mono samples at 11025 samples/s. "
                "Other rates are converted to 11025 samples/s, channels are averaged, and "
                "values are rounded to 16 bits. \"-\" reads standard input (WAV, FLAC, Ogg, "
                "MP3, AIFF or raw).",
                0, 0);
  text += '\n';
  AppendWrapped(text,
                "Raw input of another kind is described with --rate, --format and --channels "
                "(rtl_fm ... -s 24k - | vork3 --rate 24000 -). A file without a header whose "
                "name does not end in .raw, .pcm or .s16 gets a note on standard error that it "
                "was read as raw samples, unless they were described.",
                0, 0);
  text += "\nOptions:\n";
  for (const TOption& option : cOptions) {
    std::string head = "  ";
    head += option.Short.empty() ? "    " : std::string(option.Short) + ", ";
    head += Usage(option);
    text += head;
    if (head.size() + 1 >= cOptionColumn) {
      text += "\n" + std::string(cOptionColumn, ' ');
    } else {
      text += std::string(cOptionColumn - head.size(), ' ');
    }
    AppendWrapped(text, option.Help, cOptionColumn, cOptionColumn);
  }
  text += '\n';
  AppendWrapped(text,
                "Exit status: 0 when every recording was decoded, 1 when an input or output "
                "failed (frames the MQTT broker did not take included), 2 for a wrong "
                "command line. Ctrl+C ends the input where it is, as if "
                "it had ended there.",
                0, 0);
  return text;
}

TCommandLine ParseCommandLine(int argc, const char* const* argv) {
  TCommandLine result;
  if (argc <= 1 || argv == nullptr) return result;
  result.Mode = TRunMode::Decode;
  bool onlyFiles = false;  // after "--" every argument is a file name
  bool listen = false;
  bool listDevices = false;
  bool textOptions = false;  // any option of how the lines are written
  std::string mqttOption;    // an option that needs --mqtt, as the user wrote it
  for (int k = 1; k < argc; ++k) {
    if (argv[k] == nullptr) break;
    const std::string_view argument = argv[k];
    if (onlyFiles || argument == "-" || !argument.starts_with("-")) {
      result.Inputs.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      onlyFiles = true;
      continue;
    }
    // --name=value gives the value in the same argument.
    std::string_view name = argument;
    std::optional<std::string_view> value;
    if (const std::size_t equals = argument.find('=');
        argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    const TOption* option = FindOption(name);
    if (option == nullptr) {
      return UsageError("unknown option " + std::string(name) +
                        "; a file whose name starts with - goes after --");
    }
    if (option->Value.empty()) {
      if (value) return UsageError(std::string(option->Long) + " takes no value");
      if (option->Id == TOptionId::Listen) {
        listen = true;
        continue;
      }
      if (option->Id == TOptionId::ListDevices) {
        listDevices = true;
        continue;
      }
      if (option->Id == TOptionId::Timestamps || option->Id == TOptionId::Json ||
          option->Id == TOptionId::Summary) {
        textOptions = true;
        (option->Id == TOptionId::Timestamps ? result.Timestamps
         : option->Id == TOptionId::Json     ? result.Json
                                             : result.Summary) = true;
        continue;
      }
      if (option->Id == TOptionId::HaDiscovery) {
        result.HaDiscovery = true;
        mqttOption = "--ha-discovery";
        continue;
      }
      if (option->Id == TOptionId::Help) return Message(HelpText(), cExitSuccess);
      return Message(std::string("vork3 ") + VORK3_VERSION + "\n", cExitSuccess);
    }
    if (!value) {
      if (k + 1 >= argc || argv[k + 1] == nullptr) {
        return UsageError(Usage(*option) + " needs a value: write " + std::string(option->Long) +
                          " followed by " + std::string(option->Value));
      }
      value = argv[++k];
    }
    const std::string text(*value);
    switch (option->Id) {
      case TOptionId::Input:
        if (text.empty()) return UsageError(Usage(*option) + " needs a file name, not nothing");
        result.Inputs.push_back(text);
        break;
      case TOptionId::Waterfall:
        if (text.empty()) return UsageError(Usage(*option) + " needs a file name, not nothing");
        result.WaterfallPath = text;
        break;
      case TOptionId::Channel:
        result.Channel = text == "all" ? cEveryChannel : PositiveNumber(text, 1 << 16);
        if (result.Channel == 0) {
          return UsageError(Usage(*option) + " needs a channel number from 1, or all, not \"" +
                            text + "\"");
        }
        break;
      case TOptionId::Jobs:
        result.Jobs = PositiveNumber(text, 1024);
        if (result.Jobs == 0) {
          return UsageError(Usage(*option) + " needs a number of files from 1 to 1024, not \"" +
                            text + "\"");
        }
        break;
      case TOptionId::Device:
        if (text.empty()) return UsageError(Usage(*option) + " needs an input, not nothing");
        result.Device = text;
        break;
      case TOptionId::ServerBuffer:
        result.ServerBufferMs = PositiveNumber(text, 600000);
        if (result.ServerBufferMs < 100) {
          return UsageError(Usage(*option) + " needs milliseconds from 100 to 600000, not \"" +
                            text + "\"");
        }
        break;
      case TOptionId::MinQuality: {
        const std::optional<float> quality = Quality(text);
        if (!quality) {
          return UsageError(Usage(*option) + " needs a quality from 0 to 1, as in 0.7, not \"" +
                            text + "\"");
        }
        result.MinQuality = *quality;
        textOptions = true;
        break;
      }
      case TOptionId::Rate:
      case TOptionId::Format:
      case TOptionId::Channels:
        if (!result.Raw) result.Raw = TRawFormat{};
        if (option->Id == TOptionId::Rate) result.RateGiven = true;
        if (const std::string failure = ReadRawOption(option->Id, text, *result.Raw);
            !failure.empty()) {
          return UsageError(Usage(*option) + failure);
        }
        break;
      case TOptionId::Demod:
        if (text == "standard") {
          result.Demodulator = TDemodulatorKind::Standard;
        } else if (text == "robust") {
          result.Demodulator = TDemodulatorKind::Robust;
        } else {
          return UsageError(Usage(*option) + " needs standard or robust, not \"" + text + "\"");
        }
        textOptions = true;
        break;
      case TOptionId::Mqtt: {
        std::string error;
        if (!mqtt::ParseBrokerUrl(text, error)) return UsageError("--mqtt URL: " + error);
        result.MqttUrl = text;
        textOptions = true;
        break;
      }
      case TOptionId::MqttCa:
      case TOptionId::MqttPasswordFile:
        if (text.empty()) return UsageError(Usage(*option) + " needs a file name, not nothing");
        (option->Id == TOptionId::MqttCa ? result.MqttCaFile : result.MqttPasswordFile) = text;
        mqttOption = Usage(*option);
        break;
      case TOptionId::MqttQos:
        if (text != "0" && text != "1" && text != "2") {
          return UsageError(Usage(*option) + " needs 0, 1 or 2, not \"" + text + "\"");
        }
        result.MqttQos = text[0] - '0';
        mqttOption = Usage(*option);
        break;
      case TOptionId::MqttClientId:
        if (text.empty() || text.size() > 65535 ||
            std::any_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
          return UsageError(Usage(*option) + " needs an id of printable characters");
        }
        result.MqttClientId = text;
        mqttOption = Usage(*option);
        break;
      case TOptionId::Station:
        if (!mqtt::IsStationName(text)) {
          return UsageError(Usage(*option) + " needs 1 to 64 letters, digits, -, _ or ., not \"" +
                            text + "\"");
        }
        result.Station = text;
        mqttOption = Usage(*option);
        break;
      case TOptionId::HaDiscovery:
      case TOptionId::Listen:
      case TOptionId::ListDevices:
      case TOptionId::Timestamps:
      case TOptionId::Json:
      case TOptionId::Summary:
      case TOptionId::Help:
      case TOptionId::Version:
        break;
    }
  }
  return Finish(std::move(result), listen, listDevices, textOptions, mqttOption);
}

}  // namespace vork3
