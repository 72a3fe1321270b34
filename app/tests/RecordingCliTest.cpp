// vork3 on recordings as users have them: containers, rates and channel counts, several files
// at once, and the safety of the waterfall picture.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/Process.h"
#include "app/tests/SignalAtRate.h"
#include "app/tests/TempFolder.h"
#include "testsupport/FskGenerator.h"

namespace vork3 {
namespace {

using process::RunProgram;
using process::TChild;
using process::TProcessResult;
using testsupport::ExpectedLine;

const std::string cProgram = VORK3_BINARY;
const std::vector<std::string> cFrames = {"01101001110100101101011000111010",
                                          "1100101011110000101011001010011101"};

std::string ExpectedText(const std::vector<std::string>& frames, const std::string& prefix = "") {
  std::string text;
  for (const std::string& bits : frames)
    text += prefix + ExpectedLine(bits) + "\n";
  return text;
}

// Writes `channels` (each a list of samples) as a sound file in `format`; false if this
// machine's library cannot write that format.
bool WriteSoundFile(const std::string& path, int format, int rate,
                    const std::vector<std::vector<float>>& channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels.size());
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  std::size_t frames = 0;
  for (const auto& channel : channels)
    frames = std::max(frames, channel.size());
  std::vector<float> interleaved(frames * channels.size(), 0.0f);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (std::size_t f = 0; f < channels[c].size(); ++f)
      interleaved[f * channels.size() + c] = channels[c][f];
  }
  const bool written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames)) ==
                       static_cast<sf_count_t>(frames);
  return sf_close(file) == 0 && written;
}

struct TContainer {
  const char* Name;
  int Format;
  int Rate;
  int Channels;
  bool Streamable;  // readable from standard input
};

void PrintTo(const TContainer& c, std::ostream* out) {
  *out << c.Name;
}

class Container : public TTempFolderTest, public ::testing::WithParamInterface<TContainer> {};

TEST_P(Container, GivesTheLinesOfTheOriginalSignalFromAFileAndFromStandardInput) {
  const TContainer& container = GetParam();
  const std::vector<float> signal = SignalAt(container.Rate, cFrames);
  const std::string path = File("recording");  // no extension: recognised by content
  if (!WriteSoundFile(path, container.Format, container.Rate,
                      std::vector<std::vector<float>>(container.Channels, signal))) {
    GTEST_SKIP() << "this machine's libsndfile cannot write " << container.Name;
  }
  const TProcessResult fromFile = RunProgram(cProgram, {path});
  EXPECT_EQ(fromFile.ExitCode, 0) << fromFile.Err;
  EXPECT_EQ(fromFile.Out, ExpectedText(cFrames));
  EXPECT_EQ(fromFile.Err, "");
  if (container.Streamable) {
    const TProcessResult fromPipe = RunProgram(cProgram, {"-"}, Read(path), {1000, 7, 65536});
    EXPECT_EQ(fromPipe.ExitCode, 0) << fromPipe.Err;
    EXPECT_EQ(fromPipe.Out, ExpectedText(cFrames));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Container,
    ::testing::Values(
        TContainer{"Wav16Mono8000", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, true},
        TContainer{"Wav24Stereo44100", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, true},
        TContainer{"WavFloatStereo48000", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, true},
        TContainer{"Wav16Stereo11025", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 11025, 2, true},
        TContainer{"FlacStereo96000", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 96000, 2, true},
        TContainer{"Flac24Mono22050", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 22050, 1, true},
        TContainer{"VorbisStereo44100", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, true},
        TContainer{"VorbisMono8000", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 8000, 1, true},
        TContainer{"OpusMono48000", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1, true},
        TContainer{"AiffStereo16000", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16000, 2, true},
        TContainer{"Mp3Stereo44100", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, true},
        TContainer{"Mp3Mono16000", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 16000, 1, true},
        TContainer{"Caf32Stereo32000", SF_FORMAT_CAF | SF_FORMAT_PCM_32, 32000, 2, false}),
    [](const auto& info) { return std::string(info.param.Name); });

using Recording = TTempFolderTest;

// Channels hold different signals: the average of both is no signal, each alone is its own.
TEST_F(Recording, ChannelOptionTakesOneChannel) {
  const std::vector<std::string> first = {cFrames[0]};
  const std::vector<std::string> second = {cFrames[1]};
  const std::string path = File("two.wav");
  ASSERT_TRUE(WriteSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100,
                             {SignalAt(44100, first), SignalAt(44100, second)}));
  const TProcessResult one = RunProgram(cProgram, {"--channel", "1", path});
  EXPECT_EQ(one.ExitCode, 0) << one.Err;
  EXPECT_EQ(one.Out, ExpectedText(first));
  const TProcessResult two = RunProgram(cProgram, {"-c2", path});
  EXPECT_EQ(two.ExitCode, 2) << "a short option and its value are two arguments";
  const TProcessResult alsoTwo = RunProgram(cProgram, {"--channel=2", path});
  EXPECT_EQ(alsoTwo.ExitCode, 0) << alsoTwo.Err;
  EXPECT_EQ(alsoTwo.Out, ExpectedText(second));

  const TProcessResult missing = RunProgram(cProgram, {"-c", "3", path});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Out, "");
  EXPECT_NE(missing.Err.find("no channel 3"), std::string::npos) << missing.Err;
}

