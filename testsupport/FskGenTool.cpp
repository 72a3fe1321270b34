// vork3-fskgen: writes a test signal of FSK frames as raw s16le samples or a WAV file.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/Escape.h"
#include "testsupport/FskGenerator.h"

namespace {

// Exit code of a wrong command line, as for vork3.
constexpr int cUsageError = 2;

}  // namespace

// The whole signal is built in memory before the output is opened, so a rejected command line
// never touches an existing file. Exit codes are 0 when everything was written, 1 when the output
// could not be opened or written, and cUsageError for a bad command line.
int main(int argc, char** argv) {
  using vork3::testsupport::TFskOptions;
  CLI::App app{
      "Writes continuous-phase two-tone FSK frames (1500/900 Hz, 600 symbols/s) at\n"
      "11025 samples/s, mono 16-bit, for testing vork3. A period is one symbol\n"
      "period, 1/600 s.",
      "vork3-fskgen"};
  // Options and their descriptions fit in 80 columns; longer option names put the
  // description on a line of its own.
  app.get_formatter()->column_width(28);
  app.set_version_flag("--version", std::string("vork3-fskgen ") + VORK3_VERSION);
  std::vector<std::string> frames;
  int repeat = 1;
  std::string output = "-";
  std::string format = "raw";
  std::string firstTone = "lower";
  TFskOptions options;
  constexpr int cMaxInt = std::numeric_limits<int>::max();
  // The check follows CLI11's convention: an empty string accepts the value, any other text is the
  // error shown. An empty frame needs its own test, since find_first_not_of finds nothing wrong in
  // an empty string either.
  app.add_option("-b,--bits", frames, "Symbols of one frame (0 and 1); repeat for more")
      ->required()
      ->check([](const std::string& bits) {
        return bits.find_first_not_of("01") == std::string::npos && !bits.empty()
                   ? std::string()
                   : std::string("frame bits must be 0 and 1");
      });
  app.add_option("-r,--repeat", repeat, "Send the list of frames this many times")
      ->check(CLI::Range(1, cMaxInt).description("POSITIVE"));
  app.add_option("-o,--output", output, "Output file, - for standard output")
      ->capture_default_str();
  app.add_option("-f,--format", format, "raw (s16le) or wav")
      ->check(CLI::IsMember({"raw", "wav"}))
      ->capture_default_str();
  // From here on the numeric options are bound straight to the fields of TFskOptions, so the
  // defaults shown by --help are that struct's initial values, captured before parsing changes
  // them.
  app.add_option("-a,--amplitude", options.Amplitude, "Peak amplitude; clipped to 16 bits")
      ->capture_default_str();
  app.add_option("-n,--noise", options.NoiseRms, "White noise, RMS in sample units")
      ->capture_default_str();
  app.add_option("--seed", options.NoiseSeed, "Noise seed")->capture_default_str();
  app.add_option("--offset", options.FrequencyOffset, "Frequency offset of both tones, Hz")
      ->capture_default_str();
  app.add_option("--rate-error", options.RateErrorPercent, "Symbol rate error, percent")
      ->capture_default_str();
  app.add_option("--phase", options.StartPhase, "Start phase, radians")->capture_default_str();
  // The generator casts both silence lengths to an unsigned size, where a negative count would
  // become a huge one; the range check keeps such values out.
  app.add_option("--lead-silence", options.LeadingSilence, "Samples of silence before")
      ->check(CLI::Range(0, cMaxInt).description("NONNEGATIVE"))
      ->capture_default_str();
  app.add_option("--trail-silence", options.TrailingSilence, "Samples of silence after")
      ->check(CLI::Range(0, cMaxInt).description("NONNEGATIVE"))
      ->capture_default_str();
  app.add_option("--lead", options.LeadPeriods, "Periods of one tone before the first frame")
      ->capture_default_str();
  app.add_option("--gap", options.GapPeriods, "Periods of one tone between frames")
      ->capture_default_str();
  app.add_option("--tail", options.TailPeriods, "Periods of one tone after the last frame")
      ->capture_default_str();
  app.add_option("--close", options.ClosePeriods,
                 "Periods after the tail (lets the last frame print)")
      ->capture_default_str();
  app.add_option("--first-tone", firstTone, "Tone of the lead: lower or upper")
      ->check(CLI::IsMember({"lower", "upper"}))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI::Success derives from CLI::ParseError, so this handler has to come first; otherwise
    // --help and --version would end as usage errors.
    return app.exit(e);  // --help or --version, printed on standard output
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vork3-fskgen: %s (see vork3-fskgen --help)\n",
                 vork3::EscapeControl(e.what()).c_str());
    return cUsageError;
  }

  // IsMember has already limited the name to the two choices, so whatever is not "upper" is
  // "lower".
  options.FirstTone =
      firstTone == "upper" ? vork3::testsupport::TTone::Upper : vork3::testsupport::TTone::Lower;
  std::vector<std::string> all;
  // The list is repeated as a whole: frames A and B with --repeat 2 become A, B, A, B. The
  // generator sees one long list, so the lead and tail occur once and the gap also separates the
  // copies.
  for (int k = 0; k < repeat; ++k)
    all.insert(all.end(), frames.begin(), frames.end());
  const auto samples = vork3::testsupport::GenerateFrames(all, options);
  const std::string bytes = format == "wav" ? vork3::testsupport::ToWavBytes(samples)
                                            : vork3::testsupport::ToRawBytes(samples);

  // Binary mode keeps the sample bytes untranslated on systems that convert line ends in text
  // files.
  std::FILE* file = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
  if (file == nullptr) {
    std::perror(("vork3-fskgen: " + output).c_str());
    return 1;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Buffered bytes may reach the disk only now, so a full disk can show up here although fwrite
  // succeeded. The file is closed even after a short write, while standard output is only flushed.
  const bool closed = (file == stdout ? std::fflush(file) : std::fclose(file)) == 0;
  if (!written || !closed) {
    std::perror(("vork3-fskgen: writing " + output).c_str());
    return 1;
  }
  return 0;
}
