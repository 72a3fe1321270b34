/*
 * Keeps the table of options and derives from it the check of the raw arguments, the CLI11 parser,
 * the usage in error sentences and the help. Words goes over the arguments first and returns them
 * in one plain form, together with the failure that stopped it, if any. MakeReader then registers
 * each row with CLI11, which calls the given callback as it meets the options and gathers the file
 * names under FILE, where Files finds them. THelpFormatter prints what MakeReader registered, so a
 * new row appears in the help by itself but still needs handling in the callback.
 */
#include "app/CommandLineOptions.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vork3::cli {
namespace {

constexpr std::size_t cHelpWidth = 80;     // columns
// Descriptions wrap between this column and cHelpWidth, which leaves them 56 columns.
constexpr std::size_t cOptionColumn = 24;  // where an option's description starts
// The name of the file names given alone, in the usage line.
constexpr char cFilesName[] = "FILE";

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
     "network stream: udp://[ADDRESS]:PORT receives datagrams (on 127.0.0.1 and ::1 unless "
     "an address is given), tcp://HOST:PORT connects to a stream server; both 48000 Hz s16le "
     "mono unless --rate, --format, --channels say otherwise (see "
     "/usr/share/doc/vork3/docs/sdr.md)"},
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
    {TOptionId::Demod, "", "--demod", "standard|robust",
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
     "See /usr/share/doc/vork3/docs/mqtt.md"},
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
    {TOptionId::Format, "", "--format", "s16le|s16be|u8|s8|s32le|f32le",
     "sample format of raw input or a network stream: s16le (the default), s16be, u8, s8, "
     "s32le or f32le"},
    {TOptionId::Channels, "", "--channels", "N",
     "interleaved channels of raw input or a network stream (default 1); they are averaged "
     "unless --channel says otherwise"},
    {TOptionId::Help, "-h", "--help", "", "print this help and exit"},
    {TOptionId::Version, "", "--version", "", "print the version and exit"},
};

// The paragraphs of the help before the options, separated by empty lines.
constexpr char cDescription[] =
    "Decodes a two-tone FSK data signal (1500/900 Hz, 600 symbols/s) into one text line per "
    "frame. Without arguments it listens on the default audio input in a window; with --listen "
    "it listens without one and writes the lines to standard output. Given recordings, it "
    "decodes them one after another and writes their lines to standard output, each line "
    "preceded by the file's name when there are two or more.\n\n"
    "A recording may be WAV, FLAC, MP3, Ogg Vorbis or Opus, AIFF or any other container "
    "libsndfile reads, recognised by its content; a file without such a header is raw signed "
    "16-bit little-endian mono samples at 11025 samples/s. Other rates are converted to 11025 "
    "samples/s, channels are averaged, and values are rounded to 16 bits. \"-\" reads standard "
    "input (WAV, FLAC, Ogg, MP3, AIFF or raw).\n\n"
    "Raw input of another kind is described with --rate, --format and --channels (rtl_fm ... -s "
    "24k - | vork3 --rate 24000 -). A file without a header whose name does not end in .raw, "
    ".pcm or .s16 gets a note on standard error that it was read as raw samples, unless they "
    "were described.";

// After the options; the man page makes its EXIT STATUS section of it.
constexpr char cFooter[] =
    "Exit status: 0 when every recording was decoded, 1 when an input or output failed (frames "
    "the MQTT broker did not take included), 2 for a wrong command line. Ctrl+C ends the input "
    "where it is, as if it had ended there.";

// Appends `text` wrapped at cHelpWidth, every line indented by `indent` columns except the
// first, which continues at column `column`.
void AppendWrapped(std::string& out, std::string_view text, std::size_t indent,
                   std::size_t column) {
  // `column` is where the next character goes, and column == indent means that the line has no
  // word yet. Widths are counted in bytes, which are columns only for ASCII text, so the help
  // texts should stay ASCII. An empty text adds just the newline.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // The 1 is the space before the word. At column 70 a word of 9 letters still fits, since 70 +
    // 1 + 9 is 80, and one of 10 moves to the next line. The first test keeps a word wider than
    // the line from breaking again and again: it is put whole on a line of its own.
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
    // Skips the space. After the last word this is text.size() + 1, which ends the loop.
    start = end + 1;
  }
  out += '\n';
}

