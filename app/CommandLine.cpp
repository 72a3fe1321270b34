#include "app/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/Escape.h"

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
  ListDevices,
  Timestamps,
  Json,
  MinQuality,
  Summary,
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
    {TOptionId::Channel, "-c", "--channel", "N",
     "decode channel N (1 for the first) instead of the average of all channels"},
    {TOptionId::Jobs, "-j", "--jobs", "N",
     "decode up to N files at once (default: one per processor); the output keeps the "
     "order of the files"},
    {TOptionId::Listen, "-l", "--listen", "",
     "decode the live input without a window, each line on standard output as it is "
     "decoded, until Ctrl+C"},
    {TOptionId::Device, "-d", "--device", "NAME|NUMBER",
     "record from this input, in the window or with --listen: its number or exact name "
     "from --list-devices, or a part of its description that no other input has"},
    {TOptionId::ListDevices, "", "--list-devices", "",
     "list the audio inputs, numbered, the defaults marked with *, and exit"},
    {TOptionId::Timestamps, "", "--timestamps", "",
     "start each line with the time the frame ended: the UTC time it was captured "
     "(live) or its position in the recording"},
    {TOptionId::Json, "", "--json", "",
     "write one JSON object per frame (JSON Lines) instead of the text lines"},
    {TOptionId::MinQuality, "", "--min-quality", "Q",
     "leave out the frames whose quality (0 to 1) is below Q; 0.7 keeps the frames of "
     "readable signals and drops those made by noise"},
    {TOptionId::Summary, "", "--summary", "",
     "at the end, or at Ctrl+C, write one line on standard error: audio decoded, frames "
     "printed and filtered out, samples lost"},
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
  return Message("vork3: " + EscapeControl(sentence) + " (see vork3 --help)\n", cExitUsage);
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

// The checks that need the whole command line: which mode, and options that do not go together.
TCommandLine Finish(TCommandLine result, bool listen, bool listDevices, bool textOptions) {
  const bool recordings = !result.Inputs.empty();
  if (listDevices) {
    if (recordings || listen || !result.Device.empty() || !result.WaterfallPath.empty() ||
        textOptions) {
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
    if (result.Channel != 0 || result.Jobs != 0) {
      return UsageError(std::string(result.Channel != 0 ? "--channel N" : "--jobs N") +
                        " is for recordings, not for the live input");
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
  if (!recordings && result.WaterfallPath.empty() && textOptions) {
    // Only the options of the lines: they apply to the window.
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
                "failed, 2 for a wrong command line. Ctrl+C ends the input where it is, as if "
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
        result.Channel = PositiveNumber(text, 1 << 16);
        if (result.Channel == 0) {
          return UsageError(Usage(*option) + " needs a channel number from 1, not \"" + text +
                            "\"");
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
  return Finish(std::move(result), listen, listDevices, textOptions);
}

}  // namespace vork3
