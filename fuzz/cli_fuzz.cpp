// Fuzz target for the command line: the input is split at NUL bytes into an argument vector
// after the program name. Reading it must never crash, print, or exit, and what it returns
// must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace {

// Aborts rather than returns, so that the fuzzer stops and reports the input that broke the rule.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "cli_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"vork3"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  // The bytes after the last NUL are an argument too, even when there are none: "a" and a NUL give
  // "a" and an empty word, while an empty input leaves the program name alone.
  if (size > 0) words.push_back(word);
  std::vector<const char*> argv;
  // These pointers borrow the strings' storage, so words must not change until the parsing is
  // done.
  for (const std::string& w : words)
    argv.push_back(w.c_str());
  // As in main, a null pointer ends the vector and is not part of the count passed below.
  argv.push_back(nullptr);

  const vork3::TCommandLine line =
      vork3::ParseCommandLine(static_cast<int>(words.size()), argv.data());
  switch (line.Mode) {
    case vork3::TRunMode::Window:
    case vork3::TRunMode::Listen:
      if (!line.Inputs.empty()) Fail("live input with recordings");
      break;
    case vork3::TRunMode::ListDevices:
      if (!line.Inputs.empty() || !line.Device.empty()) Fail("listing with other work");
      break;
    case vork3::TRunMode::Decode:
      if (line.Inputs.empty()) Fail("decoding without an input");
      if (!line.WaterfallPath.empty() && line.Inputs.size() > 1) Fail("one picture, many inputs");
      // The one negative channel allowed is cEveryChannel; a job count of 0 passes.
      if ((line.Channel < 0 && line.Channel != vork3::cEveryChannel) || line.Jobs < 0)
        Fail("negative channel or job count");
      break;
    case vork3::TRunMode::Message:
      if (line.Text.empty() || line.Text.back() != '\n') Fail("a message without its newline");
      if (line.ExitCode == vork3::cExitUsage) {
        if (line.Text.rfind("vork3: ", 0) != 0) Fail("an error that does not start with vork3:");
        // The first newline must also be the last character. Text is known not to be empty here,
        // so size() - 1 cannot wrap.
        if (line.Text.find('\n') != line.Text.size() - 1) Fail("an error of more than one line");
      } else if (line.ExitCode != vork3::cExitSuccess) {
        Fail("a message with an unexpected exit code");
      }
      break;
  }
  return 0;
}
