// The program vork3 run as a user runs it: decoding files and pipes, and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/tests/Process.h"
#include "app/tests/TempFolder.h"
#include "decoder/Decoder.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using process::RunProgram;
using process::TChild;
using process::TProcessResult;
using testsupport::ExpectedLine;

// The build has to define VORK3_BINARY as the path of the program to run.
const std::string cProgram = VORK3_BINARY;
const std::string cExampleBits = "01101001110100101101011000111010";

// Ends every line with a newline, the last one too, as the program prints them; no lines give an
// empty text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// Seven frames: the example, then six of random bits with lengths 32, 37, 42, 47, 52 and 57. The
// fixed seed gives the same bits in each run, so a failure can be repeated.
std::vector<std::string> Frames() {
  std::mt19937 random(31);
  std::vector<std::string> frames{cExampleBits};
  for (int f = 0; f < 6; ++f) {
    std::string bits;
    for (int k = 0; k < 32 + 5 * f; ++k)
      bits.push_back((random() & 1) ? '1' : '0');
    frames.push_back(bits);
  }
  return frames;
}

std::string ExpectedText(const std::vector<std::string>& frames) {
  std::vector<std::string> lines;
  for (const std::string& bits : frames)
    lines.push_back(ExpectedLine(bits));
  return Joined(lines);
}

// Files in a fresh temporary folder; the unreadable one gets its rights back before removal.
class Program : public TTempFolderTest {
 protected:
  ~Program() override {
    // The overload with an error code does not throw when the file is missing, as it is in the
    // tests that never create it; an exception leaving a destructor would end the whole test
    // program.
    std::error_code ignored;
    std::filesystem::permissions(File("unreadable.raw"), std::filesystem::perms::owner_all,
                                 ignored);
  }
};

TEST_F(Program, FileAndStandardInputGiveTheSameLines) {
  const auto frames = Frames();
  const std::string bytes = testsupport::ToRawBytes(testsupport::GenerateFrames(frames));
  const std::string path = Write("signal.raw", bytes);
  const std::string expected = ExpectedText(frames);

  const TProcessResult fromFile = RunProgram(cProgram, {"--input", path});
  EXPECT_EQ(fromFile.ExitCode, 0) << fromFile.Err;
  EXPECT_EQ(fromFile.Out, expected);
  EXPECT_EQ(fromFile.Err, "");

  // Here standard input is the file itself, as with < in a shell; the run after it sends the same
  // bytes through a pipe.
  TChild redirected(cProgram, {"--input", "-"}, path);
  const TProcessResult fromRedirect = redirected.Finish();
  EXPECT_EQ(fromRedirect.ExitCode, 0) << fromRedirect.Err;
  EXPECT_EQ(fromRedirect.Out, expected);

  // Through a pipe in odd pieces, so that reads come back short and split samples.
  const TProcessResult fromPipe = RunProgram(cProgram, {"-i", "-"}, bytes, {1, 3, 1000, 4095, 7});
  EXPECT_EQ(fromPipe.ExitCode, 0) << fromPipe.Err;
  EXPECT_EQ(fromPipe.Out, expected);
}

// The last frame closes inside the final, partial block; it prints only if that block is
// completed with silence rather than dropped.
TEST_F(Program, FinalShortBlockIsDecoded) {
  testsupport::TFskOptions options;
  options.ClosePeriods = 1.2;
  auto samples = testsupport::GenerateFrames({cExampleBits}, options);
  // Cut the signal so that its end lies 300 samples into a block, after the frame's end.
  const std::size_t whole = samples.size() / cBlockSamples * cBlockSamples;
  // The signal has to end inside a block, or there would be no partial block for the frame to
  // close in.
  ASSERT_GT(samples.size() - whole, 0u);
  // Pads with zeros if fewer than 300 samples lie past the whole blocks; the next line cuts any
  // excess. With blocks of 1024, a signal of 5000 samples has whole = 4096 and ends up 4396 long.
  samples.resize(std::max(samples.size(), whole + 300), 0);
  samples.resize(whole + 300);

  // Precondition: the whole blocks alone do not yet print the line.
  std::vector<std::string> withoutLast;
  {
    TDecoder decoder([&withoutLast](const std::string& line) { withoutLast.push_back(line); });
    decoder.StartUp();
    std::vector<std::int16_t> history(cHistorySamples, 0);
    for (std::size_t start = 0; start < whole; start += cBlockSamples) {
      RunBlockPipeline(history.data(), samples.data() + start, decoder);
    }
  }
  // Had the line come out already, the test would pass even if the program dropped the last block.
  ASSERT_TRUE(withoutLast.empty());

  const std::string path = Write("short.raw", testsupport::ToRawBytes(samples));
  const TProcessResult result = RunProgram(cProgram, {"--input", path});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Out, ExpectedText({cExampleBits}));
}