// The help in this program's own layout: CLI11's puts descriptions beside the option without
// wrapping them, and these are paragraphs.
class THelpFormatter : public CLI::FormatterBase {
 public:
  // CLI11 calls this from App::help(). The unnamed parameters, a name and a mode, are ignored, so
  // the layout is the same for each mode.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string text = "Usage: " + app->get_name() + " [OPTIONS] [" + cFilesName + "...]\n";
    const std::string description = app->get_description();
    // Wraps each paragraph separately, because AppendWrapped breaks only at spaces and would carry
    // an embedded empty line along as part of a word.
    for (std::size_t start = 0; start < description.size();) {
      std::size_t end = description.find("\n\n", start);
      if (end == std::string::npos) end = description.size();
      text += '\n';
      AppendWrapped(text, std::string_view(description).substr(start, end - start), 0, 0);
      // Steps over the two newlines. After the last paragraph this lies beyond the end, which
      // stops the loop.
      start = end + 2;
    }
    text += "\nOptions:\n";
    // CLI11 returns the options in the order they were added, which is the order of cOptions.
    for (const CLI::Option* option : app->get_options()) {
      // The file names have no entry of their own; the usage line already shows them.
      if (option->get_positional()) continue;
      std::string head = "  ";
      // Four spaces stand in for "-x, ", so that the long names line up whether or not there is a
      // short one.
      head += option->get_snames().empty() ? "    " : "-" + option->get_snames().front() + ", ";
      // Needs at least one long name for each option; MakeReader registers one for every row.
      head += "--" + option->get_lnames().front();
      // A switch has no type name, because MakeReader sets one only for options that take a value.
      if (const std::string value = option->get_type_name(); !value.empty()) head += " " + value;
      text += head;
      // Leaves at least two spaces before the description. "  -j, --jobs N" is 14 wide and gets 10
      // spaces; "      --server-buffer MS" is 24 wide, so its description starts on the next line.
      if (head.size() + 1 >= cOptionColumn) {
        text += "\n" + std::string(cOptionColumn, ' ');
      } else {
        text += std::string(cOptionColumn - head.size(), ' ');
      }
      // Column and indent are equal here, so the first word is written without a space in front.
      AppendWrapped(text, option->get_description(), cOptionColumn, cOptionColumn);
    }
    text += '\n';
    AppendWrapped(text, app->get_footer(), 0, 0);
    return text;
  }
};

}  // namespace

// CLI11 alone would read more than this program ever took, some of it dangerous: "--name="
// takes the next argument as its value (--waterfall= rec.wav would draw over the recording),
// values join short options (-c2) and switches group (-lt), and an unknown option is reported
// after everything else. So the words are checked here first, in order: every option is known,
// a switch has no value, a value is there; "--name=value" is split in two for CLI11, which then
// reads the words before the first wrong one, so that a wrong value before it still comes first.
TWords Words(int argc, const char* const* argv) {
  // Turns a.wav -c 2 into the words a.wav, --channel, 2, stored from last to first. When Failure
  // is set, the words before the wrong one are still there for the caller to parse.
  TWords words;
  bool onlyFiles = false;  // after "--" every argument is a file name
  for (int k = 1; k < argc && argv[k] != nullptr; ++k) {
    const std::string_view argument = argv[k];
    // A lone "-" is a file name for standard input, not an option. "--" is passed on as well,
    // because CLI11 needs it to take the words after it as files. The value of an option does not
    // come through here: it is consumed below, together with its option.
    if (onlyFiles || argument == "-" || !argument.starts_with("-") || argument == "--") {
      onlyFiles = onlyFiles || argument == "--";
      words.Reversed.emplace_back(argument);
      continue;
    }
    std::string_view name = argument;
    std::optional<std::string_view> value;
    // Splits at the first equals sign, so --input=a=b.wav has the value a=b.wav. Short options are
    // not split: -c=2 and -c2 are looked up whole and reported as unknown.
    if (const std::size_t equals = argument.find('=');
        argument.starts_with("--") && equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      // For --waterfall= this is an empty value, which is not the same as none: the next argument
      // is then left alone, and the callback gets the empty text to judge.
      value = argument.substr(equals + 1);
    }
    const TOption* option = FindOption(name);
    if (option == nullptr) {
      words.Failure =
          "unknown option " + std::string(name) + "; a file whose name starts with - goes after --";
      // Leaves the loop rather than the function, so that the words gathered so far are still
      // reversed.
      break;
    }
    // Tests whether a value is present, not whether it has text, so --json= is refused just like
    // --json=1.
    if (option->Value.empty() && value) {
      words.Failure = std::string(option->Long) + " takes no value";
      break;
    }
    if (!option->Value.empty() && !value) {
      // Besides the end by argc, a null entry also counts as the end of the arguments, as in the
      // loop condition.
      if (k + 1 >= argc || argv[k + 1] == nullptr) {
        words.Failure = Usage(*option) + " needs a value: write " + std::string(option->Long) +
                        " followed by " + std::string(option->Value);
        break;
      }
      // Takes the next argument whatever it looks like, which is what lets --input - work. It also
      // means that in --jobs --listen the second word becomes the number of jobs, which is then
      // refused as a value. The increment keeps the loop from reading it again as an option.
      value = argv[++k];
    }
    // The long name goes in even when the short one was typed, so CLI11 sees one spelling of each
    // option.
    words.Reversed.emplace_back(option->Long);
    // A separate word even when it is empty, so that CLI11 does not take the following word as the
    // value.
    if (value) words.Reversed.emplace_back(*value);
  }
  // The vector overload of CLI11's parse reads from the back.
  std::reverse(words.Reversed.begin(), words.Reversed.end());
  return words;
}