// A 16-bit mono file at the decoder's rate is not converted at all: lines and picture are
// those of its raw samples, on a noisy signal where any change of a sample would show.
TEST_F(Recording, MonoSixteenBitAtTheDecoderRateIsPassedThroughUnchanged) {
  testsupport::TFskOptions options;
  options.NoiseRms = 3000.0;
  options.Amplitude = 30000.0;  // with the noise, some samples clip at full scale
  const std::vector<std::int16_t> samples = testsupport::GenerateFrames(cFrames, options);
  const std::string raw = Write("signal.raw", testsupport::ToRawBytes(samples));
  const std::string wav = Write("signal.wav", testsupport::ToWavBytes(samples));

  const TProcessResult fromRaw = RunProgram(cProgram, {raw, "-w", File("raw.pgm")});
  const TProcessResult fromWav = RunProgram(cProgram, {wav, "-w", File("wav.pgm")});
  ASSERT_EQ(fromRaw.ExitCode, 0) << fromRaw.Err;
  ASSERT_EQ(fromWav.ExitCode, 0) << fromWav.Err;
  EXPECT_EQ(fromWav.Out, fromRaw.Out);
  EXPECT_FALSE(fromRaw.Out.empty());
  const std::string pictureOfRaw = Read(File("raw.pgm"));
  EXPECT_GT(pictureOfRaw.size(), 1024u * 2);
  EXPECT_TRUE(Read(File("wav.pgm")) == pictureOfRaw);

  const TProcessResult fromPipe = RunProgram(cProgram, {"-", "-w", File("pipe.pgm")}, Read(wav));
  EXPECT_EQ(fromPipe.Out, fromRaw.Out);
  EXPECT_TRUE(Read(File("pipe.pgm")) == pictureOfRaw);
}

struct TDamage {
  const char* Name;
  int Format;
  std::size_t Keep;      // bytes kept from the start of a good file; 0 keeps all
  std::size_t Scramble;  // from this byte on, the content is replaced by noise; 0 for none
  std::string Replace;   // replaces the first bytes of the file, when not empty
};

void PrintTo(const TDamage& d, std::ostream* out) {
  *out << d.Name;
}

class DamagedContainer : public TTempFolderTest, public ::testing::WithParamInterface<TDamage> {};