TEST_F(Program, TrailingOddByteIsIgnoredWithAWarning) {
  const std::string bytes = testsupport::ToRawBytes(testsupport::GenerateFrames({cExampleBits}));
  for (const std::string& arguments : {std::string("file"), std::string("-")}) {
    TProcessResult result;
    if (arguments == "file") {
      result = RunProgram(cProgram, {"--input", Write("odd.raw", bytes + "\x7f")});
    } else {
      // The first piece of 2047 bytes ends in the middle of a 2-byte sample, so an odd count in
      // one read must not be taken for the odd byte at the end of the input.
      result = RunProgram(cProgram, {"--input", "-"}, bytes + "\x7f", {2047, 2049});
    }
    EXPECT_EQ(result.ExitCode, 0) << arguments;
    EXPECT_EQ(result.Out, ExpectedText({cExampleBits})) << arguments;
    EXPECT_NE(result.Err.find("warning"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("odd"), std::string::npos) << result.Err;
    // Standard input has no name to say it is raw, so a note says how it is read.
    const bool piped = arguments == "-";
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), piped ? 2 : 1) << result.Err;
    EXPECT_EQ(result.Err.starts_with("vork3: note: (standard input): no container header"), piped)
        << result.Err;
  }
}

TEST_F(Program, LinesAppearWhileTheInputIsStillOpen) {
  const std::string bytes =
      testsupport::ToRawBytes(testsupport::GenerateFrames({cExampleBits}, {}));
  // A second of silence after the frame completes the blocks that hold its end.
  const std::string silence(2 * 11025, '\0');
  TChild child(cProgram, {"--input", "-"});
  // The silence is 22050 bytes, or 11025 samples: more than ten blocks of 1024. The input is not
  // yet finished when the line is awaited, so output held back until the end of input would fail
  // here.
  child.Write(bytes + silence);
  EXPECT_TRUE(child.WaitForOutput(ExpectedLine(cExampleBits) + "\n", std::chrono::seconds(20)))
      << "output so far: " << child.Out();
  const TProcessResult result = child.Finish();
  EXPECT_EQ(result.ExitCode, 0);
}

TEST_F(Program, EmptyInputAndArbitraryBytesEndCleanly) {
  const TProcessResult empty = RunProgram(cProgram, {"--input", Write("empty.raw", "")});
  EXPECT_EQ(empty.ExitCode, 0);
  EXPECT_EQ(empty.Out, "");
  EXPECT_EQ(empty.Err, "");

  // Random bytes, 524288 samples of them. The output is not compared, since noise may happen to
  // form a frame; what counts is exit code 0 and no ending by a signal.
  std::mt19937 random(8);
  std::string noise(1 << 20, '\0');
  for (char& c : noise)
    c = static_cast<char>(random() & 0xff);
  const TProcessResult result = RunProgram(cProgram, {"--input", "-"}, noise);
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_EQ(result.Signal, 0);
}

TEST_F(Program, FailedOutputIsAnError) {
  const std::string path =
      Write("signal.raw", testsupport::ToRawBytes(testsupport::GenerateFrames({cExampleBits})));
  // Linux opens /dev/full normally but fails each write as if the disk were full, so the error
  // shows only when the program checks its writes.
  TChild child(cProgram, {"--input", path}, "", "/dev/full");
  const TProcessResult result = child.Finish();
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_NE(result.Err.find("cannot write"), std::string::npos) << result.Err;
}

