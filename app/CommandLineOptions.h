#pragma once

// The program's options as data: their names, the value each takes and its help, and the CLI11
// reader made of them. What the values mean, and which go together, is app/CommandLine.cpp's.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vork3::cli {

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
  // The value in the help and in messages, empty for a switch. Where the value is one of a few
  // words they are all given, separated by |, so that completion can offer them.
  std::string_view Value;
  std::string_view Help;
};

// Every option, in the order --help lists them.
std::span<const TOption> Options();

// The option written `name` (-i or --input; no value), or nullptr.
const TOption* FindOption(std::string_view name);

// How --help and the messages write an option: its long name and its value.
std::string Usage(const TOption& option);

// The arguments as MakeReader's reader is to read them, and the first that is wrong as a word.
struct TWords {
  std::vector<std::string> Reversed;  // CLI11 reads from the back
  std::string Failure;                // why the first wrong word is wrong, or empty
};

// The words of argv[1] to argv[argc - 1] (up to a null pointer), checked as words only.
TWords Words(int argc, const char* const* argv);

// Called with each option as soon as it and its value are read; a switch has an empty value.
using TOptionReader = std::function<void(const TOption& option, const std::string& value)>;

// A CLI11 reader of the command line made of Options(), calling `read` in the order of the
// arguments. It has no help or version of its own (those are options like the others), reads
// neither the environment nor files, and keeps the file names in Files(). Its help() is the
// --help text.
std::unique_ptr<CLI::App> MakeReader(TOptionReader read);

// The file names given alone (not with --input), so far, in order.
const CLI::Option& Files(const CLI::App& reader);

}  // namespace vork3::cli