TEST_P(DamagedContainer, OneErrorLineAndNoLines) {
  const TDamage& damage = GetParam();
  const std::string good = File("good");
  ASSERT_TRUE(WriteSoundFile(good, damage.Format, 44100, {SignalAt(44100, cFrames)}));
  std::string bytes = Read(good);
  if (damage.Keep > 0) bytes.resize(damage.Keep);
  std::mt19937 random(5);
  for (std::size_t k = damage.Scramble; damage.Scramble > 0 && k < bytes.size(); ++k)
    bytes[k] = static_cast<char>(random());
  bytes.replace(0, damage.Replace.size(), damage.Replace);
  const std::string path = Write("damaged", bytes);

  for (const bool fromPipe : {false, true}) {
    const TProcessResult result =
        fromPipe ? RunProgram(cProgram, {"-"}, bytes) : RunProgram(cProgram, {path});
    EXPECT_EQ(result.ExitCode, 1) << fromPipe;
    EXPECT_EQ(result.Out, "") << fromPipe;
    EXPECT_TRUE(result.Err.starts_with("vork3: ")) << result.Err;
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedContainer,
    ::testing::Values(TDamage{"WavHeaderCut", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 30, 0, ""},
                      // Format tag 0x1234, which no decoder knows.
                      TDamage{"WavUnknownEncoding", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 0,
                              std::string("RIFF\xff\xff\xff\x7fWAVEfmt \x10\0\0\0\x34\x12", 22)},
                      TDamage{"FlacFramesScrambled", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0, 200, ""},
                      TDamage{"FlacHeaderCut", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 20, 0, ""},
                      TDamage{"AiffHeaderCut", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 24, 0, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

struct TManyFiles {
  const char* Name;
  std::vector<std::string> Jobs;  // extra arguments
};

// Files in order, each line after its file's name, a missing file reported between them,
// whatever the number of files decoded at once.
TEST_F(Recording, SeveralFilesKeepTheirOrderAndNamesWithAnyNumberOfJobs) {
  std::vector<std::string> arguments;
  std::string expected;
  for (int k = 0; k < 4; ++k) {
    // Longer files first, so that with several jobs the later ones finish earlier.
    std::vector<std::string> frames(static_cast<std::size_t>(6 - k), cFrames[k % 2]);
    const std::string name = File("file" + std::to_string(k) + (k % 2 == 0 ? ".flac" : ".raw"));
    if (k % 2 == 0) {
      ASSERT_TRUE(WriteSoundFile(name, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000,
                                 {SignalAt(48000, frames), SignalAt(48000, frames)}));
    } else {
      Write(name.substr(name.rfind('/') + 1),
            testsupport::ToRawBytes(testsupport::GenerateFrames(frames)));
    }
    arguments.push_back(name);
    expected += ExpectedText(frames, name + ": ");
    if (k == 1) arguments.push_back(File("missing.wav"));
  }
  for (const char* jobs : {"1", "2", "4"}) {
    std::vector<std::string> withJobs = arguments;
    withJobs.insert(withJobs.begin(), {"--jobs", jobs});
    const TProcessResult result = RunProgram(cProgram, withJobs);
    EXPECT_EQ(result.ExitCode, 1) << jobs;
    EXPECT_EQ(result.Out, expected) << jobs;
    EXPECT_EQ(result.Err,
              "vork3: " + File("missing.wav") + ": cannot open it: No such file or directory\n")
        << jobs;
  }
  // Mixed with --input, standard input among them, named as grep names it.
  const std::string raw = testsupport::ToRawBytes(testsupport::GenerateFrames({cFrames[0]}));
  const TProcessResult mixed = RunProgram(cProgram, {"-", "--input", arguments[0]}, raw);
  EXPECT_EQ(mixed.ExitCode, 0) << mixed.Err;
  EXPECT_TRUE(mixed.Out.starts_with("(standard input): " + ExpectedLine(cFrames[0]) + "\n"))
      << mixed.Out;
}

TEST_F(Recording, FileNamesAreUsedAsTheirBytes) {
  const std::string input =
      Write("sig\xff\xfe.raw", testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames)));
  const std::string picture = File("pic\xe9.pgm");
  const TProcessResult result = RunProgram(cProgram, {input, "--", input, "-w", picture});
  // After -- every argument is a file: -w too.
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Out, ExpectedText(cFrames, input + ": ") + ExpectedText(cFrames, input + ": "));
  EXPECT_NE(result.Err.find("vork3: -w: cannot open it"), std::string::npos) << result.Err;
  const TProcessResult one = RunProgram(cProgram, {"--waterfall", picture, "--", input});
  ASSERT_EQ(one.ExitCode, 0) << one.Err;
  EXPECT_EQ(one.Out, ExpectedText(cFrames));
  EXPECT_TRUE(std::filesystem::exists(picture));
}

struct TRawCase {
  const char* Name;
  int Rate;
  int Encoding;  // the library's subformat and byte order
  int Channels;
  std::vector<std::string> Options;
};

void PrintTo(const TRawCase& c, std::ostream* out) {
  *out << c.Name;
}

class RawInput : public TTempFolderTest, public ::testing::WithParamInterface<TRawCase> {};

// The same samples without a header, described on the command line, give exactly the lines of
// the WAV file that holds them, from a file and from standard input in odd pieces.
TEST_P(RawInput, DescribedSamplesDecodeAsTheSameSamplesInAWavFile) {
  const TRawCase& c = GetParam();
  const std::vector<std::vector<float>> channels(c.Channels, SignalAt(c.Rate, cFrames));
  const std::string raw = File("signal.bin");
  const std::string wav = File("signal.wav");
  ASSERT_TRUE(WriteSoundFile(raw, SF_FORMAT_RAW | c.Encoding, c.Rate, channels));
  // WAV has no signed 8-bit samples; AIFF has.
  const int container =
      (c.Encoding & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_S8 ? SF_FORMAT_AIFF : SF_FORMAT_WAV;
  ASSERT_TRUE(WriteSoundFile(wav, container | (c.Encoding & SF_FORMAT_SUBMASK), c.Rate, channels));
  const TProcessResult fromWav = RunProgram(cProgram, {wav});
  ASSERT_EQ(fromWav.Out, ExpectedText(cFrames)) << fromWav.Err;

  std::vector<std::string> arguments = c.Options;
  arguments.push_back(raw);
  const TProcessResult fromFile = RunProgram(cProgram, arguments);
  EXPECT_EQ(fromFile.ExitCode, 0) << fromFile.Err;
  EXPECT_EQ(fromFile.Out, fromWav.Out);
  EXPECT_EQ(fromFile.Err, "") << "described raw input needs no note";
  arguments.back() = "-";
  const TProcessResult fromPipe = RunProgram(cProgram, arguments, Read(raw), {1000, 7, 65536});
  EXPECT_EQ(fromPipe.ExitCode, 0) << fromPipe.Err;
  EXPECT_EQ(fromPipe.Out, fromWav.Out);
  EXPECT_EQ(fromPipe.Err, "");
  // Undescribed, the same bytes are the default raw samples, which the note says.
  if (c.Rate != 11025) {
    const TProcessResult guessed = RunProgram(cProgram, {raw});
    EXPECT_NE(guessed.Out, fromWav.Out);
    EXPECT_EQ(guessed.Err, "vork3: note: " + raw +
                               ": no container header, so it is read as raw signed 16-bit "
                               "little-endian mono at 11025 Hz (describe it with --rate, "
                               "--format, --channels)\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RawInput,
    ::testing::Values(
        TRawCase{"S16le48000", 48000, SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 1, {"--rate", "48000"}},
        TRawCase{"S16le24000", 24000, SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 1, {"--rate=24000"}},
        TRawCase{"F32le22050Stereo",
                 22050,
                 SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE,
                 2,
                 {"--rate", "22050", "--format", "f32le", "--channels", "2"}},
        TRawCase{"S16be11025", 11025, SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, 1, {"--format", "s16be"}},
        TRawCase{"U8At8000", 8000, SF_FORMAT_PCM_U8, 1, {"--format", "u8", "--rate", "8000"}},
        TRawCase{"S8Stereo16000",
                 16000,
                 SF_FORMAT_PCM_S8,
                 2,
                 {"--format", "s8", "--rate", "16000", "--channels", "2"}},
        TRawCase{"S32le12500",
                 12500,
                 SF_FORMAT_PCM_32 | SF_ENDIAN_LITTLE,
                 1,
                 {"--format", "s32le", "--rate", "12500"}}),
    [](const auto& info) { return std::string(info.param.Name); });

using RawDescription = TTempFolderTest;

// Raw samples piped in undescribed are read at 11025 Hz, which a note says. The generator's
// signal with a second of one tone before the frames (as played to a sound card), taken to
// 48 kHz, slices into a frame of thousands of one symbol: a second note (once) names --rate.
// Standard output is what it always was, and with --rate the notes go.
TEST_F(RawDescription, UndescribedStandardInputIsNotedAndAWrongRateNamesTheFix) {
  const std::string readAsDefault =
      "vork3: note: (standard input): no container header, so it is read as raw signed 16-bit "
      "little-endian mono at 11025 Hz (describe it with --rate, --format, --channels)\n";
  std::vector<std::string> frames;
  for (int k = 0; k < 10; ++k)
    frames.insert(frames.end(), cFrames.begin(), cFrames.end());
  testsupport::TFskOptions options;
  options.LeadPeriods = 600;
  const std::vector<std::int16_t> generated = testsupport::GenerateFrames(frames, options);
  // Linear interpolation is enough for tones this far below half of either rate.
  auto at = [&generated](int rate) {
    std::vector<float> samples;
    const double step = 11025.0 / rate;
    for (double t = 0; t + 1 < static_cast<double>(generated.size()); t += step) {
      const auto k = static_cast<std::size_t>(t);
      const double f = t - static_cast<double>(k);
      samples.push_back(
          static_cast<float>(((1 - f) * generated[k] + f * generated[k + 1]) / 32768));
    }
    return samples;
  };
  const struct {
    int Rate;
    bool WrongRateNote;
  } cases[] = {{11025, false}, {24000, false}, {48000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Rate);
    const std::string raw = File("signal.bin");
    ASSERT_TRUE(WriteSoundFile(raw, SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, c.Rate,
                               {at(c.Rate)}));
    const TProcessResult piped = RunProgram(cProgram, {"-"}, Read(raw), {1000, 7, 65536});
    EXPECT_EQ(piped.ExitCode, 0) << piped.Err;
    if (c.Rate == 11025) {
      EXPECT_EQ(piped.Out, ExpectedText(frames));
    }
    const std::string wrongRate =
        "as audio at another rate gives; it is read as 11025 Hz (give its "
        "rate with --rate)\n";
    if (c.WrongRateNote) {
      EXPECT_TRUE(piped.Err.starts_with(readAsDefault + "vork3: note: (standard input): a frame "))
          << piped.Err;
      EXPECT_TRUE(piped.Err.ends_with(wrongRate)) << piped.Err;
      EXPECT_EQ(std::count(piped.Err.begin(), piped.Err.end(), '\n'), 2) << piped.Err;
    } else {
      EXPECT_EQ(piped.Err, readAsDefault);
    }
    const TProcessResult described =
        RunProgram(cProgram, {"--rate", std::to_string(c.Rate), "-"}, Read(raw));
    EXPECT_EQ(described.ExitCode, 0) << described.Err;
    EXPECT_EQ(described.Out, ExpectedText(frames));
    EXPECT_EQ(described.Err, "");
  }
}

// A header says what the samples are; a description beside it is refused, file by file.
TEST_F(RawDescription, IsRefusedForAFileWithAHeader) {
  const std::string flac = File("rec.flac");
  ASSERT_TRUE(
      WriteSoundFile(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, {SignalAt(48000, cFrames)}));
  const TProcessResult refused = RunProgram(cProgram, {"--rate", "48000", flac});
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Out, "");
  EXPECT_EQ(refused.Err, "vork3: " + flac +
                             ": it has a FLAC header that gives its rate and format: leave out "
                             "--rate, --format and --channels\n");
  const TProcessResult piped = RunProgram(cProgram, {"--channels", "1", "-"}, Read(flac));
  EXPECT_EQ(piped.ExitCode, 1);
  EXPECT_EQ(std::count(piped.Err.begin(), piped.Err.end(), '\n'), 1) << piped.Err;
  // Names that say raw, and standard input, need no note; a cut last frame gets a warning.
  const std::string samples = testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames));
  for (const char* name : {"a.raw", "a.pcm", "a.s16"}) {
    const TProcessResult quiet = RunProgram(cProgram, {Write(name, samples)});
    EXPECT_EQ(quiet.Out, ExpectedText(cFrames)) << name;
    EXPECT_EQ(quiet.Err, "") << name;
  }
  const TProcessResult cut =
      RunProgram(cProgram, {"--format", "s32le", "-"}, samples.substr(0, samples.size() - 2));
  EXPECT_EQ(cut.ExitCode, 0);
  EXPECT_NE(cut.Err.find("ignoring the last 2 bytes"), std::string::npos) << cut.Err;
}

// Two radios on the two channels of one file: each channel gets its own decoder and its lines
// say which it is, in the order their frames end.
TEST_F(RawDescription, EveryChannelIsDecodedOnItsOwn) {
  const std::vector<std::string> first = {cFrames[0], cFrames[1]};
  const std::vector<std::string> second = {cFrames[1]};
  std::vector<float> late = SignalAt(44100, second);
  late.insert(late.begin(), 44100 / 10, 0.0f);  // ends a little after the first channel's
  const std::string wav = File("two.wav");
  ASSERT_TRUE(
      WriteSoundFile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {SignalAt(44100, first), late}));
  const std::string one = RunProgram(cProgram, {"--channel", "1", wav}).Out;
  const std::string two = RunProgram(cProgram, {"--channel", "2", wav}).Out;
  ASSERT_EQ(one, ExpectedText(first));
  ASSERT_EQ(two, ExpectedText(second));
  const TProcessResult all = RunProgram(cProgram, {"--channel", "all", wav});
  EXPECT_EQ(all.ExitCode, 0) << all.Err;
  EXPECT_EQ(all.Out, "ch1: " + ExpectedLine(first[0]) + "\nch1: " + ExpectedLine(first[1]) +
                         "\nch2: " + ExpectedLine(second[0]) + "\n");
  // After the file's name when there are several; as a field in JSON.
  const TProcessResult named = RunProgram(cProgram, {"-c", "all", wav, wav});
  EXPECT_TRUE(named.Out.starts_with(wav + ": ch1: " + ExpectedLine(first[0]) + "\n")) << named.Out;
  const TProcessResult json = RunProgram(cProgram, {"-c", "all", "--json", wav});
  EXPECT_NE(json.Out.find("\"channel\":2"), std::string::npos) << json.Out;
  std::size_t figures = 0;
  for (std::size_t at = 0; (at = json.Out.find("\"level_dbfs\"", at)) != std::string::npos; ++at)
    ++figures;
  EXPECT_EQ(figures, 3u) << "every channel's frames carry their signal figures: " << json.Out;
  // Raw stereo from standard input, each channel on its own.
  const std::string raw = File("two.raw");
  ASSERT_TRUE(
      WriteSoundFile(raw, SF_FORMAT_RAW | SF_FORMAT_PCM_16, 44100, {SignalAt(44100, first), late}));
  const TProcessResult piped =
      RunProgram(cProgram, {"-c", "all", "--rate", "44100", "--channels", "2", "-"}, Read(raw));
  EXPECT_EQ(piped.Out, all.Out) << piped.Err;
}