// The span refers to a constant table that lasts as long as the program, so callers may keep it.
std::span<const TOption> Options() {
  return cOptions;
}

// Matches whole names in their exact case; abbreviations such as --wat are not found. The result
// points into the constant table, stays valid, and is null for an unknown name.
const TOption* FindOption(std::string_view name) {
  for (const TOption& option : cOptions) {
    // Rows without a short name hold an empty string there, and the test for it keeps an empty
    // `name` from matching the first of them.
    if (name == option.Long || (!option.Short.empty() && name == option.Short)) return &option;
  }
  return nullptr;
}

// Gives the option as the help shows it, "--jobs N" or just "--json" for a switch, to open an
// error sentence.
std::string Usage(const TOption& option) {
  std::string text(option.Long);
  if (!option.Value.empty()) {
    text += ' ';
    text += option.Value;
  }
  return text;
}

// Each option's callback keeps its own copy of `read`, but whatever `read` itself refers to must
// outlive the parsing. The callback may throw to stop the parse at the current argument.
std::unique_ptr<CLI::App> MakeReader(TOptionReader read) {
  auto app = std::make_unique<CLI::App>(cDescription, "vork3");
  // Called without a name, this removes the -h,--help that CLI11 adds by itself. It would clash
  // with the row in cOptions, and the program answers --help through the callback.
  app->set_help_flag();
  app->footer(cFooter);
  app->formatter(std::make_shared<THelpFormatter>());
  // The callbacks below outlive this loop and hold `option` by reference. That works because it
  // refers to a row of the constant table; a copy made for each round would be gone by the time of
  // parsing.
  for (const TOption& option : cOptions) {
    std::string names(option.Long);
    // CLI11 takes all names of an option in one string, as in "-j,--jobs".
    if (!option.Short.empty()) names = std::string(option.Short) + "," + names;
    CLI::Option* added = nullptr;
    if (option.Value.empty()) {
      // A switch has no value, so the callback gets an empty text and goes by the option's id.
      added = app->add_flag_callback(
          names, [read, &option] { read(option, std::string()); }, std::string(option.Help));
    } else {
      added = app->add_option(
          names,
          [read, &option](const CLI::results_t& values) {
            // One value is enough, since the callback runs at each occurrence: -i a -i b makes two
            // calls.
            read(option, values.front());
            // Returning false would make CLI11 raise its own conversion error; a wrong value is
            // reported by an exception from `read` instead.
            return true;
          },
          std::string(option.Help));
      added->type_name(std::string(option.Value));
    }
    // Each as it comes, so that the first wrong argument is the one reported.
    added->trigger_on_parse();
  }
  // Every file name, however many: as many as CLI11 counts (allowing more would also read
  // [a,b] as two names), and read by TValues as they come.
  app->add_option(cFilesName, [](const CLI::results_t&) { return true; })
      ->expected(CLI::detail::expected_max_vector_size - 1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return app;
}

// Works for a reader made by MakeReader, which registers this name; for another one CLI11 throws.
// The reference is valid only while the reader exists, and its results grow during the parse.
const CLI::Option& Files(const CLI::App& reader) {
  return *reader.get_option(cFilesName);
}

}  // namespace vork3::cli
