/*
 * Turns an argument vector into one TCommandLine, or into a message to print with an exit code.
 * ParseCommandLine has cli::Words check the arguments first, then lets CLI11 walk them and call
 * TValues::Read for each option as it is met; Finish hands what was gathered to CheckWhole, which
 * picks the mode. A wrong value, --help and --version leave the walk by throwing TEnd with the
 * finished answer. Read judges a value by itself and CheckWhole judges combinations, since a later
 * option can still change what an earlier one means.
 */
#include "app/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/CommandLineOptions.h"
#include "common/Escape.h"
#include "common/Report.h"
#include "output/mqtt/MqttConfig.h"

namespace vork3 {
namespace {

using cli::TOption;
using cli::TOptionId;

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
  // The newline is joined on after ReportText, which would otherwise show it as an escape like any
  // control character in the sentence.
  return Message(ReportText(sentence + " (see vork3 --help)") + "\n", cExitUsage);
}

// A whole number from 1 to `most`, or 0 when `text` is not one.
int PositiveNumber(std::string_view text, int most) {
  int value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12x", and from_chars itself refuses an empty
  // text, a leading space or plus sign, and a number too large for int. A minus sign is read, so
  // "-3" gives -3 and falls to the lower bound.
  if (failure != std::errc() || end != text.data() + text.size() || value < 1 || value > most) {
    return 0;
  }
  return value;
}

// A quality threshold from 0 to 1, or nothing when `text` is not one.
std::optional<float> Quality(const std::string& text) {
  float value = 0.0f;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Written as !(value >= 0) because from_chars also reads "nan", and each comparison with NaN is
  // false: value < 0 would let it through. The decimal sign is a point in every locale, so "0,7"
  // stops at the comma and is refused.
  if (failure != std::errc() || end != text.data() + text.size() || !(value >= 0.0f) ||
      value > 1.0f) {
    return std::nullopt;
  }
  return value;
}

// Sets the part of `raw` that --rate, --format or --channels gives; the end of an error
// sentence, or empty.
std::string ReadRawOption(TOptionId id, const std::string& text, TRawFormat& raw) {
  // Each returned text begins with a space, because the caller puts the option's usage directly in
  // front of it. On an error `raw` may already be overwritten; the caller then throws and the
  // half-read result is dropped.
  switch (id) {
    case TOptionId::Rate:
      raw.Rate = PositiveNumber(text, cHighestRawRate);
      // An unreadable or too large number arrives here as 0, so one comparison covers these and
      // the rates that are too low. It relies on cLowestRawRate being at least 1.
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
TCommandLine CheckWhole(TCommandLine result, bool listen, bool listDevices, bool textOptions,
                        const std::string& mqttOption) {
  // The order of the checks matters: first the rules for every mode, then --list-devices, the live
  // input, the window, and recordings last. Each block returns, so the later ones can assume that
  // the earlier cases are excluded.
  const bool recordings = !result.Inputs.empty();
  // mqttOption is the last such option on the line: --station A --mqtt-qos 1 without --mqtt
  // complains about --mqtt-qos.
  if (result.MqttUrl.empty() && !mqttOption.empty()) {
    return UsageError(mqttOption + " is for publishing to a broker: add --mqtt URL");
  }
  // A URL is present here, since --mqtt-ca also sets mqttOption and the check above has answered
  // when there is none.
  if (!result.MqttCaFile.empty() && !result.MqttUrl.starts_with("mqtts://") &&
      !result.MqttUrl.starts_with("MQTTS://")) {
    return UsageError("--mqtt-ca FILE is for a broker reached with TLS: write mqtts:// in the URL");
  }
  // Zero means that the option was not given, because Read refuses values below 100.
  if (recordings && result.ServerBufferMs != 0) {
    return UsageError("--server-buffer MS is for the live input, not for recordings");
  }
  if (listDevices) {
    // textOptions also stands for --demod, --min-quality and --mqtt, which Read counts among the
    // text options.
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
    // The scheme is already in lower case here, because Read stores the device through
    // NetworkSchemeLowered.
    const bool network = IsNetworkDevice(result.Device);
    // A network stream may have --channel but not --jobs. When both options are wrong, the
    // sentence names --jobs.
    if ((result.Channel != 0 && !network) || result.Jobs != 0) {
      return UsageError(std::string(result.Jobs == 0 ? "--channel N" : "--jobs N") +
                        " is for recordings, not for the live input");
    }
    // Only a network stream gets this far with a channel; the check above refused one for a sound
    // card.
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
  // Without a file, --listen or --device, a text option is enough to open the window: vork3
  // --demod robust does. Options that are not counted here, such as --jobs 2 alone, fall through
  // to "nothing to decode".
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
  // Mode is still Decode, the value Decoding() gave it before the first option was read.
  return result;
}

// Ends the reading at the argument being read: a wrong one, --help or --version.
struct TEnd {
  // Thrown from inside CLI11's parse and caught in ParseCommandLine. It does not derive from
  // CLI::Error, so the two handlers there stay apart.
  TCommandLine Result;
};

// "UDP://" and "TCP://" as they are meant: no input of another kind starts so.
std::string NetworkSchemeLowered(std::string device) {
  for (const std::string_view scheme : {"udp://", "tcp://"}) {
    const bool same = device.size() >= scheme.size() &&
                      std::equal(scheme.begin(), scheme.end(), device.begin(), [](char a, char b) {
                        return a == std::tolower(static_cast<unsigned char>(b));
                      });
    if (same) std::copy(scheme.begin(), scheme.end(), device.begin());
  }
  return device;
}

// A mistyped network stream (udp:/:7355, udp//:7355, http://...) rather than the name of an
// audio input: those are words, numbers and ALSA's "hw:1,0", never "://" nor "udp:".
bool LooksLikeAnAddress(const std::string& device) {
  // Lowered again here because NetworkSchemeLowered changes only a complete scheme: "UDP:7355"
  // arrives as typed. A name shorter than four characters is simply taken whole.
  std::string start = device.substr(0, 4);
  std::transform(start.begin(), start.end(), start.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return device.find("://") != std::string::npos || start == "udp:" || start == "tcp:" ||
         start == "udp/" || start == "tcp/";
}

// Callers rely on this not returning: Read uses *quality right after the check that calls it. Call
// it only under the try block of ParseCommandLine, which turns the exception into a result.
[[noreturn]] void Fail(const std::string& sentence) {
  throw TEnd{UsageError(sentence)};
}

// A default TCommandLine has Mode Window, which is right for no arguments at all. With arguments,
// decoding is the starting point, and CheckWhole changes it for the other modes.
TCommandLine Decoding() {
  TCommandLine result;
  result.Mode = TRunMode::Decode;
  return result;
}

// Turns each option's value into the command line as it is read.
class TValues {
 public:
  // The option that holds the file names given alone.
  void TakeFilesFrom(const CLI::Option& files) { Files = &files; }

  // Throws TEnd for a wrong value, --help and --version. Reading an option again replaces its
  // earlier value, except for --input, which adds a file.
  void Read(const TOption& option, const std::string& text);

  // Picks up the names that follow the last --input, then gives Result away, so the object is
  // spent afterwards. TakeFilesFrom must have been called, and the reader that owns the files
  // option must still exist.
  TCommandLine Finish() && {
    TakeFiles();
    return CheckWhole(std::move(Result), Listen, ListDevices, TextOptions, MqttOption);
  }

 private:
  // The file names given alone take their place among those given with --input.
  void TakeFiles() {
    // CLI11 appends to these results while it parses, and FilesTaken counts those already copied,
    // so each call takes just the new ones and no name enters twice.
    const std::vector<std::string>& files = Files->results();
    while (FilesTaken < files.size())
      Result.Inputs.push_back(files[FilesTaken++]);
  }

  // Points into the CLI::App and is not owned. It must be set before parsing, because reading
  // --input already follows it.
  const CLI::Option* Files = nullptr;
  std::size_t FilesTaken = 0;
  TCommandLine Result = Decoding();
  bool Listen = false;
  bool ListDevices = false;
  bool TextOptions = false;  // any option of how the lines are written
  std::string MqttOption;    // an option that needs --mqtt, as the user wrote it
};

void TValues::Read(const TOption& option, const std::string& text) {
  switch (option.Id) {
    case TOptionId::Input:
      if (text.empty()) Fail(cli::Usage(option) + " needs a file name, not nothing");
      // Must come before the push to keep the user's order: in a.wav -i b.wav c.wav this takes
      // a.wav, then b.wav is added, and Finish adds c.wav.
      TakeFiles();
      Result.Inputs.push_back(text);
      break;
    case TOptionId::Waterfall:
      if (text.empty()) Fail(cli::Usage(option) + " needs a file name, not nothing");
      Result.WaterfallPath = text;
      break;
    case TOptionId::Channel:
      // A typed 0 is refused, although 0 in the field means the average of all channels: that is
      // asked for by leaving the option out. Numbers above 65536 are refused too.
      Result.Channel = text == "all" ? cEveryChannel : PositiveNumber(text, 1 << 16);
      if (Result.Channel == 0) {
        Fail(cli::Usage(option) + " needs a channel number from 1, or all, not \"" + text + "\"");
      }
      break;
    case TOptionId::Jobs:
      Result.Jobs = PositiveNumber(text, 1024);
      if (Result.Jobs == 0) {
        Fail(cli::Usage(option) + " needs a number of files from 1 to 1024, not \"" + text + "\"");
      }
      break;
    case TOptionId::Listen:
      Listen = true;
      break;
    case TOptionId::Device:
      if (text.empty()) Fail(cli::Usage(option) + " needs an input, not nothing");
      // Lowered before it is stored, because IsNetworkDevice knows only lower-case schemes, both
      // here and in CheckWhole. The error below still quotes the text as typed.
      Result.Device = NetworkSchemeLowered(text);
      if (LooksLikeAnAddress(Result.Device) && !IsNetworkDevice(Result.Device)) {
        Fail(cli::Usage(option) + " needs an audio input or a network stream, not \"" + text +
             "\": did you mean udp://HOST:PORT or tcp://HOST:PORT?");
      }
      break;
    case TOptionId::ServerBuffer:
      Result.ServerBufferMs = PositiveNumber(text, 600000);
      // An unreadable number is 0 and so falls under the same limit.
      if (Result.ServerBufferMs < 100) {
        Fail(cli::Usage(option) + " needs milliseconds from 100 to 600000, not \"" + text + "\"");
      }
      break;
    case TOptionId::ListDevices:
      ListDevices = true;
      break;
    case TOptionId::Timestamps:
    case TOptionId::Json:
    case TOptionId::Summary:
      // The conditional below yields the field itself, not a copy, so the assignment sets the one
      // that belongs to this option.
      TextOptions = true;
      (option.Id == TOptionId::Timestamps ? Result.Timestamps
       : option.Id == TOptionId::Json     ? Result.Json
                                          : Result.Summary) = true;
      break;
    case TOptionId::MinQuality: {
      const std::optional<float> quality = Quality(text);
      if (!quality) {
        Fail(cli::Usage(option) + " needs a quality from 0 to 1, as in 0.7, not \"" + text + "\"");
      }
      Result.MinQuality = *quality;
      // --min-quality 0 leaves MinQuality at its default, so this flag is the only sign that the
      // option was given.
      TextOptions = true;
      break;
    }
    case TOptionId::Rate:
    case TOptionId::Format:
    case TOptionId::Channels:
      // The first of the three options creates the format and the others add to it: --rate 24000
      // --channels 2 sets these two and leaves the sample format at its default.
      if (!Result.Raw) Result.Raw = TRawFormat{};
      // Kept apart from Raw, where a typed rate equal to the default would look like none.
      if (option.Id == TOptionId::Rate) Result.RateGiven = true;
      if (const std::string failure = ReadRawOption(option.Id, text, *Result.Raw);
          !failure.empty()) {
        Fail(cli::Usage(option) + failure);
      }
      break;
    case TOptionId::Demod:
      if (text == "standard") {
        Result.Demodulator = TDemodulatorKind::Standard;
      } else if (text == "robust") {
        Result.Demodulator = TDemodulatorKind::Robust;
      } else {
        Fail(cli::Usage(option) + " needs standard or robust, not \"" + text + "\"");
      }
      TextOptions = true;
      break;
    case TOptionId::Mqtt: {
      std::string error;
      if (!mqtt::ParseBrokerUrl(text, error)) Fail("--mqtt URL: " + error);
      // The text is kept as typed, so its scheme may be in capitals; CheckWhole allows for that.
      Result.MqttUrl = text;
      TextOptions = true;
      break;
    }
    case TOptionId::MqttCa:
    case TOptionId::MqttPasswordFile:
      if (text.empty()) Fail(cli::Usage(option) + " needs a file name, not nothing");
      (option.Id == TOptionId::MqttCa ? Result.MqttCaFile : Result.MqttPasswordFile) = text;
      MqttOption = cli::Usage(option);
      break;
    case TOptionId::MqttQos:
      if (text != "0" && text != "1" && text != "2") {
        Fail(cli::Usage(option) + " needs 0, 1 or 2, not \"" + text + "\"");
      }
      // The check above admits just one digit, so this gives 0 to 2: '2' - '0' is 2, and "01" has
      // already been refused.
      Result.MqttQos = text[0] - '0';
      MqttOption = cli::Usage(option);
      break;
    case TOptionId::MqttClientId:
      // MQTT sends a string behind a two-byte length, hence the limit of 65535 bytes. Without the
      // cast, the bytes of non-ASCII letters would be negative where char is signed and would
      // count as control characters.
      if (text.empty() || text.size() > 65535 || std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
          })) {
        Fail(cli::Usage(option) + " needs an id of printable characters");
      }
      Result.MqttClientId = text;
      MqttOption = cli::Usage(option);
      break;
    case TOptionId::Station:
      if (!mqtt::IsStationName(text)) {
        Fail(cli::Usage(option) + " needs 1 to 64 letters, digits, -, _ or ., not \"" + text +
             "\"");
      }
      Result.Station = text;
      MqttOption = cli::Usage(option);
      break;
    case TOptionId::HaDiscovery:
      Result.HaDiscovery = true;
      MqttOption = "--ha-discovery";
      break;
    case TOptionId::Help:
      // Thrown on the spot, so nothing after --help is judged: --help --bogus prints the help with
      // exit code 0, while --jobs x --help reports the jobs.
      throw TEnd{Message(HelpText(), cExitSuccess)};
    case TOptionId::Version:
      throw TEnd{Message(std::string("vork3 ") + VORK3_VERSION + "\n", cExitSuccess)};
  }
}

}  // namespace

bool IsNetworkDevice(const std::string& device) {
  return device.starts_with("udp://") || device.starts_with("tcp://");
}

std::string HelpText() {
  // This reader is built only to be formatted. It parses nothing, so its callback can be empty.
  return cli::MakeReader([](const TOption&, const std::string&) {})->help();
}

TCommandLine ParseCommandLine(int argc, const char* const* argv) {
  // The default TCommandLine has Mode Window, so a call without arguments opens the window and
  // skips CheckWhole.
  if (argc <= 1 || argv == nullptr) return {};
  cli::TWords words = cli::Words(argc, argv);
  TValues values;
  // The callback holds `values` by reference, so `values` is declared first and outlives the
  // reader.
  const std::unique_ptr<CLI::App> reader = cli::MakeReader(
      [&values](const TOption& option, const std::string& text) { values.Read(option, text); });
  values.TakeFilesFrom(cli::Files(*reader));
  try {
    // CLI11 takes words from the back of the vector, which is why they are stored last first.
    reader->parse(words.Reversed);
  } catch (const TEnd& end) {
    return end.Result;
  } catch (const CLI::Error& error) {
    // The words were checked before, so CLI11 has nothing left to object to.
    return UsageError(error.what());
  }
  // Looked at only after the parse, because the words before the failing one come first on the
  // line: --jobs x --bogus reports the jobs, not the unknown option.
  if (!words.Failure.empty()) return UsageError(words.Failure);
  return std::move(values).Finish();
}

}  // namespace vork3