using WaterfallSafety = TTempFolderTest;

TEST_F(WaterfallSafety, AWriteErrorFailsAndLeavesNoFileBehind) {
  std::filesystem::create_symlink("/dev/full", File("full.png"));
  const std::string input =
      Write("in.raw", testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames)));
  const TProcessResult result = RunProgram(cProgram, {input, "-w", File("full.png")});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Out, ExpectedText(cFrames)) << "the lines are still decoded";
  EXPECT_NE(result.Err.find("No space left on device"), std::string::npos) << result.Err;
  EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;

  // A failed run leaves an existing picture as it was and no temporary files.
  const std::string old = Write("old.png", "the old picture");
  const TProcessResult failed = RunProgram(cProgram, {File("missing.raw"), "-w", old});
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_EQ(Read(old), "the old picture");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(File("")))
    ++entries;
  EXPECT_EQ(entries, 3u) << "full.png, in.raw and old.png";
}

TEST_F(WaterfallSafety, TheInputAsOutputIsRefusedAndLeftUntouched) {
  const std::string bytes = testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames));
  const std::string input = Write("rec.png", bytes);
  std::filesystem::create_symlink(input, File("link.png"));
  for (const std::string& out : {input, File("link.png"), File("./rec.png")}) {
    const TProcessResult result = RunProgram(cProgram, {"-i", input, "-w", out});
    EXPECT_EQ(result.ExitCode, 2) << out;
    EXPECT_EQ(result.Out, "") << out;
    EXPECT_NE(result.Err.find("overwrite"), std::string::npos) << result.Err;
  }
  EXPECT_TRUE(Read(input) == bytes);
}

