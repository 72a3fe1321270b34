// The command line read as data: what each argument vector asks for, and that no vector at all
// can make the reader fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/CommandLineOptions.h"

namespace vork3 {
namespace {

// Builds the argument vector a real main would receive: the program name in front, then the given
// words. The char pointers refer to strings owned by the by-value parameter, which end with this
// call, so the tests read the returned TCommandLine after its argument vector is gone.
TCommandLine Parse(std::vector<std::string> arguments) {
  // The name has to go in before any pointer is taken, because inserting at the front moves the
  // strings and may reallocate the vector.
  arguments.insert(arguments.begin(), "vork3");
  std::vector<const char*> argv;
  // The loop variable is a reference on purpose: c_str() of a per-iteration copy would dangle as
  // soon as the iteration ended.
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());
  // The closing null is in the array but not in the count, as C and C++ promise for main:
  // Parse({"x"}) passes a count of 2 with three pointers behind it.
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
}

// One row of the recordings table: the words typed and the fields expected back. Channel and Jobs
// are 0 in the rows that give no such option.
struct TDecodeCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique within the table and made of letters, digits or underscores.
  const char* Name;
  std::vector<std::string> Arguments;
  std::vector<std::string> Inputs;
  std::string Waterfall;
  int Channel;
  int Jobs;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of the type. Without it a failing case would be shown as raw bytes.
void PrintTo(const TDecodeCase& c, std::ostream* out) {
  *out << c.Name;
}

class DecodeArguments : public ::testing::TestWithParam<TDecodeCase> {};

// Runs once for each row of the table below and compares the whole result of reading recordings:
// inputs in order, picture, channel and jobs.
TEST_P(DecodeArguments, GiveTheInputsAndOptions) {
  const TDecodeCase& expected = GetParam();
  const TCommandLine result = Parse(expected.Arguments);
  // Stops here if the mode is wrong, since the other fields say nothing useful then. The streamed
  // Text shows the reader's own message when it refused the arguments.
  ASSERT_EQ(result.Mode, TRunMode::Decode) << result.Text;
  EXPECT_EQ(result.Inputs, expected.Inputs);
  EXPECT_EQ(result.WaterfallPath, expected.Waterfall);
  EXPECT_EQ(result.Channel, expected.Channel);
  EXPECT_EQ(result.Jobs, expected.Jobs);
}

// Inputs gather in the order typed, from bare words and from -i alike, while a repeated single
// option is replaced: -c 1 and then --channel=3 leaves 3. An option that needs a value takes the
// next word unread, so in -i --help -w -- the input is --help and the picture is --, and neither
// word has its usual effect. Only the first = splits name from value: --waterfall=a=b.pgm gives
// a=b.pgm.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeArguments,
    ::testing::Values(
        TDecodeCase{"BareFileName", {"rec.wav"}, {"rec.wav"}, "", 0, 0},
        TDecodeCase{
            "InputsInOrder", {"a", "-i", "b", "c", "--input=d"}, {"a", "b", "c", "d"}, "", 0, 0},
        TDecodeCase{"StandardInput", {"-"}, {"-"}, "", 0, 0},
        TDecodeCase{"EverythingAfterDashDash", {"--", "-w", "--help"}, {"-w", "--help"}, "", 0, 0},
        TDecodeCase{"InputValueMayStartWithDash", {"--input", "-x.raw"}, {"-x.raw"}, "", 0, 0},
        TDecodeCase{"AllOptions",
                    {"-w", "p.png", "-c", "2", "--jobs=3", "r.flac"},
                    {"r.flac"},
                    "p.png",
                    2,
                    3},
        TDecodeCase{"ValueWithEquals", {"--waterfall=a=b.pgm", "x"}, {"x"}, "a=b.pgm", 0, 0},
        TDecodeCase{"EveryChannel", {"--channel", "all", "x"}, {"x"}, "", cEveryChannel, 0},
        // A value is the next argument whatever it looks like, and a name is never a list.
        TDecodeCase{"ValueLooksLikeAnOption", {"-i", "--help", "-w", "--"}, {"--help"}, "--", 0, 0},
        TDecodeCase{"BracketsAreOneName", {"[a,b]", "-i", "[c]"}, {"[a,b]", "[c]"}, "", 0, 0},
        TDecodeCase{"LaterValueWins", {"-c", "1", "x", "--channel=3"}, {"x"}, "", 3, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// The live modes: which one, with which input and picture.
TEST(LiveArguments, ChooseTheModeAndTheInput) {
  // The last two members have defaults, so a row may stop after Waterfall and then expects channel
  // 0 and a server buffer of 0.
  struct TCase {
    std::vector<std::string> Arguments;
    TRunMode Mode;
    std::string Device;
    std::string Waterfall;
    int Channel = 0;
    int ServerBufferMs = 0;
  };
  const TCase cases[] = {
      {{}, TRunMode::Window, "", ""},
      {{"-l", "--server-buffer", "1000"}, TRunMode::Listen, "", "", 0, 1000},
      {{"--server-buffer=600000"}, TRunMode::Window, "", "", 0, 600000},
      {{"--device", "Radio Receiver"}, TRunMode::Window, "Radio Receiver", ""},
      {{"-l"}, TRunMode::Listen, "", ""},
      {{"--listen", "-d", "2", "-w", "heard.png"}, TRunMode::Listen, "2", "heard.png"},
      {{"--list-devices"}, TRunMode::ListDevices, "", ""},
      {{"-l", "-d", "udp://:7355", "--rate", "24000", "-c", "2"},
       TRunMode::Listen,
       "udp://:7355",
       "",
       2},
      {{"-d", "tcp://sdr:5555", "--format", "f32le"}, TRunMode::Window, "tcp://sdr:5555", ""},
      {{"-l", "-d", "tcp://sdr:5555", "--channels", "2", "-c", "all", "-w", "heard.png"},
       TRunMode::Listen,
       "tcp://sdr:5555",
       "heard.png",
       cEveryChannel},
      // The scheme in capitals is the same stream; an ALSA name with a colon is no address.
      {{"-l", "-d", "UDP://:7355", "-c", "2"}, TRunMode::Listen, "udp://:7355", "", 2},
      {{"-d", "Tcp://sdr:5555"}, TRunMode::Window, "tcp://sdr:5555", ""},
      {{"-d", "hw:1,0"}, TRunMode::Window, "hw:1,0", ""},
  };
  // The checks are EXPECT, not ASSERT, so one wrong row does not hide the results of the rows
  // after it.
  for (const TCase& c : cases) {
    const TCommandLine result = Parse(c.Arguments);
    EXPECT_EQ(result.Mode, c.Mode) << result.Text;
    EXPECT_EQ(result.Device, c.Device);
    EXPECT_EQ(result.WaterfallPath, c.Waterfall);
    EXPECT_EQ(result.Channel, c.Channel);
    EXPECT_EQ(result.ServerBufferMs, c.ServerBufferMs);
    // A live mode has no recordings to read; a file given along with --listen is an error, as the
    // ListenWithFile case shows.
    EXPECT_TRUE(result.Inputs.empty());
  }
}

// One refused argument vector. Says is a piece that must occur somewhere in the message, not the
// whole of it, so the wording around it may change freely.
struct TErrorCase {
  const char* Name;
  std::vector<std::string> Arguments;
  const char* Says;
};

void PrintTo(const TErrorCase& c, std::ostream* out) {
  *out << c.Name;
}

class BadArguments : public ::testing::TestWithParam<TErrorCase> {};

// Holds each refusal to one shape: the program's name, the reason, the pointer to --help and a
// single line break at the end, with the usage exit code.
TEST_P(BadArguments, GiveOneLineThatNamesTheOptionAsTheHelpDoes) {
  const TCommandLine result = Parse(GetParam().Arguments);
  EXPECT_EQ(result.Mode, TRunMode::Message);
  EXPECT_EQ(result.ExitCode, cExitUsage);
  EXPECT_TRUE(result.Text.starts_with("vork3: ")) << result.Text;
  EXPECT_TRUE(result.Text.ends_with(" (see vork3 --help)\n")) << result.Text;
  // The check above has already placed one line break at the very end, so a count of 1 means none
  // came through from an argument. A break typed inside --frob has to appear as the four
  // characters \x0a.
  EXPECT_EQ(std::count(result.Text.begin(), result.Text.end(), '\n'), 1) << result.Text;
  EXPECT_NE(result.Text.find(GetParam().Says), std::string::npos) << result.Text;
}

// An option given by its short name is reported by its long one with its value's name: a lone -w
// yields "--waterfall OUT needs a value". The semicolon in pieces such as "unknown option --frob;"
// pins where the quoted name ends, so --frob=1 must be reported without its value and -c2 in full.
// Numbers sit just outside their range where that matters: 3999 against a lowest rate of 4000, 99
// and 600001 against 100 to 600000.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    ::testing::Values(
        TErrorCase{"InputWithoutValue", {"--input"}, "--input PATH needs a value"},
        TErrorCase{"ShortWithoutValue", {"x", "-w"}, "--waterfall OUT needs a value"},
        TErrorCase{"EmptyInput", {"--input="}, "needs a file name"},
        TErrorCase{"Unknown", {"x", "--frob"}, "unknown option --frob"},
        TErrorCase{"UnknownWithValue", {"--frob=1"}, "unknown option --frob;"},
        TErrorCase{"ChannelZero", {"-c", "0", "x"}, "--channel N"},
        TErrorCase{"JobsNotWhole", {"-j", "2.5", "x"}, "\"2.5\""},
        TErrorCase{"JobsTooMany", {"-j", "99999999999", "x"}, "--jobs N"},
        TErrorCase{"NoInput", {"-j", "2"}, "nothing to decode"},
        TErrorCase{"WaterfallOfTwo", {"a", "b", "-w", "p.png"}, "draws one"},
        // A line break typed into an argument stays inside the one line.
        TErrorCase{"LineBreakInOption", {"--fr\nob", "x"}, "--fr\\x0aob"},
        TErrorCase{"ListenWithFile", {"--listen", "x"}, "not for recordings"},
        TErrorCase{"DeviceWithJobs", {"-d", "1", "-j", "2"}, "--jobs N is for"},
        TErrorCase{"PictureOfTheWindow", {"-d", "1", "-w", "p.png"}, "add --listen"},
        TErrorCase{"StationWithoutBroker", {"--station", "n", "x"}, "add --mqtt URL"},
        TErrorCase{"DiscoveryWithoutBroker", {"--ha-discovery"}, "add --mqtt URL"},
        TErrorCase{"NotABrokerUrl", {"--mqtt", "tcp://h", "x"}, "mqtt://"},
        TErrorCase{"PasswordInUrl", {"--mqtt=mqtt://u:pw@h", "x"}, "VORK3_MQTT_PASSWORD"},
        TErrorCase{"QosThree", {"--mqtt", "mqtt://h", "--mqtt-qos", "3", "x"}, "\"3\""},
        TErrorCase{
            "StationWithSlash", {"--mqtt", "mqtt://h", "--station", "a/b"}, "--station NAME needs"},
        TErrorCase{"BrokerAndDeviceList", {"--mqtt", "mqtt://h", "--list-devices"}, "goes alone"},
        TErrorCase{"ListDevicesWithMore", {"--list-devices", "-l"}, "goes alone"},
        TErrorCase{"QualityAboveOne", {"--min-quality", "1.5", "x"}, "\"1.5\""},
        TErrorCase{"QualityNegative", {"--min-quality=-0.1", "x"}, "from 0 to 1"},
        TErrorCase{"QualityNotANumber", {"--min-quality", "nan", "x"}, "\"nan\""},
        TErrorCase{"QualityTrailing", {"--min-quality", "0.7x", "x"}, "\"0.7x\""},
        TErrorCase{"QualityEmpty", {"--min-quality="}, "--min-quality Q"},
        TErrorCase{"QualityWithoutValue", {"--min-quality"}, "needs a value"},
        TErrorCase{"FlagWithValue", {"--json=1", "x"}, "--json takes no value"},
        TErrorCase{"JsonInWindow", {"--json"}, "--json is for --listen"},
        TErrorCase{"SummaryInWindow", {"--summary", "--timestamps"}, "--summary"},
        TErrorCase{"JsonOnDevice", {"--device", "2", "--json"}, "add --listen"},
        TErrorCase{"ListWithLogOption", {"--list-devices", "--timestamps"}, "goes alone"},
        TErrorCase{"RateTooLow", {"--rate", "3999", "x"}, "from 4000 to 768000"},
        TErrorCase{"RateNotANumber", {"--rate", "48k", "x"}, "\"48k\""},
        TErrorCase{"FormatUnknown", {"--format", "s24le", "x"}, "s16le, s16be"},
        TErrorCase{"ChannelsZero", {"--channels", "0", "x"}, "from 1 to 64"},
        TErrorCase{"ChannelWord", {"--channel", "both", "x"}, "or all"},
        TErrorCase{"RateOfASoundCard", {"-l", "--rate", "48000"}, "not a sound card"},
        TErrorCase{"ChannelOfASoundCard", {"-l", "-c", "all"}, "--channel N is for"},
        TErrorCase{"EveryChannelInTheWindow",
                   {"-d", "udp://:7355", "--channels", "2", "-c", "all"},
                   "add --listen"},
        TErrorCase{"SchemeWithOneSlash", {"-d", "udp:/:7355"}, "did you mean udp://HOST:PORT"},
        TErrorCase{"SchemeWithoutColon", {"-l", "-d", "tcp//sdr:5555"}, "or tcp://HOST:PORT?"},
        TErrorCase{"OtherScheme", {"-d", "http://sdr:8073"}, "not \"http://sdr:8073\": did you"},
        TErrorCase{"ListWithRate", {"--list-devices", "--rate", "8000"}, "alone"},
        TErrorCase{"ServerBufferTooSmall", {"-l", "--server-buffer", "99"}, "from 100 to 600000"},
        TErrorCase{"ServerBufferTooLarge", {"-l", "--server-buffer=600001"}, "\"600001\""},
        TErrorCase{"ServerBufferOfARecording", {"--server-buffer", "1000", "x"}, "live input"},
        TErrorCase{"ListWithServerBuffer", {"--list-devices", "--server-buffer", "500"}, "alone"},
        // No joined or grouped short options, and an empty value does not take the next word.
        TErrorCase{"JoinedShortValue", {"-c2", "x"}, "unknown option -c2;"},
        TErrorCase{"GroupedSwitches", {"-lt"}, "unknown option -lt;"},
        TErrorCase{"ThreeDashes", {"---x"}, "unknown option ---x;"},
        TErrorCase{"EmptyValueBeforeAFile", {"--waterfall=", "x"}, "--waterfall OUT needs a file"},
        // The first wrong argument is the one reported, whatever is wrong with it.
        TErrorCase{"WrongValueBeforeUnknown", {"-c", "0", "--frob", "x"}, "--channel N|all needs"},
        TErrorCase{"UnknownBeforeWrongValue", {"x", "--frob", "-c", "0"}, "unknown option --frob"},
        TErrorCase{
            "WrongValueBeforeMissing", {"-j", "0", "x", "--rate"}, "--jobs N needs a number"},
        TErrorCase{
            "DemodNamedWithItsValues", {"--demod"}, "--demod standard|robust needs a value"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The options of how lines are written, in every mode that takes them.
struct TLogCase {
  const char* Name;
  std::vector<std::string> Arguments;
  TRunMode Mode;
  bool Timestamps;
  bool Json;
  // Compared exactly below, so reading "0.7" must give the very float that the literal 0.7f has.
  float MinQuality;
  bool Summary;
};

void PrintTo(const TLogCase& c, std::ostream* out) {
  *out << c.Name;
}

class LogArguments : public ::testing::TestWithParam<TLogCase> {};

// Checks the four log options together with the mode, so an option that was read correctly but
// changed the mode, or switched on another one, fails too.
TEST_P(LogArguments, GiveTheModeAndTheLogOptions) {
  const TLogCase& expected = GetParam();
  const TCommandLine result = Parse(expected.Arguments);
  // A refusal ends the case here and shows its message, before the log fields are compared.
  ASSERT_EQ(result.Mode, expected.Mode) << result.Text;
  EXPECT_EQ(result.Timestamps, expected.Timestamps);
  EXPECT_EQ(result.Json, expected.Json);
  EXPECT_EQ(result.MinQuality, expected.MinQuality);
  EXPECT_EQ(result.Summary, expected.Summary);
}

// The rows that open the window use only --timestamps and --min-quality. --json and --summary are
// expected on recordings and with --listen, and the table of errors has them refused in the
// window. The quality rows cover both ends of the range, 0 and 1, and a number without a leading
// digit, .5.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogArguments,
    ::testing::Values(TLogCase{"NoneByDefault", {"x"}, TRunMode::Decode, false, false, 0.0f, false},
                      TLogCase{"AllOnRecordings",
                               {"--timestamps", "--json", "--min-quality", "0.7", "--summary", "x"},
                               TRunMode::Decode,
                               true,
                               true,
                               0.7f,
                               true},
                      TLogCase{"QualityWithEquals",
                               {"--min-quality=1", "x"},
                               TRunMode::Decode,
                               false,
                               false,
                               1.0f,
                               false},
                      TLogCase{"QualityZero",
                               {"--min-quality", "0", "x"},
                               TRunMode::Decode,
                               false,
                               false,
                               0.0f,
                               false},
                      TLogCase{"AllWhileListening",
                               {"--listen", "--json", "--summary", "--min-quality", ".5",
                                "--timestamps"},
                               TRunMode::Listen,
                               true,
                               true,
                               0.5f,
                               true},
                      TLogCase{"TimestampsOpenTheWindow",
                               {"--timestamps"},
                               TRunMode::Window,
                               true,
                               false,
                               0.0f,
                               false},
                      TLogCase{"FilterOpensTheWindow",
                               {"--min-quality", "0.7"},
                               TRunMode::Window,
                               false,
                               false,
                               0.7f,
                               false},
                      TLogCase{"WindowOnADevice",
                               {"--device", "X", "--min-quality", "0.7", "--timestamps"},
                               TRunMode::Window,
                               true,
                               false,
                               0.7f,
                               false}),
    [](const auto& info) { return std::string(info.param.Name); });

// The broker options do not choose a mode themselves: the rest of the vector does. A file gives
// Decode, --listen gives Listen, and a broker alone or with a device opens the window.
TEST(CommandLine, MqttOptionsGoWithRecordingsListeningAndTheWindow) {
  const TCommandLine recording =
      Parse({"--mqtt", "mqtts://ann@h/p", "--mqtt-ca", "ca.pem", "--mqtt-password-file", "pw",
             "--mqtt-qos=2", "--mqtt-client-id", "id 1", "--station", "north.1", "--ha-discovery",
             "x.wav"});
  EXPECT_EQ(recording.Mode, TRunMode::Decode);
  EXPECT_EQ(recording.MqttUrl, "mqtts://ann@h/p");
  EXPECT_EQ(recording.MqttCaFile, "ca.pem");
  EXPECT_EQ(recording.MqttPasswordFile, "pw");
  EXPECT_EQ(recording.MqttQos, 2);
  EXPECT_EQ(recording.MqttClientId, "id 1");
  EXPECT_EQ(recording.Station, "north.1");
  EXPECT_TRUE(recording.HaDiscovery);
  EXPECT_EQ(Parse({"--mqtt", "mqtt://h", "--listen"}).Mode, TRunMode::Listen);
  EXPECT_EQ(Parse({"--mqtt", "mqtt://h"}).Mode, TRunMode::Window);
  EXPECT_EQ(Parse({"--mqtt", "mqtt://h", "-d", "2"}).Mode, TRunMode::Window);
  // Without --mqtt-qos the level is 1, not 0, so a caller cannot take 0 to mean that none was
  // given.
  EXPECT_EQ(Parse({"--mqtt", "mqtt://h", "x"}).MqttQos, 1);
}

TEST(CommandLine, NoArgumentsOpenTheWindowAndHelpAndVersionAreMessages) {
  EXPECT_EQ(Parse({}).Mode, TRunMode::Window);
  for (const char* flag : {"--help", "-h"}) {
    // The recording stands before the flag, which shows that an input already read does not turn a
    // request for help into decoding.
    const TCommandLine help = Parse({"x.raw", flag});
    EXPECT_EQ(help.Mode, TRunMode::Message);
    EXPECT_EQ(help.ExitCode, cExitSuccess);
    EXPECT_EQ(help.Text, HelpText());
  }
  const TCommandLine version = Parse({"--version"});
  // The std::string at the front makes each + join text; the exact comparison also fixes the
  // single line break at the end.
  EXPECT_EQ(version.Text, std::string("vork3 ") + VORK3_VERSION + "\n");
}

// Checks the help as a reader sees it in a narrow terminal: it is cut into lines, each is
// measured, and the usages are then looked up in the whole text.
TEST(CommandLine, HelpFitsEightyColumnsAndNamesEveryOption) {
  const std::string help = HelpText();
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // getline drops the line break, so 80 characters of text still pass and 81 fail. The size is
    // in bytes, so a character outside ASCII would count more than once.
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_FALSE(line.ends_with(" ")) << line;
  }
  // These are searched as plain pieces of text, so "-c, --channel N" is also met by a help line
  // that goes on with "|all". The list is written out by hand; a new option is not covered here
  // until it is added.
  for (const char* usage :
       {"-i, --input PATH", "-w, --waterfall OUT", "-c, --channel N", "-j, --jobs N", "-h, --help",
        "--version", "--timestamps", "--json", "--min-quality Q", "--summary", "--mqtt URL",
        "--mqtt-ca FILE", "--mqtt-password-file FILE", "--mqtt-qos 0|1|2", "--mqtt-client-id ID",
        "--station NAME", "--ha-discovery", "--server-buffer MS", "VORK3_MQTT_PASSWORD"}) {
    EXPECT_NE(help.find(usage), std::string::npos) << usage;
  }
}

// --help and --version answer where they stand: a wrong argument before them is reported, none
// after them is read.
TEST(CommandLine, HelpAndVersionAnswerInTheOrderGiven) {
  // Both words after --help would be errors on their own, one unknown and one without its value,
  // so getting the help text shows that reading stopped at --help.
  EXPECT_EQ(Parse({"--help", "--frob", "-c"}).Text, HelpText());
  EXPECT_EQ(Parse({"--version", "-c", "0"}).ExitCode, cExitSuccess);
  // The same wrong value as in the line above, now in front: the error wins because it is met
  // first.
  EXPECT_EQ(Parse({"-c", "0", "--help"}).ExitCode, cExitUsage);
  EXPECT_EQ(Parse({"--frob", "--version"}).ExitCode, cExitUsage);
}

// The help writes the values of an option that takes one of a few words as A|B|C, for
// completion to offer; each such word must then be one the option takes, in any mode that takes
// the option. Capitals stand for a value of the user's (N, NAME).
TEST(CommandLine, EveryValueTheHelpListsIsTaken) {
  const std::string help = HelpText();
  for (const char* usage : {"--demod standard|robust", "--format s16le|s16be|u8|s8|s32le|f32le",
                            "--mqtt-qos 0|1|2", "--channel N|all"}) {
    EXPECT_NE(help.find(usage), std::string::npos) << usage;
  }
  // Counts the words really tried. Without it the test would pass having checked nothing if the
  // option table lost its lists or the loop skipped every word.
  int listed = 0;
  for (const cli::TOption& option : cli::Options()) {
    // Ties the option table to the help: the usage built from each entry must occur in the text
    // letter for letter.
    EXPECT_NE(help.find(cli::Usage(option)), std::string::npos) << option.Long;
    const std::string values(option.Value);
    // Only a value with a bar is a list of choices; one such as PATH has no words to try.
    if (values.find('|') == std::string::npos) continue;
    std::istringstream words(values);
    for (std::string word; std::getline(words, word, '|');) {
      // Skips a word made up of capitals: of N|all only "all" is tried. Digits are not capitals,
      // so 0, 1 and 2 of --mqtt-qos are tried as they stand.
      if (std::all_of(word.begin(), word.end(), [](char c) { return std::isupper(c); })) continue;
      ++listed;
      // The surroundings are chosen to suit every listed option at once: a broker for those that
      // belong to one, and a recording so that the mode is Decode and --format and --channel are
      // allowed.
      const TCommandLine result =
          Parse({"--mqtt", "mqtt://h", std::string(option.Long), word, "x.raw"});
      EXPECT_EQ(result.Mode, TRunMode::Decode) << option.Long << " " << word << ": " << result.Text;
    }
  }
  // Two demodulators, six sample formats, three QoS levels and the word "all" make 12. A word
  // added to or taken from a list in the option table needs this sum changed with it.
  EXPECT_EQ(listed, 2 + 6 + 3 + 1);
}

// --demod chooses the demodulator in every mode; alone it opens the window.
TEST(CommandLine, DemodChoosesTheDemodulatorInEveryMode) {
  // Every row needs at least one argument, because the failure messages below print Arguments[0].
  struct TCase {
    std::vector<std::string> Arguments;
    TRunMode Mode;
    TDemodulatorKind Demodulator;
  };
  // The first row gives no --demod and so fixes Standard as the default; the last has nothing else
  // and so opens the window.
  const TCase cases[] = {
      {{"x"}, TRunMode::Decode, TDemodulatorKind::Standard},
      {{"--demod", "robust", "x"}, TRunMode::Decode, TDemodulatorKind::Robust},
      {{"--demod=standard", "x"}, TRunMode::Decode, TDemodulatorKind::Standard},
      {{"--listen", "--demod", "robust"}, TRunMode::Listen, TDemodulatorKind::Robust},
      {{"--demod", "robust"}, TRunMode::Window, TDemodulatorKind::Robust},
  };
  for (const TCase& c : cases) {
    const TCommandLine result = Parse(c.Arguments);
    EXPECT_EQ(result.Mode, c.Mode) << c.Arguments[0];
    EXPECT_EQ(result.Demodulator, c.Demodulator) << c.Arguments[0];
  }
  // A word outside the list is refused, and the message gives both the choices and the word that
  // was typed.
  const TCommandLine wrong = Parse({"--demod", "fast", "x"});
  EXPECT_EQ(wrong.ExitCode, cExitUsage);
  EXPECT_NE(wrong.Text.find("standard or robust, not \"fast\""), std::string::npos) << wrong.Text;
}

// Arbitrary vectors, with the options' own words mixed in: always a result, never a crash.
TEST(CommandLine, AnyArgumentVectorGivesAResult) {
  // The mix holds options that want a value, an option with an empty one, the end-of-options mark,
  // a lone = and an empty argument, so that random order brings them together in ways the tables
  // do not list.
  const std::vector<std::string> words = {"-i",     "--input",    "-w",   "--waterfall=", "-c",
                                          "--jobs", "--",         "-",    "--help",       "=",
                                          "",       "--channel=", "x.png"};
  // The seed is fixed and the numbers are used directly with %, not through a distribution, so
  // each run tries the same vectors and a failure can be repeated.
  std::mt19937 random(3);
  for (int round = 0; round < 20000; ++round) {
    // From 0 to 5 arguments; the empty vector is among those tried.
    std::vector<std::string> arguments(random() % 6);
    for (std::string& argument : arguments) {
      if (random() % 2 == 0) {
        argument = words[random() % words.size()];
      } else {
        // From 0 to 4 bytes of any value. Parse hands over C strings, so a zero byte ends the
        // argument early and the reader sees only what stands before it.
        argument.resize(random() % 5);
        for (char& c : argument)
          c = static_cast<char>(random() % 256);
      }
    }
    const TCommandLine result = Parse(arguments);
    // What holds for any result, whatever was typed: a message, be it help or an error, ends its
    // line, and Decode comes with at least one input. The exit code is left out because both kinds
    // of message can occur.
    if (result.Mode == TRunMode::Message) {
      EXPECT_TRUE(result.Text.ends_with("\n"));
    } else if (result.Mode == TRunMode::Decode) {
      EXPECT_FALSE(result.Inputs.empty());
    }
  }
  // A count of 3 with no array behind it must not be followed: the result is the same Window as
  // for no arguments.
  EXPECT_EQ(ParseCommandLine(3, nullptr).Mode, TRunMode::Window);
}

}  // namespace
}  // namespace vork3