struct TErrorCase {
  const char* Name;
  std::vector<std::string> Arguments;  // "@name" stands for a file in the test folder
  int ExitCode;
  // Text that must occur in the message. "ermission" leaves out the first letter so that either
  // case of it matches.
  const char* Mentions;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the bytes of the struct.
void PrintTo(const TErrorCase& c, std::ostream* out) {
  *out << c.Name;
}

class ProgramError : public Program, public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(ProgramError, OneLineOnStandardErrorAndNonZeroExit) {
  // Each case gets the same files, whether it uses them or not, so the table needs no setup of its
  // own.
  Write("unreadable.raw", std::string(4096, '\0'));
  ::chmod(File("unreadable.raw").c_str(), 0);
  std::filesystem::create_directories(File("folder"));
  // Root can read a file whatever its mode, so the expected error would not occur; only this case
  // is skipped then.
  if (std::string(GetParam().Name) == "Unreadable" &&
      ::access(File("unreadable.raw").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "running with permission to read every file";
  }
  std::vector<std::string> arguments;
  for (const std::string& argument : GetParam().Arguments) {
    // "@folder" becomes the path of that folder in the test's own directory, while "--input"
    // passes unchanged. "@missing.raw" gives a path where nothing was created.
    arguments.push_back(argument.starts_with("@") ? File(argument.substr(1)) : argument);
  }
  const TProcessResult result = RunProgram(cProgram, arguments);
  EXPECT_EQ(result.ExitCode, GetParam().ExitCode);
  EXPECT_EQ(result.Out, "");
  EXPECT_TRUE(result.Err.starts_with("vork3: ")) << result.Err;
  // Exactly one newline: a usage text or a second message after the error would fail the case.
  EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
  EXPECT_NE(result.Err.find(GetParam().Mentions), std::string::npos) << result.Err;
}

// Exit code 1 is for input that cannot be opened or read, 2 for a command line that is refused.
// Several cases of the second kind name "@folder", which would give 1 if it were decoded, so they
// also show that the refusal comes first. The function at the end makes each Name part of the
// test's name, so names must be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramError,
    ::testing::Values(
        TErrorCase{"MissingFile", {"--input", "@missing.raw"}, 1, "No such file"},
        TErrorCase{"Directory", {"--input", "@folder"}, 1, "directory"},
        TErrorCase{"Unreadable", {"--input", "@unreadable.raw"}, 1, "ermission"},
        // Opens, but every read fails, even with the right to read every file.
        TErrorCase{"ReadError", {"--input", "/proc/self/mem"}, 1, "cannot read"},
        TErrorCase{"UnknownOption", {"--frobnicate"}, 2, "frobnicate"},
        TErrorCase{"MissingValue", {"--input"}, 2, "--input PATH needs a value"},
        TErrorCase{"ValueAfterFlag", {"--help=x"}, 2, "--help takes no value"},
        TErrorCase{"NoJobs", {"--jobs", "0", "@folder"}, 2, "--jobs N"},
        TErrorCase{"ChannelNotANumber", {"-c", "two", "@folder"}, 2, "\"two\""},
        TErrorCase{"OptionsButNoFile", {"--jobs=2"}, 2, "nothing to decode"},
        TErrorCase{"WaterfallOfTwoFiles",
                   {"@a.raw", "@b.raw", "--waterfall", "@out.png"},
                   2,
                   "draws one recording"},
        TErrorCase{"UnknownBeforeInput", {"-x", "--input", "@folder"}, 2, "-x"},
        // Live input and a recording exclude each other.
        TErrorCase{"ListenAndInput", {"--listen", "--input", "@folder"}, 2, "--listen"},
        TErrorCase{"DeviceAndInput", {"--device", "1", "@folder"}, 2, "--device"},
        TErrorCase{"ListDevicesAndInput", {"--list-devices", "@folder"}, 2, "--list-devices"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(ProgramInfo, HelpAndVersion) {
  const TProcessResult help = RunProgram(cProgram, {"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Out.find("--input"), std::string::npos) << help.Out;
  EXPECT_EQ(help.Err, "");
  const TProcessResult version = RunProgram(cProgram, {"--version"});
  EXPECT_EQ(version.ExitCode, 0);
  // Compared whole, unlike the help text, so anything printed besides the name and version fails.
  EXPECT_EQ(version.Out, std::string("vork3 ") + VORK3_VERSION + "\n");
}

}  // namespace
}  // namespace vork3