// Refused before any input is read: an endless input must not delay the answer. A name that
// is no picture's is a wrong command line (2); a folder that is not there, a failed output (1).
TEST_F(WaterfallSafety, AnUnusableOutputIsRefusedBeforeReading) {
  const std::pair<std::string, int> cases[] = {
      {File("none/out.png"), 1}, {File("out.gif"), 2}, {File(""), 2}};
  for (const auto& [out, code] : cases) {
    TChild child(cProgram, {"-", "-w", out});
    child.Write(std::string(4096, '\0'));
    EXPECT_TRUE(child.WaitForEnd(std::chrono::seconds(20)))
        << "refused without waiting for the input to end";
    const TProcessResult result = child.Finish();
    EXPECT_EQ(result.ExitCode, code) << out;
    EXPECT_TRUE(result.Err.starts_with("vork3: cannot write the waterfall to ")) << result.Err;
    // Listening, the path is refused before any input opens.
    const TProcessResult listen = RunProgram(cProgram, {"--listen", "-w", out});
    EXPECT_EQ(listen.ExitCode, code) << out << listen.Err;
    EXPECT_TRUE(listen.Err.starts_with("vork3: cannot write the waterfall to ")) << listen.Err;
  }
}

TEST_F(WaterfallSafety, InterruptionEndsTheInputAndKeepsLinesAndPicture) {
  for (const int signal : {SIGINT, SIGTERM}) {
    TChild child(cProgram, {"-", "-w", File("partial.pgm")});
    const std::string bytes = testsupport::ToRawBytes(testsupport::GenerateFrames({cFrames[0]}));
    child.Write(bytes + std::string(2 * 11025, '\0'));
    ASSERT_TRUE(child.WaitForOutput(ExpectedLine(cFrames[0]) + "\n", std::chrono::seconds(20)));
    child.Signal(signal);
    EXPECT_TRUE(child.WaitForEnd(std::chrono::seconds(20))) << "the input is still open";
    const TProcessResult result = child.Finish();
    EXPECT_EQ(result.ExitCode, 0) << signal << result.Err;
    EXPECT_EQ(result.Out, ExpectedText({cFrames[0]}));
    const std::string picture = Read(File("partial.pgm"));
    const std::size_t blocks = (bytes.size() / 2 + 11025) / 1024;
    EXPECT_TRUE(picture.starts_with("P5\n1024 ")) << picture.substr(0, 20);
    EXPECT_GE(picture.size(), blocks * 1024) << signal;
    std::filesystem::remove(File("partial.pgm"));
  }
}

// ---- Damaged, cut and streamed recordings: the same verdict from a file and from a pipe ----

// A WAV header for 16-bit mono at 11025 Hz with the given sizes, `extra` chunks before the
// format chunk.
std::string WavHeader(std::uint32_t riffSize, std::uint32_t dataSize,
                      const std::string& extra = "") {
  auto word = [](std::uint32_t value) {
    std::string bytes;
    for (int k = 0; k < 4; ++k)
      bytes += static_cast<char>((value >> (8 * k)) & 0xFF);
    return bytes;
  };
  return "RIFF" + word(riffSize) + "WAVE" + extra + "fmt " + word(16) +
         std::string("\x01\x00\x01\x00", 4) + word(11025) + word(22050) +
         std::string("\x02\x00\x10\x00", 4) + "data" + word(dataSize);
}

// Stderr with the input's name replaced by NAME, so that a file and a pipe compare.
std::string Named(std::string text, const std::string& name) {
  for (std::size_t at; (at = text.find(name)) != std::string::npos;)
    text.replace(at, name.size(), "NAME");
  return text;
}

struct THostile {
  const char* Name;
  int Format;        // written with the sound file library; 0 for a WAV made by hand
  double Keep;       // the share of the bytes kept; 1 keeps all
  double Flip;       // from this share of the bytes on, every 7th byte is inverted; 0 for none
  int ExitCode;      // the verdict, the same from a file and from a pipe
  const char* Says;  // in the one line of standard error, or "" for none
};

void PrintTo(const THostile& h, std::ostream* out) {
  *out << h.Name;
}

class Hostile : public TTempFolderTest, public ::testing::WithParamInterface<THostile> {};

TEST_P(Hostile, FileAndPipeGiveTheSameLinesMessageAndExitCode) {
  const THostile& hostile = GetParam();
  const std::vector<std::string> frames = {cFrames[0], cFrames[1], cFrames[0]};
  std::string bytes;
  if (hostile.Format == 0) {
    const std::string sound = testsupport::ToRawBytes(testsupport::GenerateFrames(frames));
    bytes = WavHeader(static_cast<std::uint32_t>(36 + sound.size()),
                      static_cast<std::uint32_t>(sound.size())) +
            sound;
  } else {
    const std::string good = File("good");
    if (!WriteSoundFile(good, hostile.Format, 22050, {SignalAt(22050, frames)})) {
      GTEST_SKIP() << "this machine's libsndfile cannot write " << hostile.Name;
    }
    bytes = Read(good);
  }
  bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * hostile.Keep));
  for (auto k = static_cast<std::size_t>(static_cast<double>(bytes.size()) * hostile.Flip);
       hostile.Flip > 0 && k < bytes.size(); k += 7)
    bytes[k] = static_cast<char>(~bytes[k]);
  const std::string path = Write("hostile", bytes);

  const TProcessResult fromFile = RunProgram(cProgram, {path});
  const TProcessResult fromPipe = RunProgram(cProgram, {"-"}, bytes, {4096, 3, 65536});
  EXPECT_EQ(fromFile.ExitCode, hostile.ExitCode) << fromFile.Err;
  EXPECT_EQ(fromPipe.ExitCode, fromFile.ExitCode) << fromPipe.Err;
  EXPECT_EQ(fromPipe.Out, fromFile.Out);
  EXPECT_EQ(Named(fromPipe.Err, "(standard input)"), Named(fromFile.Err, path));
  // The lines decoded up to the damage are printed, and nothing else.
  EXPECT_TRUE(ExpectedText(frames).starts_with(fromFile.Out)) << fromFile.Out;
  if (*hostile.Says == '\0') {
    EXPECT_EQ(fromFile.Err, "");
  } else {
    EXPECT_TRUE(fromFile.Err.starts_with("vork3: " + path + ": ")) << fromFile.Err;
    EXPECT_EQ(std::count(fromFile.Err.begin(), fromFile.Err.end(), '\n'), 1) << fromFile.Err;
    EXPECT_NE(fromFile.Err.find(hostile.Says), std::string::npos) << fromFile.Err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(
        THostile{"WavWhole", 0, 1.0, 0, 0, ""},
        THostile{"Mp3Cut", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0.6, 0, 1, "cut short"},
        THostile{"FlacFlipped", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0, 0.5, 1, "damaged"},
        THostile{"WavCut", 0, 0.6, 0, 1, "cut short"},
        THostile{"WavFloatCut", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5, 0, 1, "cut short"},
        THostile{"FlacCut", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.6, 0, 1, "at 0:0"},
        THostile{"AiffCut", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0.6, 0, 1, "cut short"},
        THostile{"VorbisFlipped", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1.0, 0.5, 1, "malformed"},
        THostile{"Mp3Flipped", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1.0, 0.5, 1, "damaged"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Headers written before a live recording ends do not know its length; such a WAV just ends.
TEST_F(Recording, AWavOfUnknownLengthEndsWithoutAnError) {
  const std::string sound = testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames));
  for (const auto& [riff, data] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}, {0x7FFFFFFF, 0x7FFFFFDB}, {36, 0}}) {
    const std::string bytes = WavHeader(riff, data) + sound;
    const std::string path = Write("open.wav", bytes);
    for (const bool fromPipe : {false, true}) {
      const TProcessResult result =
          fromPipe ? RunProgram(cProgram, {"-"}, bytes) : RunProgram(cProgram, {path});
      EXPECT_EQ(result.ExitCode, 0) << std::hex << data << " " << result.Err;
      EXPECT_EQ(result.Out, ExpectedText(cFrames)) << std::hex << data;
      EXPECT_EQ(result.Err, "");
    }
  }
}

// A WAV from a pipe is decoded as it arrives: the first line comes while the writer still
// holds the pipe open, whatever length the header gives.
TEST_F(Recording, AWavStreamIsDecodedAsItArrives) {
  const std::string frame = testsupport::ToRawBytes(testsupport::GenerateFrames({cFrames[0]}));
  for (const std::uint32_t data : {0xFFFFFFFFu, 0x7FFFFFDBu, 1u << 30}) {
    TChild child(cProgram, {"-"});
    child.Write(WavHeader(data + 36, data));
    child.Write(frame + std::string(11025, '\0'));
    EXPECT_TRUE(child.WaitForOutput(ExpectedLine(cFrames[0]) + "\n", std::chrono::seconds(20)))
        << std::hex << data << ": no line before the writer ends";
    child.Signal(SIGINT);
    const TProcessResult result = child.Finish();
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
  }
  // FLAC and Ogg likewise: half of a longer recording gives its first line.
  for (const int format : {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_OGG | SF_FORMAT_VORBIS}) {
    // Faint noise after the frame, so that the bytes grow with the time even compressed.
    std::vector<float> signal = SignalAt(22050, {cFrames[0]});
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    for (int k = 0; k < 20 * 22050; ++k)
      signal.push_back(noise(random));
    ASSERT_TRUE(WriteSoundFile(File("long"), format, 22050, {signal}));
    const std::string bytes = Read(File("long"));
    TChild child(cProgram, {"-"});
    child.Write(bytes.substr(0, bytes.size() / 2));
    EXPECT_TRUE(child.WaitForOutput(ExpectedLine(cFrames[0]) + "\n", std::chrono::seconds(20)))
        << std::hex << format << ": no line before the writer ends";
    child.Signal(SIGINT);
    EXPECT_EQ(child.Finish().ExitCode, 0);
  }
}

// A header may claim a chunk of 2 GB before the format: the chunk is read past, never held.
// Under an address-space limit that a held copy of the chunk would exceed, the program still
// decodes the sound after it.
TEST_F(Recording, AHugeChunkOnAStreamIsReadPastInBoundedMemory) {
  const std::size_t chunk = 96u << 20;  // bytes actually sent of the claimed 2 GB
  const std::string list = "LIST" + std::string("\xf0\xff\xff\x7f", 4);
  const std::string sound = testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames));
  const TProcessResult base =
      RunProgram("/bin/sh", {"-c", "ulimit -v 400000 && exec \"$0\" -", cProgram},
                 WavHeader(0xFFFFFFFF, 0xFFFFFFFF) + sound);
  if (base.Out != ExpectedText(cFrames)) {
    // A sanitizer's shadow memory takes more address space than any such limit allows.
    GTEST_SKIP() << "the program does not run under an address-space limit here: " << base.Err;
  }
  // The chunk's bytes, then the end of the stream: the program must not have kept them.
  std::string bytes = "RIFF" + std::string("\xff\xff\xff\xff", 4) + "WAVE" + list;
  bytes.resize(bytes.size() + chunk, 'x');
  const TProcessResult result = RunProgram(
      "/bin/sh", {"-c", "ulimit -v 400000 && exec \"$0\" -", cProgram}, bytes, {1 << 20});
  EXPECT_EQ(result.ExitCode, 1) << result.Err;
  EXPECT_EQ(result.Signal, 0);
  EXPECT_EQ(result.Err,
            "vork3: (standard input): cannot decode it: it ends before its sound "
            "begins\n");
  // A chunk that ends, then the sound.
  std::string small = "RIFF" + std::string("\xff\xff\xff\xff", 4) + "WAVE" + "LIST" +
                      std::string("\x00\x00\x00\x06", 4);
  small.resize(small.size() + (96u << 20), 'x');
  const std::string whole = small + WavHeader(0, 0).substr(12) + sound;
  const TProcessResult after = RunProgram(
      "/bin/sh", {"-c", "ulimit -v 400000 && exec \"$0\" -", cProgram}, whole, {1 << 20});
  EXPECT_EQ(after.ExitCode, 0) << after.Err;
  EXPECT_EQ(after.Out, ExpectedText(cFrames));
}

TEST_F(Recording, StandardInputNamedTwiceIsRefused) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-", "-"}, {"-i", "-", "-"}, {"-", "x", "-"}}) {
    const TProcessResult result = RunProgram(cProgram, arguments, std::string(40000, '\0'));
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_EQ(result.Out, "");
    EXPECT_TRUE(result.Err.starts_with("vork3: standard input (-) is named more than once"))
        << result.Err;
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), 1) << result.Err;
  }
}

// Names in messages are escaped as on the command line: one line, no terminal control.
TEST_F(Recording, NamesInMessagesAreEscaped) {
  const std::string name = File("a\nb\x1b[2J.wav");
  const std::string escaped = File("a\\x0ab\\x1b[2J.wav");
  const TProcessResult missing = RunProgram(cProgram, {name});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_EQ(missing.Err, "vork3: " + escaped + ": cannot open it: No such file or directory\n");
  Write("a\nb\x1b[2J.wav", WavHeader(1000, 964) + std::string(100, '\0'));
  const TProcessResult cut = RunProgram(cProgram, {name});
  EXPECT_EQ(cut.ExitCode, 1);
  EXPECT_TRUE(cut.Err.starts_with("vork3: " + escaped + ": it ends at 0:00.0")) << cut.Err;
  EXPECT_EQ(std::count(cut.Err.begin(), cut.Err.end(), '\n'), 1) << cut.Err;
  const TProcessResult picture = RunProgram(cProgram, {"-", "-w", File("p\r.gif")}, "");
  EXPECT_EQ(picture.ExitCode, 2);
  EXPECT_NE(picture.Err.find(File("p\\x0d.gif")), std::string::npos) << picture.Err;
}

// A header with a rate of 0 is reported in plain words, not in the library's.
TEST_F(Recording, ARateOfZeroIsSaidPlainly) {
  std::string bytes = WavHeader(1000, 964) + std::string(964, '\0');
  bytes.replace(24, 4, std::string(4, '\0'));
  const std::string path = Write("zero.wav", bytes);
  for (const bool fromPipe : {false, true}) {
    const TProcessResult result =
        fromPipe ? RunProgram(cProgram, {"-"}, bytes) : RunProgram(cProgram, {path});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Err.find("cannot decode it: its header gives a sample rate of 0\n"),
              std::string::npos)
        << result.Err;
  }
}

// A pipe with no writer, as input or as the picture: the first signal ends the program, as
// that signal does, and leaves nothing behind.
TEST_F(Recording, APipeWithNoOtherEndDoesNotHoldOffTheFirstSignal) {
  ASSERT_EQ(::mkfifo(File("in.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(File("out.pgm").c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> runs = {{File("in.fifo")},
                                                      {"-", "-w", File("out.pgm")},
                                                      {File("in.fifo"), "-w", File("p.png")},
                                                      {"--listen", "-w", File("out.pgm")}};
  for (const std::vector<std::string>& arguments : runs) {
    for (const int signal : {SIGTERM, SIGINT}) {
      TChild child(cProgram, arguments);
      // Time to reach the wait; a signal before it would end the program the same way.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      child.Signal(signal);
      EXPECT_TRUE(child.WaitForEnd(std::chrono::seconds(10))) << arguments.back() << " " << signal;
      if (!child.WaitForEnd(std::chrono::milliseconds(1))) child.Signal(SIGKILL);
      const TProcessResult result = child.Finish();
      EXPECT_EQ(result.Signal, signal) << arguments.back() << " " << result.Err;
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(File("")))
        ++entries;
      EXPECT_EQ(entries, 2u) << "only the two pipes";
    }
  }
}

using WaterfallOutput = TTempFolderTest;

std::string FrameBytes() {
  return testsupport::ToRawBytes(testsupport::GenerateFrames(cFrames));
}

// A replaced picture keeps the old file's mode; a link is followed, also to a file that is
// not there yet; a name as long as the system allows is taken.
TEST_F(WaterfallOutput, KeepsModeFollowsLinksAndTakesLongNames) {
  const std::string input = Write("in.raw", FrameBytes());
  const std::string old = Write("private.pgm", "old");
  ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
  ASSERT_EQ(RunProgram(cProgram, {input, "-w", old}).ExitCode, 0);
  struct stat status {};
  ASSERT_EQ(::stat(old.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(Read(old).starts_with("P5\n"));

  std::filesystem::create_directory(File("real"));
  std::filesystem::create_symlink("real/pic.pgm", File("link.pgm"));
  std::filesystem::create_symlink("real/new.pgm", File("dangling.pgm"));
  Write("real/pic.pgm", "old");
  for (const char* link : {"link.pgm", "dangling.pgm"}) {
    const TProcessResult result = RunProgram(cProgram, {input, "-w", File(link)});
    ASSERT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_TRUE(std::filesystem::is_symlink(File(link))) << link;
    EXPECT_TRUE(Read(File(link)).starts_with("P5\n")) << link;
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(File("real")))
    ++entries;
  EXPECT_EQ(entries, 2u) << "pic.pgm and new.pgm, nothing else";

  const std::string longName = std::string(255 - 4, 'w') + ".png";
  const TProcessResult result = RunProgram(cProgram, {input, "-w", File(longName)});
  EXPECT_EQ(result.ExitCode, 0) << result.Err;
  EXPECT_TRUE(std::filesystem::exists(File(longName)));
}

// Killed outright while drawing, the program leaves no file beside OUT.
TEST_F(WaterfallOutput, SigkillLeavesNothingBehind) {
  Write("out.png", "old");
  TChild child(cProgram, {"-", "-w", File("out.png")});
  child.Write(FrameBytes() + std::string(20 * 11025, '\0'));
  ASSERT_TRUE(child.WaitForOutput(ExpectedLine(cFrames[0]) + "\n", std::chrono::seconds(20)));
  child.Signal(SIGKILL);
  const TProcessResult result = child.Finish();
  EXPECT_EQ(result.Signal, SIGKILL);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(File("")))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"out.png"});
  EXPECT_EQ(Read(File("out.png")), "old");
}

}  // namespace
}  // namespace vork3
